// Host-key files, fingerprints, authorized-key lines and signatures, checked
// against the real OpenSSH tools (ssh-keygen from openssh-client).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "crypto/adapter.h"
#include "crypto/sha256.h"
#include "keys/base64.h"
#include "keys/keyfile.h"
#include "keys/pubkey.h"
#include "quelmo.h"
#include "testutil.h"

namespace {

// ---------------------------------------------------------------- helpers

std::string g_dir;  // one temp folder per test binary, removed at exit

struct DirCleanup : ::testing::Environment {
  void TearDown() override {
    if (!g_dir.empty())
      tu::rm_rf(g_dir);
  }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new DirCleanup);

const std::string &dir() {
  if (g_dir.empty())
    g_dir = tu::make_temp_dir("keys");
  return g_dir;
}

// Runs a shell command; returns its exit status and its standard output.
int run(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p)
    return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    text.append(buf, n);
  int st = pclose(p);
  if (out)
    *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have_keygen() {
  return run("command -v ssh-keygen") == 0;
}

#define REQUIRE_KEYGEN()                                       \
  do {                                                         \
    if (!have_keygen())                                        \
      GTEST_SKIP() << "ssh-keygen (openssh-client) is absent"; \
  } while (0)

std::string slurp(const std::string &path) {
  std::string s;
  tu::read_file(path, s);
  return s;
}

void spit(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream ss(line);
  std::vector<std::string> w;
  std::string x;
  while (ss >> x)
    w.push_back(x);
  return w;
}

// Key files from ssh-keygen, generated once per binary (RSA 4096 is slow).
const std::string &fixture(const std::string &name) {
  static std::map<std::string, std::string> cache;
  static const std::map<std::string, std::string> args = {
      {"ed25519", "-t ed25519"},
      {"ed25519_pass", "-t ed25519 -N sesame"},
      {"rsa1024", "-t rsa -b 1024"},
      {"rsa2048", "-t rsa -b 2048"},
      {"rsa3072", "-t rsa -b 3072"},
      {"rsa4096", "-t rsa -b 4096"},
      {"rsa2048_pass", "-t rsa -b 2048 -N sesame"},
      {"rsa_pem", "-t rsa -b 2048 -m PEM"},
      {"ecdsa", "-t ecdsa -b 256"},
      {"dsa", "-t dsa"},
  };
  auto it = cache.find(name);
  if (it != cache.end())
    return it->second;
  std::string path = dir() + "/fx_" + name;
  std::string a = args.at(name);
  if (a.find("-N ") == std::string::npos)
    a += " -N ''";
  std::string cmd =
      "ssh-keygen -q " + a + " -C 'comment for " + name + "' -f " + path + " </dev/null";
  EXPECT_EQ(run(cmd), 0) << cmd;
  return cache[name] = path;
}

// The fingerprint field of `ssh-keygen -lf`.
std::string keygen_fingerprint(const std::string &path) {
  std::string out;
  EXPECT_EQ(run("ssh-keygen -E sha256 -lf " + path, &out), 0) << path;
  std::vector<std::string> w = words(out);
  return w.size() >= 2 ? w[1] : std::string();
}

std::string fingerprint(const uint8_t *blob, uint64_t len) {
  char fp[80];
  key_fingerprint(blob, len, fp, sizeof fp);
  return fp;
}

std::string b64(const void *p, size_t n, int pad = 1) {
  std::vector<char> out(n * 2 + 8);
  int64_t len = b64_encode((const uint8_t *)p, n, out.data(), out.size(), pad);
  return len < 0 ? std::string() : std::string(out.data(), (size_t)len);
}

std::string b64(const std::string &s) {
  return b64(s.data(), s.size());
}

std::vector<uint8_t> unb64(const std::string &s) {
  std::vector<uint8_t> out(s.size() + 1);
  int64_t n = b64_decode(s.data(), s.size(), out.data(), out.size());
  out.resize(n < 0 ? 0 : (size_t)n);
  return out;
}

// The decoded blob of a .pub line.
std::vector<uint8_t> pub_blob(const std::string &pub_path) {
  std::vector<std::string> w = words(slurp(pub_path));
  return w.size() >= 2 ? unb64(w[1]) : std::vector<uint8_t>();
}

std::string blob_str(const keyrec &k) {
  return std::string((const char *)k.blob, k.blob_len);
}
std::string vec_str(const std::vector<uint8_t> &v) {
  return std::string(v.begin(), v.end());
}

// SSH wire pieces, written independently of the library's encoders.
std::string u32(uint32_t v) {
  std::string s(4, 0);
  s[0] = (char)(v >> 24), s[1] = (char)(v >> 16), s[2] = (char)(v >> 8), s[3] = (char)v;
  return s;
}
std::string str(const std::string &body) {
  return u32((uint32_t)body.size()) + body;
}

std::string armour(const std::string &body) {
  std::string text = b64(body), out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < text.size(); i += 70)
    out += text.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

struct Loaded {
  int rc;
  std::string msg;
  keyrec k;
};

Loaded load_ed(const std::string &path) {
  Loaded l;
  char msg[256] = "untouched";
  l.rc = key_load_or_create_ed25519(path.c_str(), &l.k, msg, sizeof msg);
  l.msg = msg;
  return l;
}

Loaded load_rsa(const std::string &path) {
  Loaded l;
  char msg[256] = "untouched";
  l.rc = key_load_rsa(path.c_str(), &l.k, msg, sizeof msg);
  l.msg = msg;
  return l;
}

bool all_zero(const keyrec &k) {
  const uint8_t *p = (const uint8_t *)&k;
  for (size_t i = 0; i < sizeof k; i++)
    if (p[i])
      return false;
  return true;
}

// ---------------------------------------------------------------- crafted key files

// A fixed Ed25519 key pair, so crafted files can be built without ssh-keygen.
struct EdPair {
  uint8_t secret[64], pub[32];
  EdPair() {
    uint8_t seed[32];
    for (int i = 0; i < 32; i++)
      seed[i] = (uint8_t)(i * 7 + 1);
    qm_ed25519_key_pair(secret, pub, seed);
  }
};

struct BodyShape {
  std::string magic = std::string("openssh-key-v1\0", 15);
  std::string cipher = "none", kdf = "none";
  uint32_t nkeys = 1;
  bool with_private = true;
  uint32_t check1 = 0x11223344, check2 = 0x11223344;
  std::string type = "ssh-ed25519";
  std::string fields;  // the key fields after the type name; empty means a valid Ed25519 pair
};

std::string ed_fields(const EdPair &e, size_t pub_len = 32, size_t sec_len = 64) {
  std::string pub((const char *)e.pub, 32), sec((const char *)e.secret, 64);
  return str(pub.substr(0, pub_len)) + str(sec.substr(0, sec_len));
}

std::string body(const BodyShape &s) {
  static const EdPair e;
  std::string pub_blob = str("ssh-ed25519") + str(std::string((const char *)e.pub, 32));
  std::string priv = u32(s.check1) + u32(s.check2) + str(s.type) +
                     (s.fields.empty() ? ed_fields(e) : s.fields) + str("comment");
  for (char pad = 1; priv.size() % 8; pad++)
    priv += pad;
  std::string b = s.magic + str(s.cipher) + str(s.kdf) + str("") + u32(s.nkeys) + str(pub_blob);
  if (s.with_private)
    b += str(priv);
  return b;
}

// An unsigned magnitude of n bytes with the top byte set to top.
std::string magnitude(size_t n, uint8_t top) {
  std::string m(n, '\x5a');
  m[0] = (char)top;
  return m;
}

// 65537, the usual RSA public exponent (a literal would stop at its zero byte).
const std::string E65537("\x01\x00\x01", 3);

// RSA fields: n, e, d, iqmp, p, q (only the first three are read).
std::string rsa_fields(const std::string &n, const std::string &e, const std::string &d) {
  return str(n) + str(e) + str(d) + str("\x01") + str("\x01") + str("\x01");
}

// ---------------------------------------------------------------- creating the host key

TEST(HostKeyFile, CreatedFileHasTheExactLayout) {
  std::string path = dir() + "/created_layout";
  Loaded l = load_ed(path);
  ASSERT_EQ(l.rc, 0) << l.msg;
  EXPECT_EQ(l.k.type, KEY_ED25519);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 411);

