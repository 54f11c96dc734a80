// JNI glue between the org.quelmo classes and libquelmo: natives, subsystem callbacks, and the
// attachment of connection threads to the VM.
#include <jni.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "jni_common.h"
#include "quelmo.h"

enum { JQ_REGS = 8, JQ_NAME_MAX = 63, JQ_BUF_MIN = 32768, JQ_LOG_LINE = 320 };

struct jq_chan;

// One connection thread as the VM knows it; lives in s_thread_key until the thread ends.
struct jq_thread {
  JNIEnv *env;
  jq_chan *active;   // channel whose callback runs on this thread now, or null
  int32_t attached;  // attached by us, so detached by us
  int32_t named;     // attached by us under the user's name (not yet when a log line came first)
  uint32_t seq;
};

// One open subsystem channel: the library's context pointer for it.
struct jq_chan {
  quelmo_channel *ch;
  jobject handler;  // global ref to the ChannelHandler, for the channel's life
  jobject channel;  // global ref to the Channel object the handler was given
  jbyteArray buf;   // global ref to the reused input array, or null
  jint cap;
};

// One registration; its address is the user_ptr handed to the library, so slots never move.
struct jq_reg {
  char name[JQ_NAME_MAX + 1];
  jobject handler;  // global ref to the SubsystemHandler, for the registration's life
};

static JavaVM *s_vm;
static pthread_key_t s_thread_key;
static jclass s_cls_quelmo;
static jclass s_cls_channel;
static jclass s_cls_ise;
static jmethodID s_m_open;
static jmethodID s_m_data;
static jmethodID s_m_end;
static jmethodID s_m_close;
static jmethodID s_m_drain;
static jmethodID s_m_channel_new;
static jmethodID s_m_log;
static jclass s_cls_thread;
static jmethodID s_m_thread_current;
static jmethodID s_m_thread_set_name;

// Guards s_regs and s_thread_seq.  Taken before jc_retmu when both are needed.
static pthread_mutex_t s_regmu = PTHREAD_MUTEX_INITIALIZER;
static jq_reg s_regs[JQ_REGS];
static uint32_t s_thread_seq;

// ---- helpers ----

static void jq_wipe(void *p, size_t n) {
  volatile unsigned char *q = (volatile unsigned char *)p;
  while (n--)
    *q++ = 0;
}

// ---- connection threads ----

static void jq_thread_end(void *p) {
  jq_thread *t = (jq_thread *)p;
  if (t->attached)
    s_vm->DetachCurrentThread();
  free(t);
}

// The peer address is not passed to callbacks; the user name and a sequence number tell the
// threads apart in a thread dump.  A thread attached for a log line before any callback (the
// accept thread, a connection before its first subsystem) has the sequence number alone.
static void jq_thread_name(char *name, size_t size, uint32_t seq, const char *user) {
  int n = snprintf(name, size, user ? "quelmo-conn-%u-" : "quelmo-%u", (unsigned)seq);
  for (const char *u = user ? user : ""; *u && n < (int)size - 1; u++) {
    char c = *u;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    name[n++] = plain ? c : '_';
  }
  name[n] = 0;
}

// A connection thread attached for its first log line takes the user's name at its first
// callback, as if that had attached it.
static void jq_thread_rename(jq_thread *t, const char *user) {
  JNIEnv *env = t->env;
  char name[64];
  jq_thread_name(name, sizeof name, t->seq, user);
  t->named = 1;
  if (env->PushLocalFrame(4) != 0) {
    env->ExceptionClear();
    return;
  }
  jobject self = env->CallStaticObjectMethod(s_cls_thread, s_m_thread_current);
  if (env->ExceptionCheck())
    self = nullptr;
  jstring js = self ? env->NewStringUTF(name) : nullptr;  // plain ASCII only
  if (js)
    env->CallVoidMethod(self, s_m_thread_set_name, js);
  env->ExceptionClear();
  env->PopLocalFrame(nullptr);
}

