// Helpers both JNI glue libraries share.  Each .so compiles its own copy, so the state behind
// them belongs to one library and one Java class.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define JC_HIDDEN __attribute__((visibility("hidden")))

enum { JC_ERR_SIZE = 512, JC_RING = 256, JC_LINE = 1024 };

// The library's error text and returned lines live in process-wide buffers; holding this lock
// from a call to reading its text keeps two host threads from swapping them.
extern JC_HIDDEN pthread_mutex_t jc_retmu;
extern JC_HIDDEN const char *(*jc_last_error)(void);

// Holds: stretches of glue code in which this thread must not run Java code, because Java code
// there could call back into the glue and wait for a lock this thread holds, or because a JNI
// critical region is open.  The library may log (and so call the glue's log callback) inside
// one; the callback asks jc_held() and keeps such lines until the thread's last hold ends, when
// jc_released runs (set by the glue that needs it; may be null).
JC_HIDDEN void jc_hold(void);
JC_HIDDEN void jc_release(void);
JC_HIDDEN int jc_held(void);
extern JC_HIDDEN void (*jc_released)(void);

// A glue mutex taken and let go as a hold.
static inline void jc_lock(pthread_mutex_t *m) {
  pthread_mutex_lock(m);
  jc_hold();
}
static inline void jc_unlock(pthread_mutex_t *m) {
  pthread_mutex_unlock(m);
  jc_release();
}

// Binds the helpers to owner (a global ref), whose static failure(int, byte[]) makes the
// exceptions, and to the library's last_error; looks up OutOfMemoryError here, on the loading
// thread, since memory is short exactly when jc_oom needs it.  0, or -1 when a lookup failed.
JC_HIDDEN int jc_init(JNIEnv *env, jclass owner, const char *(*last_error)(void));

JC_HIDDEN jbyteArray jc_bytes(JNIEnv *env, const char *s);
// Throws the owner's QuelmoException for code and text, unless one is already pending.
JC_HIDDEN void jc_throw(JNIEnv *env, int32_t code, const char *text);
// A failed allocation of the glue itself (malloc, a JNI reference or array) throws
// java.lang.OutOfMemoryError, as the same failure in Java code would, unless the VM already
// threw one.  QuelmoException's no-room code stays for the libraries' own results.
JC_HIDDEN void jc_oom(JNIEnv *env, const char *text);

// A Java byte[] as a NUL-terminated copy; null stays null.
struct jc_text {
  char *s = nullptr;
};

JC_HIDDEN int jc_text_get(JNIEnv *env, jbyteArray a, jc_text *t);
JC_HIDDEN void jc_text_free(jc_text *t);

// Runs one status call; a negative result becomes a QuelmoException with the text the call
// left, or own_text for the failure (own_code, or any when 0) the library leaves no text for.
template <class F>
static int32_t jc_status(JNIEnv *env, F call, const char *own_text = nullptr,
                         int32_t own_code = 0) {
  char err[JC_ERR_SIZE];
  jc_lock(&jc_retmu);
  int32_t rc = call();
  bool own = own_text && (own_code == 0 || rc == own_code);
  if (rc < 0)
    snprintf(err, sizeof err, "%s", own ? own_text : jc_last_error());
  jc_unlock(&jc_retmu);
  if (rc < 0)
    jc_throw(env, rc, err);
  return rc;
}

// One name argument to one status call; null_text is the failure text for a null name where the
// library leaves none.
JC_HIDDEN void jc_name_call(JNIEnv *env, jbyteArray name, int32_t (*fn)(const char *),
                            const char *null_text);

// Two text arguments to one status call.
JC_HIDDEN void jc_pair_call(JNIEnv *env, jbyteArray a, jbyteArray b,
                            int32_t (*fn)(const char *, const char *));

// A library text taken under jc_retmu, as a byte[] for the Java side to decode.
template <class F>
static jbyteArray jc_ret(JNIEnv *env, F get) {
  jc_lock(&jc_retmu);
  const char *s = get();
  size_t n = s ? strlen(s) : 0;
  char *copy = (char *)malloc(n + 1);
  if (copy)
    memcpy(copy, s ? s : "", n + 1);
  jc_unlock(&jc_retmu);
  if (!copy) {
    jc_oom(env, "out of memory");
    return nullptr;
  }
  jbyteArray a = jc_bytes(env, copy);
  free(copy);
  return a;
}

// The whole log ring as byte[][], under one hold of jc_retmu so no other host thread's read cuts
// in.
JC_HIDDEN jobjectArray jc_log_lines(JNIEnv *env, int32_t (*count)(void),
                                    const char *(*line)(int32_t));

#define JC_NATIVE(name, sig, fn) \
  { (char *)name, (char *)sig, (void *)fn }
