// User table and password verifiers.
#include "state/users.h"

#include <string.h>

#include "crypto/pbkdf2.h"
#include "crypto/secure.h"
#include "keys/pubkey.h"
#include "state/log.h"

// Keeps the account table in G and answers login questions from it. The exported calls check their
// input and do the slow or fallible work on local copies first, then hold G.mutex while they edit
// the table. The lookup, append and grant helpers expect that mutex to be held already, while the
// password check takes it itself and needs an earlier g_init. A login is tied to its account by
// serial, not by name or position, because removals shift records and names can come back.
enum { NAME_MAX_LEN = 64, PASSWORD_MAX_LEN = 256, SALT_LEN = 16, VERIFIER_LEN = 32 };

void pw_derive(const uint8_t *pw, uint64_t pw_len, const uint8_t salt[16], uint8_t out[32]) {
  qm_pbkdf2_sha256(pw, pw_len, salt, SALT_LEN, QM_PBKDF2_ITERATIONS, out, VERIFIER_LEN);
}

int user_name_ok(const char *name) {
  if (!name)
    return 0;
  size_t n = strlen(name);
  // 64 bytes and the terminator exactly fill name[65] in user_rec.
  if (n < 1 || n > NAME_MAX_LEN)
    return 0;
  for (size_t i = 0; i < n; i++) {
    // Unsigned, so bytes from 0x80 up pass: 0xC3 is 195 here, but as a signed char it would be -61
    // and fail the test below.
    uint8_t b = (uint8_t)name[i];
    if (b <= 0x20 || b == 0x7F)
      return 0;
  }
  return 1;
}

user_rec *find_user(const char *name) {
  for (int32_t i = 0; i < G.user_count; i++)
    if (strcmp(G.users[i].name, name) == 0)
      return &G.users[i];
  return nullptr;
}

int user_check_password(const char *name, const uint8_t *pw, uint64_t pw_len) {
  // Stands in for a missing verifier; its salt is arbitrary and its hash is
  // never reported as a match.
  static const uint8_t dummy_salt[SALT_LEN] = {0x71, 0x75, 0x65, 0x6c, 0x6d, 0x6f, 0x2d, 0x64,
                                               0x75, 0x6d, 0x6d, 0x79, 0x2d, 0x73, 0x61, 0x6c};
  uint8_t salt[SALT_LEN], hash[VERIFIER_LEN], got[VERIFIER_LEN];
  int have = 0;
  memcpy(salt, dummy_salt, SALT_LEN);
  memset(hash, 0, VERIFIER_LEN);

  pthread_mutex_lock(&G.mutex);
  const user_rec *u = name ? find_user(name) : nullptr;
  if (u && u->has_password) {
    memcpy(salt, u->pw_salt, SALT_LEN);
    memcpy(hash, u->pw_hash, VERIFIER_LEN);
    have = 1;
  }
  pthread_mutex_unlock(&G.mutex);

  // Runs after the unlock, so the long derivation does not hold up other users of G.
  pw_derive(pw, pw_len, salt, got);
  int equal = qm_ct_eq(got, hash, VERIFIER_LEN);
  qm_wipe(got, sizeof got);
  qm_wipe(hash, sizeof hash);
  qm_wipe(salt, sizeof salt);
  // A single & evaluates both sides without a branch. have must take part, since without a stored
  // verifier the comparison was made against the zeroed hash.
  return have & equal;
}

uint64_t user_grant_serial(const char *name, int guest) {
  if (guest)
    return G.guest_enabled ? G.guest_serial : 0;
  const user_rec *u = find_user(name);
  return u ? u->serial : 0;
}

int user_grant_valid(uint64_t serial, int guest) {
  // 0 is what user_grant_serial returns for no grant, so it is refused before the tables are
  // searched.
  if (serial == 0)
    return 0;
  if (guest)
    return G.guest_enabled && G.guest_serial == serial;
  for (int32_t i = 0; i < G.user_count; i++)
    if (G.users[i].serial == serial)
      return 1;
  return 0;
}

// ---- exported functions ----

static int password_ok(const char *pw) {
  if (!pw)
    return 0;
  size_t n = strlen(pw);
  return n >= 1 && n <= PASSWORD_MAX_LEN;
}

// Caller holds G.mutex and has checked that a slot is free.
static user_rec *append_user(const char *name) {
  user_rec *u = &G.users[G.user_count++];
  memset(u, 0, sizeof *u);
  memcpy(u->name, name, strlen(name) + 1);
  // Incremented before use: G starts zeroed, so the first serial is 1 and 0 stays free to mean no
  // grant. Accounts and guest grants draw on the same counter.
  u->serial = ++G.serial_last;
  G.users_gen++;
  return u;
}

