// Throughput of the symmetric primitives behind the packet protection.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/adapter.h"
#include "crypto/aes.h"
#include "crypto/chacha_impl.h"
#include "crypto/poly1305_impl.h"
#include "crypto/cpu.h"
#include "crypto/sha256.h"
#include "quelmo.h"

namespace {

// 32768 bytes are whole blocks for both AES and GHASH (2048 of 16 bytes) and SHA-256 (512 of 64),
// so no benchmark on this buffer times a partial data block.
const size_t kBuf = 32 * 1024;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // 131 is odd, so the low byte of i * 131 + 7 takes all 256 values before it repeats: 7, 138, 13
  // (269 - 256) and so on. The contents are the same in each run.
  for (size_t i = 0; i < n; i++)
    v[i] = (uint8_t)(i * 131 + 7);
  return v;
}

// Long enough for the largest key used here, 256 bits; a 128-bit AES key is 16 bytes.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                         0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

// The last argument of every AES/GHASH/SHA-256 benchmark picks the path:
// its index in qm_crypto_paths, 0 the best this processor runs, the last the
// portable code; indexes past the last are skipped. The label names the
// implementations ("aes/ghash/gcm/sha256").
bool use_path(benchmark::State &st, int arg) {
  uint32_t masks[8];
  int32_t n = qm_crypto_paths(masks, 8);
  int64_t i = st.range(arg);
  // The benchmarks register indexes 0 to 4 whatever the processor, so with three paths the runs
  // for 3 and 4 end here, before masks[i] is read. On false the caller must return without doing
  // its set-up.
  if (i >= n) {
    st.SkipWithError("no such path on this processor");
    return false;
  }
  // Callers run this before they set up a key or context, so set-up and loop use the same path.
  // The label is read after the limit is applied and therefore names the limited selection.
  qm_crypto_limit(masks[i]);
  st.SetLabel(qm_crypto_path_names());
  return true;
}

// The same indexes as DenseRange(0, 4) in the benchmarks whose only argument is the path;
// ArgsProduct crosses this list with the key sizes, giving ten runs each.
const std::vector<int64_t> kPaths = {0, 1, 2, 3, 4};
// The AEAD records: the size OpenSSL's speed test uses for its largest.
const size_t kGcmBuf = 16 * 1024;

