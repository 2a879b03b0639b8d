# Every test of both builds, in one place. A folder named here that is missing fails the
# configure step instead of leaving its tests out.
#
# Linux build: one GoogleTest binary per layer (every folder tests/<layer>/ with *_test.cpp files
# becomes <layer>_test; shared fixtures live in tests/support/), and the Linux-side tests of
# halvorn-pm.exe under Wine (every tests/wine*/ folder, labelled "wine").
# Windows build: the Windows unit tests (tests/win32, tests/win32_ops) and the Windows-side
# programs of the Wine tests (every tests/wine*/windows.cmake), run by ctest under Wine.
find_package(GTest REQUIRED)

if(WIN32)
  add_subdirectory(tests/win32)
  add_subdirectory(tests/win32_ops)
  file(GLOB wine_windows_parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine*/windows.cmake)
  foreach(part ${wine_windows_parts})
    include(${part})
  endforeach()
  return()
endif()

include(GoogleTest)

file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(halvorn_testsupport STATIC ${support_srcs})
target_include_directories(halvorn_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(halvorn_testsupport PRIVATE ${HALVORN_WARNINGS})
target_link_libraries(halvorn_testsupport PUBLIC halvorn_core GTest::gtest GTest::gmock)
target_compile_definitions(halvorn_testsupport PUBLIC
  HALVORN_BIN="$<TARGET_FILE:halvorn-pm>"
  HALVORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

file(GLOB layer_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${layer_dirs})
  get_filename_component(layer ${dir} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs OR layer MATCHES "^(support|win32.*|wine.*)$")
    continue()
  endif()
  add_executable(${layer}_test ${srcs})
  target_compile_options(${layer}_test PRIVATE ${HALVORN_WARNINGS})
  target_link_libraries(${layer}_test PRIVATE halvorn_testsupport GTest::gtest_main)
  add_dependencies(${layer}_test halvorn-pm)
  gtest_discover_tests(${layer}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()

# The client's tests run its binary and test its pure parts directly.
target_compile_definitions(pmctl_test PRIVATE PMCTL_BIN="$<TARGET_FILE:halvorn-pmctl>")
target_link_libraries(pmctl_test PRIVATE halvorn_pmctl)
add_dependencies(pmctl_test halvorn-pmctl)

# Linux-side tests of halvorn-pm.exe under Wine; labelled "wine" and run by `make test-windows`
# once the Windows build exists.
file(GLOB wine_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/wine*)
foreach(dir ${wine_dirs})
  get_filename_component(name ${dir} NAME)
  string(REPLACE "_" "-" name ${name})
  add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/tests-${name})
endforeach()
add_dependencies(wine_pmctl_test halvorn-pmctl)

# The Windows build's version information and manifest, read back from halvorn-pm.exe.
find_program(HALVORN_WINDRES NAMES x86_64-w64-mingw32-windres)
if(HALVORN_WINDRES)
  add_test(NAME windows_resources
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/resources/check_exe_resources.sh
                   ${HALVORN_WINDRES} ${PROJECT_VERSION})
  set_tests_properties(windows_resources PROPERTIES LABELS wine)
endif()

# The message table in halvorn-pm.exe, and the PE flags and imports of every shipped Windows
# binary (the programs of the Windows build and both builds of the theme DLL: ARM64, shipped;
# x86-64, driven under Wine), read back with llvm-readobj.
find_program(HALVORN_READOBJ NAMES llvm-readobj llvm-readobj-14)
if(HALVORN_READOBJ)
  add_test(NAME windows_message_table
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/resources/check_message_table.sh
                   ${HALVORN_READOBJ})
  set_tests_properties(windows_message_table PROPERTIES LABELS wine)
  set(pe_dlls)
  if(HALVORN_NATIVE)
    foreach(arch arm64 x86_64)
      list(APPEND pe_dlls ${CMAKE_BINARY_DIR}/native/theme_watcher/${arch}/lumora_windows_theme.dll)
    endforeach()
  endif()
  add_test(NAME pe_hardening
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/resources/check_pe_hardening.sh ${HALVORN_READOBJ}
                   ${pe_dlls})
  set_tests_properties(pe_hardening PROPERTIES LABELS wine)
endif()

# Supply-chain checks of the build and release scripts.
include(${CMAKE_SOURCE_DIR}/tests/supply/tests.cmake)
