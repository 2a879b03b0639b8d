# Builds broken variants of the x86-64 library, each from our sources with one deliberate fault,
# and runs against each the test group that must catch it: a variant the group passes is a fault
# the group cannot see. An unchanged control build must pass, so that a failure means the fault
# was seen and not that the variant would not load.
#
#   cmake -DCONFIG=<file setting CC CFLAGS SRC OBJECTS UNITS TEST_EXE WINE WORK>
#         -P broken_variants.cmake                (in the Wine session's environment)

cmake_policy(VERSION 3.25)
include(${CONFIG})

set(missed "")

# broken_variant(<name> <group> <unit> [<text> <replacement>]...): <unit>.c with each text, which
# must occur exactly once, replaced.
function(broken_variant name group unit)
  file(READ ${SRC}/src/${unit}.c text)
  math(EXPR last "${ARGC} - 1")
  if(last GREATER_EQUAL 3)
    foreach(i RANGE 3 ${last} 2)
      math(EXPR j "${i} + 1")
      set(from "${ARGV${i}}")
      string(FIND "${text}" "${from}" first)
      string(FIND "${text}" "${from}" final REVERSE)
      if(first EQUAL -1 OR NOT first EQUAL final)
        message(FATAL_ERROR "variant ${name}: this text is not in ${unit}.c exactly once:\n"
                            "${from}")
      endif()
      string(REPLACE "${from}" "${ARGV${j}}" text "${text}")
    endforeach()
  endif()

  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/${unit}.c "${text}")
  execute_process(COMMAND ${CC} ${CFLAGS} -I${SRC}/src -c ${dir}/${unit}.c -o ${dir}/${unit}.o
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "variant ${name}: does not compile:\n${error}")
  endif()
  set(objects)
  foreach(other IN LISTS UNITS)
    if(other STREQUAL unit)
      list(APPEND objects ${dir}/${unit}.o)
    else()
      list(APPEND objects ${OBJECTS}/${other}.o)
    endif()
  endforeach()
  execute_process(COMMAND ${CC} -shared -nostdlib -Wl,-e,DllMain -s -o
                          ${dir}/lumora_windows_theme.dll ${objects} ${OBJECTS}/libkernel32.a
                          ${OBJECTS}/libadvapi32.a
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "variant ${name}: does not link:\n${error}")
  endif()
  # The test program loads the library from its own folder.
  file(COPY_FILE ${TEST_EXE} ${dir}/theme_watcher_test.exe)

  execute_process(COMMAND ${WINE} theme_watcher_test.exe ${group} WORKING_DIRECTORY ${dir}
                  TIMEOUT 120 RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(last LESS 3)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "control build ${name} fails ${group} (${status}):\n${output}${error}")
    endif()
    message(STATUS "${name}: passes ${group}")
    return()
  endif()
  if(status EQUAL 0)
    set(missed ${missed} "${name} (${group})" PARENT_SCOPE)
    message(STATUS "${name}: NOT caught by ${group}")
    return()
  endif()
  # The first failed check, or the crash.
  string(REGEX MATCH "[^\n]*check failed[^\n]*|[^\n]*\n +got:[^\n]*|crash:[^\n]*" seen
               "${output}")
  if(seen STREQUAL "" AND NOT status MATCHES "timeout")
    message(FATAL_ERROR "variant ${name}: ${group} fails for another reason (${status}):\n"
                        "${output}${error}")
  endif()
  string(REGEX REPLACE "\n +" " " seen "${seen}")
  message(STATUS "${name}: caught by ${group} (${status}): ${seen}")
endfunction()

broken_variant(control key_missing watch_loop)

# A missing theme key ends the watcher, as it used to.
broken_variant(key_missing_strands key_missing theme_key
  [[if (rc != ERROR_FILE_NOT_FOUND) return THEME_KEY_FAILED;]]
  [[return THEME_KEY_FAILED;]])
# Waiting for the key does not listen for a stop.
broken_variant(key_wait_deaf_to_stop key_missing theme_key
  [[WaitForMultipleObjects(2, waits, FALSE, INFINITE)]]
  [[WaitForMultipleObjects(1, waits, FALSE, INFINITE)]])
