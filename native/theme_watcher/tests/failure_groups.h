#ifndef LUMORA_FAILURE_GROUPS_H
#define LUMORA_FAILURE_GROUPS_H

/* Test groups for what goes wrong around the watcher: the Java side refusing or throwing, the
   watcher's own resources, a start that cannot create its thread, and a profile without the
   theme key. */
void group_java_fails(void);
void group_watcher_fails(void);
void group_start_fails(void);
void group_key_missing(void);

#endif
