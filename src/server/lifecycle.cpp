// Server lifecycle: start and stop, the accept thread and one thread per connection.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "buf/wbuf.h"
#include "conn/chan_exec.h"
#include "conn/chan_ids.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/chan_out.h"
#include "conn/timers.h"
#include "conn/ssh_proto.h"
#include "crypto/secure.h"
#include "exec/helper/exec_helper.h"
#include "exec/proc.h"
#include "exec/sandbox.h"
#include "keys/base64.h"
#include "keys/keyfile.h"
#include "plat/plat.h"
#include "state/admission.h"
#include "server/lifecycle.h"
#include "state/log.h"
#include "state/state.h"

enum {
  LISTEN_BACKLOG = 16,
  POLL_IDLE_MS = 100,
  POLL_BUSY_MS = 10,
  STOP_WAIT_POLLS = 1001,
  STOP_POLL_MS = 10,
};

static const uint64_t SEND_SLICE = 1048576;
static const uint64_t DRAIN_WAIT_MS = 2000;

// Made by the accept thread, kept until the thread it starts has been joined.
struct conn_start_rec {
  int32_t fd;
  int32_t slot;
  uint8_t addr[16];
  char text[64];
  plat_thread tid;
  plat_stack stack;
  conn_start_rec *next;  // on the finished list
};

// Connection threads run on stacks the library maps, so that an exited
// thread's stack goes back to the system instead of into the C library's
// stack cache; a thread cannot unmap the stack it runs on, so each one puts
// its record on this list as its last act, and the accept thread (every
// poll) or the stop joins it and unmaps the stack.  s_reap_mu guards the
// list only and is never held with another lock.
static pthread_mutex_t s_reap_mu = PTHREAD_MUTEX_INITIALIZER;
static conn_start_rec *s_finished;

static void reap_push(conn_start_rec *rec) {
  pthread_mutex_lock(&s_reap_mu);
  rec->next = s_finished;
  s_finished = rec;
  pthread_mutex_unlock(&s_reap_mu);
}

// Joins the threads that have finished and returns their stacks.
static void reap_finished() {
  pthread_mutex_lock(&s_reap_mu);
  conn_start_rec *rec = s_finished;
  s_finished = nullptr;
  pthread_mutex_unlock(&s_reap_mu);
  while (rec) {
    conn_start_rec *next = rec->next;
    plat_thread_join(rec->tid);
    plat_stack_unmap(&rec->stack);
    free(rec);
    rec = next;
  }
}

// Set on every connection thread: a stop called there (from a host callback)
// must not wait for the connection it runs on.
static thread_local int32_t s_on_conn_thread;

static int32_t read_stopping() {
  pthread_mutex_lock(&G.mutex);
  int32_t s = G.stopping;
  pthread_mutex_unlock(&G.mutex);
  return s;
}

// ---- connection thread ----

// Drops unsent output and marks the connection finished.
static void conn_abandon(conn *c, const char *why) {
  wb_reset(&c->out);
  conn_fail(c, why);
}

static void conn_receive(conn *c, uint8_t *buf) {
  int64_t n = plat_recv(c->fd, buf, CONN_RECV_CHUNK);
  if (n == 0) {
    conn_abandon(c, "peer closed");
  } else if (n < 0) {
    if (plat_would_block()) {
      if (!c->closed)
        conn_tick(c);
    } else {
      conn_abandon(c, "receive failed");
    }
  } else {
    // Clients leave Nagle's algorithm on; a delayed acknowledgement here would
    // hold their next small packet back by tens of milliseconds.
    plat_sock_quickack(c->fd);
    conn_feed(c, buf, (uint64_t)n);
    if (!c->closed)
      conn_tick(c);
  }
}

// Writes queued output; 0 when done or blocked, -1 when the socket failed.
static int conn_flush(conn *c) {
  while (c->out.len > 0) {
    uint64_t n = c->out.len < SEND_SLICE ? c->out.len : SEND_SLICE;
    int64_t sent = plat_send(c->fd, c->out.data, n);
    if (sent > 0) {
      wb_consume(&c->out, (uint64_t)sent);
    } else if (sent < 0 && plat_would_block()) {
      return 0;
    } else {
      conn_abandon(c, "send failed");
      return -1;
    }
  }
  return 0;
}

