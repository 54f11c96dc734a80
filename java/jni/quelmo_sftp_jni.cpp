// JNI glue between org.quelmo.QuelmoSftp and libquelmo_sftp.
#include <jni.h>

#include "jni_common.h"
#include "quelmo_sftp.h"

// Exposes the quelmo_sftp_ functions to Java as static natives, with text crossing as byte arrays
// in both directions. JNI_OnLoad binds them through SFTP_NATIVES, so the functions can stay static
// and need no exported Java_ names. Calls that carry text go through the jc_ helpers, which
// JNI_OnLoad sets up first; plain counts are returned directly.
static jbyteArray jn_last_error(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_sftp_last_error(); });
}

static jbyteArray jn_version(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_sftp_version(); });
}

static jint jn_log_count(JNIEnv *, jclass) {
  return quelmo_sftp_log_count();
}

static jbyteArray jn_log_line(JNIEnv *env, jclass, jint i) {
  return jc_ret(env, [i] { return quelmo_sftp_log_line(i); });
}

static jobjectArray jn_log_lines(JNIEnv *env, jclass) {
  return jc_log_lines(env, quelmo_sftp_log_count, quelmo_sftp_log_line);
}

static void jn_add_dir(JNIEnv *env, jclass, jbyteArray name, jbyteArray path, jint flags,
                       jbyteArray user) {
  // The chain stops at the first argument that fails, yet all three are freed, so jc_text_free has
  // to accept a jc_text that was never filled.
  jc_text n, p, u;
  if (jc_text_get(env, name, &n) == 0 && jc_text_get(env, path, &p) == 0 &&
      jc_text_get(env, user, &u) == 0)
    jc_status(env, [&] { return quelmo_sftp_add_dir(n.s, p.s, flags, u.s); });
  jc_text_free(&n);
  jc_text_free(&p);
  jc_text_free(&u);
}

static void jn_remove_dir(JNIEnv *env, jclass, jbyteArray name) {
  jc_name_call(env, name, quelmo_sftp_remove_dir, "remove_dir: bad argument");
}

static jint jn_dir_count(JNIEnv *, jclass) {
  return quelmo_sftp_dir_count();
}

static void jn_register(JNIEnv *env, jclass, jbyteArray name) {
  jc_name_call(env, name, quelmo_sftp_register, nullptr);
}

static void jn_unregister(JNIEnv *env, jclass, jbyteArray name) {
  jc_name_call(env, name, quelmo_sftp_unregister, "unregister: bad argument");
}

// Each signature must match the Java declaration, or RegisterNatives fails and the library does
// not load.
static const JNINativeMethod SFTP_NATIVES[] = {
    JC_NATIVE("nLastError", "()[B", jn_last_error),
    JC_NATIVE("nVersion", "()[B", jn_version),
    JC_NATIVE("nLogCount", "()I", jn_log_count),
    JC_NATIVE("nLogLine", "(I)[B", jn_log_line),
    JC_NATIVE("nLogLines", "()[[B", jn_log_lines),
    JC_NATIVE("nAddDir", "([B[BI[B)V", jn_add_dir),
    JC_NATIVE("nRemoveDir", "([B)V", jn_remove_dir),
    JC_NATIVE("nDirCount", "()I", jn_dir_count),
    JC_NATIVE("nRegister", "([B)V", jn_register),
    JC_NATIVE("nUnregister", "([B)V", jn_unregister),
};

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv((void **)&env, JNI_VERSION_1_6) != JNI_OK)
    return JNI_ERR;
  jclass c = env->FindClass("org/quelmo/QuelmoSftp");
  // The reference from FindClass ends when JNI_OnLoad returns; the global one outlives it.
  jclass sftp = c ? (jclass)env->NewGlobalRef(c) : nullptr;
  // Runs before RegisterNatives, so no bound native can reach the helpers too early.
  if (!sftp || jc_init(env, sftp, quelmo_sftp_last_error) != 0)
    return JNI_ERR;
  if (env->RegisterNatives(sftp, SFTP_NATIVES, sizeof SFTP_NATIVES / sizeof SFTP_NATIVES[0]) != 0)
    return JNI_ERR;
  return JNI_VERSION_1_6;
}
