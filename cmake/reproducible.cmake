# The same sources give the same Windows binaries, wherever they are built and whenever: the
# source, build and dependency folders mapped out of every compiled file, and the PE timestamp
# taken from SOURCE_DATE_EPOCH or the last commit (cmake/source_date_epoch.sh wraps each link,
# here and for the theme DLLs).
# scripts/check-reproducible shows it.
set(HALVORN_WITH_SOURCE_DATE_EPOCH sh ${CMAKE_SOURCE_DIR}/cmake/source_date_epoch.sh
                                   ${CMAKE_SOURCE_DIR})
if(WIN32)
  # The build folder last: it may lie inside the source folder, and the last match wins.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=src)
  foreach(dir IN LISTS CMAKE_PREFIX_PATH)
    add_compile_options(-ffile-prefix-map=${dir}=deps)
  endforeach()
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  set(CMAKE_C_LINKER_LAUNCHER ${HALVORN_WITH_SOURCE_DATE_EPOCH})
  set(CMAKE_CXX_LINKER_LAUNCHER ${HALVORN_WITH_SOURCE_DATE_EPOCH})
endif()
