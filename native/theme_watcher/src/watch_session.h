#ifndef LUMORA_WATCH_SESSION_H
#define LUMORA_WATCH_SESSION_H

#include <windows.h>

#include "java_bridge.h"

/* One start's watcher and what it needs. Stop frees it after the thread has ended; a watcher
   stopped from its own callback frees it itself, since nobody waits for it then. */
typedef struct {
  HANDLE stop_event; /* manual-reset; the only thing that tells the watcher to end */
  HANDLE thread;
  DWORD thread_id;
  HMODULE module; /* the thread's own reference to this library */
  JavaTarget java;
  BOOL detached; /* written and read only on the watcher thread */
} WatchSession;

/* The watcher's work until its stop event is signalled or watching fails. Answers the thread's
   exit code: 1 when it could not begin, else 0. */
DWORD watch_theme(WatchSession* session);

#endif
