# Version information and application manifest of halvorn-pm.exe, from the project's version.
if(WIN32)
  enable_language(RC)
  set(HALVORN_MANIFEST ${CMAKE_BINARY_DIR}/halvorn-pm.exe.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/resources/halvorn-pm.exe.manifest.in ${HALVORN_MANIFEST}
                 @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/resources/halvorn-pm.rc.in ${CMAKE_BINARY_DIR}/halvorn-pm.rc
                 @ONLY)
  target_sources(halvorn-pm PRIVATE ${CMAKE_BINARY_DIR}/halvorn-pm.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/halvorn-pm.rc PROPERTIES OBJECT_DEPENDS
                              ${HALVORN_MANIFEST})
endif()
