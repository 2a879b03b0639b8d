# Shows that check_dylib.cmake notices each property it is there for: relinks the library's
# object with one property wrong at a time and expects the check to name that property.
#
# cmake -DLD=<ld64.lld> -DOBJDUMP=<llvm-objdump> -DOBJECT=<biogate.o> -DSDK=<dir> -DWORK=<dir>
#       -P check_dylib_rejects.cmake

cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_dylib.cmake)

set(libraries -framework LocalAuthentication -framework Foundation -framework CoreFoundation
              -lobjc -lSystem)
set(macos14 -platform_version macos 14.0 14.0)
set(dylib -dylib -install_name libbiogate.dylib)
file(MAKE_DIRECTORY ${WORK})

# Links a variant and returns what the check found wrong with it.
function(check_variant name result_var)
  set(output ${WORK}/${name}.dylib)
  execute_process(COMMAND ${LD} -arch x86_64 -syslibroot ${SDK} ${ARGN} ${OBJECT} -o ${output}
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "biogate: cannot link the ${name} variant: ${error}")
  endif()
  biogate_check_dylib(${OBJDUMP} ${output} problems)
  set(${result_var} "${problems}" PARENT_SCOPE)
endfunction()

# ARGV1 names the properties the check must report (";"-separated), the rest is link options.
function(expect_rejected name properties)
  check_variant(${name} problems ${ARGN})
  set(found "")
  foreach(problem IN LISTS problems)
    string(REGEX REPLACE " (is|are) .*" "" property "${problem}")
    list(APPEND found "${property}")
  endforeach()
  if(NOT found STREQUAL properties)
    message(FATAL_ERROR "biogate: the ${name} variant should fail on [${properties}], "
                        "the check found: [${problems}]")
  endif()
endfunction()

check_variant(as_built problems ${macos14} ${dylib} ${libraries})
if(problems)
  message(FATAL_ERROR "biogate: the check rejects a correct link: ${problems}")
endif()

expect_rejected(bundle "file type;install name" ${macos14} -bundle -install_name libbiogate.dylib
                ${libraries})
expect_rejected(rpath_name "install name" ${macos14} -dylib
                -install_name @rpath/libbiogate.dylib ${libraries})
expect_rejected(macos13 "minimum macOS" -platform_version macos 13.0 14.0 ${dylib} ${libraries})
expect_rejected(hidden_entry "exports" ${macos14} ${dylib} ${libraries}
                -unexported_symbol _authenticateWithTouchID)
expect_rejected(unlinked_framework "dependent libraries" ${macos14} ${dylib}
                -framework Foundation -framework CoreFoundation -lobjc -lSystem
                -undefined dynamic_lookup)
