# halvorn_test_group(FILE GROUP SUITE): a Windows test file's group, its name without "_test"
# (env_block_test.cpp: env_block), which names its ctest test, and the one GoogleTest suite it
# holds, the group in UpperCamelCase (EnvBlock), which that ctest test runs with
# --gtest_filter=<suite>.*
function(halvorn_test_group file group_var suite_var)
  get_filename_component(stem ${file} NAME_WE)
  string(REGEX REPLACE "_test$" "" group ${stem})
  string(REPLACE "_" ";" parts ${group})
  set(suite "")
  foreach(part ${parts})
    string(SUBSTRING ${part} 0 1 first)
    string(SUBSTRING ${part} 1 -1 rest)
    string(TOUPPER ${first} first)
    string(APPEND suite ${first}${rest})
  endforeach()
  set(${group_var} ${group} PARENT_SCOPE)
  set(${suite_var} ${suite} PARENT_SCOPE)
endfunction()
