#include "failure_groups.h"

#include <jni.h>
#include <stdio.h>
#include <windows.h>

#include "fake_jvm.h"
#include "library_driver.h"
#include "test_check.h"
#include "theme_registry.h"
#include "watch_probe.h"

static void java_faults(jint get_env, BOOL refuse_attach, BOOL throws) {
  fake_jvm_new_thread_get_env(get_env);
  fake_jvm_refuse_attach(refuse_attach);
  fake_jvm_throw_in_calls(throws);
}

void group_java_fails(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));
  start();
  REQUIRE(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED);

  /* Each costs the one change it meets and no more: nothing is left pending for Java, the
     thread is detached exactly when the library attached it, and the next change is delivered. */
  static const struct {
    const char* name;
    jint get_env; /* GetEnv's answer on the watcher thread */
    BOOL refuse_attach;
    BOOL throws;
    const char* log; /* %s: the changed value */
  } cases[] = {
      {"attach refused", JNI_EDETACHED, TRUE, FALSE, "GetEnv:detached AttachDaemon:refused"},
      {"GetEnv fails otherwise", JNI_EVERSION, FALSE, FALSE, "GetEnv:error"},
      {"thread attached by someone else", JNI_OK, FALSE, FALSE,
       "GetEnv:ok NewLocalRef Call:%s ExceptionCheck:0 DeleteLocalRef"},
      {"callback throws", JNI_EDETACHED, FALSE, TRUE,
       "GetEnv:detached AttachDaemon NewLocalRef Call:%s ExceptionCheck:1 ExceptionClear "
       "DeleteLocalRef Detach"},
      {"callback throws on a thread attached by someone else", JNI_OK, FALSE, TRUE,
       "GetEnv:ok NewLocalRef Call:%s ExceptionCheck:1 ExceptionClear DeleteLocalRef"},
  };
  DWORD light = 1;
  char expected[160];
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    printf("case: %s\n", cases[i].name);
    java_faults(cases[i].get_env, cases[i].refuse_attach, cases[i].throws);
    light = !light;
    CHECK(change_and_settle(APPS, light));
    java_faults(JNI_EDETACHED, FALSE, FALSE);
    snprintf(expected, sizeof(expected), cases[i].log, light ? "false" : "true");
    CHECK_STR(take_log(), expected);
    CHECK(!fake_jvm_exception_pending());
    CHECK(fake_jvm_attached_threads() == 0);
  }
  light = !light;
  CHECK(change_and_settle(APPS, light));
  CHECK_STR(take_log(), light ? DELIVERED("false") : DELIVERED("true"));
  CHECK(watch_probe_threads_created() == 1);
  CHECK(stop_within(LIMIT_MS));
}

void group_watcher_fails(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));

  static const struct {
    const char* name;
    ProbeFailure failure;
  } cases[] = {
      {"theme key cannot be opened", PROBE_FAIL_OPEN_KEY},
      {"notification event cannot be created", PROBE_FAIL_CREATE_EVENT},
  };
  DWORD light = 1;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    printf("case: %s\n", cases[i].name);
    LONG threads = watch_probe_threads_created();
    watch_probe_fail(cases[i].failure);
    start();
    REQUIRE(watch_probe_threads_created() == threads + 1);
    CHECK(ended_with(watch_probe_watcher(), 1));
    watch_probe_fail(PROBE_FAIL_NOTHING);

    /* Stranded until a stop: a start does nothing meanwhile. */
    start();
    CHECK(watch_probe_threads_created() == threads + 1);
    CHECK(stop_within(LIMIT_MS));
    CHECK_STR(take_log(), RESOLVED " DeleteWeakGlobalRef");

    /* After the stop, a start watches again. */
    LONG waits = watch_probe_waits();
    start();
    CHECK(watch_probe_threads_created() == threads + 2);
    REQUIRE(watch_probe_wait_waits(waits + 1, LIMIT_MS));
    light = !light;
    CHECK(change_and_settle(APPS, light));
    CHECK(stop_within(LIMIT_MS));
    CHECK_STR(take_log(), light ? RESOLVED " " DELIVERED("false") " DeleteWeakGlobalRef"
                                : RESOLVED " " DELIVERED("true") " DeleteWeakGlobalRef");
  }
}

