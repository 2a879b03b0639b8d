#ifndef LUMORA_THEME_WATCHER_H
#define LUMORA_THEME_WATCHER_H

/* Starts the watcher thread unless observing is already on. Failures leave observing off. */
void theme_watcher_start(void);

/* Stops the watcher and returns only once its thread has ended. Must not run concurrently with
   theme_watcher_start, nor from within the Java callback. */
void theme_watcher_stop(void);

#endif
