# The linker's map of each Windows program (<program>.map beside it): which archive members the
# link took, read by scripts/sbom for the bill of materials and by its test.
if(WIN32)
  foreach(program halvorn-pm halvorn-pmctl)
    target_link_options(${program} PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/${program}.map)
  endforeach()
endif()
