// User table rules and password verifiers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "quelmo.h"
#include "state/log.h"
#include "state/state.h"
#include "state/users.h"
#include "testutil.h"

namespace {

// Drives the user table through the public quelmo_ calls, then confirms the effect by reading the
// shared state G or by checking a password. G outlives each test, so the fixture empties the table
// first, and slot numbers then follow the order in which a test adds its users. Return codes and
// last-error texts are compared exactly, so rewording a message breaks these tests.
const char *ED1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAh1RvRYbXrraDxRbObr0tIOQuO8Esn+AXkgQK/AxvSi k1";
const char *ED2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO8ju9dlcU7jrcDBRfZGHNFBETqkcJ1FLhXZkXYcLHJM k2";
const char *RSA2048 =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCMPwKIbGYG0Y8NjMbo7RBtWzEsdhMS4AuZtVJ7firRlv0A9aE7QCZhQvh5Z+"
    "C3MUlef4AYYNa2rkBO74jhv9n6s/cWs/"
    "o6LXVhtqeIiUe8V3hjgE9v0YfKfVhS+JSN1Zdp+rTrbyH35uj640XVnY5JFfygr5p"
    "YQkknWCOZgP5ul1uPcXxSNllaXbjIE9pbHEALFTEf+Ir7G/sf7jt3wPp8ozJ/"
    "ARNcTdBw93HH1HyCusy06oEkkPN0z40npFwee"
    "QSG44FuDg5J9EdFtyZAxH0GCCzQbQCJ2e80Oil82T0OaiV1VTAFn1X4jjmHD31fNdXU8StBwQkOPCocVpve0jwP r2048";
// Used only among the rejected lines: it must stay under the 2048-bit floor that the refusal text
// names.
const char *RSA1024 =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCWWTdQeOa32968cTdHD+ZRsyQT8IRUHUYHbjxOufGMRmyipvtg9O1BiT5ULX"
    "HazYrQMhhCCMi8Zgrd2D8iPjr+86H023d6EcOdmPZClP10R79P/y6qfVG/"
    "X9cMdESX5SCiAQufRSl0yarCKXQlK2kZHmjJJDEk"
    "LJW/SDQeyNHxsQ== small";

// Returns 1 for a match and 0 otherwise. The length comes from strlen, so pw must not be null and
// the terminator is not part of the password.
int check(const char *user, const char *pw) {
  return user_check_password(user, (const uint8_t *)pw, strlen(pw));
}

// Gives -1 for an absent user, which keeps that apart from a user with no keys. The lock is held
// from lookup to read so the record cannot move or vanish in between.
int32_t key_count(const char *user) {
  pthread_mutex_lock(&G.mutex);
  const user_rec *u = find_user(user);
  int32_t n = u ? u->key_count : -1;
  pthread_mutex_unlock(&G.mutex);
  return n;
}

// Joins the names in slot order, so one string comparison covers both who is in the table and in
// which order.
std::string names_in_order() {
  std::string s;
  pthread_mutex_lock(&G.mutex);
  for (int32_t i = 0; i < G.user_count; i++)
    s += std::string(i ? "," : "") + G.users[i].name;
  pthread_mutex_unlock(&G.mutex);
  return s;
}

class Users : public ::testing::Test {
 protected:
  // Clearing leaves the guest setting alone, so a test that changes it has to put it back.
  void SetUp() override { quelmo_clear_users(); }
};

}  // namespace

// A name may have 1 to 64 bytes. Space, control bytes and 0x7f are refused, while bytes from 0x80
// up pass, so UTF-8 names work.
TEST_F(Users, NameRules) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(64, 'n'), true},
      {std::string(65, 'n'), false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\x01", false},
      {"j\xc3\xbcrgen", true},
      {"!~", true},
      {"guest", true},
  };
  for (const Case &c : cases) {
    // Key lines are cheap to add, so valid names go through the key path.
    EXPECT_EQ(quelmo_add_user_key(c.name.c_str(), ED1), c.ok ? 0 : -1) << c.name;
    // Both entry points must refuse the same names, each with its own text.
    if (!c.ok) {
      EXPECT_STREQ(quelmo_last_error(), "add_user_key: bad argument");
      EXPECT_EQ(quelmo_add_user_password(c.name.c_str(), "pw"), -1) << c.name;
      EXPECT_STREQ(quelmo_last_error(), "add_user_password: bad user or password");
    }
  }
  EXPECT_EQ(quelmo_add_user_key(nullptr, ED1), -1);
  EXPECT_EQ(quelmo_add_user_key("x", nullptr), -1);
  EXPECT_EQ(quelmo_add_user_password(nullptr, "pw"), -1);
  // Only the four valid names remain, so no refused call, including the one with a null key for x,
  // left a record behind.
  EXPECT_EQ(names_in_order(), std::string(64, 'n') + ",j\xc3\xbcrgen,!~,guest");
}

