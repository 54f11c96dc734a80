// The parsers of outside input, one per leading selector byte.
#include "fuzz_common.h"
#include "conn/kex.h"
#include "conn/ssh_proto.h"
#include "conn/chan_exec.h"
#include "exec/policy.h"
#include "exec/tokenize.h"
#include "keys/base64.h"
#include "keys/pubkey.h"

// Gives each fuzzer input to one parser: the first byte modulo 8 selects it and the remaining
// bytes are its data. LLVMFuzzerInitialize runs once beforehand and sets up the host key, folder
// tree and exec rules that the later calls share. Parser results are mostly ignored, as refused
// input is normal and the fuzzer looks for crashes.
static std::string s_root;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fz::load_host_key();
  // A small fixed tree for the policy: root "docs" with a file, a folder, a
  // link out of the root, and a single-file root "cfg".
  char dir[] = "/tmp/quelmo-fuzzroot-XXXXXX";
  // mkdtemp writes the final name over the X's, so dir has to be a writable array.
  if (!mkdtemp(dir))
    abort();
  fz::remove_at_exit(dir);
  s_root = dir;
  std::string docs = s_root + "/docs";
  mkdir(docs.c_str(), 0755);
  mkdir((docs + "/sub").c_str(), 0755);
  FILE *f = fopen((docs + "/a.txt").c_str(), "w");
  if (f)
    fclose(f);
  f = fopen((s_root + "/cfg.ini").c_str(), "w");
  if (f)
    fclose(f);
  if (symlink("/etc", (docs + "/out").c_str()) != 0) {}
  quelmo_add_root("docs", docs.c_str());
  quelmo_add_root("cfg", (s_root + "/cfg.ini").c_str());
  // Together with the two user names in fuzz_text, these rules cover a user with a rule of their
  // own and one who has just the "*" rule.
  quelmo_exec_allow("*", "/bin/ls", "-l -a @path @int @word");
  quelmo_exec_allow("alice", "/usr/bin/cat", "@path");
  return 0;
}

static void fuzz_kexinit(const uint8_t *p, size_t n) {
  conn *c = conn_new(-1, "fuzz", nullptr);
  if (!c)
    return;
  // Puts the connection in the state after the version exchange, which comes before KEXINIT in
  // SSH.
  c->version_seen = 1;
  snprintf(c->client_version, sizeof c->client_version, "SSH-2.0-fuzz");
  // The dispatcher hands over whole payloads, message number first.
  std::string payload(1, (char)SSH_MSG_KEXINIT);
  payload.append((const char *)p, n);
  recv_kexinit(c, (const uint8_t *)payload.data(), payload.size(), 0);
  conn_free(c);
}

static void fuzz_keyfile(const uint8_t *p, size_t n) {
  std::string text((const char *)p, n);
  uint8_t bin[65536];
  int64_t m = openssh_unarmor(text.c_str(), bin, sizeof bin);
  keyrec k;
  memset(&k, 0, sizeof k);
  char msg[256];
  // Input that is not valid armor goes to the binary parser as it is, so the fuzzer can reach that
  // parser without first producing good base64.
  const uint8_t *body = m >= 0 ? bin : p;
  uint64_t blen = m >= 0 ? (uint64_t)m : n;
  if (openssh_parse(body, blen, n & 1 ? "ssh-rsa" : "ssh-ed25519", &k, msg, sizeof msg) == 0)
    key_free(&k);
  key_free(&k);
}

// Layout: one algorithm byte, two big-endian 16-bit lengths, then key blob, signature and message.
static void fuzz_verify(const uint8_t *p, size_t n) {
  static const char *algs[] = {"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
  if (n < 5)
    return;
  const char *alg = algs[p[0] & 3];
  size_t blob_len = (size_t)p[1] << 8 | p[2];
  size_t sig_len = (size_t)p[3] << 8 | p[4];
  p += 5;
  n -= 5;
  // Lengths are clamped, blob first, so the subtractions below cannot wrap. With 100 bytes left,
  // lengths 60 and 64 become 60 and 40, and the message is empty.
  if (blob_len > n)
    blob_len = n;
  if (sig_len > n - blob_len)
    sig_len = n - blob_len;
  key_verify(p, blob_len, alg, p + blob_len, sig_len, p + blob_len + sig_len,
             n - blob_len - sig_len);
}

static void fuzz_text(int which, const uint8_t *p, size_t n) {
  // The copy adds the terminating NUL that c_str() users need; for them, a zero byte in the input
  // ends the text early.
  std::string s((const char *)p, n);
  if (which == 3) {
    userkey uk;
    key_parse_authorized(s.c_str(), &uk);
  } else if (which == 4) {
    uint8_t out[8192];
    b64_decode(s.data(), s.size(), out, sizeof out);
  } else if (which == 5) {
    static char argv[64][EXEC_ARG_SIZE];
    char msg[256];
    exec_tokenize(s.c_str(), argv, 64, msg, sizeof msg);
  } else {
    static char argv[64][EXEC_ARG_SIZE];
    int32_t argc = 0;
    char cwd[1024], why[256];
    static exec_config cfg;
    // Taken anew for each input and released by exec_config_close below.
    exec_config_snapshot(&cfg);
    exec_policy(&cfg, n & 1 ? "alice" : "bob", s.c_str(), argv, &argc, cwd, sizeof cwd, nullptr,
                why, sizeof why);
    exec_config_close(&cfg);
  }
}

static void fuzz_mpint(const uint8_t *p, size_t n) {
  rbuf r;
  rb_init(&r, p, n);
  uint64_t len = 0;
  // Reads numbers back to back until the data runs out or one is refused.
  while (rb_left(&r) && rb_mpint(&r, &len)) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // For example, 11 % 8 = 3 selects the authorized-key parser; 3 to 6 all go through fuzz_text.
  int which = data[0] % 8;
  const uint8_t *p = data + 1;
  size_t n = size - 1;
  switch (which) {
  case 0: fuzz_kexinit(p, n); break;
  case 1: fuzz_keyfile(p, n); break;
  case 2: fuzz_verify(p, n); break;
  case 7: fuzz_mpint(p, n); break;
  default: fuzz_text(which, p, n); break;
  }
  return 0;
}
