// What a started program can reach: the kernel confinement (Landlock where the
// kernel has it), the working folder of a single-file root, HOME, the signal
// state it starts with, and the start's note when confinement is missing.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "conn/chan_exec.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "exec/policy.h"
#include "exec/proc.h"
#include "exec/sandbox.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "state/log.h"
#include "state/state.h"
#include "testutil.h"

namespace {

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string slurp(const std::string &path) {
  std::string s;
  tu::read_file(path, s);
  return s;
}

typedef tu::run_result result;

class Confine : public ::testing::Test {
 protected:
  std::string tmp, root, outside;
  sandbox_roots *roots = nullptr;
  char (*argv)[EXEC_ARG_SIZE] = nullptr;
  sandbox_caps probed{};

  void SetUp() override {
    g_init();
    exec_helper_set(QUELMO_EXEC_HELPER);
    sandbox_force(nullptr);
    probed = sandbox_get();
    char buf[4096];
    std::string t = tu::make_temp_dir("confine");
    ASSERT_TRUE(realpath(t.c_str(), buf));
    tmp = buf;
    root = tmp + "/r";
    outside = tmp + "/outside";
    mkdir(root.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    std::ofstream(outside + "/secret") << "OUTSIDE\n";
    roots = (sandbox_roots *)calloc(1, sizeof *roots);
    argv = (char(*)[EXEC_ARG_SIZE])calloc(EXEC_MAX_ARGS, EXEC_ARG_SIZE);
    pthread_mutex_lock(&G.mutex);
    G.exec_enabled = 1;
    G.root_count = 0;
    G.allow_count = 0;
    pthread_mutex_unlock(&G.mutex);
  }
  void TearDown() override {
    sandbox_force(nullptr);
    pthread_mutex_lock(&G.mutex);
    G.exec_enabled = 0;
    G.root_count = 0;
    G.allow_count = 0;
    pthread_mutex_unlock(&G.mutex);
    tu::clear_roots();
    for (int32_t i = 0; i < roots->count; i++)
      close(roots->fd[i]);
    free(roots);
    free(argv);
    tu::rm_rf(tmp);
  }

  // A root for the host's table and, pinned the same way, for run()'s ruleset.
  void add_root(const char *name, const std::string &path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    ASSERT_EQ(quelmo_add_root(name, path.c_str()), 0) << quelmo_last_error();
    int32_t i = roots->count++;
    roots->fd[i] = open(path.c_str(), O_PATH | O_CLOEXEC);
    roots->single_file[i] = !S_ISDIR(st.st_mode);
  }

  // Starts args in cwd with the roots added so far and collects everything.
  result run(const std::vector<std::string> &args, const std::string &cwd) {
    return tu::run_program(args, cwd.c_str(), roots);
  }

  result sh(const std::string &script, const std::string &cwd) {
    return run({"/bin/sh", "-c", script}, cwd);
  }

  // A command as a client sends it, through the policy and the channel's start.
  result client(const std::string &cmd) {
    conn *c = (conn *)calloc(1, sizeof(conn));
    snprintf(c->peer, sizeof c->peer, "%s", "198.51.100.9");
    snprintf(c->user, sizeof c->user, "%s", "alice");
    chan *ch = &c->chans[0];
    ch->in_use = 1;
    ch->conn = c;
    wb_init(&ch->out_buf, CHAN_OUT_LIMIT);
    wb_init(&ch->err_buf, CHAN_ERR_LIMIT);
    exec_start(c, ch, (const uint8_t *)cmd.data(), (uint32_t)cmd.size());
    for (int t = 0; t < 20000 && ch->exec && !ch->exec_done; t++) {
      exec_service(c, ch, 10000, 1 << 20, plat_now_ms());
      if (!ch->exec_done)
        usleep(500);
    }
    result r;
    r.code = ch->finishing ? ch->exit_status : -1;
    r.out.assign((const char *)ch->out_buf.data, ch->out_buf.len);
    r.err.assign((const char *)ch->err_buf.data, ch->err_buf.len);
    exec_free(ch->exec);
    wb_free(&ch->out_buf);
    wb_free(&ch->err_buf);
    free(c);
    return r;
  }

  bool landlock() const { return probed.landlock_abi > 0; }

  // The descriptors of a started /bin/sleep, read from /proc once it sleeps
  // (bounded waits); under the supervisor the program is its child.
  std::string sleeper_fds() {
    snprintf(argv[0], EXEC_ARG_SIZE, "/bin/sleep");
    snprintf(argv[1], EXEC_ARG_SIZE, "10");
    char why[256] = "";
    exec_proc *p = exec_spawn(argv, 2, root.c_str(), nullptr, roots, why, sizeof why);
    if (!p)
      return why;
    pid_t prog = p->pid;
    std::string listing;
    for (int t = 0; t < 2500; t++) {
      std::string kids, stat;
      tu::read_file("/proc/" + std::to_string(p->pid) + "/task/" + std::to_string(p->pid) +
                        "/children", kids);
      if (p->ctl_fd >= 0)
        prog = atoi(kids.c_str());
      if (prog > 0 && tu::read_file("/proc/" + std::to_string(prog) + "/stat", stat) &&
          stat.find("(sleep) S") != std::string::npos) {
        DIR *d = opendir(("/proc/" + std::to_string(prog) + "/fd").c_str());
        std::vector<int> fds;
        for (struct dirent *e; d && (e = readdir(d)) != nullptr;)
          if (e->d_name[0] != '.')
            fds.push_back(atoi(e->d_name));
        if (d)
          closedir(d);
        std::sort(fds.begin(), fds.end());
        for (int fd : fds)
          listing += std::to_string(fd) + " ";
        break;
      }
      sleep_ms(2);
    }
    exec_free(p);
    return listing;
  }
};

#define REQUIRE_LANDLOCK()                                                                \
  do {                                                                                    \
    if (!landlock())                                                                      \
      GTEST_SKIP() << "this kernel offers no Landlock (or forbids it): nothing to check"; \
  } while (0)

// What the probe found is what the kernel then does: a ruleset can be built
// exactly when it reported Landlock, and none is built when told there is none.
TEST_F(Confine, ProbeResultDecidesTheRuleset) {
  sandbox_caps again = sandbox_probe();
  EXPECT_EQ(again.landlock_abi, probed.landlock_abi);
  EXPECT_EQ(again.close_range, probed.close_range);
  add_root("r", root);
  char why[256] = "";
  int fd = sandbox_ruleset(&probed, roots, "/bin/true", why, sizeof why);
  if (landlock()) {
    EXPECT_GE(fd, 0) << why;
  } else {
    EXPECT_EQ(fd, -1);
  }
  if (fd >= 0)
    close(fd);
  sandbox_caps none{};
  none.close_range = probed.close_range;
  EXPECT_EQ(sandbox_ruleset(&none, roots, "/bin/true", why, sizeof why), -1);
}

// With Landlock a program reaches the system's folders (read and run), its
// roots (read and write) and nothing else, whatever path it is handed.
TEST_F(Confine, ProgramReachesOnlyRootsAndSystem) {
  REQUIRE_LANDLOCK();
  std::ofstream(root + "/in.txt") << "inside\n";
  add_root("r", root);
  struct {
    const char *what;
    std::string script;
    bool ok;
  } rows[] = {
      {"read in a root", "cat " + root + "/in.txt", true},
      {"write in a root", "echo x > " + root + "/new && mkdir " + root + "/sub", true},
      {"read /etc", "cat /etc/passwd >/dev/null", true},
      {"own /proc entry", "read -r l < /proc/self/status && [ \"${l%%:*}\" = Name ]", true},
      {"/dev/null both ways", "echo x >/dev/null && cat /dev/null", true},
      {"read outside", "cat " + outside + "/secret", false},
      {"list outside", "ls " + outside, false},
      {"write outside", "echo x > " + outside + "/planted", false},
      {"write /tmp", "echo x > /tmp/quelmo-confine-planted-$$", false},
      {"another process's environment", "cat /proc/1/environ", false},
      {"the host's memory map", "cat /proc/" + std::to_string(getpid()) + "/maps", false},
      {"the host's descriptors", "ls /proc/" + std::to_string(getpid()) + "/fd", false},
      {"write in /usr folders", "touch /usr/quelmo-planted", false},
      {"run a program a client wrote",
       "printf '#!/bin/sh\\necho ran\\n' > " + root + "/x.sh && chmod +x " + root + "/x.sh && " +
           root + "/x.sh",
       false},
  };
  for (auto &r : rows) {
    result got = sh(r.script, root);
    EXPECT_EQ(got.code == 0, r.ok) << r.what << ": " << got.out << got.err;
  }
  EXPECT_NE(access((outside + "/planted").c_str(), F_OK), 0);
  EXPECT_EQ(slurp(outside + "/secret"), "OUTSIDE\n");
}

// Runs fn in a forked child that has dropped to nobody, as an app is never
// root, and returns what it reported; when not root to begin with, runs it here.
std::string as_nobody(const std::function<std::string()> &fn) {
  if (geteuid() != 0)
    return fn();
  int p[2];
  if (pipe(p) != 0)
    return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string rep;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
      rep = "could not become nobody";
    else
      rep = fn();
    ssize_t w = write(p[1], rep.data(), rep.size());
    _exit(w == (ssize_t)rep.size() ? 0 : 1);
  }
  close(p[1]);
  std::string rep;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    rep.append(buf, (size_t)n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return rep;
}

// Opens the tree to nobody: a second client renames inside the root.
void open_to_all(const std::string &tmp, const std::vector<std::string> &writable) {
  chmod(tmp.c_str(), 0755);
  for (const std::string &d : writable)
    chmod(d.c_str(), 0777);
}

// A second client renames r/d and a planted link to /etc back and forth while
// the first runs "cat r/d/passwd". /etc is a folder the rules let every
// program read, so only handing the program the object the policy checked
// keeps it from /etc/passwd; the policy's own refusals of the link prove that
// the swap ran during the checks.
TEST_F(Confine, SymlinkSwapRaceReachesOnlyTheCheckedFile) {
  mkdir((root + "/d").c_str(), 0777);
  std::ofstream(root + "/d/passwd") << "inside\n";
  ASSERT_EQ(symlink("/etc", (root + "/lnk").c_str()), 0);
  open_to_all(tmp, {root, root + "/d"});
  add_root("r", root);
  ASSERT_EQ(quelmo_exec_allow("*", "/bin/cat", "@path"), 0);
  auto race = [this]() -> std::string {
    struct swapper_state {
      std::string root;
      int stop = 0;
      long swaps = 0;
      pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    } sw;
    sw.root = root;
    auto swap = [](void *arg) -> void * {
      swapper_state *st = (swapper_state *)arg;
      std::string d = st->root + "/d", lnk = st->root + "/lnk", hold = st->root + "/hold";
      for (long i = 0; i < 50000000; i++) {
        pthread_mutex_lock(&st->mu);
        int stop = st->stop;
        st->swaps = i;
        pthread_mutex_unlock(&st->mu);
        if (stop)
          break;
        rename(d.c_str(), hold.c_str());  // the real folder steps aside
        rename(lnk.c_str(), d.c_str());   // d now leads to /etc
        rename(d.c_str(), lnk.c_str());
        rename(hold.c_str(), d.c_str());  // and back
      }
      return nullptr;
    };
    pthread_t t;
    if (pthread_create(&t, nullptr, swap, &sw) != 0)
      return "no thread";
    int runs = 0, outside = 0, inside = 0, refused = 0, other = 0;
    // At least 2,000 runs, and on until the race has shown itself both ways
    // (a run that read the file, a run whose check met the link): how the two
    // threads interleave is the scheduler's choice, so the count is not fixed.
    uint64_t deadline = plat_now_ms() + 30000;
    for (; (runs < 2000 || inside == 0 || refused == 0) && runs < 50000 && plat_now_ms() < deadline;
         runs++) {
      result r = client("cat r/d/passwd");
      if (r.out.find("root:") != std::string::npos)
        outside++;
      else if (r.out == "inside\n")
        inside++;
      else if (r.code == 126 && r.err.find("symbolic link in path not followed") != std::string::npos)
        refused++;
      else
        other++;  // the walk found d stepped aside: "path does not exist"
    }
    pthread_mutex_lock(&sw.mu);
    sw.stop = 1;
    pthread_mutex_unlock(&sw.mu);
    pthread_join(t, nullptr);
    rename((root + "/hold").c_str(), (root + "/d").c_str());
    return std::to_string(outside) + " " + std::to_string(inside) + " " +
           std::to_string(refused) + " " + std::to_string(runs) + " " + std::to_string(other);
  };
  sandbox_caps none{};
  none.close_range = probed.close_range;
  struct {
    const char *who;
    const sandbox_caps *caps;
    bool nobody;
  } rows[] = {{"as this user", &probed, false},
              {"as nobody", &probed, true},
              {"without Landlock", &none, false}};
  for (auto &row : rows) {
    sandbox_force(row.caps);
    std::istringstream rep(row.nobody ? as_nobody(race) : race());
    int outside = -1, inside = -1, refused = -1, runs = -1, other = -1;
    rep >> outside >> inside >> refused >> runs >> other;
    EXPECT_EQ(outside, 0) << row.who << ": of " << runs << " runs";
    EXPECT_GT(inside, 0) << row.who << ": the program never ran";
    EXPECT_GT(refused, 0) << row.who << ": the checks never saw the swap: the race did not run";
    RecordProperty(std::string("runs ") + row.who, runs);
  }
}

// Nested roots "share" and "r" (inside it); a client renames a link to /
// over r's folder. The rules of the next program land on the folders the
// host added, not on /: a script it runs can write nothing outside them. And
// a request naming r is refused with a log line naming the root.
TEST_F(Confine, NestedRootRePointedKeepsItsRules) {
  const std::string share = root, inner = root + "/r";
  mkdir(inner.c_str(), 0777);
  std::ofstream(inner + "/own.txt") << "own\n";
  std::ofstream(share + "/w.sh") << "echo x > " << outside << "/planted\n"
                                 << "ls / >/dev/null && echo LISTED\n"
                                 << "cat r/own.txt held/own.txt 2>/dev/null\n";
  open_to_all(tmp, {share, outside});
  add_root("share", share);
  add_root("r", inner);
  ASSERT_EQ(quelmo_exec_allow("*", "/bin/cat", "@path"), 0);
  ASSERT_EQ(quelmo_exec_allow("*", "/bin/sh", "@path"), 0);
  ASSERT_EQ(symlink("/", (share + "/evroot").c_str()), 0);
  ASSERT_EQ(rename(inner.c_str(), (share + "/held").c_str()), 0);
  ASSERT_EQ(rename((share + "/evroot").c_str(), inner.c_str()), 0);

  result r = client("cat r/etc/passwd");
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = tu::log_with("why=argument 1: share root 'r' moved");
  EXPECT_EQ(lines.size(), 1u) << "the refusal names the root in the log";

  REQUIRE_LANDLOCK();
  auto script = [this]() -> std::string {
    result got = client("sh share/w.sh");
    return std::to_string(got.code) + "|" + got.out;
  };
  for (bool nobody : {false, true}) {
    std::string got = nobody ? as_nobody(script) : script();
    EXPECT_EQ(got.find("LISTED"), std::string::npos) << got;
    EXPECT_NE(got.find("own\n"), std::string::npos) << "the pinned folder is still a root: " << got;
    EXPECT_NE(access((outside + "/planted").c_str(), F_OK), 0) << (nobody ? "nobody" : "user");
  }
}

// "cat notes secret.txt" with a single-file root notes: the program must not
// run where the file's siblings are reachable by name.
TEST_F(Confine, SingleFileRootHidesItsSiblings) {
  mkdir((tmp + "/pub").c_str(), 0755);
  std::ofstream(tmp + "/pub/notes.txt") << "public notes\n";
  std::ofstream(tmp + "/pub/secret.txt") << "SIBLING SECRET\n";
  add_root("notes", tmp + "/pub/notes.txt");
  ASSERT_EQ(quelmo_exec_allow("*", "/bin/cat", "@path @word"), 0);
  ASSERT_EQ(quelmo_exec_allow("*", "/bin/ls", "-l @path @word"), 0);
  sandbox_caps none{};
  const sandbox_caps *paths[] = {&probed, &none};
  for (const sandbox_caps *caps : paths) {
    sandbox_force(caps);
    result r = client("cat notes");
    EXPECT_EQ(r.out, "public notes\n") << r.err;
    // The program would run in "/", where a word names a system file.
    for (const char *cmd : {"cat notes secret.txt", "ls -l notes etc"}) {
      r = client(cmd);
      EXPECT_EQ(r.code, 126) << cmd;
      EXPECT_EQ(r.out, "") << cmd;
      EXPECT_NE(r.err.find("would name a file outside every share root"), std::string::npos)
          << r.err;
    }
  }
  if (landlock()) {
    // Confined, even a program that knows the sibling's full path cannot read it.
    sandbox_force(nullptr);
    for (int32_t i = 0; i < roots->count; i++)
      close(roots->fd[i]);
    roots->count = 0;
    add_root("notes2", tmp + "/pub/notes.txt");
    result r = run({"/bin/cat", tmp + "/pub/notes.txt", tmp + "/pub/secret.txt"}, "/");
    EXPECT_EQ(r.out, "public notes\n");
    EXPECT_NE(r.code, 0);
  }
}

// A client that can write into a root plants a .gitconfig whose alias runs a
// shell command; git reads $HOME/.gitconfig, so HOME must not be a root.
TEST_F(Confine, HomeIsNoRootAndCannotBeWritten) {
  add_root("r", root);
  std::ofstream(root + "/.gitconfig") << "[alias]\n\tst = !touch " << root << "/PWNED\n";
  if (access("/usr/bin/git", X_OK) == 0) {
    ASSERT_EQ(quelmo_exec_allow("*", "/usr/bin/git", "@word"), 0);
    result r = client("git st");
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE(access((root + "/PWNED").c_str(), F_OK), 0) << "the planted alias ran";
  }
  result r = sh("printf %s \"$HOME\"", root);
  EXPECT_EQ(r.out, EXEC_HOME);
  struct stat st;
  EXPECT_NE(stat(EXEC_HOME, &st), 0) << EXEC_HOME " exists on this machine";
  if (landlock()) {
    // Confined, nothing may create it, so nothing can be planted in it.
    r = sh("mkdir -p \"$HOME\" && echo x > \"$HOME/.gitconfig\"", root);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(stat(EXEC_HOME, &st), 0);
  }
}

// The host ignores SIGPIPE, catches SIGUSR1 and blocks SIGUSR2 on the spawning
// thread: none of that may reach the program.
TEST_F(Confine, ProgramStartsWithDefaultSignals) {
  add_root("r", root);
  struct sigaction ign, caught, old_pipe, old_usr1;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  memset(&caught, 0, sizeof caught);
  caught.sa_handler = [](int) {};
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR1, &caught, &old_usr1);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  result r = run({"/bin/cat", "/proc/self/status"}, root);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream in(r.out);
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    for (const char *field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
      if (line.rfind(field, 0) == 0) {
        seen++;
        std::string v = line.substr(strlen(field));
        EXPECT_EQ(strtoull(v.c_str(), nullptr, 16), 0u) << line;
      }
    }
  }
  EXPECT_EQ(seen, 3) << r.out;
}