// Send-queue memory a connection keeps while it has no channel open.
static const uint64_t OUT_KEEP = 65536;

// Once the last channel is gone and its output out, the queue's memory goes
// back to the heap; an idle connection should not hold a transfer's peak.
static void conn_trim_out(conn *c) {
  if (c->out.len != 0 || c->out.cap <= OUT_KEEP)
    return;
  for (int i = 0; i < CHAN_SLOTS; i++)
    if (c->chans[i].in_use)
      return;
  wb_free(&c->out);
}

int32_t conn_step(conn *c, uint8_t *buf, int32_t timeout_ms) {
  // The socket first, then the pipes of running programs that have room to be
  // read, so that output of either side wakes the thread at once.
  // While a failed attempt's answer waits, the client's next bytes stay in
  // the socket; the wait ends with the poll that reaches the answer's time.
  plat_pollfd set[2 + 2 * CHAN_SLOTS];
  int pending = c->out.len > 0;
  int hold = c->auth_answer_at_ms != 0;
  set[0].fd = c->fd;
  set[0].want = c->closed ? 2 : (pending ? 2 : 0) | (hold ? 0 : 1);
  int32_t n = 1;
  if (hold && !c->closed) {
    uint64_t now = plat_now_ms();
    uint64_t left = c->auth_answer_at_ms > now ? c->auth_answer_at_ms - now : 0;
    if (left < (uint64_t)timeout_ms)
      timeout_ms = (int32_t)left;
  }
  if (!c->closed) {
    int32_t fds[2 * CHAN_SLOTS];
    int32_t k = conn_exec_fds(c, fds, 2 * CHAN_SLOTS);
    for (int32_t i = 0; i < k; i++) {
      set[n].fd = fds[i];
      set[n].want = 1;
      n++;
    }
    if (conn_output_waiting(c))
      timeout_ms = 0;
  }
  // [wake] Host threads writing by channel id wake the loop through this
  // descriptor; the tick below takes in what they queued.
  int32_t wake_at = -1;
  if (!c->closed && cid_wake_fd(c) >= 0) {
    wake_at = n;
    set[n].fd = cid_wake_fd(c);
    set[n].want = 1;
    n++;
  }
  int32_t r = plat_poll(set, n, timeout_ms);
  if (r < 0) {
    conn_fail(c, "poll failed");
    return -1;
  }
  int32_t woke = 0;
  if (set[0].got)
    woke |= CONN_WOKE_SOCKET;
  for (int32_t i = 1; i < n; i++)
    if (set[i].got && i != wake_at)
      woke |= CONN_WOKE_PROGRAM;
  if (wake_at >= 0 && set[wake_at].got)
    cid_wake_clear(c);  // [wake] before the tick, so a later write wakes the next poll
  // Room in the socket: fill it before reading pipes and sealing packets, so
  // the kernel sends the queue while this thread makes the next batch.
  if ((set[0].got & 2) && c->out.len > 0 && conn_flush(c) < 0)
    return woke;
  if (!(set[0].got & 1)) {
    if (!c->closed)
      conn_tick(c);
  } else if (!c->closed) {
    conn_receive(c, buf);
    if (c->closed && c->out.len == 0)
      return woke;
  }
  if (conn_flush(c) == 0)
    conn_trim_out(c);
  return woke;
}

