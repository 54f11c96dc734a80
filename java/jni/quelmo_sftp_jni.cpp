// JNI glue between org.quelmo.QuelmoSftp and libquelmo_sftp.
#include <jni.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quelmo_sftp.h"

enum { JS_ERR_SIZE = 512, JS_RING = 256, JS_LINE = 1024 };

static jclass s_cls_sftp;
static jclass s_cls_bytes;
static jmethodID s_m_failure;
// The error text and returned lines live in process-wide buffers of the library; holding this
// lock from a call to reading its text keeps two host threads from swapping them.
static pthread_mutex_t s_retmu = PTHREAD_MUTEX_INITIALIZER;

static jbyteArray js_bytes(JNIEnv *env, const char *s) {
  if (!s)
    s = "";
  jsize n = (jsize)strlen(s);
  jbyteArray a = env->NewByteArray(n);
  if (a)
    env->SetByteArrayRegion(a, 0, n, (const jbyte *)s);
  return a;
}

static void js_throw(JNIEnv *env, int32_t code, const char *text) {
  if (env->ExceptionCheck())
    return;
  jbyteArray t = js_bytes(env, text);
  if (!t)
    return;
  jobject e = env->CallStaticObjectMethod(s_cls_sftp, s_m_failure, (jint)code, t);
  if (e && !env->ExceptionCheck())
    env->Throw((jthrowable)e);
}

// A Java byte[] as a NUL-terminated copy; null stays null.
struct js_text {
  char *s = nullptr;
};

static int js_text_get(JNIEnv *env, jbyteArray a, js_text *t) {
  t->s = nullptr;
  if (!a)
    return 0;
  jsize n = env->GetArrayLength(a);
  t->s = (char *)malloc((size_t)n + 1);
  if (!t->s) {
    js_throw(env, -5, "out of memory");
    return -1;
  }
  env->GetByteArrayRegion(a, 0, n, (jbyte *)t->s);
  t->s[n] = 0;
  return 0;
}

static void js_text_free(js_text *t) {
  free(t->s);
  t->s = nullptr;
}

// One status call; a failure becomes a QuelmoException with the library's text, or own_text
// where the library leaves none.
template <class F>
static int32_t js_status(JNIEnv *env, F call, const char *own_text = nullptr) {
  char err[JS_ERR_SIZE];
  pthread_mutex_lock(&s_retmu);
  int32_t rc = call();
  if (rc < 0)
    snprintf(err, sizeof err, "%s", own_text ? own_text : quelmo_sftp_last_error());
  pthread_mutex_unlock(&s_retmu);
  if (rc < 0)
    js_throw(env, rc, err);
  return rc;
}

template <class F>
static jbyteArray js_ret(JNIEnv *env, F get) {
  char buf[JS_LINE];
  pthread_mutex_lock(&s_retmu);
  snprintf(buf, sizeof buf, "%s", get());
  pthread_mutex_unlock(&s_retmu);
  return js_bytes(env, buf);
}

static jbyteArray jn_last_error(JNIEnv *env, jclass) {
  return js_ret(env, [] { return quelmo_sftp_last_error(); });
}

static jbyteArray jn_version(JNIEnv *env, jclass) {
  return js_ret(env, [] { return quelmo_sftp_version(); });
}

static jint jn_log_count(JNIEnv *, jclass) {
  return quelmo_sftp_log_count();
}

static jbyteArray jn_log_line(JNIEnv *env, jclass, jint i) {
  return js_ret(env, [i] { return quelmo_sftp_log_line(i); });
}

