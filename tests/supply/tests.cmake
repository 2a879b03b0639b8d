# Supply-chain checks of the build scripts (pins, signing, reproducibility, bill of materials),
# shell scripts run against the source tree.
add_test(NAME supply.pins COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pins_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(supply.pins PROPERTIES TIMEOUT 300)