// Each drain wait is bounded, and so is their sum: a peer that keeps reading
// slowly must not hold a thread and a connection slot for ever.
void conn_run(conn *c, uint64_t drain_total_ms) {
  uint8_t buf[CONN_RECV_CHUNK];
  uint64_t drain_start = 0;
  uint32_t kex_seen = 0;
  int32_t auth_seen = 0;
  for (;;) {
    // The exchange and the login are the deepest calls a connection makes;
    // once one is through, an idle session need not keep its stack pages.
    if (c->kex_count != kex_seen || c->authenticated != auth_seen) {
      kex_seen = c->kex_count;
      auth_seen = c->authenticated;
      plat_stack_trim();
    }
    if (read_stopping() && !c->closed)
      conn_disconnect(c, SSH_DISCONNECT_BY_APPLICATION, "server shutting down");
    if (c->closed && c->out.len == 0)
      break;
    // With the pipes in the poll set the busy time-out is only a fallback:
    // for the run-time limit and for collecting a child that closed its pipes.
    int busy = conn_has_child(c);
    if (conn_step(c, buf, busy ? POLL_BUSY_MS : POLL_IDLE_MS) < 0)
      break;
    if (c->closed && c->out.len > 0) {
      uint64_t now = plat_now_ms();
      if (drain_start == 0)
        drain_start = now;
      uint64_t spent = now - drain_start;
      if (spent >= drain_total_ms)
        break;
      uint64_t left = drain_total_ms - spent;
      int32_t wait = (int32_t)(left < DRAIN_WAIT_MS ? left : DRAIN_WAIT_MS);
      if (plat_poll1(c->fd, 2, wait) <= 0)
        break;
    }
  }
  qm_wipe(buf, sizeof buf);
}

static void *conn_thread(void *arg) {
  // Read in place, never copied whole: the accept thread may still be
  // writing the thread id into it.
  conn_start_rec *own = (conn_start_rec *)arg;
  const conn_start_rec &rec = *own;
  int32_t slot = rec.slot;
  s_on_conn_thread = 1;
  conn *c = conn_new(rec.fd, rec.text, rec.addr);
  if (c)
    c->slot = slot;
  if (!c) {
    plat_sock_close(rec.fd);
  } else {
    plat_sock_nonblock(rec.fd);
    plat_sock_nodelay(rec.fd);
    slog("connect %s", rec.text);
    conn_start(c);
    conn_run(c, CONN_DRAIN_TOTAL_MS);
    slog("close %s user=%s: %s", c->peer, conn_user_text(c),
         c->close_reason[0] ? c->close_reason : "done");
    plat_sock_close(rec.fd);
    conn_free(c);
    // A transfer's buffers were freed with the connection; without this the
    // C library would keep their pages for the process.
    plat_mem_release();
  }
  // Listed before the slot goes, so that a stop which has seen the last
  // slot released finds every thread to join.
  reap_push(own);
  adm_slot_release(slot);
  return nullptr;
}

// ---- accept thread ----

static void refuse_with_ident(int fd) {
  plat_send(fd, CONN_IDENT_LINE, CONN_IDENT_LEN);
  plat_sock_close(fd);
}

// Applies the admission checks in order; the slot taken, or -1 when refused.
static int32_t admit(int fd, const uint8_t addr[16], const char *text) {
  if (!addr_allowed(addr)) {
    slog("refused %s: not in the client allow-list", text);
    plat_sock_close(fd);
    return -1;
  }
  if (!ip_rate_allow(addr)) {
    refuse_with_ident(fd);
    slog("refused %s: pre-auth rate limit", text);
    return -1;
  }
  uint32_t roll = 0;
  if (qm_random(&roll, sizeof roll) != 0)
    roll = (uint32_t)plat_now_ms();
  int32_t slot = -1;
  int rc = adm_slot_take(addr, roll, &slot);
  if (rc != ADM_SLOT_OK) {
    refuse_with_ident(fd);
    slog("refused %s: %s", text, adm_slot_refusal(rc));
    return -1;
  }
  return slot;
}

static void hand_over(int fd, int32_t slot, const uint8_t addr[16], const char *text) {
  conn_start_rec *rec = (conn_start_rec *)calloc(1, sizeof *rec);
  if (rec) {
    rec->fd = fd;
    rec->slot = slot;
    memcpy(rec->addr, addr, 16);
    snprintf(rec->text, sizeof rec->text, "%s", text);
    if (plat_stack_map(&rec->stack) == 0) {
      if (plat_thread_start_on(&rec->tid, conn_thread, rec, &rec->stack) == 0)
        return;
      plat_stack_unmap(&rec->stack);
    }
    free(rec);
  }
  plat_sock_close(fd);
  adm_slot_release(slot);
}

