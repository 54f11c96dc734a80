// A scripted SSH client for driving one server `conn` in process: it frames
// packets with the packet layer of a second `conn` (the peer), reads the
// server's plain packets itself, and can run a whole curve25519 exchange so
// later packets are protected.  Only for input no real client sends.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "conn/conn.h"
#include "conn/kex.h"
#include "conn/packet.h"
#include "conn/ssh_proto.h"
#include "crypto/adapter.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "state/log.h"
#include "state/state.h"
#include "testutil.h"

namespace tp {

using bytes = std::vector<uint8_t>;

inline const char *kPeerVersion = "SSH-2.0-peer_0.1";

// Fixed Ed25519 host key in G, so signatures can be checked.
inline void install_host_key() {
  g_init();
  keyrec &k = G.host_ed25519;
  if (k.type == KEY_ED25519)
    return;
  uint8_t seed[32];
  for (int i = 0; i < 32; i++)
    seed[i] = (uint8_t)(i * 7 + 1);
  qm_ed25519_key_pair(k.ed_secret, k.ed_pub, seed);
  k.type = KEY_ED25519;
  wbuf w;
  wb_init(&w, sizeof k.blob);
  wb_cstr(&w, "ssh-ed25519");
  wb_str(&w, k.ed_pub, 32);
  memcpy(k.blob, w.data, w.len);
  k.blob_len = w.len;
  wb_free(&w);
}

// The newest log line, and the disconnect line the test peer's address gets.
inline std::string last_log() {
  int n = quelmo_log_count();
  return n > 0 ? quelmo_log_line(n - 1) : "";
}

inline std::string disc(int reason, const std::string &text) {
  return "disconnect 192.0.2.10 user=- reason=" + std::to_string(reason) + ": " + text;
}

inline bytes to_bytes(const wbuf &w) {
  return bytes(w.data, w.data + w.len);
}

using tu::msg;

// Sends a built message through the server's send_payload, as its own
// handlers do.
inline void send_msg(conn *c, const msg &m) {
  wbuf w;
  wb_init(&w, 0);
  wb_put(&w, m.b.data(), m.b.size());
  send_payload(c, &w);
  wb_free(&w);
}

// Client KEXINIT lists; defaults are what the server accepts.
struct kexinit_opts {
  std::string kex = "curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com";
  std::string hostkey = "ssh-ed25519";
  std::string cipher_cs = "chacha20-poly1305@openssh.com",
              cipher_sc = "chacha20-poly1305@openssh.com";
  std::string mac_cs = "hmac-sha2-256", mac_sc = "hmac-sha2-256";
  std::string comp_cs = "none", comp_sc = "none";
  std::string lang_cs = "", lang_sc = "";
  bool follows = false;
};

inline bytes kexinit_payload(const kexinit_opts &o) {
  msg m(SSH_MSG_KEXINIT);
  m.raw(bytes(16, 0x5a));
  m.str(o.kex).str(o.hostkey).str(o.cipher_cs).str(o.cipher_sc).str(o.mac_cs).str(o.mac_sc);
  m.str(o.comp_cs).str(o.comp_sc).str(o.lang_cs).str(o.lang_sc);
  m.u8(o.follows ? 1 : 0).u32(0);
  return m.get();
}

// One decoded plain packet of the server's output.
struct plain_pkt {
  uint32_t len;
  uint8_t pad;
  bytes payload;
};

struct peer {
  conn *srv = nullptr;      // the server side under test
  conn *cli = nullptr;      // holds the client's packet protection
  size_t out_pos = 0;       // bytes of srv->out already read by the peer
  uint32_t plain_seen = 0;  // unprotected server packets read so far
  bytes i_c, i_s;           // the two KEXINIT payloads of the first exchange
  bytes q_c, q_s, k_s, sig;
  uint8_t secret[32] = {0};
  bool have_keys = false;

  peer() {
    install_host_key();
    srv = conn_new(-1, "192.0.2.10", nullptr);
    cli = conn_new(-1, "client-side", nullptr);
    cli->version_seen = 1;
    conn_start(srv);
  }
  ~peer() {
    conn_free(srv);
    conn_free(cli);
  }

  int feed(const bytes &b) { return conn_feed(srv, b.data(), b.size()); }
  int feed(const std::string &s) { return conn_feed(srv, (const uint8_t *)s.data(), s.size()); }

  // Frames a payload under the client's current protection.
  bytes frame(const bytes &payload) {
    wb_reset(&cli->out);
    send_raw_packet(cli, payload.data(), payload.size());
    return to_bytes(cli->out);
  }
  int send(const bytes &payload) { return feed(frame(payload)); }

  // Sends the identification line and reads the server's line and KEXINIT.
  void hello() {
    feed(std::string(kPeerVersion) + "\r\n");
    ASSERT_GE(srv->out.len, 20u);
    ASSERT_EQ(0, memcmp(srv->out.data, "SSH-2.0-quelmo_1.0\r\n", 20));
    out_pos = 20;
    plain_pkt p;
    ASSERT_TRUE(next_plain(&p));
    ASSERT_EQ(SSH_MSG_KEXINIT, p.payload[0]);
    i_s = p.payload;
  }