  std::string text = slurp(path);
  std::vector<std::string> lines;
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "-----BEGIN OPENSSH PRIVATE KEY-----");
  for (int i = 1; i <= 4; i++)
    EXPECT_EQ(lines[i].size(), 70u) << i;
  EXPECT_EQ(lines[5].size(), 56u);
  EXPECT_EQ(lines[5].substr(54), "==");
  EXPECT_EQ(lines[6], "-----END OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(text.back(), '\n');

  // Decode with coreutils, not with the library, and compare field by field.
  std::string b64text;
  for (int i = 1; i <= 5; i++)
    b64text += lines[i];
  std::string raw;
  ASSERT_EQ(run("printf %s '" + b64text + "' | base64 -d", &raw), 0);
  ASSERT_EQ(raw.size(), 250u);
  std::string pub((const char *)l.k.ed_pub, 32), sec((const char *)l.k.ed_secret, 64);
  std::string check = raw.substr(15 + 8 + 8 + 4 + 4 + 55 + 4, 4);
  std::string priv = check + check + str("ssh-ed25519") + str(pub) + str(sec) +
                     str("quelmo-hostkey") + std::string("\1\2\3\4\5\6\7", 7);
  std::string want = std::string("openssh-key-v1\0", 15) + str("none") + str("none") + str("") +
                     u32(1) + str(str("ssh-ed25519") + str(pub)) + str(priv);
  EXPECT_EQ(tu::hex((const uint8_t *)raw.data(), raw.size()),
            tu::hex((const uint8_t *)want.data(), want.size()));
  EXPECT_EQ(blob_str(l.k), str("ssh-ed25519") + str(pub));
  EXPECT_EQ(std::string((const char *)l.k.ed_secret + 32, 32), pub);
  key_free(&l.k);
}

TEST(HostKeyFile, OpenSshReadsTheCreatedKey) {
  REQUIRE_KEYGEN();
  std::string path = dir() + "/created_interop";
  Loaded l = load_ed(path);
  ASSERT_EQ(l.rc, 0) << l.msg;

  // The public-key line as the server shows it.
  std::string line = "ssh-ed25519 " + b64(l.k.blob, l.k.blob_len) + " quelmo";
  EXPECT_EQ(line.size(), 87u);
  std::string out;
  ASSERT_EQ(run("ssh-keygen -y -f " + path, &out), 0);
  std::vector<std::string> got = words(out), mine = words(line);
  ASSERT_GE(got.size(), 2u) << out;
  EXPECT_EQ(got[0], mine[0]);
  EXPECT_EQ(got[1], mine[1]);

  std::string fp = fingerprint(l.k.blob, l.k.blob_len);
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_EQ(fp.compare(0, 7, "SHA256:"), 0);
  EXPECT_EQ(fp, keygen_fingerprint(path));
  ASSERT_EQ(run("ssh-keygen -lf " + path, &out), 0);
  EXPECT_NE(out.find("quelmo-hostkey"), std::string::npos) << out;
  key_free(&l.k);
}

TEST(HostKeyFile, SecondLoadGivesTheSameKeyAndLeavesTheFileAlone) {
  std::string path = dir() + "/created_twice";
  Loaded a = load_ed(path);
  ASSERT_EQ(a.rc, 0) << a.msg;
  std::string before = slurp(path);
  struct stat st1, st2;
  ASSERT_EQ(stat(path.c_str(), &st1), 0);

  Loaded b = load_ed(path);
  ASSERT_EQ(b.rc, 0) << b.msg;
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_EQ(fingerprint(a.k.blob, a.k.blob_len), fingerprint(b.k.blob, b.k.blob_len));
  EXPECT_EQ(std::memcmp(a.k.ed_secret, b.k.ed_secret, 64), 0);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);

  // Removing the file makes a new key.
  ASSERT_EQ(unlink(path.c_str()), 0);
  Loaded c = load_ed(path);
  ASSERT_EQ(c.rc, 0) << c.msg;
  EXPECT_NE(fingerprint(a.k.blob, a.k.blob_len), fingerprint(c.k.blob, c.k.blob_len));
  key_free(&a.k);
  key_free(&b.k);
  key_free(&c.k);
}