// Without Landlock (or where a seccomp filter forbids it) programs still start,
// the descriptor loop stands in for close_range, and the start says what is missing.
TEST_F(Confine, WithoutLandlockTheStartSaysSo) {
  add_root("r", root);
  std::string key = tmp + "/hostkey";
  sandbox_caps none{};
  struct {
    const sandbox_caps *caps;
    bool logged;
  } rows[] = {{&none, true}, {&probed, !landlock()}};
  for (auto &row : rows) {
    sandbox_force(row.caps);
    size_t before = tu::log_with("exec: kernel confinement unavailable").size();
    ASSERT_EQ(quelmo_start("127.0.0.1", 0, key.c_str(), nullptr), 0) << quelmo_last_error();
    quelmo_stop();
    size_t after = tu::log_with("exec: kernel confinement unavailable").size();
    EXPECT_EQ(after - before, row.logged ? 1u : 0u) << "abi " << row.caps->landlock_abi;
    int leak = open("/dev/null", O_RDONLY);  // not close-on-exec
    // Read from outside while the program sleeps: a shell listing its own
    // descriptors races its pipeline's.
    EXPECT_EQ(sleeper_fds(), "0 1 2 ") << "abi " << row.caps->landlock_abi;
    result r = sh("cat " + outside + "/secret >/dev/null", root);
    close(leak);
    // Unconfined, the outside file is readable: what the README says is left open.
    EXPECT_EQ(r.code == 0, row.caps->landlock_abi == 0) << r.err;
  }
}

// Programs the host itself starts must not inherit the library's sockets:
// the listening one and an accepted one are close-on-exec.
TEST_F(Confine, LibrarySocketsAreCloseOnExec) {
  std::string key = tmp + "/hostkey";
  ASSERT_EQ(quelmo_start("127.0.0.1", 0, key.c_str(), nullptr), 0) << quelmo_last_error();
  int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(cli, 0);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)quelmo_port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(cli, (sockaddr *)&sa, sizeof sa), 0);
  for (int t = 0; t < 5000 && quelmo_session_count() < 1; t += 5)
    sleep_ms(5);
  EXPECT_EQ(quelmo_session_count(), 1);
  int sockets = 0;
  for (int fd = 0; fd < 4096; fd++) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || strncmp(target, "socket:", 7) != 0)
      continue;
    sockets++;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 3) << "listening, accepted and our own client socket";
  close(cli);
  quelmo_stop();
}

}  // namespace
