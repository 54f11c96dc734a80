// SFTP version 3 sessions: packet framing, the answer builders, the table of
// requests and the dispatcher.  Requests are answered in order with
// pread/pwrite straight between the file and the packet buffers, so a
// pipelining client streams at the speed of the channel; once the answers the
// channel holds pass SFTP_DRAIN_LEVEL the session pauses its input and takes
// the next request after the core's drain notice, so a client that does not
// read is slowed by its window and never costs more than that.
#include "sftp_proto.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "quelmo_sftp.h"

// ---- output ----

void sftp_end_session(sftp_session *s, int32_t status, const char *why) {
  if (s->ended)
    return;
  s->ended = 1;
  sftp_log("sftp error user=%s: %s", s->user_log, why);
  if (s->ch)
    quelmo_channel_close(s->ch, status);
}

int sftp_emit(sftp_session *s, const uint8_t *p, uint32_t len) {
  if (s->ended)
    return -1;
  s->out_total += len;
  if (!s->ch) {
    // No channel (fuzzing): the framing of every answer is still checked.
    if (len < 5 || sftp_be32(p) != len - 4 || len > OUT_CAP)
      abort();
    return 0;
  }
  int32_t rc = quelmo_channel_write(s->ch, p, (int32_t)len);
  if (rc == (int32_t)len) {
    s->pending += len;
    return 0;
  }
  // No room: the channel's output limit is reached because the client sends
  // requests without reading the answers; nothing may be dropped from the
  // stream, so the channel ends.
  sftp_end_session(s, 1,
                   rc == QUELMO_ERR_ROOM ? "output not read by the client, channel ended"
                                         : "channel refused output, channel ended");
  return -1;
}

void sftp_begin(sftp_session *s, sftp_wr *w, uint8_t type, uint32_t id) {
  w->p = s->out;
  w->cap = OUT_CAP;
  w->len = 4;
  w->failed = 0;
  wr_u8(w, type);
  wr_u32(w, id);
}

int sftp_finish(sftp_session *s, sftp_wr *w) {
  if (w->failed)
    abort();  // every answer is sized below OUT_CAP by construction
  sftp_put_be32(w->p, w->len - 4);
  return sftp_emit(s, w->p, w->len);
}

static const char *fx_text(int code) {
  switch (code) {
  case FX_OK: return "Success";
  case FX_EOF: return "End of file";
  case FX_NO_SUCH_FILE: return "No such file";
  case FX_PERMISSION_DENIED: return "Permission denied";
  case FX_BAD_MESSAGE: return "Bad message";
  case FX_OP_UNSUPPORTED: return "Operation unsupported";
  default: return "Failure";
  }
}

int sftp_send_status_text(sftp_session *s, uint32_t id, int code, const char *text) {
  sftp_wr w;
  sftp_begin(s, &w, FXP_STATUS, id);
  wr_u32(&w, (uint32_t)code);
  wr_cstr(&w, text);
  wr_cstr(&w, "");
  return sftp_finish(s, &w);
}

int sftp_send_status(sftp_session *s, uint32_t id, int code) {
  return sftp_send_status_text(s, id, code, fx_text(code));
}

int sftp_send_errno(sftp_session *s, uint32_t id, int e) {
  const char *text = nullptr;
  switch (e) {
  case EEXIST: text = "File exists"; break;
  case ENOTEMPTY: text = "Directory not empty"; break;
  case ENOSPC: text = "No space left on device"; break;
  case EISDIR: text = "Is a directory"; break;
  case EXDEV: text = "Not on the same file system"; break;
  case EFBIG: text = "File too large"; break;
  case EDQUOT: text = "Quota exceeded"; break;
  default: break;
  }
  int code = sftp_fx_errno(e);
  return sftp_send_status_text(s, id, code, text ? text : fx_text(code));
}

int sftp_send_name1(sftp_session *s, uint32_t id, const char *name, uint32_t len) {
  sftp_wr w;
  sftp_begin(s, &w, FXP_NAME, id);
  wr_u32(&w, 1);
  wr_str(&w, name, len);
  wr_str(&w, name, len);
  wr_u32(&w, 0);  // no attributes
  return sftp_finish(s, &w);
}

