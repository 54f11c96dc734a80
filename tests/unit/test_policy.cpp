// Exec policy: allow-list entries, pattern tokens, the "@path" rules inside
// share roots, and the exported configuration and dry-run functions.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "conn/chan_exec.h"
#include "exec/policy.h"
#include "quelmo.h"
#include "state/log.h"
#include "state/state.h"
#include "testutil.h"

namespace {

std::string canon(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string("<unresolvable " + p + ">");
}

void touch(const std::string &p) {
  std::ofstream(p) << "x\n";
}

struct allow_row {
  const char *user;
  const char *program;
  const char *pattern;
};

// A temporary tree:
//   docs/ a.txt 50%off sub/b.txt link_in -> a.txt link_out -> <outside>
//   cfg.txt (single-file root "cfg"), gone/ (root "gone", removed after adding)
class Policy : public ::testing::Test {
 protected:
  std::string tmp, D, OUT;

  void SetUp() override {
    g_init();
    tmp = tu::make_temp_dir("policy");
    mkdir((tmp + "/docs").c_str(), 0755);
    mkdir((tmp + "/docs/sub").c_str(), 0755);
    mkdir((tmp + "/outside").c_str(), 0755);
    mkdir((tmp + "/gone").c_str(), 0755);
    touch(tmp + "/docs/a.txt");
    touch(tmp + "/docs/50%off");
    touch(tmp + "/docs/sub/b.txt");
    touch(tmp + "/outside/secret");
    touch(tmp + "/cfg.txt");
    EXPECT_EQ(symlink("a.txt", (tmp + "/docs/link_in").c_str()), 0);
    EXPECT_EQ(symlink((tmp + "/outside").c_str(), (tmp + "/docs/link_out").c_str()), 0);
    EXPECT_EQ(symlink((tmp + "/docs").c_str(), (tmp + "/docs_link").c_str()), 0);
    D = canon(tmp + "/docs");
    OUT = canon(tmp + "/outside");
    clear_roots();
    quelmo_exec_clear();
  }

  void TearDown() override {
    clear_roots();
    quelmo_exec_clear();
    tu::rm_rf(tmp);
  }

  static void clear_roots() { tu::clear_roots(); }

  static void add_root(const std::string &name, const std::string &path) {
    ASSERT_EQ(quelmo_add_root(name.c_str(), path.c_str()), 0) << quelmo_last_error();
  }

  void standard_roots() {
    add_root("gone", tmp + "/gone");
    add_root("docs", tmp + "/docs");
    add_root("cfg", tmp + "/cfg.txt");
    add_root("lnk", tmp + "/docs_link");
    ASSERT_EQ(rmdir((tmp + "/gone").c_str()), 0);
  }

  static void allow(const std::vector<allow_row> &entries) {
    for (const allow_row &e : entries)
      ASSERT_EQ(quelmo_exec_allow(e.user, e.program, e.pattern), 0) << quelmo_last_error();
  }

  // "$D", "$T" and "$O" in expectations stand for the canonical docs, temp and outside paths.
  std::string expand(std::string s) const {
    const std::pair<const char *, std::string> subs[] = {
        {"$D", D}, {"$T", canon(tmp)}, {"$O", OUT}};
    for (const auto &sub : subs)
      for (size_t at; (at = s.find(sub.first)) != std::string::npos;)
        s.replace(at, 2, sub.second);
    return s;
  }

  struct outcome {
    int rc;
    std::vector<std::string> argv;
    std::string cwd, why;
    int cwd_fd = -1;
  };

