// Helpers shared by the unit tests: test-data paths, hex, and JSON vector files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct conn;
struct sandbox_roots;

namespace tu {

// Path of a file under the shared test-data folder next to the checkout.
std::string shared_path(const std::string &rel);
// True when that file exists; tests GTEST_SKIP() with a message otherwise.
bool shared_exists(const std::string &rel);
// Reads a whole file; false when it cannot be read.
bool read_file(const std::string &path, std::string &out);
// Parses a JSON file under the shared folder (call shared_exists first).
nlohmann::json load_json(const std::string &rel);

std::vector<uint8_t> unhex(const std::string &hex);
std::string hex(const uint8_t *p, size_t n);
inline std::string hex(const std::vector<uint8_t> &v) {
  return hex(v.data(), v.size());
}

typedef std::vector<uint8_t> bytes;

// Builds SSH messages field by field, for tests that feed a handler or the
// packet layer directly.  msg(n) starts with the message number n; msg()
// builds a bare field sequence (a blob, a signed text, a request body).
struct msg {
  bytes b;
  msg() = default;
  explicit msg(uint8_t num) { b.push_back(num); }
  msg &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  msg &u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      b.push_back((uint8_t)(v >> s));
    return *this;
  }
  msg &str(const void *p, size_t n) {
    u32((uint32_t)n);
    b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    return *this;
  }
  msg &str(const std::string &s) { return str(s.data(), s.size()); }
  msg &str(const bytes &v) { return str(v.data(), v.size()); }
  // Bytes as they are, with no length in front.
  msg &raw(const bytes &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // A non-negative mpint from a big-endian magnitude: leading zeros dropped,
  // a zero byte put back in front when the top bit is set (RFC 4251).
  msg &mpint(const bytes &mag) {
    size_t i = 0;
    while (i < mag.size() && mag[i] == 0)
      i++;
    bool pad = i < mag.size() && mag[i] >= 0x80;
    u32((uint32_t)(mag.size() - i + (pad ? 1 : 0)));
    if (pad)
      b.push_back(0);
    b.insert(b.end(), mag.begin() + (long)i, mag.end());
    return *this;
  }
  bytes get() const { return b; }
};

// The event-log lines held now that contain needle, oldest first.
std::vector<std::string> log_with(const std::string &needle);
// The event-log lines held now that name the peer address text peer, oldest
// first ("10.0.0.1" does not pick up the lines of "10.0.0.12").
std::vector<std::string> log_for(const std::string &peer);

// Adds an account of that name (with a fixed key) unless one exists.
void ensure_user(const char *name);

// A connection record without a socket, past key exchange and the service
// request, fed by calling the message handlers directly.  Each one has its own
// peer address, so the per-address failure table never links two of them.
// No keys are installed, so its packets stay unprotected and replies() reads
// the payloads straight out of the output buffer.
struct fake_conn {
  conn *c;
  std::string peer;
  uint64_t seen = 0;  // bytes of c->out already read by replies()

  // With a user name the connection is already authenticated as that user,
  // whose account is added to the user table when missing.
  explicit fake_conn(const char *authenticated_user = nullptr);
  ~fake_conn();
  fake_conn(const fake_conn &) = delete;
  fake_conn &operator=(const fake_conn &) = delete;

  // Payloads queued since the last call, oldest first.
  std::vector<bytes> replies();
  std::vector<std::string> log() const { return log_for(peer); }
};

// A fresh temporary directory (removed by the caller with rm_rf when wanted).
std::string make_temp_dir(const char *tag);
void rm_rf(const std::string &path);

// What a program started by run_program did.
struct run_result {
  int32_t code = -1;     // its exit code; -2 when it had not ended in time
  std::string out, err;  // err: the refusal when it did not start
  int limit_hit = 0;
  uint64_t ms = 0;  // from the start to its end
};
// Starts args through exec_spawn in cwd, confined to roots, and collects all
// it writes until it ends or max_ms have passed.
run_result run_program(const std::vector<std::string> &args, const char *cwd,
                       const sandbox_roots *roots, int max_ms = 10000);

// Removes every share root through the host's call, so their pinned
// descriptors are closed as a host's removal closes them.
void clear_roots();

}  // namespace tu

#define TU_REQUIRE_SHARED(rel)                                                   \
  do {                                                                           \
    if (!tu::shared_exists(rel))                                                 \
      GTEST_SKIP() << "test data " << tu::shared_path(rel)                       \
                   << " is absent (it lives in ../shared next to the checkout)"; \
  } while (0)
