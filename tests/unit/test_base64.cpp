// Base64 coder: RFC 4648 vectors, buffer sizing, and the lenient decoding
// rules key files and authorized-key lines rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keys/base64.h"

namespace {

std::string enc(const std::string &in, int pad) {
  std::vector<char> out(in.size() * 2 + 8);
  int64_t n = b64_encode((const uint8_t *)in.data(), in.size(), out.data(), out.size(), pad);
  EXPECT_GE(n, 0);
  EXPECT_EQ(std::strlen(out.data()), (size_t)n);
  return std::string(out.data());
}

// Decodes into a buffer of the given size; returns "<fail>" on -1.
std::string dec(const std::string &text, size_t room = 64) {
  std::vector<uint8_t> out(room + 1);
  int64_t n = b64_decode(text.data(), text.size(), out.data(), room);
  if (n < 0)
    return "<fail>";
  return std::string((const char *)out.data(), (size_t)n);
}

struct Vec {
  const char *plain, *padded, *bare;
};
// RFC 4648 section 10.
const Vec kRfc[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors) {
  for (const Vec &v : kRfc) {
    EXPECT_EQ(enc(v.plain, 1), v.padded) << v.plain;
    EXPECT_EQ(enc(v.plain, 0), v.bare) << v.plain;
    EXPECT_EQ(dec(v.padded), v.plain) << v.padded;
    EXPECT_EQ(dec(v.bare), v.plain) << v.bare;
  }
}

TEST(Base64, UsesPlusAndSlash) {
  const uint8_t in[3] = {0xfb, 0xff, 0xbf};
  char out[8];
  ASSERT_EQ(b64_encode(in, 3, out, sizeof out, 1), 4);
  EXPECT_STREQ(out, "+/+/");
  EXPECT_EQ(dec("+/+/"), std::string((const char *)in, 3));
}

TEST(Base64, EncodeNeedsRoomForPaddedTextAndNul) {
  uint8_t in[32] = {0};
  char out[64];
  // 32 bytes give 43 characters unpadded, but the room of the padded 44 plus NUL is required.
  EXPECT_EQ(b64_encode(in, sizeof in, out, 45, 0), 43);
  EXPECT_EQ(std::strlen(out), 43u);
  EXPECT_EQ(b64_encode(in, sizeof in, out, 44, 0), -1);
  EXPECT_EQ(b64_encode(in, sizeof in, out, 45, 1), 44);
  EXPECT_EQ(b64_encode(in, sizeof in, out, 44, 1), -1);

  EXPECT_EQ(b64_encode(in, 0, out, 1, 1), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(b64_encode(in, 0, out, 0, 1), -1);
}

TEST(Base64, EncodeDoesNotWritePastTheBuffer) {
  uint8_t in[6] = {1, 2, 3, 4, 5, 6};
  char out[16];
  std::memset(out, 'X', sizeof out);
  ASSERT_EQ(b64_encode(in, sizeof in, out, 9, 1), 8);
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(out[9], 'X');
}

TEST(Base64, DecodeRules) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy\n", "foobar"},       // line breaks
      {" Zm\t9v\r\nYm Fy ", "foobar"},  // blanks anywhere
      {"Zm8=", "fo"},                   // padding
      {"Zm8=garbage!*", "fo"},          // everything after "=" is ignored
      {"Zm8=Zm9v", "fo"},               // also valid-looking text
      {"=Zm9v", ""},                    // stops at the first "="
      {"Z", ""},                        // lone final character yields nothing
      {"Zm9vY", "foo"},
      {"Zm9vYm", "foob"},
      {"Zm9vYmF", "fooba"},
      {"Zm9v*mFy", "<fail>"},               // outside the alphabet
      {"Zm9v-mFy", "<fail>"},               // url-safe alphabet is not accepted
      {std::string("Zm\0v", 4), "<fail>"},  // a zero byte inside the length
  };
  for (const Case &c : cases)
    EXPECT_EQ(dec(c.text), c.want) << c.text;
}

TEST(Base64, DecodeFailsWhenOutputTooSmall) {
  EXPECT_EQ(dec("Zm9vYmFy", 6), "foobar");
  EXPECT_EQ(dec("Zm9vYmFy", 5), "<fail>");
  EXPECT_EQ(dec("Zm9vYmE", 5), "fooba");
  EXPECT_EQ(dec("", 0), "");
  EXPECT_EQ(dec("Zg", 0), "<fail>");
}

TEST(Base64, RoundTripAllLengths) {
  std::string s;
  for (int len = 0; len < 200; len++) {
    s.push_back((char)(len * 37 + 11));
    for (int pad = 0; pad < 2; pad++)
      EXPECT_EQ(dec(enc(s, pad), 256), s) << len;
  }
}

}  // namespace
