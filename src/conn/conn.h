// One client connection: socket buffers, identification strings, packet
// protection, key-exchange and authentication state, timers and channels.
#pragma once
#include <cstdint>

#include "buf/wbuf.h"
#include "conn/channel.h"
#include "conn/packet.h"

enum {
  CONN_IN_LIMIT = 525312,
  CONN_OUT_LIMIT = 67108864,
  CONN_KEXINIT_LIMIT = 262144,
  CONN_DEFERRED_LIMIT = 33554432,
  CONN_SHARED_K_LIMIT = 2048,
  // Channel output moves into `out` (and `deferred`) only while they hold less
  // than this; the rest waits in the channel buffers, and the programs behind
  // them on their pipes, until the socket drains. A soft stop: whatever else
  // is queued, and one data message past it, still fits under CONN_OUT_LIMIT.
  CONN_SENDQ_BOUND = 1048576,
  // The client's identification line and first KEXINIT must arrive within
  // this time, well inside the login grace: a silent stranger holds its
  // slot for seconds, not a minute.
  CONN_HELLO_DEADLINE_MS = 10000,
  // Client-started re-keys after login: a burst of this many, then one more
  // per CONN_REKEY_REFILL_MS; one after CONN_REKEY_FREE_BYTES of traffic is
  // never counted. Each costs the server a host-key signature.
  CONN_REKEY_BURST = 4,
  CONN_REKEY_REFILL_MS = 10000,
};
static const uint64_t CONN_REKEY_FREE_BYTES = 268435456;

// Server identification line, without its CR LF (the exchange hash takes it so).
#define CONN_SERVER_VERSION "SSH-2.0-quelmo_1.0"

// The line as sent, with CR LF: to every client, and to one refused at the door.
extern const char CONN_IDENT_LINE[];
extern const uint64_t CONN_IDENT_LEN;

struct conn {
  // Transport and buffers.
  int32_t fd;
  int32_t slot;  // admission's connection slot, -1 when none (see adm_slot_take)
  char peer[64];
  uint8_t peer_addr[16];
  wbuf in;
  wbuf out;
  int32_t closed;
  char close_reason[160];
  int32_t version_seen;
  char client_version[256];
  int32_t pre_lines;

  // Packet protection.
  uint32_t in_seq;
  uint32_t out_seq;
  dir_state rx;
  dir_state tx;
  dir_state rx_next;
  dir_state tx_next;
  uint64_t rx_head_done;

  // Key exchange; the flags and what they admit are described above
  // conn_admit below.
  uint32_t kex_count;
  int32_t strict;
  int32_t ext_info;
  int32_t kexinit_sent;
  int32_t kexinit_recv;
  int32_t newkeys_sent;
  int32_t newkeys_recv;
  int32_t reply_sent;
  int32_t skip_guess;
  wbuf peer_kexinit;
  wbuf own_kexinit;
  wbuf deferred;
  int32_t kex_alg;
  char hostkey_alg[32];
  int32_t cipher[2];
  int32_t mac[2];
  uint8_t session_id[64];
  uint64_t session_id_len;
  uint8_t exch_hash[64];
  uint64_t exch_hash_len;
  wbuf shared_k;
  uint64_t bytes_since_kex;
  uint64_t last_kex_ms;
  // Client-started re-keys still allowed, and when that count was last
  // refilled (0: never; the bucket starts full).
  int32_t rekey_tokens;
  uint64_t rekey_tokens_ms;

  // Authentication.
  int32_t service_ok;
  int32_t authenticated;
  int32_t auth_failures;
  char user[65];
  // The answer to a failed attempt waits for the back-off inside the
  // connection loop, not in a sleep, so the loop still sees a stop; until
  // then no further packet is read. 0: nothing waits.
  uint64_t auth_answer_at_ms;
  // What the login was granted under (see user_grant_serial); looked up
  // again whenever the user table's generation moved past rights_gen.
  int32_t guest;
  uint64_t rights_serial;
  uint64_t rights_gen;

  // Timers.
  uint64_t started_ms;
  uint64_t last_activity_ms;

  // Channels.
  chan chans[CHAN_SLOTS];
  // Mailbox of the host threads that write to its channels by id (chan_ids.h);
  // null while no channel of the connection has an id.
  struct cid_box *cid_box;
};