// Time the accept thread rests once the descriptor table is full: the
// waiting clients stay in the backlog instead of being accepted in a spin.
enum { ACCEPT_NO_FDS_REST_MS = 100 };

// With no descriptor left, the spare one makes room to take the first
// waiting client off the backlog and close it with a line in the log; the
// rest wait for descriptors to come back.
static void refuse_for_fds(int32_t lfd, int32_t *spare) {
  if (*spare >= 0) {
    plat_sock_close(*spare);
    *spare = -1;
    uint8_t addr[16];
    char text[64];
    int32_t fd = plat_accept(lfd, addr, text);
    if (fd >= 0) {
      // Logged first, so the line is there by the time the client sees the close.
      slog("refused %s: out of file descriptors", text);
      plat_sock_close(fd);
    }
    *spare = plat_fd_spare();
  }
  plat_sleep_ms(ACCEPT_NO_FDS_REST_MS);
}

// The accept thread's spare descriptor, opened by quelmo_start before the
// thread exists: opened by the thread itself, a table filled meanwhile would
// leave it without one.
static int32_t s_accept_spare = -1;

static void *accept_thread(void *) {
  pthread_mutex_lock(&G.mutex);
  int lfd = G.listen_fd;
  pthread_mutex_unlock(&G.mutex);
  int32_t spare = s_accept_spare;
  s_accept_spare = -1;
  while (!read_stopping()) {
    reap_finished();
    if (plat_poll1(lfd, 1, POLL_IDLE_MS) <= 0)
      continue;
    uint8_t addr[16];
    char text[64];
    int32_t fd = plat_accept(lfd, addr, text);
    if (fd == PLAT_ACCEPT_NO_FDS) {
      refuse_for_fds(lfd, &spare);
      continue;
    }
    if (fd < 0)
      continue;
    if (spare < 0)
      spare = plat_fd_spare();
    int32_t slot = admit(fd, addr, text);
    if (slot >= 0)
      hand_over(fd, slot, addr, text);
  }
  if (spare >= 0)
    plat_sock_close(spare);
  return nullptr;
}

// ---- start ----

// Loads both host keys into G and computes their texts; 0, or -4 with the error set.
static int32_t load_host_keys(const char *hostkey_path, const char *rsa_path) {
  char msg[256];
  keyrec ed, rsa;
  memset(&ed, 0, sizeof ed);
  memset(&rsa, 0, sizeof rsa);
  pthread_mutex_lock(&G.mutex);
  key_free(&G.host_ed25519);
  key_free(&G.host_rsa);
  G.has_rsa = 0;
  pthread_mutex_unlock(&G.mutex);

  msg[0] = 0;
  if (key_load_or_create_ed25519(hostkey_path, &ed, msg, sizeof msg) != 0) {
    set_err("start: %s", msg);
    return QUELMO_ERR_KEY;
  }
  int has_rsa = rsa_path && rsa_path[0];
  if (has_rsa && key_load_rsa(rsa_path, &rsa, msg, sizeof msg) != 0) {
    key_free(&ed);
    set_err("start: %s", msg);
    return QUELMO_ERR_KEY;
  }

  char fp_ed[80], fp_rsa[80] = "", b64[128], line[256];
  key_fingerprint(ed.blob, ed.blob_len, fp_ed, sizeof fp_ed);
  if (has_rsa)
    key_fingerprint(rsa.blob, rsa.blob_len, fp_rsa, sizeof fp_rsa);
  if (b64_encode(ed.blob, ed.blob_len, b64, sizeof b64, 1) < 0)
    b64[0] = 0;
  snprintf(line, sizeof line, "ssh-ed25519 %s quelmo", b64);

  pthread_mutex_lock(&G.mutex);
  G.host_ed25519 = ed;
  G.host_rsa = rsa;
  G.has_rsa = has_rsa ? 1 : 0;
  memcpy(G.fp_ed25519, fp_ed, sizeof fp_ed);
  memcpy(G.fp_rsa, fp_rsa, sizeof fp_rsa);
  memcpy(G.pubkey_line, line, sizeof line);
  pthread_mutex_unlock(&G.mutex);
  qm_wipe(&ed, sizeof ed);
  qm_wipe(&rsa, sizeof rsa);
  return QUELMO_OK;
}