TEST(HostKeyFile, NeverWritesThroughASymlink) {
  std::string target = dir() + "/symlink_target", link = dir() + "/symlink_hostkey";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Loaded l = load_ed(link);
  EXPECT_EQ(l.rc, -1);
  EXPECT_EQ(l.msg, "cannot write host key " + link);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  EXPECT_TRUE(all_zero(l.k));
}

TEST(HostKeyFile, UnreadableExistingFileIsNotReplaced) {
  // Root reads any file, so the load runs in a child that drops to "nobody".
  std::string sub = tu::make_temp_dir("keys-unreadable");
  ASSERT_FALSE(sub.empty());
  ASSERT_EQ(chmod(sub.c_str(), 0711), 0);
  std::string path = sub + "/hostkey";
  spit(path, "keep me");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && setuid(65534) != 0)
      _exit(2);
    keyrec k;
    char msg[256];
    int rc = key_load_or_create_ed25519(path.c_str(), &k, msg, sizeof msg);
    _exit(rc == -1 && std::string(msg) == "cannot write host key " + path ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 2)
    GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "wrong result or message";
  chmod(path.c_str(), 0600);
  EXPECT_EQ(slurp(path), "keep me");
  tu::rm_rf(sub);
}

// ---------------------------------------------------------------- loading OpenSSH's files

TEST(HostKeyFile, LoadsKeysMadeBySshKeygen) {
  REQUIRE_KEYGEN();
  struct Case {
    const char *fixture;
    int type;
    uint64_t n_len;
  };
  const Case cases[] = {
      {"ed25519", KEY_ED25519, 0},
      {"rsa2048", KEY_RSA, 256},
      {"rsa3072", KEY_RSA, 384},
      {"rsa4096", KEY_RSA, 512},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string &path = fixture(c.fixture);
    Loaded l = c.type == KEY_ED25519 ? load_ed(path) : load_rsa(path);
    ASSERT_EQ(l.rc, 0) << l.msg;
    EXPECT_EQ(l.k.type, c.type);
    EXPECT_EQ(fingerprint(l.k.blob, l.k.blob_len), keygen_fingerprint(path));
    EXPECT_EQ(blob_str(l.k), vec_str(pub_blob(path + ".pub")));
    if (c.type == KEY_RSA) {
      EXPECT_EQ(l.k.rsa_n_len, c.n_len);
      EXPECT_EQ(tu::hex(l.k.rsa_e, l.k.rsa_e_len), "010001");
      EXPECT_GT(l.k.rsa_d_len, c.n_len - 8);
      EXPECT_NE(l.k.rsa_n[0], 0);
    }
    key_free(&l.k);
    EXPECT_TRUE(all_zero(l.k));
  }
}

TEST(HostKeyFile, ArmourToleratesCrLfAndSurroundingText) {
  REQUIRE_KEYGEN();
  const std::string &src = fixture("ed25519");
  std::string text = slurp(src), crlf;
  for (char c : text)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string path = dir() + "/crlf_key";
  spit(path, "leading words\r\n" + crlf + "trailing words\r\n");
  Loaded l = load_ed(path);
  ASSERT_EQ(l.rc, 0) << l.msg;
  EXPECT_EQ(fingerprint(l.k.blob, l.k.blob_len), keygen_fingerprint(src));
  key_free(&l.k);
}

TEST(HostKeyFile, SizeLimitIs65536Bytes) {
  REQUIRE_KEYGEN();
  std::string text = slurp(fixture("ed25519"));
  std::string fits = dir() + "/size_65536", over = dir() + "/size_65537";
  spit(fits, text + std::string(65536 - text.size(), '#'));
  spit(over, text + std::string(65537 - text.size(), '#'));
  Loaded a = load_ed(fits);
  EXPECT_EQ(a.rc, 0) << a.msg;
  Loaded b = load_ed(over);
  EXPECT_EQ(b.rc, -1);
  EXPECT_EQ(b.msg, "host key file too large");
  EXPECT_EQ(slurp(over).size(), 65537u);
  Loaded c = load_rsa(over);
  EXPECT_EQ(c.msg, "cannot read rsa key " + over);
  key_free(&a.k);
}

TEST(HostKeyFile, CraftedRsaModulusBounds) {
  std::string e = E65537;
  struct Case {
    size_t n_len;
    const char *msg;  // null: loads
  };
  const Case cases[] = {
      {255, "rsa key must be 2048..8192 bits"},
      {256, nullptr},
      {1024, nullptr},
      {1025, "rsa key must be 2048..8192 bits"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n_len);
    BodyShape s;
    s.type = "ssh-rsa";
    // A leading zero byte is allowed and dropped before the size is checked.
    s.fields =
        rsa_fields(std::string(1, '\0') + magnitude(c.n_len, 0xc1), e, magnitude(c.n_len, 0x33));
    std::string path = dir() + "/rsa_bounds";
    spit(path, armour(body(s)));
    Loaded l = load_rsa(path);
    if (c.msg) {
      EXPECT_EQ(l.rc, -1);
      EXPECT_EQ(l.msg, c.msg);
      EXPECT_TRUE(all_zero(l.k));
    } else {
      ASSERT_EQ(l.rc, 0) << l.msg;
      EXPECT_EQ(l.k.rsa_n_len, c.n_len);
      EXPECT_EQ(l.k.rsa_n[0], 0xc1);
      EXPECT_EQ(blob_str(l.k),
                str("ssh-rsa") + str(e) + str(std::string(1, '\0') + magnitude(c.n_len, 0xc1)));
      key_free(&l.k);
    }
  }
}