  static outcome evaluate(const char *user, const std::string &cmd) {
    static char argv[EXEC_MAX_ARGS][EXEC_ARG_SIZE];
    static exec_config cfg;
    exec_config_snapshot(&cfg);
    char cwd[1024] = "junk", why[256] = "";
    int32_t argc = -1;
    outcome o;
    exec_pins pins;
    o.rc = exec_policy(&cfg, user, cmd.c_str(), argv, &argc, cwd, sizeof cwd, &pins, why,
                       sizeof why);
    if (o.rc == 0) {
      for (int i = 0; i < argc; i++) {
        o.argv.push_back(argv[i]);
        // Each path argument comes with its object open, and that object is
        // the one the canonical path names.
        struct stat by_path, by_fd;
        if (pins.arg_fd[i] >= 0) {
          EXPECT_EQ(stat(argv[i], &by_path), 0) << argv[i];
          EXPECT_EQ(fstat(pins.arg_fd[i], &by_fd), 0);
          EXPECT_EQ(by_path.st_ino, by_fd.st_ino) << argv[i];
          EXPECT_EQ(pins.arg_dir[i], S_ISDIR(by_fd.st_mode) ? 1 : 0);
        }
      }
      o.cwd = cwd;
      o.cwd_fd = pins.cwd_fd;
      exec_pins_close(&pins);
    } else {
      o.why = why;
      for (int i = 0; i < EXEC_MAX_ARGS; i++)
        EXPECT_EQ(pins.arg_fd[i], -1) << "a refusal keeps nothing open";
    }
    exec_config_close(&cfg);
    return o;
  }

  // Table row: command -> either the argv (and cwd) or the refusal reason.
  struct row {
    const char *user;
    std::string cmd;
    std::vector<std::string> argv;  // empty: a refusal is expected
    std::string cwd_or_why;
  };

