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

  # The message table the event log shows the program's events with: windmc makes a resource
  # script and the table's binary from resources/messages.mc.
  find_program(HALVORN_WINDMC NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-windmc
                                    x86_64-w64-mingw32-windmc windmc REQUIRED)
  set(mc_dir ${CMAKE_BINARY_DIR}/messages)
  file(MAKE_DIRECTORY ${mc_dir})
  add_custom_command(
    OUTPUT ${mc_dir}/messages.rc ${mc_dir}/messages_MSG00409.bin ${mc_dir}/messages.h
    COMMAND ${HALVORN_WINDMC} -b -h ${mc_dir} -r ${mc_dir} ${CMAKE_SOURCE_DIR}/resources/messages.mc
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/messages.mc
    COMMENT "Compiling the message table")
  target_sources(halvorn-pm PRIVATE ${mc_dir}/messages.rc)
  # windres finds the table's binary through the include path.
  set_source_files_properties(${mc_dir}/messages.rc PROPERTIES
                              OBJECT_DEPENDS ${mc_dir}/messages_MSG00409.bin
                              COMPILE_OPTIONS "-I${mc_dir}")
endif()