// e = 1 makes every signature its own encoding and an even e has no
// private key, so both loaders and the user-key check refuse them.
TEST(RsaKeys, PublicExponentMustBeOddAndAtLeastThree) {
  const std::string bad = "rsa public exponent must be odd and at least 3";
  struct Case {
    const char *what;
    std::string e;  // mpint content
    bool ok;
  };
  const Case cases[] = {
      {"zero", "", false},
      {"one", "\x01", false},
      {"one after a zero byte", std::string("\x00\x01", 2), false},
      {"two", "\x02", false},
      {"three", "\x03", true},
      {"four", "\x04", false},
      {"65536", std::string("\x01\x00\x00", 3), false},
      {"65537", std::string("\x01\x00\x01", 3), true},
      {"257 (low byte one)", std::string("\x01\x01", 2), true},
  };
  const std::string n = std::string(1, '\0') + magnitude(256, 0xc1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BodyShape s;
    s.type = "ssh-rsa";
    s.fields = rsa_fields(n, c.e, magnitude(256, 0x33));
    std::string path = dir() + "/rsa_e";
    spit(path, armour(body(s)));
    Loaded l = load_rsa(path);
    EXPECT_EQ(l.rc, c.ok ? 0 : -1) << l.msg;
    if (c.ok) {
      key_free(&l.k);
    } else {
      EXPECT_EQ(l.msg, bad);
      EXPECT_TRUE(all_zero(l.k));
    }

    std::string line = "ssh-rsa " + b64(str("ssh-rsa") + str(c.e) + str(n)) + " e";
    userkey uk;
    EXPECT_EQ(key_parse_authorized(line.c_str(), &uk), c.ok ? 0 : -2);
    EXPECT_EQ(quelmo_add_user_key("alice", line.c_str()), c.ok ? 0 : -4);
    if (!c.ok) {
      EXPECT_EQ(quelmo_last_error(), "add_user_key: " + bad);
    }
    quelmo_clear_users();
  }
  // The host key of a start goes through the same loader.
  BodyShape s;
  s.type = "ssh-rsa";
  s.fields = rsa_fields(n, "\x01", magnitude(256, 0x33));
  std::string rsa = dir() + "/rsa_e_start";
  spit(rsa, armour(body(s)));
  chmod(rsa.c_str(), 0600);
  EXPECT_EQ(quelmo_start("127.0.0.1", 0, (dir() + "/rsa_e_host").c_str(), rsa.c_str()), -4);
  EXPECT_EQ(quelmo_last_error(), "start: " + bad);
  EXPECT_EQ(quelmo_is_running(), 0);
}

// Every message of the loaders, each reached by one file.
TEST(HostKeyFile, FailureMessages) {
  REQUIRE_KEYGEN();
  static const EdPair ed;
  enum Loader { ED, RSA };
  struct Case {
    const char *name;
    Loader loader;
    std::string content;  // file content; "@fixture" copies an ssh-keygen file
    std::string msg;      // "%s" stands for the path
  };
  auto shaped = [](void (*edit)(BodyShape &)) {
    BodyShape s;
    edit(s);
    return armour(body(s));
  };
  std::string big_e = magnitude(100, 0x41) + "\x01";  // odd, so only the size is at fault
  BodyShape too_large;
  too_large.type = "ssh-rsa";
  too_large.fields = rsa_fields(magnitude(1024, 0x41), big_e, magnitude(1024, 0x33));
  BodyShape negative;
  negative.type = "ssh-rsa";
  negative.fields = rsa_fields(magnitude(256, 0x81), E65537, magnitude(256, 0x33));
  BodyShape negative_d;
  negative_d.type = "ssh-rsa";
  negative_d.fields = str(magnitude(256, 0x41)) + str(E65537) + str("\x90\x01");

  const Case cases[] = {
      {"no armour", ED, "just some text\n", "not an OpenSSH private key"},
      {"bad base64", ED,
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn*zaC1rZXktdjE=\n-----END OPENSSH PRIVATE "
       "KEY-----\n",
       "not an OpenSSH private key"},
      {"end marker missing", ED, "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n",
       "not an OpenSSH private key"},
      {"empty armour", ED, "-----BEGIN OPENSSH PRIVATE KEY----------END OPENSSH PRIVATE KEY-----",
       "not an openssh-key-v1 file"},
      {"pem rsa as host key", ED, "@rsa_pem", "not an OpenSSH private key"},
      {"bad magic", ED, shaped([](BodyShape &s) { s.magic = std::string("openssh-key-v2\0", 15); }),
       "not an openssh-key-v1 file"},
      {"passphrase ed25519", ED, "@ed25519_pass", "encrypted keys are not supported"},
      {"passphrase rsa", RSA, "@rsa2048_pass", "encrypted keys are not supported"},
      {"cipher aes256-ctr", ED, shaped([](BodyShape &s) { s.cipher = "aes256-ctr"; }),
       "encrypted keys are not supported"},
      {"kdf bcrypt", ED, shaped([](BodyShape &s) { s.kdf = "bcrypt"; }),
       "encrypted keys are not supported"},
      {"two keys", ED, shaped([](BodyShape &s) { s.nkeys = 2; }), "exactly one key expected"},
      {"no private section", ED, shaped([](BodyShape &s) { s.with_private = false; }),
       "truncated key file"},
      {"check ints differ", ED, shaped([](BodyShape &s) { s.check2 ^= 1; }),
       "check ints differ (encrypted or corrupt)"},
      {"rsa file as host key", ED, "@rsa2048", "key type is not ssh-ed25519"},
      {"ed25519 file as rsa key", RSA, "@ed25519", "key type is not ssh-rsa"},
      {"short public", ED, shaped([](BodyShape &s) { s.fields = ed_fields(ed, 31, 64); }),
       "bad ed25519 public"},
      {"short secret", ED, shaped([](BodyShape &s) { s.fields = ed_fields(ed, 32, 63); }),
       "bad ed25519 secret"},
      {"secret/public mismatch", ED, shaped([](BodyShape &s) {
         std::string pub((const char *)ed.pub, 32), sec((const char *)ed.secret, 64);
         sec[63] ^= 0x40;
         s.fields = str(pub) + str(sec);
       }),
       "ed25519 secret/public mismatch"},
      {"negative modulus", RSA, armour(body(negative)), "bad rsa key"},
      {"negative private exponent", RSA, armour(body(negative_d)), "bad rsa key"},
      {"rsa 1024", RSA, "@rsa1024", "rsa key must be 2048..8192 bits"},
      {"rsa blob too large", RSA, armour(body(too_large)), "rsa key too large"},
      {"pem rsa", RSA, "@rsa_pem", "rsa key must be OpenSSH format (ssh-keygen -t rsa)"},
      {"rsa garbage", RSA, "hello\n", "rsa key must be OpenSSH format (ssh-keygen -t rsa)"},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir() + "/fail_" + std::to_string(i++);
    std::string content = c.content[0] == '@' ? slurp(fixture(c.content.substr(1))) : c.content;
    spit(path, content);
    chmod(path.c_str(), 0600);
    Loaded l = c.loader == ED ? load_ed(path) : load_rsa(path);
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.msg, c.msg);
    EXPECT_TRUE(all_zero(l.k)) << "a failed load leaves nothing behind";
    EXPECT_EQ(slurp(path), content) << "the file is never modified";
  }
}