# Looks for the key before arming the notification on its ancestor.
broken_variant(key_looked_for_before_arming key_missing theme_key
  [[  if (RegNotifyChangeKeyValue(ancestor, FALSE, REG_NOTIFY_CHANGE_NAME, added, TRUE) ==
      ERROR_SUCCESS) {
    LSTATUS rc = open_theme_key(key);]]
  [[  LSTATUS rc = open_theme_key(key);
  if (RegNotifyChangeKeyValue(ancestor, FALSE, REG_NOTIFY_CHANGE_NAME, added, TRUE) ==
      ERROR_SUCCESS) {]])
# A key that appears dark is taken as the first reading, which is never reported.
broken_variant(appeared_key_unreported key_missing watch_loop
  [[BOOL known = opened == THEME_KEY_APPEARED;]]
  [[BOOL known = FALSE;]])

# The very first reading is taken before the first notification request.
broken_variant(first_read_before_arming change_while_reading watch_loop
  [[  HANDLE waits[2] = {changed, session->stop_event};]]
  [[  BOOL first_dark = read_is_dark();
  HANDLE waits[2] = {changed, session->stop_event};]]
  [[    BOOL dark = read_is_dark();]]
  [[    BOOL dark = known ? read_is_dark() : first_dark;]])

# A 4-byte REG_BINARY value counts as a number.
broken_variant(binary_counts is_dark theme_setting
  [[RRF_RT_REG_DWORD]] [[RRF_RT_DWORD]])

# A lookup whose method is missing still starts a watcher.
broken_variant(missing_method_ignored resolve_fails java_bridge
  [[if (target->on_changed != NULL) target->bridge]] [[target->bridge]])
# The callback's exception is checked but left pending.
broken_variant(exception_left_pending java_fails java_bridge
  [[dark ? JNI_TRUE : JNI_FALSE);
    if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);]]
  [[dark ? JNI_TRUE : JNI_FALSE);
    (*env)->ExceptionCheck(env);]])
# The class is held strongly between changes, so its loader can never go.
broken_variant(class_held_strongly class_unloaded java_bridge
  [[NewWeakGlobalRef]] [[NewGlobalRef]])
# A watcher whose class is gone keeps watching.
broken_variant(gone_class_ignored class_unloaded watch_loop
  [[if (report && !java_bridge_notify(&session->java, dark)) break;]]
  [[if (report) java_bridge_notify(&session->java, dark);]])
# Detaches a thread that someone else attached.
broken_variant(detaches_foreign_thread java_fails java_bridge
  [[if (attached) (*vm)->DetachCurrentThread(vm);]]
  [[(void)attached;
  (*vm)->DetachCurrentThread(vm);]])
# Any GetEnv failure is taken for a detached thread.
broken_variant(get_env_error_attaches java_fails java_bridge
  [[if (rc == JNI_EDETACHED) {]] [[if (rc != JNI_OK) {]])
# A refused attach is ignored.
broken_variant(attach_refusal_ignored java_fails java_bridge
  [[if ((*vm)->AttachCurrentThreadAsDaemon(vm, (void**)&env, NULL) != JNI_OK) return TRUE;]]
  [[(*vm)->AttachCurrentThreadAsDaemon(vm, (void**)&env, NULL);]])

# A watcher that cannot begin ends as if stopped.
broken_variant(open_failure_exits_0 watcher_fails watch_loop
  [[if (opened == THEME_KEY_FAILED) return 1;]] [[if (opened == THEME_KEY_FAILED) return 0;]])
broken_variant(event_failure_exits_0 watcher_fails watch_loop
  [[    RegCloseKey(key);
    return 1;]]
  [[    RegCloseKey(key);
    return 0;]])

# A start whose thread cannot be created keeps one of the things it took.
broken_variant(rollback_keeps_library start_fails theme_watcher
  [[free_module:
  FreeLibrary(session->module);]] [[free_module:]])
broken_variant(rollback_keeps_event start_fails theme_watcher
  [[close_event:
  CloseHandle(session->stop_event);]] [[close_event:]])
broken_variant(rollback_keeps_class start_fails theme_watcher
  [[release_java:
  java_bridge_release(env, &session->java);]] [[release_java:]])

if(missed)
  list(JOIN missed ", " missed)
  message(FATAL_ERROR "broken variants no test caught: ${missed}")
endif()