// Accepted lengths run from 1 to 256 bytes. The 255-byte prefix of the longest password must fail,
// which shows that its last byte counts.
TEST_F(Users, PasswordRules) {
  EXPECT_EQ(quelmo_add_user_password("u", ""), -1);
  EXPECT_EQ(quelmo_add_user_password("u", std::string(257, 'p').c_str()), -1);
  EXPECT_STREQ(quelmo_last_error(), "add_user_password: bad user or password");
  EXPECT_EQ(quelmo_add_user_password("u", nullptr), -1);
  EXPECT_EQ(G.user_count, 0);
  std::string p256(256, '\xff');
  ASSERT_EQ(quelmo_add_user_password("u", p256.c_str()), 0);
  EXPECT_EQ(check("u", p256.c_str()), 1);
  EXPECT_EQ(check("u", p256.substr(0, 255).c_str()), 0);
}

// Two users share one password, so differing salts and hashes can only come from salting per
// record. Deriving again with the stored salt must give the stored hash, or no later login could
// match.
TEST_F(Users, VerifierOnlyNeverThePassword) {
  const char *pw = "Sup3r-Secret-Phrase";
  ASSERT_EQ(quelmo_add_user_password("carol", pw), 0);
  ASSERT_EQ(quelmo_add_user_password("dave", pw), 0);
  pthread_mutex_lock(&G.mutex);
  // Searches the raw bytes of the whole table, so a plaintext copy in any field would be found.
  EXPECT_EQ(memmem(G.users, sizeof G.users, pw, strlen(pw)), nullptr);
  EXPECT_NE(memcmp(G.users[0].pw_salt, G.users[1].pw_salt, 16), 0)
      << "each password gets a fresh salt";
  EXPECT_NE(memcmp(G.users[0].pw_hash, G.users[1].pw_hash, 32), 0);
  uint8_t again[32];
  pw_derive((const uint8_t *)pw, strlen(pw), G.users[0].pw_salt, again);
  EXPECT_EQ(memcmp(again, G.users[0].pw_hash, 32), 0);
  pthread_mutex_unlock(&G.mutex);
}

// Adding to an existing name extends its record instead of replacing it. Keys are appended, which
// puts the RSA key at index 1.
TEST_F(Users, PasswordAndKeysCombine) {
  ASSERT_EQ(quelmo_add_user_key("kim", ED1), 0);
  ASSERT_EQ(quelmo_add_user_password("kim", "kim-pw"), 0);
  EXPECT_EQ(key_count("kim"), 1) << "adding a password keeps the keys";
  EXPECT_EQ(check("kim", "kim-pw"), 1);
  ASSERT_EQ(quelmo_add_user_key("kim", RSA2048), 0);
  EXPECT_EQ(key_count("kim"), 2);
  pthread_mutex_lock(&G.mutex);
  EXPECT_EQ(find_user("kim")->has_password, 1) << "adding a key keeps the password";
  EXPECT_EQ(find_user("kim")->keys[1].type, KEY_RSA);
  pthread_mutex_unlock(&G.mutex);
}

TEST_F(Users, NewPasswordReplacesOld) {
  ASSERT_EQ(quelmo_add_user_password("pat", "first"), 0);
  ASSERT_EQ(quelmo_add_user_password("pat", "second"), 0);
  EXPECT_EQ(G.user_count, 1);
  EXPECT_EQ(check("pat", "first"), 0);
  EXPECT_EQ(check("pat", "second"), 1);
}

// Each cause gives the same 0, so the result does not tell a caller whether the user exists.
TEST_F(Users, FailedChecksForEveryCause) {
  ASSERT_EQ(quelmo_add_user_key("keyonly", ED1), 0);
  EXPECT_EQ(check("nobody", "x"), 0) << "unknown user";
  EXPECT_EQ(check("keyonly", "x"), 0) << "user without a password";
  EXPECT_EQ(check("KeyOnly", "x"), 0) << "names are case-sensitive";
}

