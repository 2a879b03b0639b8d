#ifndef LUMORA_THEME_WATCHER_H
#define LUMORA_THEME_WATCHER_H

#include <jni.h>

/* Starts the watcher thread unless observing is already on. env belongs to the calling Java
   thread, whose class loader resolves the callback. Failures leave observing off. */
void theme_watcher_start(JNIEnv* env);

/* Stops the watcher. From any thread but the watcher's own it returns only once that thread has
   ended; from within the Java callback it returns at once and the watcher ends after the call.
   Must not run concurrently with theme_watcher_start. env may be null when the calling thread has
   none; the class reference is then left behind. */
void theme_watcher_stop(JNIEnv* env);

#endif