TEST(HostKeyFile, PathFailures) {
  std::string missing_dir = dir() + "/no/such/dir/key";
  Loaded a = load_ed(missing_dir);
  EXPECT_EQ(a.rc, -1);
  EXPECT_EQ(a.msg, "cannot write host key " + missing_dir);
  EXPECT_TRUE(all_zero(a.k));

  std::string missing = dir() + "/no_rsa_here";
  Loaded b = load_rsa(missing);
  EXPECT_EQ(b.rc, -1);
  EXPECT_EQ(b.msg, "cannot read rsa key " + missing);
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the rsa key is never created";

  // A kernel file that claims 4096 bytes but reads shorter: exists, cannot be read whole.
  const char *sysfs = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(sysfs, &st) == 0 && st.st_size == 4096) {
    Loaded c = load_ed(sysfs);
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.msg, std::string("cannot read host key ") + sysfs);
  }
}

TEST(HostKeyFile, MessagesAreCutToTheBuffer) {
  std::string path = dir() + "/no/such/dir/key";
  keyrec k;
  char msg[8];
  std::memset(msg, 'X', sizeof msg);
  EXPECT_EQ(key_load_or_create_ed25519(path.c_str(), &k, msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "cannot ");
}

TEST(HostKeyFile, ReadFileLimits) {
  struct Case {
    size_t size;
    int rc;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {65536, 0}, {65537, -2}, {200000, -2}};
  for (const Case &c : cases) {
    std::string path = dir() + "/rf_" + std::to_string(c.size);
    std::string data(c.size, 'q');
    spit(path, data);
    char *text = nullptr;
    uint64_t len = 7;
    EXPECT_EQ(read_file(path.c_str(), &text, &len), c.rc) << c.size;
    if (c.rc == 0) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(len, c.size);
      EXPECT_EQ(text[len], 0);
      EXPECT_EQ(std::string(text, len), data);
      free(text);
    }
  }
  char *text = nullptr;
  uint64_t len = 0;
  EXPECT_EQ(read_file((dir() + "/rf_missing").c_str(), &text, &len), -1);
}

TEST(Fingerprint, FormatAndTruncation) {
  uint8_t blob[51] = {0};
  std::string fp = fingerprint(blob, sizeof blob);
  uint8_t digest[32];
  qm_sha256(blob, sizeof blob, digest);
  EXPECT_EQ(fp, "SHA256:" + b64(digest, 32, 0));
  EXPECT_EQ(fp.size(), 50u);
  char small[10];
  key_fingerprint(blob, sizeof blob, small, sizeof small);
  EXPECT_EQ(std::string(small), fp.substr(0, 9));
}

TEST(HostKeyRecord, FreeIsSafeOnAnEmptyRecord) {
  keyrec k;
  std::memset(&k, 0, sizeof k);
  key_free(&k);
  EXPECT_TRUE(all_zero(k));
}

// ---------------------------------------------------------------- authorized-key lines

