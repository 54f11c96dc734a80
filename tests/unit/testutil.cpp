/*
 * Gives the unit tests their shared plumbing: test data, log queries, in-process connections,
 * scratch directories and child programs. A fake connection is a real conn record with no socket
 * and its early state filled in by hand; handlers write to its output buffer, which replies() then
 * cuts back into payloads. Connections, accounts and roots act on the process-wide state in G, so
 * accounts and log lines outlive the fake connection that caused them. Lookups in G hold its mutex
 * only briefly and release it before calling the quelmo_ functions that change accounts or roots.
 */
#include "testutil.h"

#include "conn/auth.h"
#include "conn/conn.h"
#include "crypto/adapter.h"
#include "exec/proc.h"
#include "keys/base64.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "state/state.h"
#include "state/users.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tu {

std::string shared_path(const std::string &rel) {
  return std::string(QUELMO_SHARED_DIR) + "/" + rel;
}

bool shared_exists(const std::string &rel) {
  struct stat st;
  return stat(shared_path(rel).c_str(), &st) == 0;
}

bool read_file(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return false;
  std::ostringstream ss;
  // An empty file inserts nothing and leaves out empty, yet still counts as a successful read.
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

nlohmann::json load_json(const std::string &rel) {
  std::string text;
  if (!read_file(shared_path(rel), text))
    return nlohmann::json();
  // With exceptions turned off, malformed JSON yields a discarded value, while an unreadable file
  // yields null above, so a caller can tell the two apart.
  return nlohmann::json::parse(text, nullptr, false);
}

static int nib(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> unhex(const std::string &h) {
  std::vector<uint8_t> out;
  // Testing i + 1 drops an odd last digit, so "0a1" gives the single byte 0x0a, and avoids
  // underflow on an empty string.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((uint8_t)(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<std::string> log_with(const std::string &needle) {
  std::vector<std::string> out;
  int n = quelmo_log_count();
  for (int i = 0; i < n; i++) {
    std::string line = quelmo_log_line(i);
    if (line.find(needle) != std::string::npos)
      out.push_back(line);
  }
  return out;
}

std::vector<std::string> log_for(const std::string &peer) {
  std::vector<std::string> out;
  std::string needle = " " + peer;
  for (const std::string &line : log_with(needle)) {
    // The address must end where the needle ends: at a space, a colon or the end.
    for (size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at + 1)) {
      size_t end = at + needle.size();
      if (end == line.size() || (!isdigit((unsigned char)line[end]) && line[end] != '.')) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

fake_conn::fake_conn(const char *authenticated_user) {
  static int next = 1;
  int id = next++;
  peer = "10.77." + std::to_string(id / 250) + "." + std::to_string(id % 250 + 1);
  uint8_t addr[16] = {0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0xff,
                      0xff,
                      10,
                      77,
                      (uint8_t)(id / 250),
                      (uint8_t)(id % 250 + 1)};
  c = conn_new(-1, peer.c_str(), addr);
  c->version_seen = 1;
  c->service_ok = 1;
  c->kex_count = 1;
  c->last_kex_ms = plat_now_ms();
  c->session_id_len = 32;
  for (int i = 0; i < 32; i++)
    c->session_id[i] = (uint8_t)(0xA0 + i);
  // The account must exist and c->user must be filled before the rights are bound, so
  // auth_bind_rights comes last.
  if (authenticated_user) {
    ensure_user(authenticated_user);
    c->authenticated = 1;
    snprintf(c->user, sizeof c->user, "%s", authenticated_user);
    auth_bind_rights(c, 0);
  }
}

void ensure_user(const char *name) {
  pthread_mutex_lock(&G.mutex);
  bool have = find_user(name) != nullptr;
  pthread_mutex_unlock(&G.mutex);
  if (have)
    return;
  // A key, not a password: a verifier costs a whole key derivation.
  uint8_t seed[32] = {7}, sk[64], pk[32];
  qm_ed25519_key_pair(sk, pk, seed);
  // The blob is 4 + 11 + 4 + 32 = 51 bytes, or 68 base64 characters, which fits b64 easily.
  msg blob;
  blob.str("ssh-ed25519").str(pk, 32);
  char b64[256];
  b64_encode(blob.b.data(), blob.b.size(), b64, sizeof b64, 1);
  quelmo_add_user_key(name, (std::string("ssh-ed25519 ") + b64 + " fake").c_str());
}

fake_conn::~fake_conn() {
  conn_free(c);
}

std::vector<bytes> fake_conn::replies() {
  std::vector<bytes> out;
  // Five bytes cover the length field and the padding count. With len 12 and pad 10 the payload is
  // 12 - 10 - 1 = 1 byte, and seen moves on by 16.
  while (seen + 5 <= c->out.len) {
    const uint8_t *p = c->out.data + seen;
    uint32_t len = get_u32be(p);
    uint8_t pad = p[4];
    out.emplace_back(p + 5, p + 5 + (len - pad - 1));
    seen += 4 + len;
  }
  return out;
}

std::string make_temp_dir(const char *tag) {
  std::string tmpl = std::string("/tmp/quelmo-") + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data()))
    return std::string();
  return std::string(buf.data());
}

void rm_rf(const std::string &path) {
  // The prefix test also turns the empty string from a failed make_temp_dir into a no-op.
  if (path.size() < 12 || path.compare(0, 12, "/tmp/quelmo-") != 0)
    return;
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) {}
}

void clear_roots() {
  // Slot 0 is removed each time; the cap of 64 rounds ends the loop even if a removal leaves the
  // count unchanged.
  for (int guard = 0; guard < 64 && quelmo_root_count() > 0; guard++) {
    char name[64];
    pthread_mutex_lock(&G.mutex);
    snprintf(name, sizeof name, "%s", G.roots[0].name);
    pthread_mutex_unlock(&G.mutex);
    quelmo_remove_root(name);
  }
}

run_result run_program(const std::vector<std::string> &args, const char *cwd,
                       const sandbox_roots *roots, int max_ms) {
  run_result r;
  char(*argv)[EXEC_ARG_SIZE] = (char(*)[EXEC_ARG_SIZE])calloc(EXEC_MAX_ARGS, EXEC_ARG_SIZE);
  for (size_t i = 0; i < args.size(); i++)
    snprintf(argv[i], EXEC_ARG_SIZE, "%s", args[i].c_str());
  char why[256] = "";
  uint64_t t0 = plat_now_ms();
  exec_proc *p = exec_spawn(argv, (int32_t)args.size(), cwd, nullptr, roots, why, sizeof why);
  free(argv);
  if (!p) {
    // On a refused start code keeps its initial -1 and ms stays 0.
    r.err = why;
    return r;
  }
  wbuf out, err;
  wb_init(&out, 1 << 20);
  wb_init(&err, 1 << 16);
  int done = 0;
  while (!done && plat_now_ms() - t0 < (uint64_t)max_ms) {
    done = exec_pump(p, &out, &err, 1 << 20, &r.code) == 1;
    if (!done) {
      // Wait on the pipes, as the connection loop does.
      int32_t fds[2];
      exec_pipe_fds(p, fds);
      plat_pollfd set[2] = {{fds[0], 1, 0}, {fds[1], 1, 0}};
      // The 10 ms limit brings control back to the deadline test even when the program writes
      // nothing.
      plat_poll(set, 2, 10);
    }
  }
  r.ms = plat_now_ms() - t0;
  if (!done)
    r.code = -2;
  // limit_hit lives in the process record, so it is read before exec_free.
  r.limit_hit = p->limit_hit;
  exec_free(p);
  r.out.assign((const char *)out.data, out.len);
  r.err.assign((const char *)err.data, err.len);
  wb_free(&out);
  wb_free(&err);
  return r;
}

}  // namespace tu