// The VM view of the calling thread: attached as a daemon on its first callback or log line,
// detached by jq_thread_end when the thread ends, so callbacks never pay for an attach.
static jq_thread *jq_thread_get(const char *user) {
  jq_thread *t = (jq_thread *)pthread_getspecific(s_thread_key);
  if (t) {
    if (user && t->attached && !t->named)
      jq_thread_rename(t, user);
    return t;
  }
  t = (jq_thread *)calloc(1, sizeof *t);
  if (!t)
    return nullptr;
  JNIEnv *env = nullptr;
  if (s_vm->GetEnv((void **)&env, JNI_VERSION_1_6) == JNI_OK) {
    t->env = env;  // a VM thread already: its owner detaches it
  } else {
    jc_lock(&s_regmu);
    t->seq = ++s_thread_seq;
    jc_unlock(&s_regmu);
    char name[64];
    jq_thread_name(name, sizeof name, t->seq, user);
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_6;
    args.name = name;
    args.group = nullptr;
    if (s_vm->AttachCurrentThreadAsDaemon((void **)&env, &args) != JNI_OK) {
      free(t);
      return nullptr;
    }
    t->env = env;
    t->attached = 1;
    t->named = user != nullptr;
  }
  if (pthread_setspecific(s_thread_key, t) != 0) {
    if (t->attached)
      s_vm->DetachCurrentThread();
    free(t);
    return nullptr;
  }
  return t;
}

static void jq_chan_free(JNIEnv *env, jq_chan *c) {
  if (c->handler)
    env->DeleteGlobalRef(c->handler);
  if (c->channel)
    env->DeleteGlobalRef(c->channel);
  if (c->buf)
    env->DeleteGlobalRef(c->buf);
  free(c);
}

// ---- subsystem callbacks (connection threads) ----

static void *jq_open(const char *user, quelmo_channel *ch, void *user_ptr) {
  jq_reg *reg = (jq_reg *)user_ptr;
  jq_thread *t = reg ? jq_thread_get(user) : nullptr;
  if (!t)
    return nullptr;
  JNIEnv *env = t->env;
  if (env->PushLocalFrame(16) != 0) {
    env->ExceptionClear();
    return nullptr;
  }
  jc_lock(&s_regmu);
  jobject h = reg->handler ? env->NewLocalRef(reg->handler) : nullptr;
  jc_unlock(&s_regmu);
  jq_chan *c = h ? (jq_chan *)calloc(1, sizeof *c) : nullptr;
  if (c) {
    c->ch = ch;
    // The id lets any thread reach this channel, and only this one, for as long as it lives;
    // 0 (no id could be made) leaves the Channel to its callbacks.
    jlong id = (jlong)quelmo_channel_id_of(ch);
    jobject jch = env->NewObject(s_cls_channel, s_m_channel_new, id);
    jbyteArray juser = jc_bytes(env, user);
    c->channel = jch ? env->NewGlobalRef(jch) : nullptr;
    jobject res = nullptr;
    if (c->channel && juser) {
      jq_chan *prev = t->active;
      t->active = c;
      res = env->CallStaticObjectMethod(s_cls_quelmo, s_m_open, h, juser, jch);
      t->active = prev;
    }
    // Anything still pending escaped the Java-side catch (an error while reporting one): the
    // request is refused all the same, and the VM must not see it.
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      res = nullptr;
    }
    if (res)
      c->handler = env->NewGlobalRef(res);
    if (!c->handler) {
      env->ExceptionClear();
      jq_chan_free(env, c);
      c = nullptr;
    }
  }
  env->PopLocalFrame(nullptr);
  return c;
}

static int32_t jq_data(void *ctx, const uint8_t *data, uint32_t len, void *) {
  jq_chan *c = (jq_chan *)ctx;
  jq_thread *t = jq_thread_get(nullptr);
  if (!t)
    return -1;
  JNIEnv *env = t->env;
  if (env->PushLocalFrame(8) != 0) {
    env->ExceptionClear();
    quelmo_channel_close(c->ch, 1);
    return -1;
  }
  int32_t rc = 0;
  jq_chan *prev = t->active;
  t->active = c;
  if (!data) {
    env->CallStaticVoidMethod(s_cls_quelmo, s_m_end, c->handler, c->channel);
  } else {
    if (c->cap < (jint)len) {
      jint cap = (jint)len < JQ_BUF_MIN ? (jint)JQ_BUF_MIN : (jint)len;
      jbyteArray a = env->NewByteArray(cap);
      jobject g = a ? env->NewGlobalRef(a) : nullptr;
      if (g) {
        if (c->buf)
          env->DeleteGlobalRef(c->buf);
        c->buf = (jbyteArray)g;
        c->cap = cap;
      }
    }
    if (c->cap >= (jint)len) {
      env->SetByteArrayRegion(c->buf, 0, (jsize)len, (const jbyte *)data);
      rc = env->CallStaticIntMethod(s_cls_quelmo, s_m_data, c->handler, c->channel, c->buf,
                                    (jint)len);
    }
  }
  t->active = prev;
  // Pending here means the Java-side catch itself failed (out of memory): end the channel the
  // way a throwing handler ends it.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    quelmo_channel_close(c->ch, 1);
    rc = -1;
  }
  env->PopLocalFrame(nullptr);
  return rc < 0 ? -1 : 0;
}