void sftp_raw_log_form(char dst[LOG_PATH + 1], const uint8_t *path, uint32_t len) {
  sftp_log_form(dst, (const char *)path, len, LOG_PATH);
}

// ---- the path prologue ----

int sftp_path_resolve(sftp_session *s, uint32_t id, const sftp_op *op, int32_t writes,
                      const uint8_t *path, uint32_t len, sftp_target *t) {
  char home[HOME_PATH_BUF];
  sftp_home_path(s, &path, &len, home);
  int rc = sftp_resolve(s->user, op->name, path, len, writes, t);
  if (rc == FX_OK)
    return SFTP_STEP_RESOLVED;
  return sftp_send_status(s, id, rc) == 0 ? SFTP_STEP_ANSWERED : SFTP_STEP_ENDED;
}

int sftp_path_request(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op, sftp_attrs *a,
                      sftp_target *t) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (a ? sftp_rd_attrs(r, a) != 0 : r->failed != 0)
    return sftp_send_status(s, id, FX_BAD_MESSAGE) == 0 ? SFTP_STEP_ANSWERED : SFTP_STEP_ENDED;
  return sftp_path_resolve(s, id, op, op->writes, path, plen, t);
}

// ---- the request table ----

struct request_row {
  uint8_t type;
  sftp_op op;
};

// The writes column is what the request does to its paths; OPEN's flags
// decide for it, and the extensions carry their own in their list.
static const request_row s_requests[] = {
    {FXP_OPEN, {"open", 0, sftp_req_open}},
    {FXP_CLOSE, {"close", 0, sftp_req_close}},
    {FXP_READ, {"read", 0, sftp_req_read}},
    {FXP_WRITE, {"write", 1, sftp_req_write}},
    {FXP_LSTAT, {"lstat", 0, sftp_req_stat}},
    {FXP_FSTAT, {"fstat", 0, sftp_req_fstat}},
    {FXP_SETSTAT, {"setstat", 1, sftp_req_setstat}},
    {FXP_FSETSTAT, {"fsetstat", 1, sftp_req_fsetstat}},
    {FXP_OPENDIR, {"opendir", 0, sftp_req_opendir}},
    {FXP_READDIR, {"readdir", 0, sftp_req_readdir}},
    {FXP_REMOVE, {"remove", 1, sftp_req_remove}},
    {FXP_MKDIR, {"mkdir", 1, sftp_req_mkdir}},
    {FXP_RMDIR, {"rmdir", 1, sftp_req_rmdir}},
    {FXP_REALPATH, {"realpath", 0, sftp_req_realpath}},
    {FXP_STAT, {"stat", 0, sftp_req_stat}},
    {FXP_RENAME, {"rename", 1, sftp_req_rename}},
    {FXP_READLINK, {"readlink", 0, sftp_req_readlink}},
    {FXP_SYMLINK, {"symlink", 1, sftp_req_link}},
    {FXP_EXTENDED, {"extended", 0, sftp_req_extended}},
};

static int do_init(sftp_session *s) {
  s->inited = 1;
  sftp_wr w;
  w.p = s->out;
  w.cap = OUT_CAP;
  w.len = 4;
  w.failed = 0;
  wr_u8(&w, FXP_VERSION);
  wr_u32(&w, 3);
  sftp_ext_advertise(&w);
  return sftp_finish(s, &w);
}

// One whole packet body (without its length).  -1 once the session ended.
static int dispatch(sftp_session *s, const uint8_t *p, uint32_t n) {
  sftp_rd r = {p, n, 0, 0};
  uint8_t type = rd_u8(&r);
  char why[96];
  if (!s->inited) {
    if (type == FXP_INIT)
      return do_init(s);
    snprintf(why, sizeof why, "request %u before INIT", type);
    sftp_end_session(s, 1, why);
    return -1;
  }
  if (type == FXP_INIT) {
    sftp_end_session(s, 1, "second INIT");
    return -1;
  }
  uint32_t id = rd_u32(&r);
  if (r.failed) {
    sftp_end_session(s, 1, "packet without request id");
    return -1;
  }
  s->requests++;
  for (const request_row &row : s_requests)
    if (row.type == type)
      return row.op.fn(s, id, &r, &row.op);
  return sftp_send_status(s, id, FX_OP_UNSUPPORTED);
}

