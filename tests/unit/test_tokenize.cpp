// Command-line tokenizer: quoting forms, every refusal message, limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/tokenize.h"

namespace {

// Checks exec_tokenize through one helper that copies either the split words or the refusal text
// into an owned result, so each case compares plain strings. Two tables pair a command with its
// expected words or with its exact message. The remaining tests cover which of two offences is
// reported and the limits on argument count, argument length and message size.
struct tok_result {
  int rc;
  std::vector<std::string> args;
  std::string msg;
};

// The static argv is overwritten by the next call, so the words are copied out before returning.
// max_args must not exceed its row count, EXEC_MAX_ARGS + 8.
tok_result run(const std::string &cmd, int32_t max_args = EXEC_MAX_ARGS) {
  static char argv[EXEC_MAX_ARGS + 8][EXEC_ARG_SIZE];
  // Preset so that a refusal which writes no message shows up as this word in a failed comparison.
  char msg[256] = "untouched";
  tok_result r;
  r.rc = exec_tokenize(cmd.c_str(), argv, max_args, msg, sizeof msg);
  // A count of 0 takes the message branch too; on success msg stays empty in the result.
  if (r.rc > 0)
    for (int i = 0; i < r.rc; i++)
      r.args.push_back(argv[i]);
  else
    r.msg = msg;
  return r;
}

struct ok_case {
  const char *cmd;
  std::vector<std::string> want;
};

// C++ escapes come off first: the "a\\nb" case hands the tokenizer a backslash and an n. Inside
// double quotes that pair stays as it is, while an escaped backslash or quote loses its backslash.
// Inside single quotes a backslash is ordinary, so it cannot escape the closing quote.
TEST(Tokenize, SplitsAndQuotes) {
  const ok_case cases[] = {
      {"ls -la /x", {"ls", "-la", "/x"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"a'b'c", {"abc"}},
      {"a\\ b", {"a b"}},
      {"''", {""}},
      {"\"\"", {""}},
      {"x '' y", {"x", "", "y"}},
      {"  \t ls \t  -l  ", {"ls", "-l"}},
      {"'ls;rm'", {"ls;rm"}},
      {"\"ls;rm\"", {"ls;rm"}},
      {"ls\\;rm", {"ls;rm"}},
      {"\"a\\nb\"", {"a\\nb"}},
      {"\"a\\\\b\"", {"a\\b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"'a\\'", {"a\\"}},
      {"'a\\' b", {"a\\", "b"}},
      {"\\\\ \\' \\\" \\  \\*", {"\\", "'", "\"", " ", "*"}},
      {"% @ = ^ , - _ . : + /", {"%", "@", "=", "^", ",", "-", "_", ".", ":", "+", "/"}},
      {"\"*?~!# |&;<>(){}[]\"", {"*?~!# |&;<>(){}[]"}},
      {"a\"b c\"'d e'f", {"ab cd ef"}},
      {"x\x01y \x7f \xc3\xa9", {"x\x01y", "\x7f", "\xc3\xa9"}},
  };
  for (const ok_case &c : cases) {
    tok_result r = run(c.cmd);
    EXPECT_EQ(r.rc, (int)c.want.size()) << "cmd [" << c.cmd << "] msg " << r.msg;
    EXPECT_EQ(r.args, c.want) << "cmd [" << c.cmd << "]";
  }
}

struct fail_case {
  const char *cmd;
  const char *msg;
};

// Dollar and backtick are refused even when quoted or escaped, unlike the metacharacters, which
// quoting makes acceptable. An escaped newline outside quotes gets the per-character message, with
// the raw newline in its text; inside double quotes it gets the general one.
TEST(Tokenize, RefusesWithMessage) {
  const std::string subst = " is not allowed (no variable or command substitution)";
  const std::string meta_pre = "shell metacharacter '";
  const std::string meta_post = "' is not allowed unquoted (no shell is used)";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty command"},
      {" \t  \t", "empty command"},
      {"ls\nrm", "newline in command"},
      {"ls\r", "newline in command"},
      {"'a\nb'", "newline in command"},
      {"\"a\rb\"", "newline in command"},
      {"\"a\\\nb\"", "newline in command"},
      {"'abc", "unterminated quote"},
      {"\"abc", "unterminated quote"},
      {"\"abc\\\"", "unterminated quote"},
      {"abc\\", "trailing backslash"},
      {"$HOME", "'$'" + subst},
      {"a`id`", "'`'" + subst},
      {"\"$HOME\"", "'$'" + subst},
      {"'$HOME'", "'$'" + subst},
      {"'`'", "'`'" + subst},
      {"\"\\$x\"", "'$'" + subst},
      {"\"\\`x\"", "'`'" + subst},
      {"\\$HOME", "'$' is not allowed"},
      {"\\`", "'`' is not allowed"},
      {"a\\\nb", "'\n' is not allowed"},
      {"a\\\rb", "'\r' is not allowed"},
  };
  // Placed mid-word, where a shell would take # or ~ literally; here they are still refused.
  for (char m : std::string(";|&<>(){}[]*?~!#"))
    cases.push_back({std::string("ls") + m + "x", meta_pre + m + meta_post});
  for (const auto &c : cases) {
    tok_result r = run(c.first);
    EXPECT_EQ(r.rc, -1) << "cmd [" << c.first << "]";
    EXPECT_EQ(r.msg, c.second) << "cmd [" << c.first << "]";
  }
}

// In the first command the semicolon comes before the dollar, in the second the quoted dollar
// comes before the semicolon; the earlier one is reported.
TEST(Tokenize, FirstOffenceWins) {
  tok_result r = run("a;b $c");
  EXPECT_EQ(r.msg, "shell metacharacter ';' is not allowed unquoted (no shell is used)");
  r = run("'$' ;");
  EXPECT_EQ(r.msg, "'$' is not allowed (no variable or command substitution)");
}

// Builds a0 to a63, each followed by a space, so appending x makes a 65th argument. The literal 64
// ties this test to the value of EXEC_MAX_ARGS.
TEST(Tokenize, ArgumentCountLimit) {
  std::string cmd;
  for (int i = 0; i < 64; i++)
    cmd += "a" + std::to_string(i) + " ";
  tok_result r = run(cmd);
  ASSERT_EQ(r.rc, 64);
  EXPECT_EQ(r.args[63], "a63");
  r = run(cmd + "x");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.msg, "too many arguments");
  // Trailing separators after the last allowed argument are fine.
  EXPECT_EQ(run(cmd + "   \t").rc, 64);
  // The limit is the caller's.
  EXPECT_EQ(run("a b c", 2).msg, "too many arguments");
  EXPECT_EQ(run("a b", 2).rc, 2);
}

TEST(Tokenize, ArgumentLengthLimit) {
  std::string a1023(1023, 'x');
  tok_result r = run("ls " + a1023);
  ASSERT_EQ(r.rc, 2);
  EXPECT_EQ(r.args[1], a1023);
  EXPECT_EQ(run("ls " + a1023 + "y").msg, "argument too long");
  // Quoted bytes count the same, also an escaped pair inside double quotes.
  EXPECT_EQ(run("'" + a1023 + "'").rc, 1);
  EXPECT_EQ(run("'" + a1023 + "y'").msg, "argument too long");
  // The limit applies to the result, not the source: 1022 bytes plus an escaped pair is 1024 bytes
  // between the quotes but 1023 after unescaping.
  EXPECT_EQ(run("\"" + std::string(1022, 'x') + "\\\\\"").rc, 1);
  EXPECT_EQ(run("\"" + a1023 + "\\\\\"").msg, "argument too long");
}

// Six bytes hold five characters and the terminator, so the metacharacter message is cut after its
// first word. The return code is still -1.
TEST(Tokenize, ShortMessageBufferTruncates) {
  char argv[4][EXEC_ARG_SIZE];
  char msg[6];
  EXPECT_EQ(exec_tokenize("a|b", argv, 4, msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "shell");
}

}  // namespace
