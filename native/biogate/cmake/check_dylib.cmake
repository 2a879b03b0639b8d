# Checks that a built libbiogate is what the macOS client loads: an x86-64 Mach-O dynamic
# library named libbiogate.dylib for macOS 14.0 and later, exporting only
# _authenticateWithTouchID and depending on exactly the system libraries it needs.
#
# As a build step: cmake -DOBJDUMP=<llvm-objdump> -DDYLIB=<file> -DSTAMP=<file> -P check_dylib.cmake

cmake_policy(VERSION 3.25)

set(BIOGATE_EXPECTED_DEPENDENCIES
    /System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation
    /System/Library/Frameworks/Foundation.framework/Versions/C/Foundation
    /System/Library/Frameworks/LocalAuthentication.framework/Versions/A/LocalAuthentication
    /usr/lib/libSystem.B.dylib
    /usr/lib/libobjc.A.dylib)

# Sets result_var to the list of problems found, empty when the library is as expected.
function(biogate_check_dylib objdump dylib result_var)
  execute_process(
    COMMAND ${objdump} --macho --private-header --private-headers --exports-trie ${dylib}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    set(${result_var} "llvm-objdump cannot read it: ${error}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${output}")

  set(header "")
  set(command "")
  set(install_name "")
  set(platform "")
  set(minos "")
  set(dependencies "")
  set(in_exports FALSE)
  set(exports "")
  foreach(line IN LISTS lines)
    if(in_exports)
      if(line MATCHES "^0x[0-9A-Fa-f]+ +([^ ]+)")
        list(APPEND exports "${CMAKE_MATCH_1}")
      endif()
    elseif(line STREQUAL "Exports trie:")
      set(in_exports TRUE)
    elseif(line MATCHES "^ *(MH_MAGIC[_0-9A-Z]*) +([_0-9A-Z]+) +[^ ]+ +[^ ]+ +([_A-Z]+) ")
      set(header "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}")
    elseif(line MATCHES "^ *cmd (LC_[_0-9A-Z]+)")
      set(command "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ *name (.+) \\(offset [0-9]+\\)")
      set(name "${CMAKE_MATCH_1}")
      if(command STREQUAL "LC_ID_DYLIB")
        set(install_name "${name}")
      elseif(command MATCHES "^LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$")
        list(APPEND dependencies "${name}")
      endif()
    elseif(command STREQUAL "LC_BUILD_VERSION" AND line MATCHES "^ *platform (.+)$")
      set(platform "${CMAKE_MATCH_1}")
    elseif(command STREQUAL "LC_BUILD_VERSION" AND line MATCHES "^ *minos (.+)$")
      set(minos "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  set(problems "")
  string(REPLACE " " ";" header_fields "${header}")
  list(LENGTH header_fields fields)
  if(fields LESS 3)
    list(APPEND problems "architecture is unknown (no Mach-O header)")
  else()
    list(GET header_fields 0 magic)
    list(GET header_fields 1 cpu)
    list(GET header_fields 2 filetype)
    if(NOT magic STREQUAL "MH_MAGIC_64" OR NOT cpu STREQUAL "X86_64")
      list(APPEND problems "architecture is ${magic} ${cpu}, expected MH_MAGIC_64 X86_64")
    endif()
    if(NOT filetype STREQUAL "DYLIB")
      list(APPEND problems "file type is ${filetype}, expected DYLIB")
    endif()
  endif()
  if(NOT install_name STREQUAL "libbiogate.dylib")
    list(APPEND problems "install name is '${install_name}', expected libbiogate.dylib")
  endif()
  if(NOT platform STREQUAL "macos" OR NOT minos STREQUAL "14.0")
    list(APPEND problems
         "minimum macOS is '${platform} ${minos}' (LC_BUILD_VERSION), expected macos 14.0")
  endif()
  list(SORT dependencies)
  if(NOT dependencies STREQUAL BIOGATE_EXPECTED_DEPENDENCIES)
    list(JOIN dependencies ", " have)
    list(JOIN BIOGATE_EXPECTED_DEPENDENCIES ", " want)
    list(APPEND problems "dependent libraries are [${have}], expected [${want}]")
  endif()
  if(NOT exports STREQUAL "_authenticateWithTouchID")
    list(JOIN exports ", " have)
    list(APPEND problems "exports are [${have}], expected [_authenticateWithTouchID]")
  endif()
  set(${result_var} "${problems}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  biogate_check_dylib(${OBJDUMP} ${DYLIB} problems)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "biogate: ${DYLIB} is not the expected library:\n  ${text}")
  endif()
  file(TOUCH ${STAMP})
endif()