std::string pub_line(const std::string &fx) {
  std::string line = slurp(fixture(fx) + ".pub");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

TEST(AuthorizedKey, AcceptsSshKeygenLinesInTheirUsualShapes) {
  REQUIRE_KEYGEN();
  struct Case {
    const char *fixture;
    int type;
  };
  const Case cases[] = {{"ed25519", KEY_ED25519}, {"rsa2048", KEY_RSA}, {"rsa4096", KEY_RSA}};
  for (const Case &c : cases) {
    std::string line = pub_line(c.fixture);
    std::vector<std::string> w = words(line);
    ASSERT_GE(w.size(), 3u);
    const std::string shapes[] = {
        line,
        line + "\n",
        line + "\r\n",
        "  \t " + line,
        w[0] + "\t" + w[1] + "\tcomment",
        w[0] + " \t " + w[1],
        w[0] + " " + w[1] + "\r\n",
        w[0] + " " + w[1],
    };
    for (const std::string &shape : shapes) {
      SCOPED_TRACE(std::string(c.fixture) + ": " + shape.substr(0, 40));
      userkey uk;
      ASSERT_EQ(key_parse_authorized(shape.c_str(), &uk), 0);
      EXPECT_EQ(uk.type, c.type);
      EXPECT_EQ(std::string((const char *)uk.blob, uk.blob_len), vec_str(unb64(w[1])));
    }
  }
}

TEST(AuthorizedKey, RefusesOtherKeysAndMalformedLines) {
  REQUIRE_KEYGEN();
  static const EdPair ed;
  std::string ed_line = pub_line("ed25519");
  std::vector<std::string> w = words(ed_line);
  std::string edpub((const char *)ed.pub, 32);
  std::string rsa_blob = str("ssh-rsa") + str(E65537) + str(magnitude(256, 0x41));
  std::string big_e_rsa = str("ssh-rsa") + str(magnitude(70, 0x41)) + str(magnitude(1024, 0x41));
  const std::string cases[] = {
      pub_line("ecdsa"),
      pub_line("dsa"),
      pub_line("rsa1024"),
      "from=\"10.0.0.1\" " + ed_line,
      "no-pty " + ed_line,
      "restrict," + ed_line,
      "",
      "   ",
      "ssh-ed25519",
      "ssh-ed25519 ",
      "ssh-ed25519\r\n" + w[1],
      "ssh-ed25519\n" + w[1],
      "Ssh-ed25519 " + w[1],
      "ssh-ed25519 " + w[1].substr(0, 20) + "*" + w[1].substr(21),
      "ssh-ed25519 ====",
      "ssh-rsa " + w[1],               // type word differs from the blob
      "ssh-ed25519 " + b64(rsa_blob),  // and the other way round
      "ssh-ed25519 " + b64(str("ssh-ed25519") + str(edpub) + "x"),  // byte after the key
      "ssh-ed25519 " + b64(str("ssh-ed25519") + str(edpub.substr(0, 31))),
      "ssh-ed25519 " + b64(str("ssh-ed25519")),
      "ssh-rsa " + b64(rsa_blob + "x"),
      "ssh-rsa " + b64(str("ssh-rsa") + str(E65537) + str(magnitude(255, 0x41))),
      "ssh-rsa " + b64(str("ssh-rsa") + str(E65537) + str(magnitude(256, 0x81))),
      "ssh-rsa " + b64(str("ssh-rsa") + str(E65537) + str(magnitude(1025, 0x41))),
      "ssh-rsa " + b64(big_e_rsa),  // blob over 1,100 bytes
  };
  for (const std::string &line : cases) {
    userkey uk;
    EXPECT_EQ(key_parse_authorized(line.c_str(), &uk), -1) << line.substr(0, 60);
  }
  // The largest accepted key: 8192 bits.
  std::string max_rsa = str("ssh-rsa") + str(E65537) + str(magnitude(1024, 0x41));
  userkey uk;
  EXPECT_EQ(key_parse_authorized(("ssh-rsa " + b64(max_rsa)).c_str(), &uk), 0);
  EXPECT_EQ(uk.blob_len, max_rsa.size());
}

// ---------------------------------------------------------------- signing and verifying

std::string sign(const keyrec &k, const char *alg, const std::string &data, int *rc = nullptr) {
  wbuf w;
  wb_init(&w, 0);
  int r = key_sign(&k, alg, (const uint8_t *)data.data(), data.size(), &w);
  if (rc)
    *rc = r;
  std::string out = w.len ? std::string((const char *)w.data, w.len) : std::string();
  EXPECT_EQ(w.failed, 0);
  wb_free(&w);
  return out;
}

int verify(const std::string &blob, const char *alg, const std::string &sig,
           const std::string &data) {
  return key_verify((const uint8_t *)blob.data(), blob.size(), alg, (const uint8_t *)sig.data(),
                    sig.size(), (const uint8_t *)data.data(), data.size());
}

struct HostKeys {
  keyrec ed, rsa2048, rsa4096;
  bool ok = false;
};

const HostKeys &host_keys() {
  static HostKeys h;
  static bool done = false;
  if (!done) {
    done = true;
    Loaded a = load_ed(dir() + "/sign_ed25519");
    Loaded b = load_rsa(fixture("rsa2048"));
    Loaded c = load_rsa(fixture("rsa4096"));
    h.ed = a.k, h.rsa2048 = b.k, h.rsa4096 = c.k;
    h.ok = a.rc == 0 && b.rc == 0 && c.rc == 0;
  }
  return h;
}

TEST(Signature, EveryBitMatters) {
  REQUIRE_KEYGEN();
  const HostKeys &h = host_keys();
  ASSERT_TRUE(h.ok);
  struct Case {
    const keyrec *k;
    const char *alg;
    size_t sig_len;
  };
  const Case cases[] = {
      {&h.ed, "ssh-ed25519", 64},
      {&h.rsa2048, "rsa-sha2-256", 256},
      {&h.rsa2048, "rsa-sha2-512", 256},
  };
  const std::string data = "exchange hash: 32 bytes of data.";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.alg);
    int rc = -1;
    std::string blob = blob_str(*c.k);
    std::string wire = sign(*c.k, c.alg, data, &rc);
    ASSERT_EQ(rc, 0);
    // Two fields, not one string around them.
    ASSERT_EQ(wire, str(c.alg) + str(wire.substr(wire.size() - c.sig_len)));
    EXPECT_EQ(verify(blob, c.alg, wire, data), 0);
    for (size_t bit = 0; bit < data.size() * 8; bit++) {
      std::string d = data;
      d[bit / 8] ^= (char)(1 << (bit % 8));
      ASSERT_EQ(verify(blob, c.alg, wire, d), -1) << "data bit " << bit;
    }
    // Every bit of the names and lengths; of the RSA signature bytes one bit
    // per byte, its position rotating, which keeps the sweep affordable.
    size_t sig_at = wire.size() - c.sig_len;
    for (size_t bit = 0; bit < wire.size() * 8; bit++) {
      bool every = c.sig_len == 64 || bit / 8 < sig_at;
      if (!every && bit % 8 != (bit / 8) % 8)
        continue;
      std::string s = wire;
      s[bit / 8] ^= (char)(1 << (bit % 8));
      ASSERT_EQ(verify(blob, c.alg, s, data), -1) << "signature bit " << bit;
    }
  }
  int rc = -1;
  std::string big = sign(h.rsa4096, "rsa-sha2-512", data, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(big.size(), 4 + 12 + 4 + 512u);
  EXPECT_EQ(verify(blob_str(h.rsa4096), "rsa-sha2-512", big, data), 0);
  EXPECT_EQ(verify(blob_str(h.rsa4096), "rsa-sha2-256", big, data), -1);
  EXPECT_EQ(verify(blob_str(h.rsa2048), "rsa-sha2-512", big, data), -1);
}