  // Reads the next unprotected packet of the server's output.
  bool next_plain(plain_pkt *p) {
    if (srv->out.len < out_pos + 5)
      return false;
    const uint8_t *b = srv->out.data + out_pos;
    p->len = get_u32be(b);
    p->pad = b[4];
    if (srv->out.len < out_pos + 4 + p->len)
      return false;
    p->payload.assign(b + 5, b + 4 + p->len - p->pad);
    out_pos += 4 + p->len;
    plain_seen++;
    return true;
  }

  // The last DISCONNECT among the server's unprotected packets.
  bool last_disconnect(uint32_t *reason, std::string *text) {
    plain_pkt p;
    bool found = false;
    while (next_plain(&p)) {
      if (p.payload.empty() || p.payload[0] != SSH_MSG_DISCONNECT)
        continue;
      rbuf r;
      rb_init(&r, p.payload.data() + 1, p.payload.size() - 1);
      *reason = rb_u32(&r);
      uint64_t n = 0;
      const uint8_t *t = rb_str(&r, &n);
      text->assign((const char *)t, n);
      found = !r.failed;
    }
    return found;
  }

  void send_kexinit(const kexinit_opts &o) {
    i_c = kexinit_payload(o);
    send(i_c);
  }

  bytes ecdh_init() {
    for (int i = 0; i < 32; i++)
      secret[i] = (uint8_t)(0x40 + i);
    q_c.assign(32, 0);
    qm_x25519_public(q_c.data(), secret);
    return msg(SSH_MSG_KEX_ECDH_INIT).str(q_c).get();
  }

  // Reads KEX_ECDH_REPLY and NEWKEYS, checks the signature of the exchange
  // hash and installs the keys on the client side.
  void finish_curve25519(bool send_newkeys = true) {
    plain_pkt p;
    ASSERT_TRUE(next_plain(&p));
    ASSERT_EQ(SSH_MSG_KEX_ECDH_REPLY, p.payload[0]);
    rbuf r;
    rb_init(&r, p.payload.data() + 1, p.payload.size() - 1);
    uint64_t n = 0;
    const uint8_t *s = rb_str(&r, &n);
    k_s.assign(s, s + n);
    s = rb_str(&r, &n);
    q_s.assign(s, s + n);
    s = rb_str(&r, &n);
    sig.assign(s, s + n);
    ASSERT_FALSE(r.failed);
    ASSERT_TRUE(next_plain(&p));
    ASSERT_EQ(bytes{SSH_MSG_NEWKEYS}, p.payload);

    uint8_t k[32];
    qm_x25519(k, secret, q_s.data());
    wb_reset(&cli->shared_k);
    wb_mpint(&cli->shared_k, k, 32);
    bytes h = exchange_hash();
    // Signature blob: string "ssh-ed25519", string 64-byte signature.
    ASSERT_EQ(4u + 11 + 4 + 64, sig.size());
    EXPECT_EQ(0, qm_ed25519_check(sig.data() + 19, G.host_ed25519.ed_pub, h.data(), h.size()));
    memcpy(cli->exch_hash, h.data(), 32);
    cli->exch_hash_len = 32;
    if (cli->session_id_len == 0) {
      memcpy(cli->session_id, h.data(), 32);
      cli->session_id_len = 32;
    }
    cli->kex_alg = KEX_CURVE25519;
    memcpy(cli->cipher, srv->cipher, sizeof cli->cipher);
    memcpy(cli->mac, srv->mac, sizeof cli->mac);
    if (send_newkeys)
      send(bytes{SSH_MSG_NEWKEYS});
    setup_dir(cli, &cli->tx, 0);
    setup_dir(cli, &cli->rx, 1);
    if (srv->strict) {
      cli->out_seq = 0;
      cli->in_seq = 0;
    } else {
      cli->in_seq = plain_seen;
    }
    cli->kex_count = 1;
    have_keys = true;
  }

  bytes exchange_hash() {
    msg m;
    m.str(std::string(kPeerVersion)).str(std::string("SSH-2.0-quelmo_1.0"));
    m.str(i_c).str(i_s).str(k_s).str(q_c).str(q_s);
    m.raw(to_bytes(cli->shared_k));
    bytes h(32);
    qm_sha256(m.b.data(), m.b.size(), h.data());
    return h;
  }

  // A full first exchange with the given client lists.
  void handshake(const kexinit_opts &o = kexinit_opts()) {
    hello();
    send_kexinit(o);
    send(ecdh_init());
    finish_curve25519();
  }

  // Passes the server's protected output to the client side's packet loop;
  // returns the number of packets it verified.
  uint32_t read_protected() {
    // Replies the client side's dispatcher makes are dropped unsent, so
    // they must not move its outbound state either.
    uint32_t before = cli->in_seq, out_seq = cli->out_seq;
    dir_state tx = cli->tx;
    conn_feed(cli, srv->out.data + out_pos, srv->out.len - out_pos);
    out_pos = srv->out.len;
    cli->tx = tx;
    cli->out_seq = out_seq;
    return cli->in_seq - before;
  }
};

}  // namespace tp

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tp {

// Makes /dev/urandom read as empty for this process, so that every later
// qm_random call fails.  Only for a child made by in_child.
inline bool hide_random() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0)
    return false;
  uint8_t probe[4];
  return qm_random(probe, sizeof probe) != 0;
}

enum { CHILD_CANNOT = 100 };

// Runs fn in a child process; its result is the child's exit code.
// Returns -1 when fn reported CHILD_CANNOT.
template <typename F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
    _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return 99;
  int code = WEXITSTATUS(status);
  return code == CHILD_CANNOT ? -1 : code;
}

}  // namespace tp
