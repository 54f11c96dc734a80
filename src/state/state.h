// The library's one global record and the rows of its tables.
//
// Every member of G is guarded by G.mutex, except for reads of the host keys
// and their texts: quelmo_start writes those (under the mutex) before the
// accept thread exists and never while a server runs or a connection of an
// earlier run is still alive, so the key exchange of
// the connection threads and the fingerprint and public-key-line functions,
// which return pointers into G, read them without it. Tables are fixed arrays:
// entries 0 to count - 1 are live, in the order they were added, without gaps.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "quelmo.h"
#include "keys/key.h"

enum {
  QM_MAX_USERS = 64,
  QM_MAX_USER_KEYS = 16,
  QM_MAX_CIDR = 32,
  QM_MAX_ROOTS = 32,
  QM_MAX_SUBSYS = 8,
  QM_MAX_ALLOW = 64,
  QM_FAIL_TABLE = 64,
  QM_RATE_TABLE = 256,
  QM_MAX_CONN_SLOTS = 1024,  // the highest max_conns quelmo_set_limits takes
};

// Client allow-list rule over the 128-bit address form (IPv4 as ::ffff:a.b.c.d).
struct cidr_rule {
  uint8_t addr[16];
  int32_t prefix_bits;  // 0 to 128; an IPv4 rule's length plus 96
};

// Authentication failures of one address; free while failures is 0.
struct fail_entry {
  uint8_t addr[16];
  int32_t failures;
  uint64_t last_fail_ms;
};

// Pre-authentication token bucket of one address.
struct rate_entry {
  uint8_t addr[16];
  int32_t tokens;  // 0 to 40
  uint64_t last_ms;
  int32_t in_use;  // never cleared once set
};

// One live connection, from admission to the end of its thread: the source
// it counts against before login, the user it counts against after.
struct conn_slot {
  int32_t in_use;
  int32_t authed;
  uint8_t source[16];  // the address as admission keys it (IPv6 cut to its /64)
  char user[65];
};

// One account: a password verifier, public keys, or both.
struct user_rec {
  char name[65];
  int32_t has_password;
  uint8_t pw_salt[16];
  uint8_t pw_hash[32];
  int32_t key_count;
  userkey keys[QM_MAX_USER_KEYS];
  uint64_t serial;  // never reused, so a removed and re-added name is a new account
};

// A host-served subsystem; callbacks are fetched by position at every call.
struct subsys_entry {
  char name[64];
  quelmo_subsys_open_fn open_cb;
  quelmo_subsys_data_fn data_cb;
  quelmo_subsys_close_fn close_cb;  // may be null
  void *user_ptr;
  quelmo_subsys_drain_fn drain_cb;  // may be null; always null for quelmo_register_subsystem
  uint32_t drain_level;             // 0 for quelmo_register_subsystem: no notices
};

// A named directory or single file that programs may use.
// The folder (or file) is pinned when it is added: every use starts from fd,
// so renaming something else onto path later cannot re-point the root.
struct share_root {
  char name[64];
  char path[1024];  // as the host gave it; only compared with the pin, never followed
  int32_t single_file;
  int32_t fd;  // O_PATH, close-on-exec, of what path named when added
  uint64_t dev;
  uint64_t ino;
};

// One exec permission: who may run which program with which arguments.
struct allow_entry {
  char for_user[65];  // "*" or a user name
  char program[512];  // absolute path
  char pattern[1024];
};

struct qm_state {
  pthread_mutex_t mutex;

  // Run state
  int32_t initialised;
  int32_t running;
  int32_t stopping;
  int32_t listen_fd;
  int32_t port;
  pthread_t accept_tid;

  // Host keys
  keyrec host_ed25519;
  keyrec host_rsa;
  int32_t has_rsa;
  char fp_ed25519[80];
  char fp_rsa[80];
  char pubkey_line[256];

  // Users
  user_rec users[QM_MAX_USERS];
  int32_t user_count;
  int32_t guest_enabled;
  // Logins hold the serial of their account or of the guest grant; the
  // housekeeping tick looks them up again only when users_gen has moved.
  uint64_t users_gen;     // bumped by every edit of the user table or the guest switch
  uint64_t serial_last;   // the last serial handed out (accounts and guest grants)
  uint64_t guest_serial;  // the current guest grant; renewed each time guest login is turned on

  // Client allow-list
  cidr_rule cidr_rules[QM_MAX_CIDR];
  int32_t cidr_count;

  // Share roots
  share_root roots[QM_MAX_ROOTS];
  int32_t root_count;

  // Subsystems
  subsys_entry subsystems[QM_MAX_SUBSYS];
  int32_t subsystem_count;

  // Exec policy
  int32_t exec_enabled;
  allow_entry allow_list[QM_MAX_ALLOW];
  int32_t allow_count;

  // Limits
  int32_t exec_timeout_ms;
  int32_t exec_output_cap;
  int32_t max_conns;
  int32_t idle_timeout_s;
  int32_t login_grace_s;
  int64_t rekey_bytes;
  int32_t rekey_seconds;

  // Connections
  int32_t live_conns;  // slots in use
  conn_slot conn_slots[QM_MAX_CONN_SLOTS];

  // Admission state
  fail_entry fail_table[QM_FAIL_TABLE];
  rate_entry rate_table[QM_RATE_TABLE];
  int32_t rate_refused_total;
};

extern qm_state G;

// Creates the G mutex once per process, whichever thread comes first (the log
// ring initialises its own).
void g_once();

// Ensure-init: g_once, then writes the limit defaults (QUELMO_DEFAULT_* of
// quelmo.h) on first use only; the setters overwrite them later.
void g_init();
