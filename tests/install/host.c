/* A tiny host built against the installed library: selftest, the version against the
 * package files, a start on port 0. */
#include <quelmo.h>
#include <stdio.h>
#include <string.h>

/* The version the installed package files announce (pkg-config or CMake). */
#ifndef QUELMO_EXPECTED_VERSION
#error "build with -DQUELMO_EXPECTED_VERSION=\"<package version>\""
#endif

int main(int argc, char **argv) {
  if (quelmo_selftest() != 0) {
    fprintf(stderr, "selftest failed: %s\n", quelmo_last_error());
    return 1;
  }
  if (strcmp(quelmo_version(), QUELMO_EXPECTED_VERSION) != 0) {
    fprintf(stderr, "version %s, package says %s\n", quelmo_version(), QUELMO_EXPECTED_VERSION);
    return 1;
  }
  const char *key = argc > 1 ? argv[1] : "/tmp/quelmo-install-hostkey";
  if (quelmo_start("127.0.0.1", 0, key, NULL) != 0) {
    fprintf(stderr, "start failed: %s\n", quelmo_last_error());
    return 1;
  }
  printf("port %d fingerprint %s\n", quelmo_port(), quelmo_host_fingerprint());
  quelmo_stop();
  return 0;
}