static void jq_close(void *ctx, void *) {
  jq_chan *c = (jq_chan *)ctx;
  jq_thread *t = jq_thread_get(nullptr);
  if (!t)
    return;  // cannot happen after an open on this thread; leak rather than crash
  JNIEnv *env = t->env;
  if (env->PushLocalFrame(8) == 0) {
    jq_chan *prev = t->active;
    t->active = c;
    env->CallStaticVoidMethod(s_cls_quelmo, s_m_close, c->handler, c->channel);
    t->active = prev;
    env->ExceptionClear();
    env->PopLocalFrame(nullptr);
  } else {
    env->ExceptionClear();
  }
  jq_chan_free(env, c);
}

// The channel's output fell to the drain level (or a write was refused, or input paused): wake
// the threads waiting to send, then tell the handler.
static void jq_drain(void *ctx, uint64_t, void *) {
  jq_chan *c = (jq_chan *)ctx;
  jq_thread *t = jq_thread_get(nullptr);
  if (!t)
    return;
  JNIEnv *env = t->env;
  if (env->PushLocalFrame(8) != 0) {
    env->ExceptionClear();
    return;
  }
  jq_chan *prev = t->active;
  t->active = c;
  env->CallStaticVoidMethod(s_cls_quelmo, s_m_drain, c->handler, c->channel);
  t->active = prev;
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    quelmo_channel_close(c->ch, 1);
  }
  env->PopLocalFrame(nullptr);
}

// ---- the pushed event log (any thread) ----

// Lines logged while this thread is in a hold, delivered when the hold ends.
struct jq_deferred {
  char (*lines)[JQ_LOG_LINE];
  int32_t n, cap;
};
static thread_local jq_deferred s_deferred;
// Set while this thread delivers a line: lines logged by the Java side meanwhile stay in the
// ring, as the library keeps them from its own callback, so a logging handler cannot recurse.
static thread_local int32_t s_delivering;

// Calls Quelmo.dispatchLog; an exception the thread already had is kept for its caller.
static void jq_deliver(JNIEnv *env, const char *line) {
  jthrowable pending = env->ExceptionOccurred();
  if (pending)
    env->ExceptionClear();
  if (env->PushLocalFrame(4) == 0) {
    jbyteArray a = jc_bytes(env, line);
    s_delivering = 1;
    if (a)
      env->CallStaticVoidMethod(s_cls_quelmo, s_m_log, a);
    s_delivering = 0;
    // dispatchLog catches everything; what is left is an error while handling one.
    env->ExceptionClear();
    env->PopLocalFrame(nullptr);
  } else {
    env->ExceptionClear();
  }
  if (pending) {
    env->Throw(pending);
    env->DeleteLocalRef(pending);
  }
}

static void jq_defer(const char *line) {
  jq_deferred *d = &s_deferred;
  if (d->n == d->cap) {
    int32_t cap = d->cap ? d->cap * 2 : 4;
    void *more = realloc(d->lines, (size_t)cap * JQ_LOG_LINE);
    if (!more)
      return;  // still in the ring
    d->lines = (char(*)[JQ_LOG_LINE])more;
    d->cap = cap;
  }
  snprintf(d->lines[d->n++], JQ_LOG_LINE, "%s", line);
}

// The thread's last hold ended: the lines it kept go out in their order.
static void jq_flush(void) {
  // Taken out first: the Java side may call natives, whose holds end here again.
  jq_deferred d = s_deferred;
  if (d.n == 0)
    return;
  s_deferred = jq_deferred();
  JNIEnv *env = nullptr;
  if (s_vm->GetEnv((void **)&env, JNI_VERSION_1_6) == JNI_OK)
    for (int32_t i = 0; i < d.n; i++)
      jq_deliver(env, d.lines[i]);
  free(d.lines);
}

