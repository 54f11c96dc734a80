// Helpers shared by the unit tests: test-data paths, hex, and JSON vector files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Builds SSH messages field by field (tests that feed a handler directly).
struct msg {
  bytes b;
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
};

// The event-log lines held now that contain needle, oldest first.
std::vector<std::string> log_with(const std::string &needle);

// A fresh temporary directory (removed by the caller with rm_rf when wanted).
std::string make_temp_dir(const char *tag);
void rm_rf(const std::string &path);

}  // namespace tu

#define TU_REQUIRE_SHARED(rel)                                                   \
  do {                                                                           \
    if (!tu::shared_exists(rel))                                                 \
      GTEST_SKIP() << "test data " << tu::shared_path(rel)                       \
                   << " is absent (it lives in ../shared next to the checkout)"; \
  } while (0)
