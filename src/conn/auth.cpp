// User authentication requests (USERAUTH_REQUEST) and their answers.
#include "conn/auth.h"

#include <pthread.h>
#include <string.h>

#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/packet.h"
#include "conn/ssh_proto.h"
#include "crypto/secure.h"
#include "keys/key.h"
#include "keys/pubkey.h"
#include "plat/plat.h"
#include "state/admission.h"
#include "state/log.h"
#include "state/state.h"
#include "state/users.h"

// Server side of SSH login. handle_userauth_at reads the fields every request shares, turns away
// locked-out addresses and hands the rest of the reader to one method handler, which ends in
// auth_ok, auth_fail or, for a key query, send_pk_ok. A failure is answered at once or parked in
// auth_answer_at_ms until auth_answer_due sends it. After a login, auth_rights_hold compares the
// grant recorded by auth_bind_rights with the shared user table, which is read under G.mutex.
enum {
  NAME_FIELD = 65,   // user names up to 64 bytes
  SHORT_FIELD = 32,  // service, method, algorithm and key-type names up to 31 bytes
  PASSWORD_FIELD = 257,
  LOG_NAME = 64,
  LOG_ALG = 31,
};

static const char METHODS[] = "publickey,password";

// One parsed request: the fields every method shares.
struct auth_req {
  char name[NAME_FIELD];
  // The name as log_form renders it, for log lines only; lookups and the signed data must use name
  // itself.
  char name_log[NAME_FIELD];
};

static void send_failure(conn *c) {
  wbuf w;
  // The reply takes 24 bytes: the message number, a 4-byte length, 18 bytes of METHODS and the
  // partial-success flag.
  wb_init(&w, 64);
  wb_u8(&w, SSH_MSG_USERAUTH_FAILURE);
  wb_cstr(&w, METHODS);
  wb_u8(&w, 0);
  send_payload(c, &w);
  wb_free(&w);
}

// The answer to a failed attempt: a failure reply, or the end at the sixth.
static void s_answer(conn *c) {
  // The limit is tested when the answer goes out, not when the failure is counted, so a sixth
  // failure under back-off also waits before the disconnect.
  if (c->auth_failures >= AUTH_MAX_FAILURES) {
    conn_disconnect(c, SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE,
                    "too many authentication failures");
    return;
  }
  send_failure(c);
}

void auth_fail_at(conn *c, int counted, uint64_t now_ms) {
  // An uncounted failure skips the back-off and is answered immediately. A counted one is noted
  // for the address first, so the delay asked for next already takes it into account.
  if (counted) {
    c->auth_failures++;
    ip_note_fail_at(c->peer_addr, now_ms);
    int32_t d = ip_backoff_ms(c->peer_addr);
#ifdef QUELMO_FUZZ_BUILD
    d = 0;  // fuzz builds only: no input would get past a waiting answer
#endif
    if (d > 0) {
      // At now_ms 10000 with a delay of 2000 the answer falls due at 12000.
      c->auth_answer_at_ms = now_ms + (uint64_t)d;
      return;
    }
  }
  s_answer(c);
}

void auth_fail(conn *c, int counted) {
  auth_fail_at(c, counted, plat_now_ms());
}

int auth_answer_due(conn *c, uint64_t now_ms) {
  if (!c->auth_answer_at_ms || now_ms < c->auth_answer_at_ms || c->closed)
    return 0;
  // 0 means no answer is waiting; clearing it before answering keeps the same failure from being
  // answered twice.
  c->auth_answer_at_ms = 0;
  s_answer(c);
  return 1;
}

void auth_bind_rights(conn *c, int guest) {
  pthread_mutex_lock(&G.mutex);
  c->guest = guest ? 1 : 0;
  // c->user must be set by now. Serial and generation are read under one hold of the lock, or a
  // table change between the two would be recorded as already seen.
  c->rights_serial = user_grant_serial(c->user, c->guest);
  c->rights_gen = G.users_gen;
  pthread_mutex_unlock(&G.mutex);
}

int auth_rights_hold(conn *c) {
  if (c->closed)
    return -1;
  if (!c->authenticated)
    return 0;
  pthread_mutex_lock(&G.mutex);
  uint64_t gen = G.users_gen;
  // A serial of 0 (the account vanished between the check and the success)
  // is looked at every time, so it never passes for unchanged.
  int ok = c->rights_serial != 0 && gen == c->rights_gen;
  // Reached only when the table changed or the serial is 0. A grant bound at generation 7 is
  // looked up once when the table reaches 8; storing 8 then makes later calls take the cheap
  // comparison again.
  if (!ok && user_grant_valid(c->rights_serial, c->guest)) {
    c->rights_gen = gen;
    ok = 1;
  }
  pthread_mutex_unlock(&G.mutex);
  if (ok)
    return 0;
  conn_disconnect(c, SSH_DISCONNECT_BY_APPLICATION,
                  c->guest ? "guest login disabled" : "user removed");
  return -1;
}

