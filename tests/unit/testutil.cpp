#include "testutil.h"

#include "quelmo.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tu {

std::string shared_path(const std::string &rel) {
  return std::string(QUELMO_SHARED_DIR) + "/" + rel;
}

bool shared_exists(const std::string &rel) {
  struct stat st;
  return stat(shared_path(rel).c_str(), &st) == 0;
}

bool read_file(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

nlohmann::json load_json(const std::string &rel) {
  std::string text;
  if (!read_file(shared_path(rel), text))
    return nlohmann::json();
  return nlohmann::json::parse(text, nullptr, false);
}

static int nib(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> unhex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((uint8_t)(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<std::string> log_with(const std::string &needle) {
  std::vector<std::string> out;
  int n = quelmo_log_count();
  for (int i = 0; i < n; i++) {
    std::string line = quelmo_log_line(i);
    if (line.find(needle) != std::string::npos)
      out.push_back(line);
  }
  return out;
}

std::string make_temp_dir(const char *tag) {
  std::string tmpl = std::string("/tmp/quelmo-") + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data()))
    return std::string();
  return std::string(buf.data());
}

void rm_rf(const std::string &path) {
  if (path.size() < 12 || path.compare(0, 12, "/tmp/quelmo-") != 0)
    return;
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) {}
}

}  // namespace tu
