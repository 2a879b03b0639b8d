#include "watch_probe.h"

#include "iat_hook.h"

typedef LSTATUS(WINAPI* NotifyFn)(HKEY, BOOL, DWORD, HANDLE, BOOL);
typedef HANDLE(WINAPI* CreateThreadFn)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                       LPVOID, DWORD, LPDWORD);

static NotifyFn real_notify;
static CreateThreadFn real_create_thread;
static volatile LONG arms;
static volatile LONG threads_created;
static volatile LONG bad_requests;

static LSTATUS WINAPI probe_notify(HKEY key, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  LSTATUS rc = real_notify(key, subtree, filter, event, async);
  if (rc != ERROR_SUCCESS || subtree || filter != REG_NOTIFY_CHANGE_LAST_SET || event == NULL ||
      !async) {
    InterlockedIncrement(&bad_requests);
  }
  /* Counted after the request is in place, so a change made from now on is seen. */
  if (rc == ERROR_SUCCESS) InterlockedIncrement(&arms);
  return rc;
}

static HANDLE WINAPI probe_create_thread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                         LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                         LPDWORD id) {
  InterlockedIncrement(&threads_created);
  return real_create_thread(security, stack, start, param, flags, id);
}

BOOL watch_probe_install(HMODULE library) {
  real_notify =
      (NotifyFn)iat_hook(library, "ADVAPI32.dll", "RegNotifyChangeKeyValue", (void*)probe_notify);
  real_create_thread =
      (CreateThreadFn)iat_hook(library, "KERNEL32.dll", "CreateThread", (void*)probe_create_thread);
  return real_notify != NULL && real_create_thread != NULL;
}

LONG watch_probe_arms(void) {
  return InterlockedCompareExchange(&arms, 0, 0);
}

BOOL watch_probe_wait_arms(LONG target, DWORD timeout_ms) {
  DWORD start = GetTickCount();
  while (watch_probe_arms() < target) {
    if (GetTickCount() - start > timeout_ms) return FALSE;
    Sleep(2);
  }
  return TRUE;
}

LONG watch_probe_threads_created(void) {
  return InterlockedCompareExchange(&threads_created, 0, 0);
}

LONG watch_probe_bad_requests(void) {
  return InterlockedCompareExchange(&bad_requests, 0, 0);
}