void auth_ok(conn *c, const char *name, const char *method) {
  size_t n = strnlen(name, sizeof c->user - 1);
  memcpy(c->user, name, n);
  c->user[n] = 0;
  c->authenticated = 1;
  // Comes after c->user is filled, since the grant is looked up by that name. Only the method
  // "none" makes a guest login.
  auth_bind_rights(c, strcmp(method, "none") == 0);

  wbuf w;
  wb_init(&w, 16);
  wb_u8(&w, SSH_MSG_USERAUTH_SUCCESS);
  send_payload(c, &w);
  wb_free(&w);

  char name_log[NAME_FIELD];
  log_form(name_log, name, LOG_NAME);
  slog("auth ok %s user=%s method=%s", c->peer, name_log, method);
}

static void auth_none(conn *c, const auth_req *q) {
  // The switch is copied and the lock released before auth_ok, which takes G.mutex again in
  // auth_bind_rights.
  pthread_mutex_lock(&G.mutex);
  int guest = G.guest_enabled;
  pthread_mutex_unlock(&G.mutex);
  if (guest && (strcmp(q->name, "guest") == 0 || strcmp(q->name, "anonymous") == 0))
    auth_ok(c, "guest", "none");
  else
    auth_fail(c, 0);
}

static void auth_password(conn *c, const auth_req *q, rbuf *r) {
  if (rb_bool(r)) {  // password change is not offered
    auth_fail(c, 1);
    return;
  }
  char pw[PASSWORD_FIELD];
  if (rb_cstr(r, pw, sizeof pw) != 0) {
    // From here on the password buffer is wiped on every way out, a failed read included.
    qm_wipe(pw, sizeof pw);
    auth_fail(c, 1);
    return;
  }
  // Unknown users and users without a password pay the same derivation as a
  // wrong password, so the answer time does not reveal which names exist.
  int ok = user_check_password(q->name, (const uint8_t *)pw, strlen(pw));
  qm_wipe(pw, sizeof pw);
  if (ok) {
    auth_ok(c, q->name, "password");
    return;
  }
  slog("auth fail %s user=%s method=password", c->peer, q->name_log);
  auth_fail(c, 1);
}

// Only the pairs of key type and signature algorithm we verify; never SHA-1.
static int pair_accepted(const char *key_type, const char *alg) {
  if (strcmp(key_type, "ssh-ed25519") == 0)
    return strcmp(alg, "ssh-ed25519") == 0;
  // An RSA blob keeps the type "ssh-rsa" whichever hash signs, so type and algorithm differ here;
  // the algorithm name "ssh-rsa" itself means SHA-1 and is refused.
  if (strcmp(key_type, "ssh-rsa") == 0)
    return strcmp(alg, "rsa-sha2-256") == 0 || strcmp(alg, "rsa-sha2-512") == 0;
  return 0;
}

// 1 when the user holds a key whose blob equals blob byte for byte.
static int user_holds_key(const char *name, const uint8_t *blob, uint64_t blob_len) {
  int found = 0;
  // Held for the whole scan, as the record belongs to the shared table. An unknown name gives a
  // null u and ends the loop at once; lengths are compared first so memcmp stays within the stored
  // blob.
  pthread_mutex_lock(&G.mutex);
  const user_rec *u = find_user(name);
  for (int32_t i = 0; u && !found && i < u->key_count; i++)
    found = u->keys[i].blob_len == blob_len && memcmp(u->keys[i].blob, blob, blob_len) == 0;
  pthread_mutex_unlock(&G.mutex);
  return found;
}

// The data a client signs for a public-key login (RFC 4252 section 7).
static void build_signed_data(wbuf *w, const conn *c, const auth_req *q, const char *alg,
                              const uint8_t *blob, uint64_t blob_len) {
  // Order and encoding must match the client's bytes exactly. The session id ties the signature to
  // this connection, so it cannot be replayed on another.
  wb_str(w, c->session_id, c->session_id_len);
  wb_u8(w, SSH_MSG_USERAUTH_REQUEST);
  wb_cstr(w, q->name);
  wb_cstr(w, "ssh-connection");
  wb_cstr(w, "publickey");
  wb_u8(w, 1);
  wb_cstr(w, alg);
  wb_str(w, blob, blob_len);
}