  void check(const std::vector<row> &rows) {
    for (const row &r : rows) {
      outcome o = evaluate(r.user, r.cmd);
      if (r.argv.empty()) {
        EXPECT_EQ(o.rc, -1) << "cmd [" << r.cmd << "] was allowed";
        EXPECT_EQ(o.why, expand(r.cwd_or_why)) << "cmd [" << r.cmd << "]";
        continue;
      }
      std::vector<std::string> want;
      for (const std::string &a : r.argv)
        want.push_back(expand(a));
      EXPECT_EQ(o.rc, 0) << "cmd [" << r.cmd << "] refused: " << o.why;
      EXPECT_EQ(o.argv, want) << "cmd [" << r.cmd << "]";
      EXPECT_EQ(o.cwd, expand(r.cwd_or_why)) << "cmd [" << r.cmd << "]";
    }
  }
};

const char LS[] = "/system/bin/ls";
const std::string NOMATCH = "arguments do not match the allow-list pattern for 'ls': argument ";

// The refusal of a command whose program has entries but whose argument i matched none.
std::string nomatch(const std::string &prog, int i, const std::string &arg) {
  return "arguments do not match the allow-list pattern for '" + prog + "': argument " +
         std::to_string(i) + " '" + arg + "'";
}
const std::string ABS = " refused (paths are <root>/<relative>)";

TEST_F(Policy, PathRules) {
  standard_roots();
  allow({{"alice", LS, "-l -a @path"}});
  const std::string long_root(64, 'r');
  check({
      {"alice", "ls", {LS}, "$D"},
      {"alice", "/system/bin/ls", {LS}, "$D"},
      {"alice", "ls -l docs/a.txt", {LS, "-l", "$D/a.txt"}, "$D"},
      {"alice", "ls -a -l docs/sub docs/a.txt", {LS, "-a", "-l", "$D/sub", "$D/a.txt"}, "$D"},
      {"alice", "ls docs", {LS, "$D"}, "$D"},
      {"alice", "ls docs/", {LS, "$D"}, "$D"},
      {"alice", "ls docs/.", {LS, "$D"}, "$D"},
      {"alice", "ls docs//sub/./b.txt", {LS, "$D/sub/b.txt"}, "$D"},
      // No link is followed, not even one that stays inside the root.
      {"alice", "ls docs/link_in", {}, "argument 1: symbolic link in path not followed"},
      {"alice", "ls docs/50%off", {LS, "$D/50%off"}, "$D"},
      {"alice", "ls 'docs/sub/../x'", {}, "argument 1: '..' in path refused"},
      {"alice", "ls docs/..", {}, "argument 1: '..' in path refused"},
      {"alice", "ls -l docs/../x", {}, "argument 2: '..' in path refused"},
      {"alice", "ls docs/..x", {}, "argument 1: path does not exist"},
      {"alice", "ls /etc", {}, "argument 1: absolute path '/etc'" + ABS},
      {"alice", "ls C:/foo", {}, "argument 1: absolute path 'C:/foo'" + ABS},
      {"alice", "ls 'z:\\x'", {}, "argument 1: absolute path 'z:\\x'" + ABS},
      // A drive-letter form that is also a plain word only fails to match here.
      {"alice", "ls C:foo", {}, NOMATCH + "1 'C:foo'"},
      {"alice", "ls \\\\docs", {}, "argument 1: absolute path '\\docs'" + ABS},
      {"alice", "ls 'docs\\a.txt'", {}, "argument 1: backslash in path refused"},
      {"alice", "ls 'docs/a\x01'", {}, "argument 1: control character in path"},
      {"alice", "ls docs/\x1f", {}, "argument 1: control character in path"},
      {"alice", "ls docs/%2e%2e", {}, "argument 1: percent-encoded path refused"},
      {"alice", "ls docs/%2E%2f", {}, "argument 1: percent-encoded path refused"},
      {"alice", "ls docs/%zz", {}, "argument 1: path does not exist"},
      {"alice", "ls ''", {}, "argument 1: empty path"},
      {"alice", "ls " + long_root + "/a", {}, "argument 1: bad root name"},
      {"alice", "ls nosuchroot/x", {}, "argument 1: unknown share root 'nosuchroot'"},
      {"alice", "ls .hidden", {}, "argument 1: unknown share root '.hidden'"},
      {"alice", "ls nosuchroot", {}, NOMATCH + "1 'nosuchroot'"},
      {"alice", "ls docs/nothere", {}, "argument 1: path does not exist"},
      {"alice", "ls docs/link_out", {}, "argument 1: symbolic link in path not followed"},
      {"alice", "ls docs/link_out/secret", {}, "argument 1: symbolic link in path not followed"},
      {"alice", "ls docs/sub/b.txt/x", {}, "argument 1: path does not exist"},
      {"alice", "ls gone/x", {}, "argument 1: share root 'gone' unavailable"},
      {"alice", "ls gone/", {}, "argument 1: share root 'gone' unavailable"},
      {"alice", "ls gone", {}, NOMATCH + "1 'gone'"},
      {"alice", "ls cfg", {LS, canon(tmp + "/cfg.txt")}, "/"},
      {"alice", "ls cfg/", {LS, canon(tmp + "/cfg.txt")}, "/"},
      {"alice", "ls cfg/x", {}, "argument 1: root 'cfg' is a single file"},
      {"alice", "ls lnk/a.txt", {LS, "$D/a.txt"}, "$D"},
      {"alice", "ls -x", {}, NOMATCH + "1 '-x'"},
      {"alice", "ls -l -l", {LS, "-l", "-l"}, "$D"},
  });
}

TEST_F(Policy, EntrySelection) {
  standard_roots();
  allow({{"alice", LS, "-l -a @path"}, {"*", "/usr/bin/wc", "-l"}, {"bob", "/usr/bin/wc", "-c"}});
  check({
      {"alice", "cat", {}, "'cat' is not on the allow-list for user 'alice'"},
      {"bob", "ls", {}, "'ls' is not on the allow-list for user 'bob'"},
      {"Alice", "ls", {}, "'ls' is not on the allow-list for user 'Alice'"},
      {"alice", "/usr/bin/ls", {}, "'/usr/bin/ls' is not on the allow-list for user 'alice'"},
      {"alice", "bin/ls", {}, "'bin/ls' is not on the allow-list for user 'alice'"},
      {"alice", "wc -l", {"/usr/bin/wc", "-l"}, "$D"},
      {"guest", "/usr/bin/wc -l", {"/usr/bin/wc", "-l"}, "$D"},
      // bob has two entries for wc; the second one accepts -c.
      {"bob", "wc -c", {"/usr/bin/wc", "-c"}, "$D"},
      {"alice", "wc -c", {}, nomatch("wc", 1, "-c")},
      {"alice", "ls;rm", {}, "shell metacharacter ';' is not allowed unquoted (no shell is used)"},
      {"alice", "", {}, "empty command"},
  });
}

TEST_F(Policy, PatternKinds) {
  standard_roots();
  allow({{"u", "/bin/lit", "--name=x -n"},
         {"u", "/bin/num", "@int"},
         {"u", "/bin/word", "@word"},
         {"u", "/bin/none", ""},
         {"u", "/bin/wordfirst", "@word @path"},
         {"u", "/bin/pathfirst", "@path @word"},
         {"u", "/bin/onlypath", "@path"},
         {"u", "/bin/spaced", " \t -a\t\t -b  "}});
  check({
      {"u", "lit --name=x -n", {"/bin/lit", "--name=x", "-n"}, "$D"},
      {"u", "lit --name=y", {}, nomatch("lit", 1, "--name=y")},
      {"u", "num -12 123456789012", {"/bin/num", "-12", "123456789012"}, "$D"},
      {"u", "num 1234567890123", {}, nomatch("num", 1, "1234567890123")},
      {"u", "num 1e5", {}, nomatch("num", 1, "1e5")},
      {"u", "word file_1.txt a=b", {"/bin/word", "file_1.txt", "a=b"}, "$D"},
      {"u", "word a..b", {}, nomatch("word", 1, "a..b")},
      {"u", "none", {"/bin/none"}, "$D"},
      {"u", "none x", {}, nomatch("none", 1, "x")},
      // The first matching token decides: a word is not rewritten as a path.
      {"u", "wordfirst docs", {"/bin/wordfirst", "docs"}, "$D"},
      {"u", "pathfirst docs", {"/bin/pathfirst", "$D"}, "$D"},
      // A plain word that is no path falls through to the next token...
      {"u", "pathfirst nosuch", {"/bin/pathfirst", "nosuch"}, "$D"},
      // ...unless "@path" is the only token, or it looks like a path.
      {"u", "onlypath nosuch", {}, "argument 1: unknown share root 'nosuch'"},
      {"u", "pathfirst nosuch/x", {}, "argument 1: unknown share root 'nosuch'"},
      {"u", "pathfirst 'a b'", {}, "argument 1: unknown share root 'a b'"},
      {"u", "onlypath C:foo", {}, "argument 1: absolute path 'C:foo'" + ABS},
      {"u", "onlypath gone", {}, "argument 1: share root 'gone' unavailable"},
      {"u", "onlypath -v", {}, nomatch("onlypath", 1, "-v")},
      {"u", "spaced -b -a", {"/bin/spaced", "-b", "-a"}, "$D"},
      // The refusal names the first argument that matched no token, in its log form, cut.
      {"u", "lit -n --name=x -q -n", {}, nomatch("lit", 3, "-q")},
      {"u", "lit 'a\tb'", {}, nomatch("lit", 1, "a?b")},
      {"u", "lit " + std::string(100, 'z'), {}, nomatch("lit", 1, std::string(64, 'z'))},
  });
}

// With several entries for the program, the first one's failing argument is named, as the
// client typed it, though a later entry rewrote that argument as a canonical path.
TEST_F(Policy, RefusalNamesTheFirstEntrysArgument) {
  standard_roots();
  allow({{"u", "/bin/two", "-a"}, {"u", "/bin/two", "@path"}});
  check({
      {"u", "two docs/a.txt -z", {}, nomatch("two", 1, "docs/a.txt")},
      {"u", "two -a -z", {}, nomatch("two", 2, "-z")},
  });
}

TEST_F(Policy, ClassMembership) {
  struct {
    const char *cls, *arg;
    int want;
  } rows[] = {
      {"@int", "0", 1},
      {"@int", "-12", 1},
      {"@int", "123456789012", 1},
      {"@int", "-12345678901", 1},
      {"@int", "1234567890123", 0},
      {"@int", "-123456789012", 0},
      {"@int", "1e5", 0},
      {"@int", "-", 0},
      {"@int", "", 0},
      {"@int", "--1", 0},
      {"@int", "+1", 0},
      {"@int", " 1", 0},
      {"@word", "file_1.txt", 1},
      {"@word", "a=b", 1},
      {"@word", "x,y:z+w-v", 1},
      {"@word", ".", 1},
      {"@word", "-v", 0},
      {"@word", "a..b", 0},
      {"@word", "..", 0},
      {"@word", "a/b", 0},
      {"@word", "/x", 0},
      {"@word", "a b", 0},
      {"@word", "", 0},
      {"@word", "caf\xc3\xa9", 0},
      {"@word", "a%b", 0},
      {"@path", "docs", 0},
      {"@foo", "x", 0},
      {"int", "1", 0},
  };
  for (const auto &r : rows)
    EXPECT_EQ(match_class(r.cls, r.arg), r.want) << r.cls << " [" << r.arg << "]";
}

TEST_F(Policy, WorkingDirectory) {
  allow({{"alice", LS, "@path"}});
  check({{"alice", "ls", {}, "no share root configured (exec needs a working directory)"}});
  // Single-file and unavailable roots never supply the default directory...
  add_root("cfg", tmp + "/cfg.txt");
  add_root("gone", tmp + "/gone");
  ASSERT_EQ(rmdir((tmp + "/gone").c_str()), 0);
  check({{"alice", "ls", {}, "no share root configured (exec needs a working directory)"},
         {"alice", "ls cfg", {LS, canon(tmp + "/cfg.txt")}, "/"}});
  // ...the first usable directory root in table order does.
  add_root("docs", tmp + "/docs");
  add_root("out", tmp + "/outside");
  check({{"alice", "ls", {LS}, "$D"},
         {"alice", "ls out/secret", {LS, "$O/secret"}, "$O"},
         // The first path argument chooses.
         {"alice", "ls out docs/a.txt", {LS, "$O", "$D/a.txt"}, "$O"}});
}

TEST_F(Policy, RewrittenArgumentSeenByLaterEntries) {
  standard_roots();
  const std::string target = D + "/a.txt";
  allow({{"alice", "/bin/tool", "@path -z"}, {"alice", "/bin/tool", (target + " -y").c_str()}});
  check({{"alice", "tool docs/a.txt -y", {"/bin/tool", "$D/a.txt", "-y"}, "$D"}});
}

// A root added through a link is the folder the link led to then. Re-pointing
// the link later, or renaming the folder away and something else onto its
// path, is not followed: requests naming the root are refused until its path
// leads to the pinned folder again.
TEST_F(Policy, RootStaysTheFolderItWasAdded) {
  add_root("lnk", tmp + "/docs_link");
  allow({{"alice", LS, "@path"}});
  check({{"alice", "ls lnk/sub", {LS, "$D/sub"}, "$D"}});
  const std::string moved =
      "share root 'lnk' moved (its path no longer leads to the folder it was added as)";
  ASSERT_EQ(unlink((tmp + "/docs_link").c_str()), 0);
  ASSERT_EQ(symlink((tmp + "/outside").c_str(), (tmp + "/docs_link").c_str()), 0);
  check({{"alice", "ls lnk/secret", {}, "argument 1: " + moved},
         {"alice", "ls lnk/sub", {}, "argument 1: " + moved},
         {"alice", "ls", {}, "no share root configured (exec needs a working directory)"}});
  EXPECT_EQ(quelmo_root_count(), 1) << "a moved root stays in the table until removed";
  ASSERT_EQ(unlink((tmp + "/docs_link").c_str()), 0);
  ASSERT_EQ(symlink((tmp + "/docs").c_str(), (tmp + "/docs_link").c_str()), 0);
  check({{"alice", "ls lnk/sub", {LS, "$D/sub"}, "$D"}});
}

// The audit's nested roots: a read-write folder "share" and a root "r" inside
// it. A client who can write in share plants a link to / and renames it over
// the inner root's folder: the inner root must not become /.
TEST_F(Policy, NestedRootRePointedThroughPlantedLink) {
  const std::string share = tmp + "/docs", inner = share + "/r";
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  touch(inner + "/own.txt");
  touch(share + "/x.tar");
  add_root("share", share);
  add_root("r", inner);
  allow({{"*", "/bin/cat", "@path"}, {"*", "/bin/tar", "-xf -C @path"}});
  check({{"alice", "cat r/own.txt", {"/bin/cat", "$D/r/own.txt"}, "$D/r"}});
  // What an extracted archive and an SFTP rename leave behind.
  ASSERT_EQ(symlink("/", (share + "/evroot").c_str()), 0);
  ASSERT_EQ(rename(inner.c_str(), (share + "/held").c_str()), 0);
  ASSERT_EQ(rename((share + "/evroot").c_str(), inner.c_str()), 0);
  const std::string moved =
      "share root 'r' moved (its path no longer leads to the folder it was added as)";
  check({{"alice", "cat r/etc/shadow", {}, "argument 1: " + moved},
         {"alice", "cat r/etc/passwd", {}, "argument 1: " + moved},
         {"alice", "tar -xf share/x.tar -C r/etc", {}, "argument 4: " + moved},
         {"alice", "cat share/r/etc/passwd", {}, "argument 1: symbolic link in path not followed"},
         // The pinned folder, wherever it went, is reachable only as what it is in share.
         {"alice", "cat share/held/own.txt", {"/bin/cat", "$D/held/own.txt"}, "$D"}});
}

// Beside a single-file root the program runs in no root, where a bare word
// names a file relative to "/": "ls -l notes etc" listed /etc.
TEST_F(Policy, WordBesideSingleFileRoot) {
  standard_roots();
  allow({{"alice", LS, "-l @path @int @word"}});
  const std::string outside =
      "' would name a file outside every share root (the program runs in no root beside a "
      "single-file root)";
  check({{"alice", "ls -l cfg etc", {}, "argument 3: 'etc" + outside},
         {"alice", "ls etc cfg", {}, "argument 1: 'etc" + outside},
         // A number or a flag names nothing there; a folder root gives a real cwd.
         {"alice", "ls -l cfg 12", {LS, "-l", canon(tmp + "/cfg.txt"), "12"}, "/"},
         {"alice", "ls docs/a.txt etc", {LS, "$D/a.txt", "etc"}, "$D"},
         {"alice", "ls etc", {LS, "etc"}, "$D"}});
}

TEST_F(Policy, ReasonFitsItsBuffer) {
  standard_roots();
  allow({{"alice", LS, "@path"}});
  std::string big(1000, 'q');
  outcome o = evaluate("alice", big);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.why.size(), 255u);
  EXPECT_EQ(o.why.rfind("'qqq", 0), 0u);
}

