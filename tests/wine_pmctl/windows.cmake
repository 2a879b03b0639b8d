# Windows side of tests/wine_pmctl, included by the Windows build: the relay's refusal of
# strangers, run under Wine by the Windows build's ctest.
add_executable(pmctl_relay_check ${CMAKE_SOURCE_DIR}/tests/wine_pmctl/relay_check_win32.cpp)
target_compile_options(pmctl_relay_check PRIVATE ${HALVORN_WARNINGS})
target_link_libraries(pmctl_relay_check PRIVATE halvorn_pmctl)
target_link_options(pmctl_relay_check PRIVATE -static)
add_test(NAME pmctl_relay COMMAND pmctl_relay_check)
set_tests_properties(pmctl_relay PROPERTIES TIMEOUT 180 ENVIRONMENT
  "WINEDEBUG=-all;WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDLLOVERRIDES=mscoree,mshtml=")