static int signature_valid(const conn *c, const auth_req *q, const char *alg, const uint8_t *blob,
                           uint64_t blob_len, const uint8_t *sig, uint64_t sig_len) {
  wbuf w;
  wb_init(&w, 4096);
  build_signed_data(&w, c, q, alg, blob, blob_len);
  // Had the message outgrown its 4096-byte limit, the buffer would hold only part of it; that
  // counts as an invalid signature.
  int ok = !w.failed && key_verify(blob, blob_len, alg, sig, sig_len, w.data, w.len) == 0;
  wb_free(&w);
  return ok;
}

// Tells the client that a signature by this key is worth making; it logs nobody in and counts no
// failure.
static void send_pk_ok(conn *c, const char *alg, const uint8_t *blob, uint64_t blob_len) {
  wbuf w;
  wb_init(&w, 2048);
  wb_u8(&w, SSH_MSG_USERAUTH_PK_OK);
  wb_cstr(&w, alg);
  wb_str(&w, blob, blob_len);
  send_payload(c, &w);
  wb_free(&w);
}

static void auth_publickey(conn *c, const auth_req *q, rbuf *r) {
  // Without a signature the request only asks whether the key would do.
  int has_sig = rb_bool(r);
  char alg[SHORT_FIELD];
  if (rb_cstr(r, alg, sizeof alg) != 0) {
    auth_fail(c, 1);
    return;
  }
  uint64_t blob_len = 0, sig_len = 0;
  const uint8_t *blob = rb_str(r, &blob_len);
  const uint8_t *sig = has_sig ? rb_str(r, &sig_len) : nullptr;
  // Reader failures are sticky, so one test covers both strings.
  if (r->failed || !blob || (has_sig && !sig) || blob_len > KEY_BLOB_MAX) {
    auth_fail(c, 1);
    return;
  }

  // The key type comes from the blob's own first string, so the algorithm the client names is
  // checked against the actual key.
  rbuf kb;
  rb_init(&kb, blob, blob_len);
  char key_type[SHORT_FIELD];
  if (rb_cstr(&kb, key_type, sizeof key_type) != 0 || !pair_accepted(key_type, alg)) {
    char alg_log[SHORT_FIELD];
    log_form(alg_log, alg, LOG_ALG);
    slog("auth fail %s user=%s method=publickey alg=%s (not accepted)", c->peer, q->name_log,
         alg_log);
    auth_fail(c, 1);
    return;
  }

  // Ownership is settled before the signature, so verification is spent only on keys the account
  // holds.
  if (!user_holds_key(q->name, blob, blob_len)) {
    slog("auth fail %s user=%s method=publickey (unknown key)", c->peer, q->name_log);
    auth_fail(c, has_sig);  // a query for an unknown key costs nothing
    return;
  }
  if (!has_sig) {
    send_pk_ok(c, alg, blob, blob_len);
    return;
  }
  if (signature_valid(c, q, alg, blob, blob_len, sig, sig_len)) {
    auth_ok(c, q->name, "publickey");
    return;
  }
  slog("auth fail %s user=%s method=publickey (bad signature)", c->peer, q->name_log);
  auth_fail(c, 1);
}

int handle_userauth(conn *c, rbuf *r) {
  return handle_userauth_at(c, r, plat_now_ms());
}

int handle_userauth_at(conn *c, rbuf *r, uint64_t now_ms) {
  // Requests after a successful login are ignored without a reply, as RFC 4252 asks.
  if (c->authenticated)
    return 0;

  auth_req q;
  char service[SHORT_FIELD], method[SHORT_FIELD];
  // The first two results can go unchecked: a failed read sticks, so reading the method fails as
  // well.
  rb_cstr(r, q.name, sizeof q.name);
  rb_cstr(r, service, sizeof service);
  if (rb_cstr(r, method, sizeof method) != 0) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad USERAUTH_REQUEST");
    return -1;
  }
  if (strcmp(service, "ssh-connection") != 0) {
    conn_disconnect(c, SSH_DISCONNECT_SERVICE_NOT_AVAILABLE, "unknown service");
    return -1;
  }
  log_form(q.name_log, q.name, LOG_NAME);

  // Tested before any method runs, so a locked-out address costs no password derivation or key
  // lookup. The refusal still counts toward the sixth failure.
  if (ip_locked_at(c->peer_addr, now_ms)) {
    slog("auth refused %s: address locked out", c->peer);
    auth_fail(c, 1);
    return 0;
  }

  // Clients commonly send "none" just to learn the method list, so its failure is uncounted, like
  // that of an unknown method.
  if (strcmp(method, "none") == 0)
    auth_none(c, &q);
  else if (strcmp(method, "password") == 0)
    auth_password(c, &q, r);
  else if (strcmp(method, "publickey") == 0)
    auth_publickey(c, &q, r);
  else
    auth_fail(c, 0);
  return 0;
}