// ---- exported configuration and dry run ----

TEST_F(Policy, AllowArgumentChecks) {
  const std::string u64(64, 'u'), u65(65, 'u'),
      p511 = "/" + std::string(510, 'p'), p512 = "/" + std::string(511, 'p'), pat1023(1023, 'x'),
      pat1024(1024, 'x');
  struct {
    const char *user, *prog, *pat;
    int rc;
    const char *err;
  } rows[] = {
      {nullptr, "/bin/ls", "", -1, "exec_allow: bad argument"},
      {"a", nullptr, "", -1, "exec_allow: bad argument"},
      {"a", "/bin/ls", nullptr, -1, "exec_allow: bad argument"},
      {"", "/bin/ls", "", -1, "exec_allow: bad argument"},
      {"a b", "/bin/ls", "", -1, "exec_allow: bad argument"},
      {"a\x7f", "/bin/ls", "", -1, "exec_allow: bad argument"},
      {u65.c_str(), "/bin/ls", "", -1, "exec_allow: bad argument"},
      {"a", p512.c_str(), "", -1, "exec_allow: bad argument"},
      {"a", "/bin/ls", pat1024.c_str(), -1, "exec_allow: bad argument"},
      {"a", "bin/ls", "", -1, "exec_allow: argv0 must be an absolute path"},
      {"a", "../bin/ls", "", -1, "exec_allow: argv0 must be an absolute path"},
      {"a", "", "", -1, "exec_allow: argv0 must be an absolute path"},
      {"a", "/bin/../ls", "", -1, "exec_allow: argv0 must not contain '..'"},
      {"a", "/bin/x..y", "", -1, "exec_allow: argv0 must not contain '..'"},
      {u64.c_str(), p511.c_str(), pat1023.c_str(), 0, nullptr},
      {"*", "/bin/ls", "", 0, nullptr},
  };
  for (const auto &r : rows) {
    set_err("%s", "");
    EXPECT_EQ(quelmo_exec_allow(r.user, r.prog, r.pat), r.rc);
    if (r.err) {
      EXPECT_STREQ(quelmo_last_error(), r.err);
    }
  }
  pthread_mutex_lock(&G.mutex);
  EXPECT_EQ(G.allow_count, 2);
  EXPECT_STREQ(G.allow_list[1].for_user, "*");
  pthread_mutex_unlock(&G.mutex);
}