void group_start_fails(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));

  watch_probe_fail(PROBE_FAIL_CREATE_THREAD);
  start();
  watch_probe_fail(PROBE_FAIL_NOTHING);
  CHECK(watch_probe_threads_created() == 1);
  /* The start gives back what it took: the class, the stop event, ... */
  CHECK_STR(take_log(), RESOLVED " DeleteWeakGlobalRef");
  CHECK(fake_jvm_weak_refs() == 0);
  DWORD flags;
  CHECK(!GetHandleInformation(watch_probe_stop_event(), &flags));
  CHECK(stop_within(LIMIT_MS)); /* nothing to stop */
  CHECK_STR(take_log(), "");

  /* ... observing, which is off again, so a start works ... */
  start();
  CHECK(watch_probe_threads_created() == 2);
  REQUIRE(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK(change_and_settle(APPS, 0));
  CHECK(stop_within(LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED " " DELIVERED("true") " DeleteWeakGlobalRef");

  /* ... and its reference to the library: ours is the only one left. */
  FreeLibrary(library);
  CHECK(GetModuleHandleA("lumora_windows_theme.dll") == NULL);
}

void group_key_missing(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);

  /* A profile whose theme was never changed: the watcher waits for the key, then watches it. */
  static const struct {
    const char* name;
    BOOL (*remove)(void);
    const char* first_value; /* the one value the key appears with, as 0 */
    BOOL dark;               /* the answer then */
  } cases[] = {
      {"key appears without the setting", theme_delete_key, SYSTEM, FALSE},
      {"key and its parent appear dark", theme_delete_key_and_parent, APPS, TRUE},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    printf("case: %s\n", cases[i].name);
    REQUIRE(cases[i].remove());
    LONG waits = watch_probe_waits();
    start();
    REQUIRE(watch_probe_wait_waits(waits + 1, LIMIT_MS));
    CHECK_STR(take_log(), RESOLVED);

    /* The key is complete before the watcher can look at it. */
    watch_probe_hold_wakes(TRUE);
    CHECK(theme_set_dword(cases[i].first_value, 0));
    watch_probe_hold_wakes(FALSE);
    REQUIRE(watch_probe_wait_waits(waits + 2, LIMIT_MS));
    /* Light while missing, so only a dark key is news. */
    CHECK_STR(take_log(), cases[i].dark ? DELIVERED("true") : "");

    /* From then on the key is watched as usual. */
    CHECK(change_and_settle(APPS, cases[i].dark ? 1 : 0));
    CHECK_STR(take_log(), cases[i].dark ? DELIVERED("false") : DELIVERED("true"));
    CHECK(stop_within(LIMIT_MS));
    CHECK_STR(take_log(), "DeleteWeakGlobalRef");
  }

  /* Another subkey of the parent wakes the watcher; the key is created right after its next
     look found it missing, which must wake it again. */
  REQUIRE(theme_delete_key());
  LONG waits = watch_probe_waits();
  start();
  REQUIRE(watch_probe_wait_waits(waits + 1, LIMIT_MS));
  watch_probe_write_after_missing(APPS, 0);
  CHECK(theme_set_sibling(TRUE));
  CHECK(watch_probe_wait_waits(waits + 3, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED " " DELIVERED("true"));
  CHECK(stop_within(LIMIT_MS));
  CHECK_STR(take_log(), "DeleteWeakGlobalRef");
  CHECK(theme_set_sibling(FALSE));

  /* A stop while the key is missing ends the watcher at once. */
  REQUIRE(theme_delete_key());
  waits = watch_probe_waits();
  start();
  REQUIRE(watch_probe_wait_waits(waits + 1, LIMIT_MS));
  HANDLE watcher = watch_probe_watcher();
  CHECK(stop_within(LIMIT_MS));
  CHECK(WaitForSingleObject(watcher, 0) == WAIT_OBJECT_0);
  CHECK(ended_with(watcher, 0));
  CHECK_STR(take_log(), RESOLVED " DeleteWeakGlobalRef");
  CHECK(watch_probe_bad_requests() == 0);
}
