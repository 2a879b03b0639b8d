#include "theme_watcher.h"

#include <windows.h>

#include "java_bridge.h"
#include "watch_session.h"

/* The running watcher's session while observing is on, else null. Only start and stop touch it;
   the watcher itself learns of a stop from its session's event alone. */
static WatchSession* observing = NULL;

static void session_free(WatchSession* session) {
  CloseHandle(session->stop_event);
  HeapFree(GetProcessHeap(), 0, session);
}

static DWORD WINAPI theme_watch_thread(LPVOID param) {
  WatchSession* session = param;
  HMODULE module = session->module;
  DWORD code = watch_theme(session);
  if (session->detached) session_free(session);
  /* Drops the reference start took only as the thread leaves our code, so that an unload
     meanwhile cannot pull the code from under it. */
  FreeLibraryAndExitThread(module, code);
}

/* Everything a watcher needs, up to its thread, created suspended. */
static WatchSession* session_open(JNIEnv* env) {
  WatchSession* session = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*session));
  if (session == NULL) return NULL;
  if (!java_bridge_resolve(env, &session->java)) goto free_session;
  session->stop_event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (session->stop_event == NULL) goto release_java;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(void*)&observing,
                          &session->module)) {
    goto close_event;
  }
  /* Suspended until its session is complete: its first callback may already stop it. */
  session->thread =
      CreateThread(NULL, 0, theme_watch_thread, session, CREATE_SUSPENDED, &session->thread_id);
  if (session->thread == NULL) goto free_module;
  return session;

free_module:
  FreeLibrary(session->module);
close_event:
  CloseHandle(session->stop_event);
release_java:
  java_bridge_release(env, &session->java);
free_session:
  HeapFree(GetProcessHeap(), 0, session);
  return NULL;
}

void theme_watcher_start(JNIEnv* env) {
  if (observing != NULL) return;
  WatchSession* session = session_open(env);
  if (session == NULL) return;
  observing = session;
  if (ResumeThread(session->thread) == (DWORD)-1) {
    /* Cannot happen on a handle we just got with full access. Should it, the thread never runs
       our code: it is left suspended with its session and library reference rather than
       waited for. */
    CloseHandle(session->thread);
    java_bridge_release(env, &session->java);
    observing = NULL;
  }
}

void theme_watcher_stop(JNIEnv* env) {
  WatchSession* session = observing;
  if (session == NULL) return;
  observing = NULL;
  SetEvent(session->stop_event);
  if (session->thread_id == GetCurrentThreadId()) {
    /* Called from the watcher's own callback: waiting would wait for ourselves. The watcher sees
       its event after the call returns, and frees the session on its way out. */
    session->detached = TRUE;
    CloseHandle(session->thread);
    java_bridge_release(env, &session->java);
    return;
  }
  WaitForSingleObject(session->thread, INFINITE);
  CloseHandle(session->thread);
  /* Only now: a callback in progress still uses the class. */
  java_bridge_release(env, &session->java);
  session_free(session);
}
