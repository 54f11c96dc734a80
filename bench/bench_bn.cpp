// Big-number and RSA costs: the two Diffie-Hellman exponentiations of a
// login (511-bit exponent modulo the 2048- and 4096-bit MODP groups of
// RFC 3526) and RSA PKCS#1 v1.5 signing and verification with keys that
// OpenSSL generates when the benchmark starts, also with the top of d cleared
// (signing time must not follow the private exponent's length).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "conn/kex.h"
#include "crypto/bn.h"
#include "crypto/rsa.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &h) {
  bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

qm_bn bn(const bytes &v) {
  qm_bn b;
  qm_bn_from_bytes(&b, v.data(), v.size());
  return b;
}

void bm_dh(benchmark::State &state, const char *group) {
  qm_bn p = bn(unhex(group)), g, r;
  qm_bn_set_u32(&g, 2);
  bytes x(64);
  for (size_t i = 0; i < x.size(); i++)
    x[i] = (uint8_t)(i * 151 + 17);
  x[0] = (uint8_t)((x[0] & 0x3f) | 0x40);  // 511 bits, as the key exchange draws it
  qm_bn e = bn(x);
  for (auto _ : state) {
    if (qm_bn_modexp(&r, &g, &e, &p) != 0)
      state.SkipWithError("modexp failed");
    benchmark::DoNotOptimize(r);
  }
}

struct rsa_key {
  bytes n, e, d;
};

bool run(const std::string &cmd, std::string *out) {
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p)
    return false;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0)
    out->append(buf, got);
  return pclose(p) == 0;
}

bytes field(const std::string &txt, const std::string &name) {
  size_t at = txt.find("\n" + name + ":\n");
  if (at == std::string::npos)
    return {};
  std::string hex;
  for (size_t i = at + name.size() + 3; i < txt.size(); i++) {
    if (txt[i] == '\n' && i + 1 < txt.size() && txt[i + 1] != ' ')
      break;
    if (isxdigit((unsigned char)txt[i]))
      hex += txt[i];
  }
  return unhex(hex);
}

const rsa_key *key_of(int bits) {
  static std::map<int, rsa_key> keys;
  auto it = keys.find(bits);
  if (it != keys.end())
    return &it->second;
  std::string txt;
  std::string cmd = "openssl genrsa " + std::to_string(bits) + " | openssl rsa -noout -text";
  if (!run(cmd, &txt) || txt.find("publicExponent: 65537") == std::string::npos)
    return nullptr;
  rsa_key k{field(txt, "modulus"), {0x01, 0x00, 0x01}, field(txt, "privateExponent")};
  return &(keys[bits] = k);
}

const uint8_t MSG[32] = {1, 2, 3};  // stands for an exchange hash

void bm_sign(benchmark::State &state) {
  const rsa_key *k = key_of((int)state.range(0));
  if (!k)
    return state.SkipWithError("openssl could not make a key");
  uint8_t sig[1024];
  for (auto _ : state) {
    if (qm_rsa_sign(k->n.data(), k->n.size(), k->d.data(), k->d.size(), 512, MSG, sizeof MSG,
                    sig) <= 0)
      state.SkipWithError("sign failed");
  }
}

// Signing with the top bytes of d cleared (the signature is then wrong, which
// does not matter here): the time must not follow d's length.
void bm_sign_short_d(benchmark::State &state) {
  const rsa_key *k = key_of((int)state.range(0));
  if (!k)
    return state.SkipWithError("openssl could not make a key");
  bytes d = k->d;
  for (size_t i = 0; i < (size_t)state.range(1) && i < d.size(); i++)
    d[i] = 0;
  uint8_t sig[1024];
  for (auto _ : state) {
    if (qm_rsa_sign(k->n.data(), k->n.size(), d.data(), d.size(), 512, MSG, sizeof MSG, sig) <= 0)
      state.SkipWithError("sign failed");
  }
}

void bm_verify(benchmark::State &state) {
  const rsa_key *k = key_of((int)state.range(0));
  if (!k)
    return state.SkipWithError("openssl could not make a key");
  uint8_t sig[1024];
  int32_t len =
      qm_rsa_sign(k->n.data(), k->n.size(), k->d.data(), k->d.size(), 512, MSG, sizeof MSG, sig);
  if (len <= 0)
    return state.SkipWithError("sign failed");
  for (auto _ : state) {
    if (qm_rsa_verify(k->n.data(), k->n.size(), k->e.data(), k->e.size(), 512, MSG, sizeof MSG, sig,
                      (uint64_t)len) != 0)
      state.SkipWithError("verify failed");
  }
}

// One Montgomery product of len words, the unit every exponentiation is made of.
void bm_mont_mul(benchmark::State &state) {
  const int32_t len = (int32_t)state.range(0);
  qm_bn p = bn(unhex(len == 64 ? GROUP14_HEX : GROUP16_HEX)), a = p;
  qm_bn_sub_u32(&a, 12345);
  uint32_t minv = 1;
  for (int i = 0; i < 5; i++)
    minv *= 2 - p.limb[0] * minv;
  minv = 0u - minv;
  uint32_t t[QM_BN_WORDS + 2], out[QM_BN_WORDS];
  for (auto _ : state) {
    mont_mul(out, a.limb, a.limb, p.limb, len, minv, t);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK_CAPTURE(bm_dh, group14_2048, GROUP14_HEX)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_dh, group16_4096, GROUP16_HEX)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_sign)->Arg(2048)->Arg(3072)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_sign_short_d)
    ->ArgNames({"bits", "zero_top_bytes"})
    ->Args({2048, 0})
    ->Args({2048, 16})
    ->Args({2048, 128})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_verify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_mont_mul)->Arg(64)->Arg(128);

BENCHMARK_MAIN();
