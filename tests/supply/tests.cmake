# Supply-chain checks of the build and release scripts (pins, signing, bill of materials, dist/),
# shell scripts run against the source tree with throw-away keys made at test time.
add_test(NAME supply.pins COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pins_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(supply.pins PROPERTIES TIMEOUT 300)
# These sign the theme DLLs of this build.
if(HALVORN_NATIVE)
  foreach(name sign release)
    add_test(NAME supply.${name} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${name}_test.sh
                                         ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(supply.${name} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
# Of the Windows build (build-win, or $HALVORN_WIN_BUILD): labelled "wine", run by
# scripts/test-windows once that build exists.
add_test(NAME supply.sbom
         COMMAND sh -c "exec bash \"$0\" \"$1\" \"\${HALVORN_WIN_BUILD:-$2}\""
                 ${CMAKE_CURRENT_LIST_DIR}/sbom_test.sh ${CMAKE_SOURCE_DIR}
                 ${CMAKE_SOURCE_DIR}/build-win)
set_tests_properties(supply.sbom PROPERTIES LABELS wine TIMEOUT 300)
