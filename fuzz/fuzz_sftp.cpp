// The SFTP request parser and dispatcher, driven without a socket: the
// input is cut into pieces and fed to one session whose directories live
// in a scratch folder (one writable with a link out, one read-only, one
// another user's).  Answers are framed and checked, not sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "quelmo_sftp.h"
#include "sftp.h"

static std::string s_scratch;
static int s_runs;

static void sh(const std::string &cmd) {
  if (system(cmd.c_str()) != 0) {}
}

static void write_file(const std::string &path, const char *text) {
  FILE *f = fopen(path.c_str(), "w");
  if (f) {
    fputs(text, f);
    fclose(f);
  }
}

// The writable folder back to its first state, so runs do not pile up files.
static void reset_rw() {
  std::string rw = s_scratch + "/rw";
  sh("rm -rf '" + rw + "'");
  mkdir(rw.c_str(), 0755);
  mkdir((rw + "/sub").c_str(), 0755);
  write_file(rw + "/a.txt", "hello\n");
  write_file(rw + "/sub/b.txt", "deep\n");
  if (symlink((s_scratch + "/outside").c_str(), (rw + "/out").c_str()) != 0) {}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/quelmo-fuzzsftp-XXXXXX";
  if (!mkdtemp(dir))
    abort();
  s_scratch = dir;
  static std::string s_rm = "rm -rf '" + s_scratch + "'";
  atexit([] { sh(s_rm); });
  for (const char *d : {"/ro", "/hidden", "/outside"})
    mkdir((s_scratch + d).c_str(), 0755);
  write_file(s_scratch + "/ro/r.txt", "read only\n");
  write_file(s_scratch + "/outside/secret", "secret\n");
  reset_rw();
  if (quelmo_sftp_add_dir("rw", (s_scratch + "/rw").c_str(), QUELMO_SFTP_WRITE, "*") != 0 ||
      quelmo_sftp_add_dir("ro", (s_scratch + "/ro").c_str(), QUELMO_SFTP_READ_ONLY, nullptr) != 0 ||
      quelmo_sftp_add_dir("hidden", (s_scratch + "/hidden").c_str(), QUELMO_SFTP_WRITE, "bob") != 0)
    abort();
  return 0;
}

// Input: one selector byte (bit 0: send INIT first), then pieces, each with
// a two-byte big-endian length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  if (++s_runs % 512 == 0)
    reset_rw();
  sftp_session *s = sftp_session_new("fuzz", nullptr);
  if (!s)
    return 0;
  static const uint8_t INIT[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  int alive = 1;
  if (data[0] & 1)
    alive = sftp_session_feed(s, INIT, sizeof INIT) == 0;
  const uint8_t *p = data + 1;
  size_t n = size - 1;
  while (alive && n >= 2) {
    size_t l = (size_t)p[0] << 8 | p[1];
    p += 2;
    n -= 2;
    if (l > n)
      l = n;
    alive = sftp_session_feed(s, p, (uint32_t)l) == 0;  // empty pieces too
    p += l;
    n -= l;
  }
  if (alive && (data[0] & 2))
    sftp_session_feed(s, nullptr, 0);  // end of input
  sftp_session_free(s);
  return 0;
}
