/* A host embedding quelmo: users, a share root, one program, an echo
 * subsystem; serves until SIGINT or SIGTERM.
 *   embed FILES_DIR [BIND_ADDRESS [PORT]]     (defaults 0.0.0.0 2222)
 * FILES_DIR holds the host key (created on first start) and docs/. */
#define _POSIX_C_SOURCE 200809L
#include <quelmo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* The echo subsystem: the channel itself is the session context. */
static void *open_cb(const char *user, quelmo_channel *ch, void *p) {
  (void)user;
  (void)p;
  return ch;
}

static int32_t data_cb(void *ctx, const uint8_t *d, uint32_t n, void *p) {
  quelmo_channel *ch = (quelmo_channel *)ctx;
  (void)p;
  if (!d) { /* end of input */
    quelmo_channel_close(ch, 0);
    return 0;
  }
  return quelmo_channel_write(ch, d, (int32_t)n) == (int32_t)n ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILES_DIR [BIND_ADDRESS [PORT]]\n", argv[0]);
    return 2;
  }
  const char *bind = argc > 2 ? argv[2] : "0.0.0.0";
  int32_t port = argc > 3 ? (int32_t)atoi(argv[3]) : 2222;
  char hostkey[4096], docs[4096];
  snprintf(hostkey, sizeof hostkey, "%s/hostkey", argv[1]);
  snprintf(docs, sizeof docs, "%s/docs", argv[1]);

  /* The log goes to standard error here; on Android, where standard error
   * goes nowhere, read quelmo_log_count() and quelmo_log_line(i) instead. */
  quelmo_log_to_stderr(1);
  int32_t rc = quelmo_add_user_key(
      "alice",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBByteoayL/RrHVSyMLcZGvMQE1MABJqqE5EbBCMePg6 "
      "alice@laptop");
  if (rc == 0)
    rc = quelmo_add_user_password("bob", "correct horse battery staple");
  if (rc == 0) /* clients write paths as docs/<relative> */
    rc = quelmo_add_root("docs", docs);
  if (rc == 0)
    rc = quelmo_exec_allow("*", "/system/bin/ls", "-l @path");
  if (rc == 0)
    rc = quelmo_exec_enable(1);
  if (rc == 0)
    rc = quelmo_register_subsystem("echo", open_cb, data_cb, NULL, NULL);
  /* An empty client allow-list admits only loopback clients: name the
   * networks whose clients may connect, or all of them are refused. */
  if (rc == 0)
    rc = quelmo_allow_cidr("192.168.0.0/16");
  if (rc != 0) {
    fprintf(stderr, "%s\n", quelmo_last_error());
    return 1;
  }

  /* The server's threads start with SIGINT and SIGTERM blocked, so the
   * signals reach this thread only. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
  rc = quelmo_start(bind, port, hostkey, NULL);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, NULL);
  if (rc != 0) {
    fprintf(stderr, "%s\n", quelmo_last_error());
    return 1;
  }
  printf("listening on %s port %d, host key %s\n", bind, (int)quelmo_port(),
         quelmo_host_fingerprint());
  fflush(stdout);

  while (!stop_requested) {
    struct timespec tick = {0, 200 * 1000 * 1000};
    nanosleep(&tick, NULL);
  }
  quelmo_stop(); /* ends every session; can take about 10 s */
  printf("stopped\n");
  return 0;
}