extern "C" QUELMO_API int32_t quelmo_add_user_password(const char *user, const char *password) {
  g_init();
  if (!user_name_ok(user) || !password_ok(password)) {
    set_err("add_user_password: bad user or password");
    return QUELMO_ERR_ARG;
  }
  uint8_t salt[SALT_LEN], hash[VERIFIER_LEN];
  if (qm_random(salt, SALT_LEN) != 0) {
    // A fixed salt would let one table attack many verifiers: refuse instead.
    set_err("add_user_password: random source failed");
    return QUELMO_ERR_OS;
  }
  pw_derive((const uint8_t *)password, strlen(password), salt, hash);

  int32_t rc = QUELMO_OK;
  pthread_mutex_lock(&G.mutex);
  user_rec *u = find_user(user);
  // A full table refuses new names only; an existing account can still get a new password. It
  // keeps its keys and serial, so logins already granted still stand.
  if (!u && G.user_count >= QM_MAX_USERS) {
    rc = QUELMO_ERR_ROOM;
  } else {
    if (!u)
      u = append_user(user);
    memcpy(u->pw_salt, salt, SALT_LEN);
    memcpy(u->pw_hash, hash, VERIFIER_LEN);
    u->has_password = 1;
  }
  pthread_mutex_unlock(&G.mutex);
  qm_wipe(hash, sizeof hash);
  qm_wipe(salt, sizeof salt);
  if (rc != QUELMO_OK)
    set_err("add_user_password: user table full");
  return rc;
}

extern "C" QUELMO_API int32_t quelmo_add_user_key(const char *user, const char *line) {
  g_init();
  if (!user_name_ok(user) || !line) {
    set_err("add_user_key: bad argument");
    return QUELMO_ERR_ARG;
  }
  userkey k;
  int parsed = key_parse_authorized(line, &k);
  if (parsed == KEY_PARSE_RSA_E) {
    set_err("add_user_key: %s", KEY_RSA_E_BAD);
    return QUELMO_ERR_KEY;
  }
  if (parsed != KEY_PARSE_OK) {
    set_err("add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)");
    return QUELMO_ERR_KEY;
  }
  int32_t rc = QUELMO_OK;
  pthread_mutex_lock(&G.mutex);
  user_rec *u = find_user(user);
  // A fresh record has no keys, so the test below cannot fail right after an append and leave an
  // empty account behind. QUELMO_ERR_ROOM therefore means either a 65th account or a 17th key for
  // one account.
  if (!u && G.user_count < QM_MAX_USERS)
    u = append_user(user);
  if (!u || u->key_count >= QM_MAX_USER_KEYS)
    rc = QUELMO_ERR_ROOM;
  else
    u->keys[u->key_count++] = k;
  pthread_mutex_unlock(&G.mutex);
  if (rc != QUELMO_OK)
    set_err("add_user_key: table full");
  return rc;
}

extern "C" QUELMO_API int32_t quelmo_remove_user(const char *user) {
  g_init();
  if (!user)
    return QUELMO_ERR_ARG;
  int32_t rc = QUELMO_ERR_NOENT;
  pthread_mutex_lock(&G.mutex);
  user_rec *u = find_user(user);
  if (u) {
    int32_t i = (int32_t)(u - G.users);
    qm_wipe(u, sizeof *u);
    // Closes the gap and keeps the order: with 5 users and i = 1, records 2 to 4 move to 1 to 3.
    // Removing the last record moves nothing.
    memmove(&G.users[i], &G.users[i + 1], (size_t)(G.user_count - i - 1) * sizeof(user_rec));
    G.user_count--;
    G.users_gen++;
    // After a move the old last slot still holds a copy of the last record, verifier included.
    qm_wipe(&G.users[G.user_count], sizeof(user_rec));
    rc = 0;
  }
  pthread_mutex_unlock(&G.mutex);
  if (rc != QUELMO_OK)
    set_err("remove_user: no such user");
  return rc;
}

extern "C" QUELMO_API int32_t quelmo_clear_users(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  qm_wipe(G.users, sizeof G.users);
  // serial_last is left alone, so a name added again after the clear gets a new serial and logins
  // from before stay invalid.
  G.user_count = 0;
  G.users_gen++;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_set_guest(int32_t on) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  // Turning guest login on again is a new grant: a guest login that was
  // switched off does not come back, even when no tick saw it off.
  if (on && !G.guest_enabled)
    G.guest_serial = ++G.serial_last;
  // Turning on what is already on keeps guest_serial, so current guest logins stand.
  G.guest_enabled = on ? 1 : 0;
  G.users_gen++;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}