// A mistyped class would be a literal that no argument matches: refused,
// naming the token; the three classes and literals in any spacing pass.
TEST_F(Policy, AllowRefusesUnknownClassTokens) {
  const std::string long_tok = "@" + std::string(100, 'q'), long_cut = long_tok.substr(0, 63);
  struct {
    const char *pat;
    const char *bad;  // null: accepted
  } rows[] = {
      {"@path", nullptr},
      {"-l\t@word  @int @path", nullptr},
      {"user@host x@y -@", nullptr},  // '@' only counts at a token's start
      {"@paths", "@paths"},
      {"-l @path @Word", "@Word"},
      {"@PATH", "@PATH"},
      {"@", "@"},
      {"@int\t@@int", "@@int"},
      {"@ints @wordy", "@ints"},
      {long_tok.c_str(), long_cut.c_str()},  // named, cut to 63 bytes
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.pat);
    set_err("%s", "");
    EXPECT_EQ(quelmo_exec_allow("a", "/bin/ls", r.pat), r.bad ? -1 : 0);
    if (r.bad) {
      EXPECT_EQ(std::string(quelmo_last_error()),
                std::string("exec_allow: unknown pattern token '") + r.bad +
                    "' (only @path, @word, @int)");
    }
  }
  pthread_mutex_lock(&G.mutex);
  EXPECT_EQ(G.allow_count, 3) << "only the accepted patterns were stored";
  pthread_mutex_unlock(&G.mutex);
}