TEST(Signature, WrongCombinationsFail) {
  REQUIRE_KEYGEN();
  const HostKeys &h = host_keys();
  ASSERT_TRUE(h.ok);
  const std::string data = "payload";
  struct Bad {
    const keyrec *k;
    const char *alg;
  };
  keyrec empty;
  std::memset(&empty, 0, sizeof empty);
  const Bad bad[] = {{&h.ed, "rsa-sha2-256"},      {&h.ed, "ssh-rsa"},
                     {&h.rsa2048, "ssh-ed25519"},  {&h.rsa2048, "ssh-rsa"},
                     {&h.rsa2048, "rsa-sha2-384"}, {&empty, "ssh-ed25519"}};
  for (const Bad &b : bad) {
    int rc = 0;
    EXPECT_EQ(sign(*b.k, b.alg, data, &rc), "") << b.alg;  // nothing appended
    EXPECT_EQ(rc, -1) << b.alg;
  }

  std::string ed_blob_s = blob_str(h.ed), rsa_blob_s = blob_str(h.rsa2048);
  std::string ed_sig = sign(h.ed, "ssh-ed25519", data);
  std::string rsa_sig = sign(h.rsa2048, "rsa-sha2-512", data);
  std::string ed_raw = ed_sig.substr(ed_sig.size() - 64),
              rsa_raw = rsa_sig.substr(rsa_sig.size() - 256);
  EXPECT_EQ(verify(rsa_blob_s, "rsa-sha2-256", rsa_sig, data), -1);  // blob names another alg
  EXPECT_EQ(verify(rsa_blob_s, "rsa-sha2-256", str("rsa-sha2-256") + str(rsa_raw), data), -1);
  EXPECT_EQ(verify(rsa_blob_s, "rsa-sha2-512", rsa_sig + "x", data), -1);  // byte after the string
  EXPECT_EQ(verify(ed_blob_s, "ssh-ed25519", ed_sig + std::string(1, '\0'), data), -1);
  EXPECT_EQ(verify(ed_blob_s, "ssh-ed25519", str("ssh-ed25519") + str(ed_raw.substr(0, 63)), data),
            -1);
  EXPECT_EQ(verify(ed_blob_s, "ssh-ed25519", str("ssh-ed25519") + str(ed_raw + "x"), data), -1);
  EXPECT_EQ(verify(ed_blob_s, "ssh-ed25519", str("ssh-ed25519"), data), -1);
  EXPECT_EQ(verify(ed_blob_s, "rsa-sha2-512", rsa_sig, data), -1);  // key type and alg disagree
  EXPECT_EQ(verify(rsa_blob_s, "ssh-ed25519", ed_sig, data), -1);
  EXPECT_EQ(verify(ed_blob_s.substr(0, 40), "ssh-ed25519", ed_sig, data), -1);  // short key blob
  EXPECT_EQ(verify(str("ssh-rsa"), "rsa-sha2-512", rsa_sig, data), -1);
  EXPECT_EQ(verify(ed_blob_s, "ssh-ed25519", "", data), -1);
  EXPECT_EQ(verify(ed_blob_s, "ssh-ed25519", ed_sig, data), 0);
  // A shorter signature is the number it spells: dropping the first byte keeps
  // the value only when that byte was zero (one key in 256 here).
  EXPECT_EQ(verify(rsa_blob_s, "rsa-sha2-512", str("rsa-sha2-512") + str(rsa_raw.substr(1)), data),
            rsa_raw[0] == 0 ? 0 : -1);
}

// ---------------------------------------------------------------- OpenSSH signatures (SSHSIG)

// The data an SSHSIG signature covers (PROTOCOL.sshsig).
std::string sshsig_signed_data(const std::string &ns, const std::string &msg) {
  uint8_t h[64];
  qm_sha512(msg.data(), msg.size(), h);
  return "SSHSIG" + str(ns) + str("") + str("sha512") + str(std::string((const char *)h, 64));
}

std::string sshsig_armour(const std::string &blob) {
  std::string text = b64(blob), out = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < text.size(); i += 70)
    out += text.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

TEST(Signature, OpenSshAcceptsOurSignatures) {
  REQUIRE_KEYGEN();
  const HostKeys &h = host_keys();
  ASSERT_TRUE(h.ok);
  const std::string msg = "a message signed by the server\n", ns = "quelmo-test";
  spit(dir() + "/sshsig_msg", msg);
  struct Case {
    const keyrec *k;
    const char *alg;
  };
  const Case cases[] = {{&h.ed, "ssh-ed25519"},
                        {&h.rsa2048, "rsa-sha2-512"},
                        {&h.rsa2048, "rsa-sha2-256"},
                        {&h.rsa4096, "rsa-sha2-512"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.alg);
    int rc = -1;
    std::string sig = sign(*c.k, c.alg, sshsig_signed_data(ns, msg), &rc);
    ASSERT_EQ(rc, 0);
    std::string blob =
        "SSHSIG" + u32(1) + str(blob_str(*c.k)) + str(ns) + str("") + str("sha512") + str(sig);
    std::string sig_path = dir() + "/sshsig_ours.sig";
    spit(sig_path, sshsig_armour(blob));
    std::string cmd = "ssh-keygen -Y check-novalidate -n " + ns + " -s " + sig_path + " < " +
                      dir() + "/sshsig_msg";
    EXPECT_EQ(run(cmd), 0) << cmd;
    // And a wrong message is refused by OpenSSH too, so the check above means something.
    spit(dir() + "/sshsig_other", msg + "!");
    EXPECT_NE(run("ssh-keygen -Y check-novalidate -n " + ns + " -s " + sig_path + " < " + dir() +
                  "/sshsig_other"),
              0);
  }
}

