# halvorn_core: everything above and below the platform seam except the entry; the seam's
# implementation is chosen by file suffix (…_posix.cpp / …_win32.cpp), never by #ifdef.
file(GLOB_RECURSE core_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER core_srcs EXCLUDE REGEX "/src/main\\.cpp$")
if(WIN32)
  list(FILTER core_srcs EXCLUDE REGEX "_posix\\.cpp$")
else()
  list(FILTER core_srcs EXCLUDE REGEX "_win32\\.cpp$")
endif()

add_library(halvorn_core STATIC ${core_srcs})
target_include_directories(halvorn_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(halvorn_core PRIVATE ${HALVORN_WARNINGS})
target_link_libraries(halvorn_core PUBLIC halvorn_proto re2::re2 Threads::Threads)
if(WIN32)
  target_compile_definitions(halvorn_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                 _WIN32_WINNT=0x0A00)
  target_link_libraries(halvorn_core PUBLIC ws2_32 iphlpapi advapi32 userenv wintrust crypt32)
endif()

add_executable(halvorn-pm ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_compile_options(halvorn-pm PRIVATE ${HALVORN_WARNINGS})
target_link_libraries(halvorn-pm PRIVATE halvorn_core)
if(WIN32)
  target_link_options(halvorn-pm PRIVATE -static)
endif()