// Binds and listens: 0 with the socket in *out_fd, or -1 / -3 with the error set.
static int32_t open_listener(const char *bind_addr, int32_t port, int32_t *out_fd) {
  int32_t rc = plat_listen(bind_addr, port, LISTEN_BACKLOG, out_fd);
  if (rc == PLAT_LISTEN_OK)
    return QUELMO_OK;
  if (rc == PLAT_LISTEN_BAD_ADDR) {
    set_err("start: bind address must be a numeric IP");
    return QUELMO_ERR_ARG;
  }
  if (rc == PLAT_LISTEN_NO_SOCKET)
    set_err("start: socket() failed");
  else
    set_err("start: cannot bind %s:%d", bind_addr, port);
  return QUELMO_ERR_OS;
}

extern "C" QUELMO_API int32_t quelmo_start(const char *bind_addr, int32_t port,
                                           const char *hostkey_path, const char *rsa_path) {
  g_init();
  if (!bind_addr || !bind_addr[0] || !hostkey_path || !hostkey_path[0] || (uint32_t)port > 65535) {
    set_err("start: bad argument");
    return QUELMO_ERR_ARG;
  }
  pthread_mutex_lock(&G.mutex);
  int32_t running = G.running;
  int32_t live = G.live_conns;
  pthread_mutex_unlock(&G.mutex);
  if (running) {
    set_err("start: already running");
    return QUELMO_ERR_STATE;
  }
  // A connection of the last run still reads the host keys and the
  // subsystem table, and its thread still watches the stopping flag: keys
  // are not replaced and the flag is not cleared under it.
  if (live > 0) {
    set_err("start: previous connections still closing");
    return QUELMO_ERR_STATE;
  }
  // Opened here, before clients can fill the descriptor table.
  if (qm_random_open() != 0) {
    set_err("start: random source failed");
    return QUELMO_ERR_OS;
  }
  if (plat_net_init() != 0) {
    set_err("start: network init failed");
    return QUELMO_ERR_OS;
  }
  int32_t rc = load_host_keys(hostkey_path, rsa_path);
  if (rc != QUELMO_OK)
    return rc;
  int32_t fd = -1;
  rc = open_listener(bind_addr, port, &fd);
  if (rc != QUELMO_OK)
    return rc;
  int32_t bound = plat_sock_port(fd);
  plat_sock_nonblock(fd);

  pthread_mutex_lock(&G.mutex);
  G.port = bound;
  G.listen_fd = fd;
  G.running = 1;
  G.stopping = 0;
  pthread_mutex_unlock(&G.mutex);

  plat_thread tid;
  s_accept_spare = plat_fd_spare();
  if (plat_thread_start(&tid, accept_thread, nullptr, 0) != 0) {
    if (s_accept_spare >= 0)
      plat_sock_close(s_accept_spare);
    s_accept_spare = -1;
    plat_sock_close(fd);
    pthread_mutex_lock(&G.mutex);
    G.running = 0;
    G.port = 0;
    pthread_mutex_unlock(&G.mutex);
    set_err("start: thread failed");
    return QUELMO_ERR_OS;
  }
  pthread_mutex_lock(&G.mutex);
  G.accept_tid = tid;
  int has_rsa = G.has_rsa;
  pthread_mutex_unlock(&G.mutex);
  slog("listening %s:%d hostkey %s%s%s", bind_addr, bound, G.fp_ed25519, has_rsa ? " rsa " : "",
       has_rsa ? G.fp_rsa : "");
  // Each start says so, since a host reads the log of its run; the kernel is
  // asked once per process.
  sandbox_caps caps = sandbox_get();
  if (caps.landlock_abi == 0)
    slog("exec: kernel confinement unavailable");
  char missing[256];
  sandbox_missing(&caps, missing, sizeof missing);
  if (missing[0])
    slog("exec: confinement lacks %s", missing);
  if (!exec_supervised())
    slog("exec: no supervisor (" EXEC_HELPER_NAME " missing): descendants are not contained");
  return QUELMO_OK;
}

// ---- stop and status ----