static void jq_log(const char *line, void *) {
  if (s_delivering)
    return;
  if (jc_held()) {
    jq_defer(line);
    return;
  }
  jq_thread *t = jq_thread_get(nullptr);
  if (t)  // else the VM is going away; the ring keeps the line
    jq_deliver(t->env, line);
}

// ---- org.quelmo.Channel ----

// The channel whose callback runs on this thread, if it is self, else null.  Only then may the
// handle be used: the library's handle calls take no lock and trust it.
static jq_chan *jq_active(JNIEnv *env, jobject self) {
  jq_thread *t = (jq_thread *)pthread_getspecific(s_thread_key);
  if (t && t->active && env->IsSameObject(t->active->channel, self))
    return t->active;
  return nullptr;
}

static void jq_no_id(JNIEnv *env, const char *what) {
  char msg[128];
  snprintf(msg, sizeof msg, "Channel.%s outside this channel's callbacks", what);
  env->ThrowNew(s_cls_ise, msg);
}

// One write: through the handle inside the channel's own callbacks (as it always was), by id
// from anywhere else.  The library orders both kinds as their calls returned.  The raw result.
static int32_t jq_send(JNIEnv *env, jq_chan *c, jlong id, jbyteArray data, jint off, jint len) {
  jbyte *p = (jbyte *)env->GetPrimitiveArrayCritical(data, nullptr);
  if (!p) {
    jc_oom(env, "Channel.write: out of memory");
    return 0;
  }
  // No JNI call inside the critical region: a line the library logs meanwhile waits.
  jc_hold();
  int32_t rc = c ? quelmo_channel_write(c->ch, (const uint8_t *)p + off, len)
                 : quelmo_channel_send((quelmo_channel_id)id, (const uint8_t *)p + off, len);
  env->ReleasePrimitiveArrayCritical(data, p, JNI_ABORT);
  jc_release();
  return rc;
}

static jint jn_channel_write(JNIEnv *env, jobject self, jlong id, jbyteArray data, jint off,
                             jint len) {
  jq_chan *c = jq_active(env, self);
  if (!c && id == 0) {
    jq_no_id(env, "write");
    return 0;
  }
  int32_t rc = jq_send(env, c, id, data, off, len);
  if (rc < 0 && !env->ExceptionCheck()) {
    // The library leaves no text for channel calls.
    const char *why = rc == QUELMO_ERR_STATE   ? "channel_write: the channel is closing"
                      : rc == QUELMO_ERR_NOENT ? "channel_send: the channel has ended"
                      : rc == QUELMO_ERR_ROOM  ? "channel_write: output buffer full"
                                               : "channel_write: bad argument";
    jc_throw(env, rc, why);
    return 0;
  }
  return rc;
}

// The stream's send: the library's result as it is, for the Java side to wait or fail on.
static jint jn_channel_send(JNIEnv *env, jclass, jlong id, jbyteArray data, jint off, jint len) {
  return jq_send(env, nullptr, id, data, off, len);
}

// Whether the calling thread is inside a callback of any channel: a connection thread, which
// must not wait for a drain notice only it could deliver.
static jboolean jn_channel_in_callback(JNIEnv *, jclass) {
  jq_thread *t = (jq_thread *)pthread_getspecific(s_thread_key);
  return t && t->active ? JNI_TRUE : JNI_FALSE;
}

// 0, QUELMO_ERR_NOENT when the channel has ended, or QUELMO_ERR_ARG (no id, outside the
// callbacks: nothing could be done).
static jint jn_channel_close(JNIEnv *env, jobject self, jlong id, jint status) {
  jq_chan *c = jq_active(env, self);
  if (c)
    return quelmo_channel_close(c->ch, status) < 0 ? QUELMO_ERR_NOENT : 0;
  if (id == 0)
    return QUELMO_ERR_ARG;
  return quelmo_channel_end((quelmo_channel_id)id, status);
}

static jint jn_channel_pause(JNIEnv *, jclass, jlong id, jint on) {
  return id == 0 ? QUELMO_ERR_ARG : quelmo_channel_pause((quelmo_channel_id)id, on);
}

// ---- org.quelmo.Quelmo: frame and log ----

static jbyteArray jn_last_error(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_last_error(); });
}

static jbyteArray jn_version(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_version(); });
}

static jint jn_log_count(JNIEnv *, jclass) {
  return quelmo_log_count();
}

static jbyteArray jn_log_line(JNIEnv *env, jclass, jint i) {
  return jc_ret(env, [i] { return quelmo_log_line(i); });
}

