/*
 * Moves text between Java byte arrays and the library's C strings and turns failures into Java
 * exceptions. jc_init has to succeed first, since throwing and building the log array use the
 * classes and method it caches. The call wrappers copy their arguments in, run the library
 * function through jc_status, and free the copies on every path.
 */
#include "jni_common.h"

#include <stdio.h>

pthread_mutex_t jc_retmu = PTHREAD_MUTEX_INITIALIZER;
const char *(*jc_last_error)(void);
void (*jc_released)(void);

static thread_local int s_holds;

void jc_hold(void) {
  s_holds++;
}

void jc_release(void) {
  // Holds nest: from a count of 2, the first release only drops it to 1 and the second runs the
  // callback. jc_unlock lets its mutex go before coming here.
  if (--s_holds == 0 && jc_released)
    jc_released();
}

int jc_held(void) {
  return s_holds;
}

static jclass s_owner;
static jclass s_cls_bytes;
static jclass s_cls_oom;
static jmethodID s_m_failure;

int jc_init(JNIEnv *env, jclass owner, const char *(*last_error)(void)) {
  jclass b = env->FindClass("[B");
  // A local reference from FindClass dies when the native call returns; the global one serves
  // later calls and other threads.
  s_cls_bytes = b ? (jclass)env->NewGlobalRef(b) : nullptr;
  jclass o = env->FindClass("java/lang/OutOfMemoryError");
  s_cls_oom = o ? (jclass)env->NewGlobalRef(o) : nullptr;
  s_owner = owner;
  s_m_failure = env->GetStaticMethodID(owner, "failure", "(I[B)Lorg/quelmo/QuelmoException;");
  jc_last_error = last_error;
  return s_cls_bytes && s_cls_oom && s_m_failure ? 0 : -1;
}

jbyteArray jc_bytes(JNIEnv *env, const char *s) {
  if (!s)
    s = "";
  jsize n = (jsize)strlen(s);
  jbyteArray a = env->NewByteArray(n);
  if (a)
    env->SetByteArrayRegion(a, 0, n, (const jbyte *)s);
  return a;
}

void jc_throw(JNIEnv *env, int32_t code, const char *text) {
  if (env->ExceptionCheck())
    return;
  jbyteArray t = jc_bytes(env, text);
  if (!t)
    return;
  jobject e = env->CallStaticObjectMethod(s_owner, s_m_failure, (jint)code, t);
  if (e && !env->ExceptionCheck())
    env->Throw((jthrowable)e);
}

void jc_oom(JNIEnv *env, const char *text) {
  if (!env->ExceptionCheck())
    env->ThrowNew(s_cls_oom, text);
}

int jc_text_get(JNIEnv *env, jbyteArray a, jc_text *t) {
  t->s = nullptr;
  if (!a)
    return 0;
  jsize n = env->GetArrayLength(a);
  t->s = (char *)malloc((size_t)n + 1);
  if (!t->s) {
    jc_oom(env, "out of memory");
    return -1;
  }
  env->GetByteArrayRegion(a, 0, n, (jbyte *)t->s);
  t->s[n] = 0;
  return 0;
}

void jc_text_free(jc_text *t) {
  free(t->s);
  t->s = nullptr;
}

void jc_name_call(JNIEnv *env, jbyteArray name, int32_t (*fn)(const char *),
                  const char *null_text) {
  jc_text n;
  if (jc_text_get(env, name, &n) == 0)
    jc_status(
        env, [&] { return fn(n.s); }, n.s ? nullptr : null_text);
  jc_text_free(&n);
}

void jc_pair_call(JNIEnv *env, jbyteArray a, jbyteArray b,
                  int32_t (*fn)(const char *, const char *)) {
  jc_text x, y;
  // If the first copy fails, y is never filled, but its s starts as null, so both frees below stay
  // valid.
  if (jc_text_get(env, a, &x) == 0 && jc_text_get(env, b, &y) == 0)
    jc_status(env, [&] { return fn(x.s, y.s); });
  jc_text_free(&x);
  jc_text_free(&y);
}

jobjectArray jc_log_lines(JNIEnv *env, int32_t (*count)(void), const char *(*line)(int32_t)) {
  // Takes 256 * 1024 = 262144 bytes before locking, so the failure path has nothing to unlock.
  char(*lines)[JC_LINE] = (char(*)[JC_LINE])malloc((size_t)JC_RING * JC_LINE);
  if (!lines) {
    jc_oom(env, "log lines");
    return nullptr;
  }
  jc_lock(&jc_retmu);
  int32_t n = count();
  if (n > JC_RING)
    n = JC_RING;
  for (int32_t i = 0; i < n; i++)
    snprintf(lines[i], JC_LINE, "%s", line(i));
  // The lines are private copies by now, so the Java arrays are built without the lock.
  jc_unlock(&jc_retmu);
  jobjectArray out = env->NewObjectArray(n, s_cls_bytes, nullptr);
  for (int32_t i = 0; out && i < n; i++) {
    jbyteArray a = jc_bytes(env, lines[i]);
    if (!a) {
      out = nullptr;
      break;
    }
    env->SetObjectArrayElement(out, i, a);
    // Without this, up to 256 local references would pile up until the native method returns.
    env->DeleteLocalRef(a);
  }
  free(lines);
  return out;
}
