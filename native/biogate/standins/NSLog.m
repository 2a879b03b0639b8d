// Captures log lines instead of writing them. Only the %@ and %% conversions are supported.
#include <stdarg.h>
#include <string.h>

#include "standin_internal.h"

static void append(char* line, size_t* used, const char* text) {
  size_t length = strlen(text);
  if (*used + length >= BG_MAX_TEXT) bg_fatal("log line too long");
  memcpy(line + *used, text, length + 1);
  *used += length;
}

void NSLog(NSString* format, ...) {
  char line[BG_MAX_TEXT] = "";
  size_t used = 0;
  va_list arguments;
  va_start(arguments, format);
  for (const char* p = [format UTF8String]; *p != '\0'; p++) {
    if (*p != '%') {
      char single[2] = {*p, '\0'};
      append(line, &used, single);
    } else if (p[1] == '%') {
      append(line, &used, "%");
      p++;
    } else if (p[1] == '@') {
      id object = va_arg(arguments, id);
      append(line, &used, object == nil ? "(null)" : [[object description] UTF8String]);
      p++;
    } else {
      bg_fatal("NSLog conversion not supported by the stand-in");
    }
  }
  va_end(arguments);
  bg_note_log_line(line);
}
