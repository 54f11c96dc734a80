// An authenticated connection fed connection-protocol messages (channel open,
// data, window adjust, requests of every type, EOF, close) straight into the
// dispatcher, with a subsystem and an allow-listed program configured.
#include "fuzz_common.h"
#include "conn/auth.h"
#include "conn/dispatch.h"
#include "conn/timers.h"

static void *sub_open(const char *, quelmo_channel *ch, void *) {
  return ch;
}
static int32_t sub_data(void *ctx, const uint8_t *d, uint32_t n, void *) {
  if (!d)
    return quelmo_channel_close((quelmo_channel *)ctx, 0);
  // Echo, and let one byte value end the input, as a host protocol might.
  quelmo_channel_write((quelmo_channel *)ctx, d, (int32_t)n);
  return n && d[0] == 0xee ? -1 : 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fz::load_host_key();
  char dir[] = "/tmp/quelmo-fuzzpa-XXXXXX";
  if (!mkdtemp(dir))
    abort();
  fz::remove_at_exit(dir);
  quelmo_add_root("r", dir);
  quelmo_register_subsystem("echo", sub_open, sub_data, nullptr, nullptr);
  quelmo_exec_allow("*", "/bin/true", "@word");
  quelmo_exec_enable(1);
  // The login below is bound to this account; without one every message
  // would end the connection as a removed user's.
  quelmo_add_user_password("alice", "fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  conn *c = conn_new(-1, "127.0.0.1", nullptr);
  if (!c)
    return 0;
  c->version_seen = 1;
  c->kex_count = 1;
  c->service_ok = 1;
  c->authenticated = 1;
  snprintf(c->user, sizeof c->user, "alice");
  auth_bind_rights(c, 0);
  fz::reader r{data, size};
  const uint8_t *piece;
  size_t len;
  int ticks = 0;
  while (!c->closed && r.next(&piece, &len)) {
    if (len == 0)
      continue;
    dispatch(c, piece, len, 0);
    if (!c->closed && ticks++ < 64)
      conn_tick(c);
    wb_reset(&c->out);
  }
  conn_free(c);
  return 0;
}