static jobjectArray jn_log_lines(JNIEnv *env, jclass) {
  return jc_log_lines(env, quelmo_log_count, quelmo_log_line);
}

static void jn_log_to_stderr(JNIEnv *, jclass, jint on) {
  quelmo_log_to_stderr(on);
}

// ---- lifecycle and status ----

static void jn_start(JNIEnv *env, jclass, jbyteArray bind, jint port, jbyteArray key,
                     jbyteArray rsa) {
  jc_text b, k, r;
  if (jc_text_get(env, bind, &b) == 0 && jc_text_get(env, key, &k) == 0 &&
      jc_text_get(env, rsa, &r) == 0)
    jc_status(env, [&] { return quelmo_start(b.s, port, k.s, r.s); });
  jc_text_free(&b);
  jc_text_free(&k);
  jc_text_free(&r);
}

static void jn_stop(JNIEnv *, jclass) {
  quelmo_stop();
}
static jint jn_is_running(JNIEnv *, jclass) {
  return quelmo_is_running();
}
static jint jn_port(JNIEnv *, jclass) {
  return quelmo_port();
}
static jint jn_session_count(JNIEnv *, jclass) {
  return quelmo_session_count();
}

static jbyteArray jn_host_fingerprint(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_host_fingerprint(); });
}

static jbyteArray jn_host_fingerprint_rsa(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_host_fingerprint_rsa(); });
}

static jbyteArray jn_host_pubkey_line(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_host_pubkey_line(); });
}

// ---- admission and limits ----

static void jn_allow_cidr(JNIEnv *env, jclass, jbyteArray cidr) {
  jc_name_call(env, cidr, quelmo_allow_cidr, nullptr);
}

static void jn_clear_cidr(JNIEnv *env, jclass) {
  jc_status(env, [] { return quelmo_clear_cidr(); });
}

static jlong jn_rate_refused(JNIEnv *, jclass) {
  return quelmo_rate_refused();
}

static void jn_set_limits(JNIEnv *env, jclass, jint max, jint idle, jint grace) {
  jc_status(env, [&] { return quelmo_set_limits(max, idle, grace); });
}

static void jn_set_rekey_limits(JNIEnv *env, jclass, jlong bytes, jint seconds) {
  jc_status(env, [&] { return quelmo_set_rekey_limits(bytes, seconds); });
}

// ---- users ----