TEST_F(Policy, AllowTableFullAndClear) {
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(quelmo_exec_allow("*", "/bin/ls", ""), 0);
  EXPECT_EQ(quelmo_exec_allow("*", "/bin/ls", ""), -5);
  EXPECT_STREQ(quelmo_last_error(), "exec_allow: table full");
  EXPECT_EQ(quelmo_exec_clear(), 0);
  EXPECT_EQ(quelmo_exec_allow("*", "/bin/ls", ""), 0);
}

TEST_F(Policy, Limits) {
  struct {
    int32_t ms, cap, rc;
  } rows[] = {
      {99, 1, -1},      {100, 0, -1},         {100, 1, 0}, {3600000, 268435456, 0},
      {3600001, 1, -1}, {100, 268435457, -1}, {-1, 1, -1}, {100, -1, -1},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(quelmo_exec_limits(r.ms, r.cap), r.rc) << r.ms << " " << r.cap;
    if (r.rc < 0) {
      EXPECT_STREQ(quelmo_last_error(), "exec_limits: out of range");
    }
  }
  pthread_mutex_lock(&G.mutex);
  EXPECT_EQ(G.exec_timeout_ms, 3600000);
  EXPECT_EQ(G.exec_output_cap, 268435456);
  pthread_mutex_unlock(&G.mutex);
  EXPECT_EQ(quelmo_exec_limits(30000, 16777216), 0);
}

