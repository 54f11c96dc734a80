// Shared set-up of the fuzz targets: a fixed host key, a fixed configuration
// and helpers that cut the input into pieces.  Nothing here touches a socket.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "buf/wbuf.h"
#include "conn/conn.h"
#include "crypto/secure.h"
#include "keys/keyfile.h"
#include "quelmo.h"
#include "state/state.h"

namespace fz {

// A host key in a private folder, created once per process from the fixed
// random stream of the fuzz build, so every run sees the same key.
inline void load_host_key() {
  static int done = 0;
  if (done)
    return;
  done = 1;
  char dir[] = "/tmp/quelmo-fuzz-XXXXXX";
  if (!mkdtemp(dir))
    abort();
  std::string path = std::string(dir) + "/hostkey";
  qm_fuzz_seed_random(1);
  char msg[256];
  if (key_load_or_create_ed25519(path.c_str(), &G.host_ed25519, msg, sizeof msg) != 0) {
    fprintf(stderr, "fuzz: host key: %s\n", msg);
    abort();
  }
  unlink(path.c_str());
  rmdir(dir);
}

// Removes a scratch folder of the fixture when the fuzzer exits.
inline void remove_at_exit(const char *dir) {
  static char s_dirs[4][64];
  static int s_n = 0;
  if (s_n >= 4)
    return;
  snprintf(s_dirs[s_n++], sizeof s_dirs[0], "%s", dir);
  static int registered = 0;
  if (!registered) {
    registered = 1;
    atexit([] {
      for (int i = 0; i < s_n; i++) {
        std::string cmd = std::string("rm -rf '") + s_dirs[i] + "'";
        if (system(cmd.c_str()) != 0) {}
      }
    });
  }
}

// Pulls length-prefixed pieces (one length byte pair, big-endian) off the input.
struct reader {
  const uint8_t *p;
  size_t n;
  bool next(const uint8_t **out, size_t *len) {
    if (n < 2)
      return false;
    size_t l = (size_t)p[0] << 8 | p[1];
    p += 2;
    n -= 2;
    if (l > n)
      l = n;
    *out = p;
    *len = l;
    p += l;
    n -= l;
    return true;
  }
};

}  // namespace fz
