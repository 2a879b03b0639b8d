# Windows side of tests/wine_callers, included by the Windows build: the caller-rights checks
# that must run inside a Windows process (ctest runs them under Wine) and the event-log reader
# the Linux-side test runs after its calls (built at the top of the build folder, beside
# halvorn-pm.exe).
find_package(GTest REQUIRED)
set(callers_dir ${CMAKE_SOURCE_DIR}/tests/wine_callers)

add_executable(open_as_caller_check ${callers_dir}/open_as_caller_win32.cpp)
target_compile_options(open_as_caller_check PRIVATE ${HALVORN_WARNINGS})
target_link_libraries(open_as_caller_check PRIVATE halvorn_core GTest::gtest_main)
target_link_options(open_as_caller_check PRIVATE -static)
add_test(NAME wine_callers_open_as_caller COMMAND open_as_caller_check)
set_tests_properties(wine_callers_open_as_caller PROPERTIES TIMEOUT 180 ENVIRONMENT
  "WINEDEBUG=-all;WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDLLOVERRIDES=mscoree,mshtml=")

add_executable(event_log_read ${callers_dir}/event_log_read_win32.cpp)
target_compile_options(event_log_read PRIVATE ${HALVORN_WARNINGS} -municode)
target_compile_definitions(event_log_read PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(event_log_read PRIVATE advapi32)
target_link_options(event_log_read PRIVATE -static -municode)
set_target_properties(event_log_read PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