// ---- sessions ----

// A session's record and buffers live as long as its channel and are made on
// the connection's thread: pages of their own go back to the system when the
// session ends, where heap blocks would stay resident in that thread's malloc
// arena (and freeing a block the allocator had mapped raises its threshold
// for mapping the next ones).
static void *s_pages_new(size_t n) {
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

static void s_pages_free(void *p, size_t n) {
  if (p)
    munmap(p, n);
}

static const size_t S_IN_SIZE = SFTP_MAX_PACKET + 4;

sftp_session *sftp_session_new(const char *user, quelmo_channel *ch) {
  sftp_session *s = (sftp_session *)s_pages_new(sizeof(sftp_session));
  if (!s)
    return nullptr;
  s->out = (uint8_t *)s_pages_new(OUT_CAP);
  if (!s->out) {
    s_pages_free(s, sizeof *s);
    return nullptr;
  }
  s->ch = ch;
  snprintf(s->user, sizeof s->user, "%s", user ? user : "");
  sftp_log_form(s->user_log, s->user, SFTP_USER_MAX, SFTP_USER_MAX);
  for (int i = 0; i < SFTP_MAX_HANDLES; i++)
    s->h[i].fd = -1;
  sftp_log("sftp start user=%s", s->user_log);
  return s;
}

// Checks a packet length as soon as its four bytes are known.
static int length_ok(sftp_session *s, uint32_t plen) {
  if (plen >= 1 && plen <= SFTP_MAX_PACKET)
    return 1;
  char why[96];
  snprintf(why, sizeof why, "packet length %u outside 1..%u", plen, (unsigned)SFTP_MAX_PACKET);
  sftp_end_session(s, 1, why);
  return 0;
}

// Stop taking requests: the channel holds enough answers for now.
static int over_level(const sftp_session *s) {
  return s->cid != 0 && s->pending > SFTP_DRAIN_LEVEL;
}

// Cuts packets out of the bytes and answers them, until the bytes are used
// up or the answers reach the level.  The bytes used (a packet's start may
// wait in s->in), or -1 once the session has ended.
static int64_t take_requests(sftp_session *s, const uint8_t *data, uint32_t len) {
  uint32_t used = 0;
  while (used < len && !over_level(s)) {
    const uint8_t *p = data + used;
    uint32_t left = len - used;
    if (s->in_len > 0) {
      // Completing a packet that arrived in pieces.
      uint32_t want = 4;
      if (s->in_len >= 4)
        want = 4 + sftp_be32(s->in);
      uint32_t take = want - s->in_len < left ? want - s->in_len : left;
      memcpy(s->in + s->in_len, p, take);
      s->in_len += take;
      used += take;
      if (s->in_len == 4 && !length_ok(s, sftp_be32(s->in)))
        return -1;
      if (s->in_len >= 4 && s->in_len == 4 + sftp_be32(s->in)) {
        s->in_len = 0;
        if (dispatch(s, s->in + 4, sftp_be32(s->in)) != 0)
          return -1;
      }
      continue;
    }
    if (left >= 4) {
      uint32_t plen = sftp_be32(p);
      if (!length_ok(s, plen))
        return -1;
      if (left - 4 >= plen) {
        // Whole packet in this piece: answered from the channel's own bytes.
        if (dispatch(s, p + 4, plen) != 0)
          return -1;
        used += 4 + plen;
        continue;
      }
    }
    if (!s->in) {
      s->in = (uint8_t *)s_pages_new(S_IN_SIZE);
      if (!s->in) {
        sftp_end_session(s, 1, "out of memory");
        return -1;
      }
    }
    memcpy(s->in, p, left);
    s->in_len = left;
    used = len;
  }
  return used;
}

// Keeps bytes that arrived but were not taken, behind those kept already.
static int keep_backlog(sftp_session *s, const uint8_t *data, uint32_t len) {
  uint8_t *b = (uint8_t *)realloc(s->backlog, (size_t)s->backlog_len + len);
  if (!b) {
    sftp_end_session(s, 1, "out of memory");
    return -1;
  }
  memcpy(b + s->backlog_len, data, len);
  s->backlog = b;
  s->backlog_len += len;
  return 0;
}

// Pauses the channel's input; the core then gives the drain notice once the
// answers it holds are down to the level.
static void pause_input(sftp_session *s) {
  if (!s->paused && s->ch)
    quelmo_channel_pause(s->cid, 1);
  s->paused = 1;
}

int32_t sftp_session_feed(sftp_session *s, const uint8_t *data, uint32_t len) {
  if (s->ended)
    return -1;
  if (data && len == 0)
    return 0;  // an empty data message
  if (!data) {
    // End of input (the core holds it back while we are paused, so nothing
    // waits here): whatever was answered is delivered, then the channel ends.
    if (s->ch)
      quelmo_channel_close(s->ch, 0);
    s->ended = 1;
    return 0;
  }
  if (s->backlog_len > 0)
    return keep_backlog(s, data, len);  // order: behind what waits already
  int64_t used = take_requests(s, data, len);
  if (used < 0)
    return -1;
  if ((uint32_t)used < len && keep_backlog(s, data + used, len - (uint32_t)used) != 0)
    return -1;
  if (over_level(s))
    pause_input(s);
  return 0;
}

void sftp_session_drained(sftp_session *s, uint64_t pending) {
  s->pending = pending;
  if (s->ended || !s->paused)
    return;
  if (s->backlog_len > 0) {
    int64_t used = take_requests(s, s->backlog, s->backlog_len);
    if (used < 0)
      return;
    s->backlog_len -= (uint32_t)used;
    memmove(s->backlog, s->backlog + used, s->backlog_len);
  }
  if (s->backlog_len > 0 || over_level(s)) {
    // Still above: pausing again arms the next notice.
    s->paused = 0;
    pause_input(s);
    return;
  }
  free(s->backlog);
  s->backlog = nullptr;
  s->paused = 0;
  if (s->ch)
    quelmo_channel_pause(s->cid, 0);
}

uint64_t sftp_session_output(const sftp_session *s) {
  return s->out_total;
}

void sftp_session_free(sftp_session *s) {
  if (!s)
    return;
  for (int i = 0; i < SFTP_MAX_HANDLES; i++)
    if (s->h[i].kind != H_FREE)
      sftp_handle_release(s, &s->h[i]);
  sftp_log("sftp end user=%s requests=%llu bytes_out=%llu", s->user_log,
           (unsigned long long)s->requests, (unsigned long long)s->out_total);
  s_pages_free(s->in, S_IN_SIZE);
  s_pages_free(s->out, OUT_CAP);
  free(s->backlog);
  s_pages_free(s, sizeof *s);
}

// ---- the host callbacks, registered with quelmo_register_subsystem_ops ----

static void *host_open(const char *user, quelmo_channel *ch, void *) {
  sftp_session *s = sftp_session_new(user, ch);
  if (!s) {
    char user_log[SFTP_USER_MAX + 1];
    sftp_log_form(user_log, user ? user : "", SFTP_USER_MAX, SFTP_USER_MAX);
    sftp_log("sftp refused user=%s (out of memory)", user_log);
    return nullptr;
  }
  s->cid = quelmo_channel_id_of(ch);
  return s;
}

static int32_t host_data(void *ctx, const uint8_t *data, uint32_t len, void *) {
  return sftp_session_feed((sftp_session *)ctx, data, len);
}

static void host_drain(void *ctx, uint64_t pending, void *) {
  sftp_session_drained((sftp_session *)ctx, pending);
}

static void host_close(void *ctx, void *) {
  sftp_session_free((sftp_session *)ctx);
}

int32_t sftp_host_register(const char *subsystem_name) {
  quelmo_subsys_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.size = sizeof ops;
  ops.open_cb = host_open;
  ops.data_cb = host_data;
  ops.close_cb = host_close;
  ops.drain_cb = host_drain;
  ops.drain_level = SFTP_DRAIN_LEVEL;
  return quelmo_register_subsystem_ops(subsystem_name, &ops, nullptr);
}
