// Basic object-runtime types with the x86-64 macOS layout.
#pragma once

typedef struct objc_class* Class;
typedef struct objc_object {
  Class isa;
} * id;
typedef struct objc_selector* SEL;

// BOOL is a signed char on x86-64 macOS; callers must not assume it is only 0 or 1.
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)

#ifndef nil
#define nil ((void*)0)
#endif