// A stop under way, whose owner alone joins the accept thread; under G.mutex.
static int32_t s_stop_busy;

extern "C" QUELMO_API void quelmo_stop(void) {
  server_stop(STOP_WAIT_POLLS);
}

// The stop after the flag is set: the accept thread, the listener, the wait
// for the connections, the cleared run state.
static void stop_finish(plat_thread accept_tid, int32_t wait_polls) {
  plat_thread_join(accept_tid);
  pthread_mutex_lock(&G.mutex);
  int32_t lfd = G.listen_fd;
  G.listen_fd = -1;
  pthread_mutex_unlock(&G.mutex);
  plat_sock_close(lfd);

  for (int i = 0; i < wait_polls; i++) {
    pthread_mutex_lock(&G.mutex);
    int32_t live = G.live_conns;
    pthread_mutex_unlock(&G.mutex);
    if (live <= 0)
      break;
    plat_sleep_ms(STOP_POLL_MS);
  }
  reap_finished();

  // A connection that outlived the wait still has to see the flag, so it
  // stays set until a later start, which waits for the last of them.
  pthread_mutex_lock(&G.mutex);
  G.running = 0;
  if (G.live_conns <= 0)
    G.stopping = 0;
  G.port = 0;
  s_stop_busy = 0;
  pthread_mutex_unlock(&G.mutex);
  slog("stopped");
}

struct stop_rec {
  plat_thread accept_tid;
  int32_t wait_polls;
};

static void *stop_thread(void *arg) {
  stop_rec rec = *(stop_rec *)arg;
  free(arg);
  stop_finish(rec.accept_tid, rec.wait_polls);
  return nullptr;
}

void server_stop(int32_t wait_polls) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  if (!G.running) {
    pthread_mutex_unlock(&G.mutex);
    return;
  }
  if (s_stop_busy) {
    pthread_mutex_unlock(&G.mutex);
    if (s_on_conn_thread)
      return;
    // Another thread's stop owns the accept thread; this caller's contract is
    // still to return once the server has stopped.  That stop ends after its
    // own wait, so this one is bounded a little beyond it.
    for (int i = 0; i < wait_polls + 2 * POLL_IDLE_MS / STOP_POLL_MS && quelmo_is_running(); i++)
      plat_sleep_ms(STOP_POLL_MS);
    return;
  }
  s_stop_busy = 1;
  G.stopping = 1;
  plat_thread tid = G.accept_tid;
  pthread_mutex_unlock(&G.mutex);

  if (s_on_conn_thread) {
    // Inside a host callback: the flag is set, the rest runs elsewhere, and
    // this connection ends once the callback returns.
    stop_rec *rec = (stop_rec *)calloc(1, sizeof *rec);
    if (rec) {
      rec->accept_tid = tid;
      rec->wait_polls = wait_polls;
      if (plat_thread_start(nullptr, stop_thread, rec, 1) == 0)
        return;
      free(rec);
    }
    // No thread for it: finish here without waiting for the connections, one
    // of which is this caller's.
    stop_finish(tid, 0);
    return;
  }
  stop_finish(tid, wait_polls);
}

extern "C" QUELMO_API int32_t quelmo_is_running(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  int32_t r = G.running;
  pthread_mutex_unlock(&G.mutex);
  return r;
}

extern "C" QUELMO_API int32_t quelmo_port(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  int32_t p = G.running ? G.port : 0;
  pthread_mutex_unlock(&G.mutex);
  return p;
}

extern "C" QUELMO_API int32_t quelmo_session_count(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  int32_t n = G.live_conns;
  pthread_mutex_unlock(&G.mutex);
  return n;
}

extern "C" QUELMO_API const char *quelmo_host_fingerprint(void) {
  g_init();
  return G.host_ed25519.type == KEY_ED25519 ? G.fp_ed25519 : "";
}

extern "C" QUELMO_API const char *quelmo_host_fingerprint_rsa(void) {
  g_init();
  return G.has_rsa ? G.fp_rsa : "";
}

extern "C" QUELMO_API const char *quelmo_host_pubkey_line(void) {
  g_init();
  return G.host_ed25519.type == KEY_ED25519 ? G.pubkey_line : "";
}