TEST(Signature, WeVerifyOpenSshSignatures) {
  REQUIRE_KEYGEN();
  const std::string msg = "a message signed by OpenSSH\n", ns = "quelmo-test";
  std::string msg_path = dir() + "/sshsig_theirs";
  spit(msg_path, msg);
  for (const char *fx : {"ed25519", "rsa2048", "rsa4096"}) {
    SCOPED_TRACE(fx);
    unlink((msg_path + ".sig").c_str());
    ASSERT_EQ(run("ssh-keygen -Y sign -f " + fixture(fx) + " -n " + ns + " " + msg_path), 0);
    std::string text = slurp(msg_path + ".sig");
    size_t a = text.find("-----BEGIN SSH SIGNATURE-----"),
           b = text.find("-----END SSH SIGNATURE-----");
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos);
    std::vector<uint8_t> raw = unb64(text.substr(a + 29, b - a - 29));
    rbuf r;
    rb_init(&r, raw.data(), raw.size());
    const uint8_t *magic = rb_raw(&r, 6);
    rb_u32(&r);
    uint64_t pk_len = 0, ns_len = 0, res_len = 0, ha_len = 0, sig_len = 0;
    const uint8_t *pk = rb_str(&r, &pk_len);
    rb_str(&r, &ns_len);
    rb_str(&r, &res_len);
    const uint8_t *ha = rb_str(&r, &ha_len);
    const uint8_t *sig = rb_str(&r, &sig_len);
    ASSERT_TRUE(magic && sig && !r.failed);
    ASSERT_EQ(std::string((const char *)ha, ha_len), "sha512");
    std::string pk_s((const char *)pk, pk_len), sig_s((const char *)sig, sig_len);
    EXPECT_EQ(pk_s, vec_str(pub_blob(fixture(fx) + ".pub")));
    rbuf sr;
    rb_init(&sr, sig, sig_len);
    char alg[32];
    ASSERT_EQ(rb_cstr(&sr, alg, sizeof alg), 0);
    std::string signed_data = sshsig_signed_data(ns, msg);
    EXPECT_EQ(verify(pk_s, alg, sig_s, signed_data), 0) << alg;
    EXPECT_EQ(verify(pk_s, alg, sig_s, sshsig_signed_data(ns, msg + "!")), -1) << alg;
  }
}

// ---------------------------------------------------------------- through the exported API

bool log_has(const std::string &line) {
  for (int32_t i = 0; i < quelmo_log_count(); i++)
    if (quelmo_log_line(i) == line)
      return true;
  return false;
}

TEST(ServerHostKeys, StartTwiceKeepsTheKeyAndOpenSshAgrees) {
  REQUIRE_KEYGEN();
  std::string path = dir() + "/server_hostkey";
  const std::string &rsa = fixture("rsa2048");
  ASSERT_EQ(quelmo_start("127.0.0.1", 0, path.c_str(), rsa.c_str()), 0) << quelmo_last_error();
  std::string fp = quelmo_host_fingerprint(), fp_rsa = quelmo_host_fingerprint_rsa();
  std::string line = quelmo_host_pubkey_line();
  int32_t port = quelmo_port();
  quelmo_stop();
  std::string file = slurp(path);

  EXPECT_EQ(fp, keygen_fingerprint(path));
  EXPECT_EQ(fp_rsa, keygen_fingerprint(rsa));
  EXPECT_TRUE(
      log_has("listening 127.0.0.1:" + std::to_string(port) + " hostkey " + fp + " rsa " + fp_rsa));
  std::string out;
  ASSERT_EQ(run("ssh-keygen -y -f " + path, &out), 0);
  std::vector<std::string> got = words(out), mine = words(line);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[2], "quelmo");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], mine[0]);
  EXPECT_EQ(got[1], mine[1]);
  // Still readable after the stop.
  EXPECT_EQ(quelmo_host_fingerprint(), fp);
  EXPECT_EQ(quelmo_host_pubkey_line(), line);

  ASSERT_EQ(quelmo_start("127.0.0.1", 0, path.c_str(), nullptr), 0) << quelmo_last_error();
  EXPECT_EQ(quelmo_host_fingerprint(), fp);
  EXPECT_EQ(quelmo_host_fingerprint_rsa(), std::string());
  quelmo_stop();
  EXPECT_EQ(slurp(path), file);
}

TEST(ServerHostKeys, RejectedKeysFailTheStart) {
  REQUIRE_KEYGEN();
  std::string good = dir() + "/server_good";
  std::string bad = dir() + "/server_bad_ed";
  spit(bad, slurp(fixture("rsa2048")));
  struct Case {
    std::string host, rsa, err;
  };
  const Case cases[] = {
      {bad, "", "start: key type is not ssh-ed25519"},
      {good, fixture("rsa1024"), "start: rsa key must be 2048..8192 bits"},
      {good, fixture("rsa_pem"), "start: rsa key must be OpenSSH format (ssh-keygen -t rsa)"},
      {good, fixture("ed25519_pass"), "start: encrypted keys are not supported"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    // A good start first, so stale texts from it would show.
    ASSERT_EQ(quelmo_start("127.0.0.1", 0, good.c_str(), nullptr), 0) << quelmo_last_error();
    quelmo_stop();
    EXPECT_EQ(quelmo_start("127.0.0.1", 0, c.host.c_str(), c.rsa.c_str()), -4);
    EXPECT_EQ(quelmo_last_error(), c.err);
    EXPECT_EQ(quelmo_is_running(), 0);
    EXPECT_EQ(quelmo_host_fingerprint(), std::string());
    EXPECT_EQ(quelmo_host_fingerprint_rsa(), std::string());
    EXPECT_EQ(quelmo_host_pubkey_line(), std::string());
  }
}

}  // namespace
