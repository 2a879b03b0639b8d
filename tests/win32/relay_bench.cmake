# The relay benchmark, relay_bench.exe: round trips and a bulk transfer over direct loopback TCP
# and through the relays, as ratios. Not a test; run it under Wine by hand:
#   WINEDEBUG=-all wine BUILD/tests/win32/relay_bench.exe
add_executable(relay_bench ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp
               ${CMAKE_CURRENT_LIST_DIR}/endpoints.cpp)
target_compile_options(relay_bench PRIVATE ${HALVORN_WARNINGS})
target_link_libraries(relay_bench PRIVATE halvorn_core)
target_link_options(relay_bench PRIVATE -static)