// The fixed names depend on the limit: user10 and user20 must be among those added and user64 must
// not, which holds for QM_MAX_USERS from 21 to 64.
TEST_F(Users, UserTableFull) {
  char name[16];
  for (int i = 0; i < QM_MAX_USERS; i++) {
    snprintf(name, sizeof name, "user%02d", i);
    ASSERT_EQ(quelmo_add_user_key(name, ED1), 0);
  }
  EXPECT_EQ(quelmo_add_user_key("user64", ED1), -5);
  EXPECT_STREQ(quelmo_last_error(), "add_user_key: table full");
  EXPECT_EQ(quelmo_add_user_password("user64", "pw"), -5);
  EXPECT_STREQ(quelmo_last_error(), "add_user_password: user table full");
  EXPECT_EQ(G.user_count, QM_MAX_USERS);
  EXPECT_EQ(quelmo_add_user_key("user10", ED2), 0) << "existing users still take keys";
  EXPECT_EQ(quelmo_add_user_password("user20", "pw"), 0) << "and passwords";
  EXPECT_EQ(check("user20", "pw"), 1);
}

// Two keys alternate to fill every slot, so a repeated key takes a slot of its own. The refusal
// shares its code and text with a full user table.
TEST_F(Users, SeventeenthKeyRefused) {
  for (int i = 0; i < QM_MAX_USER_KEYS; i++)
    ASSERT_EQ(quelmo_add_user_key("many", i % 2 ? ED1 : ED2), 0) << "the same key may repeat";
  EXPECT_EQ(quelmo_add_user_key("many", RSA2048), -5);
  EXPECT_STREQ(quelmo_last_error(), "add_user_key: table full");
  EXPECT_EQ(key_count("many"), 16);
}

// The user does not exist beforehand, so a record created before the key line was parsed would
// show in the final count.
TEST_F(Users, RejectedKeyLinesCreateNoRecord) {
  const char *bad[] = {
      RSA1024,
      "ssh-dss AAAAB3NzaC1kc3MAAACBAP8= x",
      "ssh-ed25519 AAAA!!!!C3NzaC1lZDI1NTE5 x",
      "ssh-ed25519",
      "",
  };
  for (const char *line : bad) {
    EXPECT_EQ(quelmo_add_user_key("newbie", line), -4) << line;
    EXPECT_STREQ(quelmo_last_error(),
                 "add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)");
  }
  EXPECT_EQ(G.user_count, 0);
}

// Removing slot 1 moves "three" down from slot 2. The whole old slot must then be zero, padding
// included, so no key or password data lingers there.
TEST_F(Users, RemoveKeepsOrder) {
  for (const char *n : {"one", "two", "three"})
    ASSERT_EQ(quelmo_add_user_key(n, ED1), 0);
  ASSERT_EQ(quelmo_remove_user("two"), 0);
  EXPECT_EQ(names_in_order(), "one,three");
  pthread_mutex_lock(&G.mutex);
  const uint8_t *p = (const uint8_t *)&G.users[2];
  size_t nonzero = 0;
  for (size_t i = 0; i < sizeof(user_rec); i++)
    nonzero += p[i] != 0;
  pthread_mutex_unlock(&G.mutex);
  EXPECT_EQ(nonzero, 0u) << "the vacated slot holds nothing";
  EXPECT_EQ(quelmo_remove_user("two"), -6);
  EXPECT_STREQ(quelmo_last_error(), "remove_user: no such user");
  // Plants a known text to show that a null name returns -1 without touching the last error,
  // whereas an unknown name sets it.
  set_err("previous text");
  EXPECT_EQ(quelmo_remove_user(nullptr), -1);
  EXPECT_STREQ(quelmo_last_error(), "previous text");
}

// Any nonzero argument is stored as 1, as the 7 shows. The closing call with 0 also restores the
// setting for later tests.
TEST_F(Users, ClearKeepsGuestSetting) {
  ASSERT_EQ(quelmo_add_user_key("a", ED1), 0);
  EXPECT_EQ(quelmo_set_guest(7), 0);
  EXPECT_EQ(G.guest_enabled, 1);
  EXPECT_EQ(quelmo_clear_users(), 0);
  EXPECT_EQ(G.user_count, 0);
  EXPECT_EQ(G.guest_enabled, 1);
  EXPECT_EQ(quelmo_set_guest(0), 0);
  EXPECT_EQ(G.guest_enabled, 0);
}