TEST_F(Policy, EnableLogsAndSwitches) {
  EXPECT_EQ(quelmo_exec_enable(7), 0);
  EXPECT_STREQ(quelmo_log_line(quelmo_log_count() - 1), "exec enabled");
  pthread_mutex_lock(&G.mutex);
  EXPECT_EQ(G.exec_enabled, 1);
  pthread_mutex_unlock(&G.mutex);
  EXPECT_EQ(quelmo_exec_enable(0), 0);
  EXPECT_STREQ(quelmo_log_line(quelmo_log_count() - 1), "exec disabled");
}

TEST_F(Policy, DryRun) {
  standard_roots();
  allow({{"alice", LS, "-l -a @path"}});
  for (int on : {0, 1}) {
    quelmo_exec_enable(on);
    EXPECT_EQ(quelmo_exec_check("alice", "ls -l docs/a.txt"), 0);
    EXPECT_EQ(std::string(quelmo_exec_last_argv()), expand("/system/bin/ls\n-l\n$D/a.txt\ncwd=$D"));
    EXPECT_EQ(quelmo_exec_check("alice", "ls docs/../x"), 126);
    EXPECT_STREQ(quelmo_last_error(), "argument 1: '..' in path refused");
    EXPECT_STREQ(quelmo_exec_last_argv(), "");
  }
  quelmo_exec_enable(0);
  EXPECT_EQ(quelmo_exec_check(nullptr, "ls"), -1);
  EXPECT_STREQ(quelmo_last_error(), "exec_check: bad argument");
  EXPECT_EQ(quelmo_exec_check("alice", nullptr), -1);
  EXPECT_EQ(quelmo_exec_check("alice", ("ls" + std::string(4095, ' ')).c_str()), 126);
  EXPECT_STREQ(quelmo_last_error(), "command too long");
  EXPECT_STREQ(quelmo_exec_last_argv(), "");
  // 4096 bytes exactly is judged by the policy.
  EXPECT_EQ(quelmo_exec_check("alice", ("ls" + std::string(4094, ' ')).c_str()), 0);
  EXPECT_EQ(std::string(quelmo_exec_last_argv()), expand("/system/bin/ls\ncwd=$D"));
}

