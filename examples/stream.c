/* A host that streams to its clients from a thread of its own: each client
 * of the "ticker" subsystem gets a producer thread that sends numbered lines
 * with quelmo_channel_send, waits for the drain callback whenever the
 * channel holds too much, and ends the channel when it is done.
 *   stream FILES_DIR AUTHORIZED_KEY_LINE [BIND_ADDRESS [PORT [LINES]]]
 *   (defaults 127.0.0.1 2222 100000); then: ssh -p PORT -s ticker@host ticker
 * FILES_DIR holds the host key (created on first start).  The client's end
 * of input ends a subsystem channel, as it always has: keep ssh's standard
 * input open (not </dev/null) to read all the lines. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <quelmo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_requested = 0;
static long lines_per_client = 100000;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* One client: its channel id, the producer thread, and the drain signal. */
struct ticker {
  quelmo_channel_id id;
  pthread_t thread;
  pthread_mutex_t mu;
  pthread_cond_t drained;
  int room; /* set by the drain callback */
  int quit; /* set by the close callback */
};

static void *producer(void *arg) {
  struct ticker *t = (struct ticker *)arg;
  char line[64];
  for (long i = 0; i < lines_per_client; i++) {
    int n = snprintf(line, sizeof line, "tick %ld\n", i);
    for (;;) {
      int32_t rc = quelmo_channel_send(t->id, (const uint8_t *)line, n);
      if (rc == n)
        break;
      if (rc != QUELMO_ERR_ROOM)
        return NULL; /* the channel ended (-6): the client went away */
      /* Too much pending: wait for the connection to say it drained. */
      pthread_mutex_lock(&t->mu);
      while (!t->room && !t->quit)
        pthread_cond_wait(&t->drained, &t->mu);
      t->room = 0;
      int quit = t->quit;
      pthread_mutex_unlock(&t->mu);
      if (quit)
        return NULL;
    }
  }
  quelmo_channel_end(t->id, 0); /* after every line queued before it */
  return NULL;
}

static void *open_cb(const char *user, quelmo_channel *ch, void *p) {
  (void)user;
  (void)p;
  struct ticker *t = (struct ticker *)calloc(1, sizeof *t);
  if (!t)
    return NULL;
  t->id = quelmo_channel_id_of(ch);
  pthread_mutex_init(&t->mu, NULL);
  pthread_cond_init(&t->drained, NULL);
  if (t->id == 0 || pthread_create(&t->thread, NULL, producer, t) != 0) {
    pthread_cond_destroy(&t->drained);
    pthread_mutex_destroy(&t->mu);
    free(t);
    return NULL; /* the client's request is refused */
  }
  return t;
}

static int32_t data_cb(void *ctx, const uint8_t *d, uint32_t n, void *p) {
  (void)ctx;
  (void)d;
  (void)n;
  (void)p;
  return 0; /* the client's input is not used */
}

/* Runs on the connection's thread: never block here for long. */
static void drain_cb(void *ctx, uint64_t pending, void *p) {
  struct ticker *t = (struct ticker *)ctx;
  (void)pending;
  (void)p;
  pthread_mutex_lock(&t->mu);
  t->room = 1;
  pthread_cond_signal(&t->drained);
  pthread_mutex_unlock(&t->mu);
}

static void close_cb(void *ctx, void *p) {
  struct ticker *t = (struct ticker *)ctx;
  (void)p;
  pthread_mutex_lock(&t->mu);
  t->quit = 1;
  pthread_cond_signal(&t->drained);
  pthread_mutex_unlock(&t->mu);
  /* Sends now get -6, so the producer ends at once. */
  pthread_join(t->thread, NULL);
  pthread_cond_destroy(&t->drained);
  pthread_mutex_destroy(&t->mu);
  free(t);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s FILES_DIR AUTHORIZED_KEY_LINE [BIND_ADDRESS [PORT [LINES]]]\n",
            argv[0]);
    return 2;
  }
  const char *bind = argc > 3 ? argv[3] : "127.0.0.1";
  int32_t port = argc > 4 ? (int32_t)atoi(argv[4]) : 2222;
  if (argc > 5)
    lines_per_client = atol(argv[5]);
  char hostkey[4096];
  snprintf(hostkey, sizeof hostkey, "%s/hostkey", argv[1]);

  quelmo_subsys_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.size = sizeof ops; /* the members this host knows */
  ops.open_cb = open_cb;
  ops.data_cb = data_cb;
  ops.close_cb = close_cb;
  ops.drain_cb = drain_cb;
  ops.drain_level = 65536; /* wake the producer once 64 KiB or less is left */

  int32_t rc = quelmo_add_user_key("ticker", argv[2]);
  if (rc == 0)
    rc = quelmo_register_subsystem_ops("ticker", &ops, NULL);
  if (rc == 0)
    rc = quelmo_start(bind, port, hostkey, NULL);
  if (rc != 0) {
    fprintf(stderr, "setup failed (%d): %s\n", (int)rc, quelmo_last_error());
    return 1;
  }
  printf("listening on %s port %d, user ticker\n", bind, (int)quelmo_port());
  fflush(stdout);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  struct timespec tick = {0, 100 * 1000 * 1000};
  while (!stop_requested)
    nanosleep(&tick, NULL);
  quelmo_stop();
  puts("stopped");
  return 0;
}
