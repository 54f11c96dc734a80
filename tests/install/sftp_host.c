/* A tiny SFTP host built against the installed libraries: a directory, the
 * registration, a start on port 0. */
#include <quelmo.h>
#include <quelmo_sftp.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  const char *key = argc > 1 ? argv[1] : "/tmp/quelmo-install-sftp-hostkey";
  if (strcmp(quelmo_sftp_version(), quelmo_version()) != 0) return 1;
  if (quelmo_sftp_add_dir("tmp", "/tmp", QUELMO_SFTP_READ_ONLY, "*") != 0 ||
      quelmo_sftp_register("sftp") != 0) {
    fprintf(stderr, "sftp set-up failed: %s\n", quelmo_sftp_last_error());
    return 1;
  }
  if (quelmo_start("127.0.0.1", 0, key, NULL) != 0) {
    fprintf(stderr, "start failed: %s\n", quelmo_last_error());
    return 1;
  }
  printf("sftp on port %d, %d directory\n", quelmo_port(), quelmo_sftp_dir_count());
  quelmo_stop();
  return quelmo_sftp_unregister("sftp") == 0 ? 0 : 1;
}
