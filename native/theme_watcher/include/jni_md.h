/* Windows machine-dependent JNI definitions, picked up by the JDK's jni.h. */
#ifndef LUMORA_JNI_MD_H
#define LUMORA_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)

/* Only 32-bit x86 has a separate calling convention; elsewhere the attribute is ignored or warned
   about. */
#if defined(__i386__) || defined(_M_IX86)
#define JNICALL __stdcall
#else
#define JNICALL
#endif

/* Windows is LLP64: long stays 32 bits wide. */
typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