static jobjectArray jn_log_lines(JNIEnv *env, jclass) {
  char(*lines)[JS_LINE] = (char(*)[JS_LINE])malloc((size_t)JS_RING * JS_LINE);
  if (!lines) {
    js_throw(env, -5, "out of memory");
    return nullptr;
  }
  pthread_mutex_lock(&s_retmu);
  int32_t n = quelmo_sftp_log_count();
  if (n > JS_RING)
    n = JS_RING;
  for (int32_t i = 0; i < n; i++)
    snprintf(lines[i], JS_LINE, "%s", quelmo_sftp_log_line(i));
  pthread_mutex_unlock(&s_retmu);
  jobjectArray out = env->NewObjectArray(n, s_cls_bytes, nullptr);
  for (int32_t i = 0; out && i < n; i++) {
    jbyteArray a = js_bytes(env, lines[i]);
    if (!a) {
      out = nullptr;
      break;
    }
    env->SetObjectArrayElement(out, i, a);
    env->DeleteLocalRef(a);
  }
  free(lines);
  return out;
}

static void jn_add_dir(JNIEnv *env, jclass, jbyteArray name, jbyteArray path, jint flags,
                       jbyteArray user) {
  js_text n, p, u;
  if (js_text_get(env, name, &n) == 0 && js_text_get(env, path, &p) == 0 &&
      js_text_get(env, user, &u) == 0)
    js_status(env, [&] { return quelmo_sftp_add_dir(n.s, p.s, flags, u.s); });
  js_text_free(&n);
  js_text_free(&p);
  js_text_free(&u);
}

static void jn_remove_dir(JNIEnv *env, jclass, jbyteArray name) {
  js_text n;
  if (js_text_get(env, name, &n) == 0)
    js_status(
        env, [&] { return quelmo_sftp_remove_dir(n.s); },
        n.s ? nullptr : "remove_dir: bad argument");
  js_text_free(&n);
}

static jint jn_dir_count(JNIEnv *, jclass) {
  return quelmo_sftp_dir_count();
}

static void jn_register(JNIEnv *env, jclass, jbyteArray name) {
  js_text n;
  if (js_text_get(env, name, &n) == 0)
    js_status(env, [&] { return quelmo_sftp_register(n.s); });
  js_text_free(&n);
}

static void jn_unregister(JNIEnv *env, jclass, jbyteArray name) {
  js_text n;
  if (js_text_get(env, name, &n) == 0)
    js_status(
        env, [&] { return quelmo_sftp_unregister(n.s); },
        n.s ? nullptr : "unregister: bad argument");
  js_text_free(&n);
}

#define JS_NATIVE(name, sig, fn) \
  { (char *)name, (char *)sig, (void *)fn }

static const JNINativeMethod SFTP_NATIVES[] = {
    JS_NATIVE("nLastError", "()[B", jn_last_error),
    JS_NATIVE("nVersion", "()[B", jn_version),
    JS_NATIVE("nLogCount", "()I", jn_log_count),
    JS_NATIVE("nLogLine", "(I)[B", jn_log_line),
    JS_NATIVE("nLogLines", "()[[B", jn_log_lines),
    JS_NATIVE("nAddDir", "([B[BI[B)V", jn_add_dir),
    JS_NATIVE("nRemoveDir", "([B)V", jn_remove_dir),
    JS_NATIVE("nDirCount", "()I", jn_dir_count),
    JS_NATIVE("nRegister", "([B)V", jn_register),
    JS_NATIVE("nUnregister", "([B)V", jn_unregister),
};

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv((void **)&env, JNI_VERSION_1_6) != JNI_OK)
    return JNI_ERR;
  jclass c = env->FindClass("org/quelmo/QuelmoSftp");
  jclass b = c ? env->FindClass("[B") : nullptr;
  if (!c || !b)
    return JNI_ERR;
  s_cls_sftp = (jclass)env->NewGlobalRef(c);
  s_cls_bytes = (jclass)env->NewGlobalRef(b);
  s_m_failure = env->GetStaticMethodID(s_cls_sftp, "failure", "(I[B)Lorg/quelmo/QuelmoException;");
  if (!s_cls_sftp || !s_cls_bytes || !s_m_failure)
    return JNI_ERR;
  if (env->RegisterNatives(s_cls_sftp, SFTP_NATIVES,
                           sizeof SFTP_NATIVES / sizeof SFTP_NATIVES[0]) != 0)
    return JNI_ERR;
  return JNI_VERSION_1_6;
}