void BM_Sha256(benchmark::State &st) {
  // The path is argument 0 where it is the only one, and argument 1 where the key bits come first.
  if (!use_path(st, 0))
    return;
  std::vector<uint8_t> buf = pattern(kBuf);
  uint8_t out[32];
  for (auto _ : st) {
    qm_sha256(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kBuf);
}
BENCHMARK(BM_Sha256)->ArgName("path")->DenseRange(0, 4);

void BM_HmacSha256(benchmark::State &st) {
  if (!use_path(st, 0))
    return;
  std::vector<uint8_t> buf = pattern(kBuf);
  uint8_t out[32];
  for (auto _ : st) {
    // HMAC needs a new context for each message, so the key set-up and the final step are timed
    // along with the 32 KiB.
    qm_hmac256_ctx h;
    qm_hmac256_init(&h, kKey, 32);
    qm_hmac256_update(&h, buf.data(), buf.size());
    qm_hmac256_final(&h, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kBuf);
}
BENCHMARK(BM_HmacSha256)->ArgName("path")->DenseRange(0, 4);

// One 16-byte block per iteration; arg = key bits.
void BM_AesBlock(benchmark::State &st) {
  if (!use_path(st, 1))
    return;
  qm_aes_ctx c;
  qm_aes_setkey(&c, kKey, (int32_t)st.range(0));
  uint8_t block[16] = {0};
  for (auto _ : st) {
    // Input and output are the same block, so each call encrypts the result of the one before and
    // has to wait for it. This gives the latency of single blocks, where BM_AesCtr gives the
    // throughput of a long run.
    qm_aes_encrypt(&c, block, block);
    benchmark::DoNotOptimize(block);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed((int64_t)st.iterations() * 16);
}
BENCHMARK(BM_AesBlock)->ArgNames({"bits", "path"})->ArgsProduct({{128, 256}, kPaths});

void BM_AesSetkey(benchmark::State &st) {
  if (!use_path(st, 1))
    return;
  qm_aes_ctx c;
  for (auto _ : st) {
    qm_aes_setkey(&c, kKey, (int32_t)st.range(0));
    // The round keys are not used afterwards; marking them as used keeps the compiler from
    // dropping the work.
    benchmark::DoNotOptimize(c.rk);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AesSetkey)->ArgNames({"bits", "path"})->ArgsProduct({{128, 256}, kPaths});

void BM_AesCtr(benchmark::State &st) {
  if (!use_path(st, 1))
    return;
  std::vector<uint8_t> buf = pattern(kBuf);
  qm_aesctr_ctx c;
  // Done once outside the loop, so the key expansion is not part of the CTR figure.
  qm_aesctr_init(&c, kKey, (int32_t)st.range(0), kIv);
  for (auto _ : st) {
    qm_aesctr_xor(&c, buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kBuf);
}
BENCHMARK(BM_AesCtr)->ArgNames({"bits", "path"})->ArgsProduct({{128, 256}, kPaths});

void BM_AesGcmSeal(benchmark::State &st) {
  if (!use_path(st, 1))
    return;
  std::vector<uint8_t> buf = pattern(kGcmBuf);
  qm_gcm_ctx c;
  qm_gcm_init(&c, kKey, (int32_t)st.range(0), kIv);
  uint8_t aad[4] = {0, 0, 0x80, 0}, tag[16];
  for (auto _ : st) {
    // Sealing is in place, so each iteration encrypts the ciphertext the last one left. The
    // contents change but the length, which sets the cost, does not.
    qm_gcm_seal(&c, aad, 4, buf.data(), buf.size(), tag);
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kGcmBuf);
}
BENCHMARK(BM_AesGcmSeal)->ArgNames({"bits", "path"})->ArgsProduct({{128, 256}, kPaths});

// Opening a good packet: GHASH, then decryption.
void BM_AesGcmOpen(benchmark::State &st) {
  if (!use_path(st, 1))
    return;
  std::vector<uint8_t> plain = pattern(kGcmBuf), buf(kGcmBuf);
  qm_gcm_ctx s, o;
  uint8_t aad[4] = {0, 0, 0x80, 0}, tag[16];
  for (auto _ : st) {
    // Opening works in place on buf, so each iteration needs a fresh ciphertext and tag. They are
    // made with the clock stopped, and only the open is measured.
    st.PauseTiming();
    qm_gcm_init(&s, kKey, (int32_t)st.range(0), kIv);
    // Copied before the seal, so that o opens from the same state in which s sealed; a copy taken
    // afterwards would carry whatever the seal changed in s.
    o = s;
    memcpy(buf.data(), plain.data(), kGcmBuf);
    qm_gcm_seal(&s, aad, 4, buf.data(), buf.size(), tag);
    st.ResumeTiming();
    int32_t rc = qm_gcm_open(&o, aad, 4, buf.data(), buf.size(), tag);
    benchmark::DoNotOptimize(rc);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kGcmBuf);
}
BENCHMARK(BM_AesGcmOpen)->ArgNames({"bits", "path"})->ArgsProduct({{128, 256}, kPaths});

// GHASH alone over the buffer.
void BM_Ghash(benchmark::State &st) {
  if (!use_path(st, 0))
    return;
  std::vector<uint8_t> buf = pattern(kBuf);
  qm_gcm_ctx c;
  // GHASH is keyed with a value that GCM derives from the AES key, so the full GCM set-up is
  // needed even though no AES is timed. The key size does not matter to the loop, hence only 128.
  qm_gcm_init(&c, kKey, 128, kIv);
  // The hash state lives outside the loop and is not cleared between iterations, so each call is
  // handed the state the last one left.
  uint64_t y_hi = 0, y_lo = 0;
  for (auto _ : st) {
    ghash_blocks(&c, &y_hi, &y_lo, buf.data(), buf.size());
    benchmark::DoNotOptimize(y_hi);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kBuf);
}
BENCHMARK(BM_Ghash)->ArgName("path")->DenseRange(0, 4);

// The chacha20-poly1305@openssh.com shape: a Poly1305 key from block 0,
// the payload from block 1, then the tag over the ciphertext.
void BM_ChaCha20Poly1305(benchmark::State &st) {
  if (!use_path(st, 0))
    return;
  std::vector<uint8_t> buf = pattern(kGcmBuf);
  uint8_t nonce[8] = {0}, zero[32] = {0}, polykey[32], tag[16];
  uint64_t seq = 0;
  for (auto _ : st) {
    // Writes seq big-endian, low byte last: seq 258 gives 0 0 0 0 0 0 1 2. Each iteration thus has
    // its own nonce, as each SSH packet does.
    for (int i = 0; i < 8; i++)
      nonce[7 - i] = (uint8_t)(seq >> (8 * i));
    seq++;
    // XOR with 32 zero bytes leaves the bare keystream, so polykey becomes the first 32 bytes of
    // block 0. The payload starts at block 1 so that it never shares keystream with that key.
    qm_chacha20_djb(polykey, zero, 32, kKey, nonce, 0);
    qm_chacha20(buf.data(), buf.data(), buf.size(), kKey, nonce, 1);
    qm_poly1305_auth(tag, buf.data(), buf.size(), polykey);
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kGcmBuf);
}
BENCHMARK(BM_ChaCha20Poly1305)->ArgName("path")->DenseRange(0, 4);

// The two halves of chacha20-poly1305@openssh.com apart: the ChaCha20 row in
// use, and the Poly1305 row in use.
void BM_ChaCha20(benchmark::State &st) {
  if (!use_path(st, 0))
    return;
  std::vector<uint8_t> buf = pattern(kGcmBuf);
  uint8_t nonce[8] = {0};
  for (auto _ : st) {
    // Key, nonce and counter stay fixed, so every second iteration XORs the same keystream again
    // and brings the original pattern back. The amount of work is the same either way.
    qm_chacha20(buf.data(), buf.data(), buf.size(), kKey, nonce, 1);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kGcmBuf);
}
BENCHMARK(BM_ChaCha20)->ArgName("path")->DenseRange(0, 4);

void BM_Poly1305(benchmark::State &st) {
  if (!use_path(st, 0))
    return;
  std::vector<uint8_t> buf = pattern(kGcmBuf);
  uint8_t tag[16];
  for (auto _ : st) {
    // The fixed kKey serves as the Poly1305 key, so no ChaCha20 call to derive one is mixed into
    // this figure.
    qm_poly1305_auth(tag, buf.data(), buf.size(), kKey);
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kGcmBuf);
}
BENCHMARK(BM_Poly1305)->ArgName("path")->DenseRange(0, 4);

// A whole known-answer run, as a host would call it at start-up.
void BM_Selftest(benchmark::State &st) {
  for (auto _ : st) {
    int32_t rc = quelmo_selftest();
    benchmark::DoNotOptimize(rc);
  }
  // One item is one complete run, so the items rate reads as self-tests per second.
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Selftest);

}  // namespace

// Expands to a main that reads the --benchmark_ options and runs what the BENCHMARK lines above
// registered.
BENCHMARK_MAIN();
