// Key costs paid at start and per login: loading or creating the host-key
// file, fingerprints, parsing authorized-key lines, Ed25519 host signatures
// and client-signature checks, and base64 of key-sized texts.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "keys/base64.h"
#include "keys/keyfile.h"
#include "keys/pubkey.h"

namespace {

// Empty until temp_dir has made the directory, which DirCleanup takes as nothing to remove. It
// must stay defined before s_cleanup: statics are destroyed in reverse order, and that destructor
// still reads it.
std::string s_dir;

// Removes the key files when the benchmark ends.
struct DirCleanup {
  ~DirCleanup() {
    if (s_dir.empty())
      return;
    // rmdir removes only an empty directory, so both files go first, and a benchmark that adds
    // another file has to add it here. Unlinking a file that was never made just fails.
    unlink((s_dir + "/hostkey").c_str());
    unlink((s_dir + "/fresh").c_str());
    rmdir(s_dir.c_str());
  }
} s_cleanup;

std::string temp_dir() {
  if (s_dir.empty()) {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char tmpl[] = "/tmp/quelmo-bench-keys-XXXXXX";
    if (mkdtemp(tmpl))
      s_dir = tmpl;
  }
  return s_dir;
}

const keyrec &host_key() {
  // Made on the first call and kept until the process ends. The benchmarks share it by reference
  // and must not free it.
  static keyrec k;
  static bool done = false;
  if (!done) {
    char msg[256];
    std::string path = temp_dir() + "/hostkey";
    key_load_or_create_ed25519(path.c_str(), &k, msg, sizeof msg);
    done = true;
  }
  return k;
}

void bm_load_hostkey(benchmark::State &st) {
  // Creates the file if it is not there yet, so that the loop times loading and not creation.
  host_key();
  std::string path = temp_dir() + "/hostkey";
  for (auto _ : st) {
    keyrec k;
    char msg[256];
    benchmark::DoNotOptimize(key_load_or_create_ed25519(path.c_str(), &k, msg, sizeof msg));
    key_free(&k);
  }
}

void bm_create_hostkey(benchmark::State &st) {
  // A name of its own, so that the unlink below does not take away the key file that host_key
  // made.
  std::string path = temp_dir() + "/fresh";
  for (auto _ : st) {
    keyrec k;
    char msg[256];
    benchmark::DoNotOptimize(key_load_or_create_ed25519(path.c_str(), &k, msg, sizeof msg));
    key_free(&k);
    // With the file left in place, every iteration after the first would load instead of create.
    // The removal itself is not timed.
    st.PauseTiming();
    unlink(path.c_str());
    st.ResumeTiming();
  }
}

void bm_fingerprint(benchmark::State &st) {
  const keyrec &k = host_key();
  char fp[80];
  for (auto _ : st) {
    key_fingerprint(k.blob, k.blob_len, fp, sizeof fp);
    benchmark::DoNotOptimize(fp);
  }
}

std::string line_for(const uint8_t *blob, uint64_t len, const char *type) {
  // Base64 turns 3 bytes into 4 characters, so twice the length plus 8 leaves room for padding and
  // the terminator: 51 bytes need 68 characters and get 110.
  std::vector<char> b64(len * 2 + 8);
  b64_encode(blob, len, b64.data(), b64.size(), 1);
  return std::string(type) + " " + b64.data() + " user@host";
}

void bm_parse_ed25519_line(benchmark::State &st) {
  const keyrec &k = host_key();
  std::string line = line_for(k.blob, k.blob_len, "ssh-ed25519");
  userkey uk;
  for (auto _ : st)
    benchmark::DoNotOptimize(key_parse_authorized(line.c_str(), &uk));
}

void bm_parse_rsa4096_line(benchmark::State &st) {
  // A blob of the right shape; the parser does not check the modulus further.
  wbuf w;
  wb_init(&w, 0);
  std::vector<uint8_t> n(512, 0x5a), e = {1, 0, 1};
  // The top bit is set, as in a real 4096-bit modulus, so the SSH mpint form puts a zero byte in
  // front and carries 513 bytes.
  n[0] = 0xc1;
  wb_cstr(&w, "ssh-rsa");
  // An ssh-rsa blob holds the exponent before the modulus.
  wb_mpint(&w, e.data(), e.size());
  wb_mpint(&w, n.data(), n.size());
  std::string line = line_for(w.data, w.len, "ssh-rsa");
  wb_free(&w);
  userkey uk;
  for (auto _ : st)
    benchmark::DoNotOptimize(key_parse_authorized(line.c_str(), &uk));
}

void bm_sign_ed25519(benchmark::State &st) {
  const keyrec &k = host_key();
  uint8_t hash[32] = {1, 2, 3};
  wbuf w;
  wb_init(&w, 0);
  for (auto _ : st) {
    // Empties the buffer so that it holds one signature at a time.
    wb_reset(&w);
    benchmark::DoNotOptimize(key_sign(&k, "ssh-ed25519", hash, sizeof hash, &w));
  }
  wb_free(&w);
}

void bm_verify_ed25519(benchmark::State &st) {
  const keyrec &k = host_key();
  uint8_t data[200] = {7};
  wbuf w;
  wb_init(&w, 0);
  // Signed once outside the loop, over the same data that is then verified, so each check is of a
  // matching signature.
  key_sign(&k, "ssh-ed25519", data, sizeof data, &w);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        key_verify(k.blob, k.blob_len, "ssh-ed25519", w.data, w.len, data, sizeof data));
  wb_free(&w);
}

void bm_b64_decode(benchmark::State &st) {
  std::vector<uint8_t> raw(st.range(0), 0xa5), back(st.range(0));
  std::vector<char> text(raw.size() * 2 + 8);
  // n is the length of the text, and the rate below counts these characters and not the decoded
  // bytes: 411 raw bytes make 548.
  int64_t n = b64_encode(raw.data(), raw.size(), text.data(), text.size(), 1);
  for (auto _ : st)
    benchmark::DoNotOptimize(b64_decode(text.data(), n, back.data(), back.size()));
  st.SetBytesProcessed(st.iterations() * n);
}

BENCHMARK(bm_load_hostkey)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_create_hostkey)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_fingerprint);
BENCHMARK(bm_parse_ed25519_line);
BENCHMARK(bm_parse_rsa4096_line);
BENCHMARK(bm_sign_ed25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_verify_ed25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_b64_decode)->Arg(411)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