TEST_F(Policy, DryRunTextIsBounded) {
  // Short arguments that canonicalise to long paths overflow the result text.
  std::string deep = tmp + "/docs";
  for (int i = 0; i < 4; i++) {
    deep += "/" + std::string(220, 'a' + i);
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::string long_path = canon(deep);
  ASSERT_GT(long_path.size(), 900u);
  add_root("s", deep);
  add_root("docs", tmp + "/docs");
  allow({{"alice", "/bin/w", "@path"}});
  std::string cmd = "w";
  for (int i = 0; i < 10; i++)
    cmd += " s";
  ASSERT_EQ(quelmo_exec_check("alice", cmd.c_str()), 0) << quelmo_last_error();
  std::string text = quelmo_exec_last_argv();
  EXPECT_EQ(text.size(), 8191u);
  EXPECT_EQ(text.find("cwd="), std::string::npos);
  EXPECT_EQ(text.rfind("/bin/w\n" + long_path + "\n", 0), 0u);
  // Short results keep their cwd line.
  ASSERT_EQ(quelmo_exec_check("alice", "w docs/a.txt"), 0);
  EXPECT_EQ(std::string(quelmo_exec_last_argv()), "/bin/w\n" + D + "/a.txt\ncwd=" + D);
}

}  // namespace