conn *conn_new(int fd, const char *peer, const uint8_t *peer_addr);
int conn_start(conn *c);
int conn_feed(conn *c, const uint8_t *bytes, uint64_t n);
void conn_disconnect(conn *c, uint32_t reason, const char *text);
// Ends the connection without a DISCONNECT (nothing can be sent, or there is
// no one to tell), with why as its close reason unless it already has one.
void conn_fail(conn *c, const char *why);
void conn_free(conn *c);

// Key-exchange state and what it admits.
//
// strict and ext_info are taken from the client's first KEXINIT and never
// change, so strict is 0 until that KEXINIT has arrived. skip_guess (drop the
// next message numbered 30 to 49, the client's wrong guess) is set by a
// KEXINIT and cleared by that next message; it goes with any state below.
//
// The other five flags walk through one exchange, and between two packets
// only these combinations exist (unnamed flags are clear):
//
//   idle        none set: no exchange runs (before the client's version
//               line, or after kex_done).
//   offered     kexinit_sent: our KEXINIT is out, the client's is not in
//               (the first exchange, or a rekey started by the tick).
//   negotiated  kexinit_sent, kexinit_recv: both KEXINITs are in; we wait
//               for the method's first message (30).
//   switched    kexinit_sent, kexinit_recv, reply_sent, newkeys_sent: our
//               reply and NEWKEYS are out and the outbound keys switched; we
//               wait for the client's NEWKEYS.
//
// newkeys_recv is set only inside recv_newkeys, which ends in kex_done and so
// back in idle. A rekey started by the client goes from idle straight to
// negotiated, because recv_kexinit answers with our KEXINIT at once.
//
// What each state admits, as conn_admit answers it:
//
//   inbound   The exchange's own steps keep its order: KEXINIT only while
//             kexinit_recv is clear (idle, offered), 30 only in negotiated,
//             NEWKEYS only in switched; otherwise CONN_REFUSE_ORDER, which
//             their handlers turn into their own texts. Every other number:
//             - first exchange (kex_count 0) with strict: only the rest of
//               the method's range, 31 to 49 (CONN_REFUSE_STRICT); strict is
//               known only from negotiated on;
//             - first exchange without strict, in offered: only DISCONNECT
//               to DEBUG and 31 to 49 (CONN_REFUSE_BEFORE_KEXINIT);
//             - negotiated and switched: the same (CONN_REFUSE_DURING_KEX);
//             - idle and offered after the first exchange: everything.
//             31 to 49 pass here; the dispatcher refuses them by number.
//   outbound  In offered and negotiated everything but DISCONNECT to DEBUG
//             and the exchange's own messages waits in deferred for our
//             NEWKEYS (CONN_HOLD); in idle and switched all goes out at once.
enum { CONN_IN = 0, CONN_OUT = 1 };
enum {
  CONN_PASS = 0,               // may be received / sent now
  CONN_HOLD,                   // outbound: queue in deferred until our NEWKEYS
  CONN_REFUSE_STRICT,          // "strict KEX: unexpected message during initial key exchange"
  CONN_REFUSE_BEFORE_KEXINIT,  // "message before KEXINIT"
  CONN_REFUSE_DURING_KEX,      // "non-transport message during key exchange"
  CONN_REFUSE_ORDER            // KEXINIT, 30 or NEWKEYS out of the exchange's order
};
// May message `msg` travel in direction `dir` (CONN_IN or CONN_OUT) now?
// One of the answers above; CONN_OUT gives only CONN_PASS or CONN_HOLD.
int conn_admit(const conn *c, int dir, uint8_t msg);

// Whether an inbound payload is the user's own doing, which alone renews
// last_activity_ms: a login attempt, a channel opened, data on a channel,
// an exec or subsystem request. Keepalives (IGNORE, global requests such as
// keepalive@openssh.com, other channel requests, window adjustments) are
// not, so they cannot hold a session past the idle time-out.
int conn_is_activity(const conn *c, const uint8_t *payload, uint64_t n);

// The user for log lines: the authenticated name, or "-" before.
const char *conn_user_text(const conn *c);
