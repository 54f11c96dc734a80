// The server before authentication: version exchange and packets, fed in
// pieces with housekeeping ticks between them, exactly as the connection
// thread would, but without a socket.
#include "fuzz_common.h"
#include "conn/timers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quelmo_set_limits(16, 600, 60);
  fz::load_host_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qm_fuzz_seed_random(7);
  static const uint8_t addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  conn *c = conn_new(-1, "127.0.0.1", addr);
  if (!c)
    return 0;
  conn_start(c);
  fz::reader r{data, size};
  const uint8_t *piece;
  size_t len;
  while (!c->closed && r.next(&piece, &len)) {
    conn_feed(c, piece, len);
    if (!c->closed)
      conn_tick(c);
    wb_reset(&c->out);  // the peer "reads" everything at once
  }
  conn_free(c);
  return 0;
}