// UTF-16 password to NUL-terminated UTF-8 in out (4 bytes per char plus 1); 0 or a reason.
static const char *jq_password_utf8(const jchar *in, jsize n, char *out) {
  size_t o = 0;
  for (jsize i = 0; i < n; i++) {
    uint32_t c = in[i];
    if (c == 0)
      return "add_user_password: password contains a NUL character";
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return "add_user_password: password is not valid UTF-16";
    }
    if (c < 0x80) {
      out[o++] = (char)c;
    } else if (c < 0x800) {
      out[o++] = (char)(0xC0 | (c >> 6));
      out[o++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[o++] = (char)(0xE0 | (c >> 12));
      out[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[o++] = (char)(0x80 | (c & 0x3F));
    } else {
      out[o++] = (char)(0xF0 | (c >> 18));
      out[o++] = (char)(0x80 | ((c >> 12) & 0x3F));
      out[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[o++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[o] = 0;
  return nullptr;
}

static void jn_add_user_password(JNIEnv *env, jclass, jbyteArray user, jcharArray password) {
  jc_text u;
  if (jc_text_get(env, user, &u) != 0)
    return;
  if (!password) {
    jc_status(env, [&] { return quelmo_add_user_password(u.s, nullptr); });
    jc_text_free(&u);
    return;
  }
  jsize n = env->GetArrayLength(password);
  size_t wide = (size_t)n * sizeof(jchar), narrow = (size_t)n * 4 + 1;
  unsigned char *mem = (unsigned char *)malloc(wide + narrow);
  if (!mem) {
    jc_oom(env, "add_user_password: out of memory");
    jc_text_free(&u);
    return;
  }
  jchar *w = (jchar *)mem;
  char *pw = (char *)(mem + wide);
  env->GetCharArrayRegion(password, 0, n, w);
  const char *bad = jq_password_utf8(w, n, pw);
  if (bad)
    jc_throw(env, QUELMO_ERR_ARG, bad);
  else
    jc_status(env, [&] { return quelmo_add_user_password(u.s, pw); });
  // Both native copies of the password go before the memory does.
  jq_wipe(mem, wide + narrow);
  free(mem);
  jc_text_free(&u);
}

static void jn_add_user_key(JNIEnv *env, jclass, jbyteArray user, jbyteArray line) {
  jc_pair_call(env, user, line, quelmo_add_user_key);
}

static void jn_remove_user(JNIEnv *env, jclass, jbyteArray user) {
  jc_name_call(env, user, quelmo_remove_user, "remove_user: bad argument");
}

static void jn_clear_users(JNIEnv *env, jclass) {
  jc_status(env, [] { return quelmo_clear_users(); });
}

static void jn_set_guest(JNIEnv *env, jclass, jint on) {
  jc_status(env, [&] { return quelmo_set_guest(on); });
}

// ---- subsystems ----

static void jn_register_subsystem(JNIEnv *env, jclass, jbyteArray name, jobject handler) {
  jc_text nm;
  if (jc_text_get(env, name, &nm) != 0)
    return;
  bool valid = nm.s && nm.s[0] && strlen(nm.s) <= JQ_NAME_MAX && handler;
  jc_lock(&s_regmu);
  jq_reg *slot = nullptr;
  for (int i = 0; valid && i < JQ_REGS && !slot; i++)
    if (s_regs[i].handler && strcmp(s_regs[i].name, nm.s) == 0)
      slot = &s_regs[i];
  for (int i = 0; valid && i < JQ_REGS && !slot; i++)
    if (!s_regs[i].handler)
      slot = &s_regs[i];
  jobject ref = valid ? env->NewGlobalRef(handler) : nullptr;
  if (!valid) {
    jc_throw(env, QUELMO_ERR_ARG, "register_subsystem: bad argument");
  } else if (!slot) {
    jc_throw(env, QUELMO_ERR_ROOM, "register_subsystem: table full");
  } else if (!ref) {
    jc_oom(env, "register_subsystem: out of memory");
  } else {
    // With the drain notice, so the Channel's output stream can wait for room.
    quelmo_subsys_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.size = sizeof ops;
    ops.open_cb = jq_open;
    ops.data_cb = jq_data;
    ops.close_cb = jq_close;
    ops.drain_cb = jq_drain;
    int32_t rc = jc_status(
        env, [&] { return quelmo_register_subsystem_ops(nm.s, &ops, slot); },
        "register_subsystem: table full", QUELMO_ERR_ROOM);
    if (rc == 0) {
      // The library now calls through this slot; the handler it held before is let go.
      jobject old = slot->handler;
      snprintf(slot->name, sizeof slot->name, "%s", nm.s);
      slot->handler = ref;
      ref = old;
    }
  }
  if (ref)
    env->DeleteGlobalRef(ref);
  jc_unlock(&s_regmu);
  jc_text_free(&nm);
}

static void jn_unregister_subsystem(JNIEnv *env, jclass, jbyteArray name) {
  jc_text nm;
  if (jc_text_get(env, name, &nm) != 0)
    return;
  jc_lock(&s_regmu);
  int32_t rc = jc_status(
      env, [&] { return quelmo_unregister_subsystem(nm.s); },
      nm.s ? nullptr : "unregister_subsystem: bad argument");
  for (int i = 0; rc == 0 && i < JQ_REGS; i++) {
    jq_reg *r = &s_regs[i];
    if (r->handler && strcmp(r->name, nm.s) == 0) {
      env->DeleteGlobalRef(r->handler);
      memset(r, 0, sizeof *r);
    }
  }
  jc_unlock(&s_regmu);
  jc_text_free(&nm);
}

// ---- share roots ----

static void jn_add_root(JNIEnv *env, jclass, jbyteArray name, jbyteArray path) {
  jc_pair_call(env, name, path, quelmo_add_root);
}

static void jn_remove_root(JNIEnv *env, jclass, jbyteArray name) {
  jc_name_call(env, name, quelmo_remove_root, "remove_root: bad argument");
}

static jint jn_root_count(JNIEnv *, jclass) {
  return quelmo_root_count();
}

// ---- command execution ----

static void jn_exec_enable(JNIEnv *env, jclass, jint on) {
  jc_status(env, [&] { return quelmo_exec_enable(on); });
}

static void jn_exec_allow(JNIEnv *env, jclass, jbyteArray user, jbyteArray prog,
                          jbyteArray pattern) {
  jc_text u, p, a;
  if (jc_text_get(env, user, &u) == 0 && jc_text_get(env, prog, &p) == 0 &&
      jc_text_get(env, pattern, &a) == 0)
    jc_status(env, [&] { return quelmo_exec_allow(u.s, p.s, a.s); });
  jc_text_free(&u);
  jc_text_free(&p);
  jc_text_free(&a);
}

static void jn_exec_clear(JNIEnv *env, jclass) {
  jc_status(env, [] { return quelmo_exec_clear(); });
}

static void jn_exec_limits(JNIEnv *env, jclass, jint timeout_ms, jint cap) {
  jc_status(env, [&] { return quelmo_exec_limits(timeout_ms, cap); });
}

static jint jn_exec_check(JNIEnv *env, jclass, jbyteArray user, jbyteArray command) {
  jc_text u, c;
  int32_t rc = 0;
  if (jc_text_get(env, user, &u) == 0 && jc_text_get(env, command, &c) == 0) {
    // Out of memory is the one failure the library leaves without a text.
    rc = jc_status(
        env, [&] { return quelmo_exec_check(u.s, c.s); }, "exec_check: out of memory",
        QUELMO_ERR_ROOM);
  }
  jc_text_free(&u);
  jc_text_free(&c);
  return rc;
}

static jbyteArray jn_exec_last_argv(JNIEnv *env, jclass) {
  return jc_ret(env, [] { return quelmo_exec_last_argv(); });
}

static void jn_selftest(JNIEnv *env, jclass) {
  jc_status(env, [] { return quelmo_selftest(); });
}

// ---- registration ----

#define B "[B"

static const JNINativeMethod QUELMO_NATIVES[] = {
    JC_NATIVE("nLastError", "()" B, jn_last_error),
    JC_NATIVE("nVersion", "()" B, jn_version),
    JC_NATIVE("nLogCount", "()I", jn_log_count),
    JC_NATIVE("nLogLine", "(I)" B, jn_log_line),
    JC_NATIVE("nLogLines", "()[" B, jn_log_lines),
    JC_NATIVE("nLogToStderr", "(I)V", jn_log_to_stderr),
    JC_NATIVE("nStart", "(" B "I" B B ")V", jn_start),
    JC_NATIVE("nStop", "()V", jn_stop),
    JC_NATIVE("nIsRunning", "()I", jn_is_running),
    JC_NATIVE("nPort", "()I", jn_port),
    JC_NATIVE("nSessionCount", "()I", jn_session_count),
    JC_NATIVE("nHostFingerprint", "()" B, jn_host_fingerprint),
    JC_NATIVE("nHostFingerprintRsa", "()" B, jn_host_fingerprint_rsa),
    JC_NATIVE("nHostPubkeyLine", "()" B, jn_host_pubkey_line),
    JC_NATIVE("nAllowCidr", "(" B ")V", jn_allow_cidr),
    JC_NATIVE("nClearCidr", "()V", jn_clear_cidr),
    JC_NATIVE("nRateRefused", "()J", jn_rate_refused),
    JC_NATIVE("nSetLimits", "(III)V", jn_set_limits),
    JC_NATIVE("nSetRekeyLimits", "(JI)V", jn_set_rekey_limits),
    JC_NATIVE("nAddUserPassword", "(" B "[C)V", jn_add_user_password),
    JC_NATIVE("nAddUserKey", "(" B B ")V", jn_add_user_key),
    JC_NATIVE("nRemoveUser", "(" B ")V", jn_remove_user),
    JC_NATIVE("nClearUsers", "()V", jn_clear_users),
    JC_NATIVE("nSetGuest", "(I)V", jn_set_guest),
    JC_NATIVE("nRegisterSubsystem", "(" B "Lorg/quelmo/SubsystemHandler;)V", jn_register_subsystem),
    JC_NATIVE("nUnregisterSubsystem", "(" B ")V", jn_unregister_subsystem),
    JC_NATIVE("nAddRoot", "(" B B ")V", jn_add_root),
    JC_NATIVE("nRemoveRoot", "(" B ")V", jn_remove_root),
    JC_NATIVE("nRootCount", "()I", jn_root_count),
    JC_NATIVE("nExecEnable", "(I)V", jn_exec_enable),
    JC_NATIVE("nExecAllow", "(" B B B ")V", jn_exec_allow),
    JC_NATIVE("nExecClear", "()V", jn_exec_clear),
    JC_NATIVE("nExecLimits", "(II)V", jn_exec_limits),
    JC_NATIVE("nExecCheck", "(" B B ")I", jn_exec_check),
    JC_NATIVE("nExecLastArgv", "()" B, jn_exec_last_argv),
    JC_NATIVE("nSelftest", "()V", jn_selftest),
};

static const JNINativeMethod CHANNEL_NATIVES[] = {
    JC_NATIVE("nWrite", "(J" B "II)I", jn_channel_write),
    JC_NATIVE("nSend", "(J" B "II)I", jn_channel_send),
    JC_NATIVE("nInCallback", "()Z", jn_channel_in_callback),
    JC_NATIVE("nClose", "(JI)I", jn_channel_close),
    JC_NATIVE("nPause", "(JI)I", jn_channel_pause),
};

static jclass jq_class(JNIEnv *env, const char *name) {
  jclass c = env->FindClass(name);
  return c ? (jclass)env->NewGlobalRef(c) : nullptr;
}

// Classes and methods are looked up here, on the loading thread: a native thread's FindClass
// sees only the system class loader, which on Android does not know the app's classes.
extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv((void **)&env, JNI_VERSION_1_6) != JNI_OK)
    return JNI_ERR;
  s_vm = vm;
  s_cls_quelmo = jq_class(env, "org/quelmo/Quelmo");
  s_cls_channel = jq_class(env, "org/quelmo/Channel");
  s_cls_ise = jq_class(env, "java/lang/IllegalStateException");
  s_cls_thread = jq_class(env, "java/lang/Thread");
  if (!s_cls_quelmo || !s_cls_channel || !s_cls_ise || !s_cls_thread ||
      jc_init(env, s_cls_quelmo, quelmo_last_error) != 0)
    return JNI_ERR;
  s_m_open = env->GetStaticMethodID(
      s_cls_quelmo, "dispatchOpen",
      "(Lorg/quelmo/SubsystemHandler;[BLorg/quelmo/Channel;)Lorg/quelmo/ChannelHandler;");
  s_m_data = env->GetStaticMethodID(s_cls_quelmo, "dispatchData",
                                    "(Lorg/quelmo/ChannelHandler;Lorg/quelmo/Channel;[BI)I");
  s_m_end = env->GetStaticMethodID(s_cls_quelmo, "dispatchEnd",
                                   "(Lorg/quelmo/ChannelHandler;Lorg/quelmo/Channel;)V");
  s_m_close = env->GetStaticMethodID(s_cls_quelmo, "dispatchClose",
                                     "(Lorg/quelmo/ChannelHandler;Lorg/quelmo/Channel;)V");
  s_m_drain = env->GetStaticMethodID(s_cls_quelmo, "dispatchDrain",
                                     "(Lorg/quelmo/ChannelHandler;Lorg/quelmo/Channel;)V");
  s_m_channel_new = env->GetMethodID(s_cls_channel, "<init>", "(J)V");
  s_m_log = env->GetStaticMethodID(s_cls_quelmo, "dispatchLog", "([B)V");
  s_m_thread_current =
      env->GetStaticMethodID(s_cls_thread, "currentThread", "()Ljava/lang/Thread;");
  s_m_thread_set_name = env->GetMethodID(s_cls_thread, "setName", "(Ljava/lang/String;)V");
  if (!s_m_open || !s_m_data || !s_m_end || !s_m_close || !s_m_drain || !s_m_channel_new ||
      !s_m_log || !s_m_thread_current || !s_m_thread_set_name)
    return JNI_ERR;
  if (env->RegisterNatives(s_cls_quelmo, QUELMO_NATIVES,
                           sizeof QUELMO_NATIVES / sizeof QUELMO_NATIVES[0]) != 0 ||
      env->RegisterNatives(s_cls_channel, CHANNEL_NATIVES,
                           sizeof CHANNEL_NATIVES / sizeof CHANNEL_NATIVES[0]) != 0)
    return JNI_ERR;
  if (pthread_key_create(&s_thread_key, jq_thread_end) != 0)
    return JNI_ERR;
  // Every line from now on goes to java.util.logging as it is logged.
  jc_released = jq_flush;
  quelmo_set_log_callback(jq_log, nullptr);
  return JNI_VERSION_1_6;
}
