// The outbound side of the channels: each pass services running programs,
// then moves channel output into the send queue within the client's windows
// and ends finished channels with exit-status, EOF and CLOSE.
#include "conn/chan_out.h"

#include "buf/wbuf.h"
#include "conn/chan_exec.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/packet.h"
#include "conn/ssh_proto.h"

enum { DATA_PIECE_MAX = 32768, OUT_BUF_ID = 0, ERR_BUF_ID = 1 };

static uint64_t s_min(uint64_t a, uint64_t b) {
  return a < b ? a : b;
}

static int s_sendq_full(const conn *c) {
  return c->out.len + c->deferred.len >= CONN_SENDQ_BOUND;
}

// Sends as much of one channel buffer as the client's window and the send
// queue's bound allow.
static void s_flush_buf(conn *c, chan *ch, wbuf *b, int which) {
  uint64_t pos = 0, len = b->len;
  if (len == 0)
    return;
  wbuf w;
  wb_init(&w, DATA_PIECE_MAX + 64);
  // One block for every message of the pass, not a doubling series per call.
  wb_reserve(&w, s_min(len, DATA_PIECE_MAX) + 64);
  while (pos < len && ch->peer_window > 0 && !c->closed && !s_sendq_full(c)) {
    uint64_t n =
        s_min(s_min(len - pos, ch->peer_window), s_min(ch->peer_max_packet, DATA_PIECE_MAX));
    wb_reset(&w);
    wb_u8(&w, which == OUT_BUF_ID ? SSH_MSG_CHANNEL_DATA : SSH_MSG_CHANNEL_EXTENDED_DATA);
    wb_u32(&w, ch->peer_id);
    if (which == ERR_BUF_ID)
      wb_u32(&w, SSH_EXTENDED_DATA_STDERR);
    wb_str(&w, b->data + pos, n);
    send_payload(c, &w);
    ch->peer_window -= (uint32_t)n;
    ch->bytes_out += n;
    pos += n;
  }
  wb_free(&w);
  wb_consume(b, pos);
}

static void s_send_exit_status(conn *c, chan *ch) {
  wbuf w;
  wb_init(&w, 64);
  wb_u8(&w, SSH_MSG_CHANNEL_REQUEST);
  wb_u32(&w, ch->peer_id);
  wb_cstr(&w, "exit-status");
  wb_u8(&w, 0);
  wb_u32(&w, (uint32_t)ch->exit_status);
  send_payload(c, &w);
  wb_free(&w);
}

// Pending output first, then exit status, EOF and CLOSE once it is all out.
// A subsystem channel whose host uses the extensions takes in host-thread
// output before and gets its drain notice after; others pass as they were.
static void s_flush_chan(conn *c, chan *ch) {
  int host_ext = ch->kind == CHAN_KIND_SUBSYS && (ch->id || ch->drain_level);
  if (host_ext) {
    chan_host_before_flush(c, ch);
    if (c->closed)
      return;
  }
  s_flush_buf(c, ch, &ch->out_buf, OUT_BUF_ID);
  s_flush_buf(c, ch, &ch->err_buf, ERR_BUF_ID);
  if (host_ext && !c->closed)
    chan_host_after_flush(c, ch);
  if (c->closed || !ch->finishing || ch->out_buf.len != 0 || ch->err_buf.len != 0)
    return;
  if (!ch->exit_sent && chan_reports_exit(ch)) {
    s_send_exit_status(c, ch);
    ch->exit_sent = 1;
  }
  if (!ch->eof_sent) {
    chan_send_simple(c, ch, SSH_MSG_CHANNEL_EOF);
    ch->eof_sent = 1;
  }
  chan_send_simple(c, ch, SSH_MSG_CHANNEL_CLOSE);
  ch->close_sent = 1;
  // Nothing more goes out on this channel; its buffers' memory need not
  // wait for the client's CLOSE.
  wb_free(&ch->out_buf);
  wb_free(&ch->err_buf);
}

int conn_output_waiting(const conn *c) {
  if (c->closed || s_sendq_full(c))
    return 0;
  for (int i = 0; i < CHAN_SLOTS; i++) {
    const chan *ch = &c->chans[i];
    if (!ch->in_use || ch->close_sent)
      continue;
    int held = ch->out_buf.len > 0 || ch->err_buf.len > 0;
    if (held ? ch->peer_window > 0 : ch->finishing)
      return 1;
  }
  return 0;
}

void chan_out_service(conn *c, uint32_t exec_timeout_ms, uint32_t exec_output_cap, uint64_t now) {
  for (int i = 0; i < CHAN_SLOTS && !c->closed; i++) {
    chan *ch = &c->chans[i];
    if (!ch->in_use)
      continue;
    if (ch->kind == CHAN_KIND_PROG && ch->exec && !ch->exec_done)
      exec_service(c, ch, exec_timeout_ms, exec_output_cap, (int64_t)now);
    if (!ch->close_sent)
      s_flush_chan(c, ch);
  }
}
