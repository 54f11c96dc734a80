// What a program that runs client-supplied logic can do beyond files: the
// network, abstract sockets, signals to the host, capabilities; and whether
// anything it starts outlives it. Each confinement case runs as the test's own
// user (root in CI) and again in a child that dropped to nobody, as an app is
// never root. Also: the library's threads survive SIGPIPE and SIGXFSZ.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "exec/helper/exec_helper.h"
#include "exec/proc.h"
#include "exec/sandbox.h"
#include "plat/plat.h"
#include "testutil.h"

namespace {

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

typedef tu::run_result result;

// Starts args (bounded by max_ms) confined to cwd and collects everything.
result run(const std::vector<std::string> &args, const char *cwd, int max_ms = 10000) {
  sandbox_roots *roots = (sandbox_roots *)calloc(1, sizeof *roots);
  roots->count = 1;
  roots->fd[0] = open(cwd, O_PATH | O_CLOEXEC);
  result r = tu::run_program(args, cwd, roots, max_ms);
  close(roots->fd[0]);
  free(roots);
  return r;
}

bool gone(pid_t pid, int max_ms = 5000) {
  for (int t = 0; t < max_ms; t += 5) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
      return true;
    std::string stat;
    if (tu::read_file("/proc/" + std::to_string(pid) + "/stat", stat) &&
        stat.find(") Z ") != std::string::npos)
      return true;
    sleep_ms(5);
  }
  return false;
}

const char *PY = "/usr/bin/python3";

// Python probes: each prints "open" when the action succeeded, else "blocked".
std::string py_try(const std::string &body) {
  return "import socket, os, signal, sys\n"
         "try:\n" +
         body +
         "\n    print('open')\n"
         "except OSError as e:\n"
         "    print('blocked', e.errno)\n";
}

class Contain : public ::testing::Test {
 protected:
  std::string dir;
  sandbox_caps caps{};

  void SetUp() override {
    exec_helper_set(QUELMO_EXEC_HELPER);
    sandbox_force(nullptr);
    caps = sandbox_get();
    char buf[4096];
    std::string t = tu::make_temp_dir("contain");
    ASSERT_TRUE(realpath(t.c_str(), buf));
    dir = buf;
    chmod(dir.c_str(), 0777);
  }
  void TearDown() override {
    exec_helper_set(nullptr);
    tu::rm_rf(dir);
  }
};

// Runs fn in a child that first dropped to nobody (when we are root); the
// child's exit status is 0 when every expectation held.
template <typename F>
int as_nobody(F fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(90);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(Contain, ProgramReachesNoNetworkNoHostSignalNoCapability) {
  if (access(PY, X_OK) != 0)
    GTEST_SKIP() << "no python3 to act as the hostile program";
  // A TCP service of the host on loopback, and an abstract socket of the host.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, (sockaddr *)&sin, sizeof sin), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  socklen_t sl = sizeof sin;
  getsockname(lfd, (sockaddr *)&sin, &sl);
  int port = ntohs(sin.sin_port);
  int ufd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::string abs_name = "quelmo-contain-" + std::to_string(getpid());
  memcpy(sun.sun_path + 1, abs_name.data(), abs_name.size());
  socklen_t ulen = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + abs_name.size());
  ASSERT_EQ(bind(ufd, (sockaddr *)&sun, ulen), 0);
  ASSERT_EQ(listen(ufd, 8), 0);
  int host = getpid();

  struct row {
    const char *what;
    std::string script;
    bool held;  // whether this kernel has what closes it
    const char *missing;
  } rows[] = {
      {"TCP connect to the host's port",
       py_try("    socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), 2)"),
       caps.seccomp || caps.net_rights != 0, "seccomp or Landlock ABI 4"},
      {"listen on 0.0.0.0",
       py_try("    s = socket.socket(); s.bind(('0.0.0.0', 0)); s.listen(1)"),
       caps.seccomp || caps.net_rights != 0, "seccomp or Landlock ABI 4"},
      {"listen without bind (the kernel binds)",
       py_try("    s = socket.socket(); s.listen(1)"), caps.seccomp != 0, "seccomp"},
      {"UDP to loopback",
       py_try("    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'x', "
              "('127.0.0.1', 9))"),
       caps.seccomp != 0, "seccomp"},
      {"abstract socket of the host",
       py_try("    s = socket.socket(socket.AF_UNIX); s.connect('\\0" + abs_name + "')"),
       caps.scopes != 0, "Landlock ABI 6"},
      {"signal to the host",
       py_try("    os.kill(" + std::to_string(host) + ", signal.SIGCONT)"), caps.scopes != 0,
       "Landlock ABI 6"},
  };
  for (int who = 0; who < 2; who++) {
    for (const row &rw : rows) {
      if (!rw.held) {
        printf("[ SKIPPED  ] %s: this kernel lacks %s\n", rw.what, rw.missing);
        continue;
      }
      auto check = [&]() {
        result r = run({PY, "-c", rw.script}, dir.c_str());
        bool ok = r.code == 0 && r.out.rfind("blocked", 0) == 0;
        if (!ok)
          fprintf(stderr, "%s (%s): code %d out [%s] err [%s]\n", rw.what,
                  who ? "nobody" : "own user", r.code, r.out.c_str(), r.err.c_str());
        return ok;
      };
      if (who == 0)
        EXPECT_TRUE(check()) << rw.what;
      else
        EXPECT_EQ(as_nobody(check), 0) << rw.what << " as nobody";
    }
  }
  // Unix sockets the program makes itself still work.
  result un = run({PY, "-c", py_try("    a, b = socket.socketpair(); a.send(b'x'); b.recv(1)")},
                  dir.c_str());
  EXPECT_EQ(un.out, "open\n") << un.err;
  close(lfd);
  close(ufd);
}

TEST_F(Contain, CapabilitiesAreShed) {
  if (!caps.drop_caps)
    GTEST_SKIP() << "this process holds no capability (not root): nothing to shed";
  result r = run({"/bin/grep", "^Cap", "/proc/self/status"}, dir.c_str());
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char *set : {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000",
                          "CapEff:\t0000000000000000", "CapBnd:\t0000000000000000",
                          "CapAmb:\t0000000000000000"})
    EXPECT_NE(r.out.find(set), std::string::npos) << set << " in\n" << r.out;
}

// A detached descendant (new session, in the background) and one that went
// through a double fork: both gone once the program has ended, and the exit
// status does not wait for them although they hold the pipes.
TEST_F(Contain, NoDescendantOutlivesTheProgram) {
  if (!exec_supervised())
    GTEST_SKIP() << "no supervisor executable";
  std::string pids = dir + "/pids";
  std::string script = "setsid sh -c 'echo $$ >> " + pids +
                       "; exec sleep 300' & "
                       "(sh -c 'echo $$ >> " + pids + "; exec sleep 300' &) ; "
                       "while [ $(wc -l < " + pids + " 2>/dev/null || echo 0) -lt 2 ]; do sleep 0.01; done; "
                       "exit 7";
  result r = run({"/bin/sh", "-c", script}, dir.c_str());
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_LT(r.ms, 5000u) << "the exit status waited for the descendants";
  std::string listed;
  ASSERT_TRUE(tu::read_file(pids, listed));
  int seen = 0;
  for (size_t at = 0; at < listed.size();) {
    pid_t pid = atoi(listed.c_str() + at);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid)) << pid;
    seen++;
    at = listed.find('\n', at);
    at = at == std::string::npos ? listed.size() : at + 1;
  }
  EXPECT_EQ(seen, 2);
}

// The channel ending first (exec_free on a running program) takes the
// detached descendants too.
TEST_F(Contain, FreeTakesDetachedDescendants) {
  if (!exec_supervised())
    GTEST_SKIP() << "no supervisor executable";
  std::string pidfile = dir + "/pid";
  char(*argv)[EXEC_ARG_SIZE] = (char(*)[EXEC_ARG_SIZE])calloc(EXEC_MAX_ARGS, EXEC_ARG_SIZE);
  snprintf(argv[0], EXEC_ARG_SIZE, "/bin/sh");
  snprintf(argv[1], EXEC_ARG_SIZE, "-c");
  snprintf(argv[2], EXEC_ARG_SIZE, "setsid sh -c 'echo $$ > %s; exec sleep 300' & sleep 300",
           pidfile.c_str());
  sandbox_roots *roots = (sandbox_roots *)calloc(1, sizeof *roots);
  roots->count = 1;
  roots->fd[0] = open(dir.c_str(), O_PATH | O_CLOEXEC);
  char why[256] = "";
  exec_proc *p = exec_spawn(argv, 3, dir.c_str(), nullptr, roots, why, sizeof why);
  free(argv);
  close(roots->fd[0]);
  free(roots);
  ASSERT_TRUE(p) << why;
  std::string text;
  for (int t = 0; t < 2500 && atoi(text.c_str()) == 0; t++) {
    tu::read_file(pidfile, text);
    sleep_ms(2);
  }
  pid_t detached = atoi(text.c_str());
  ASSERT_GT(detached, 0);
  exec_free(p);
  EXPECT_TRUE(gone(detached));
}

// A fork loop ends at the bound with the notice, and takes its processes along.
TEST_F(Contain, ForkLoopEndsAtTheBound) {
  if (!exec_supervised())
    GTEST_SKIP() << "no supervisor executable";
  std::string pids = dir + "/pids";
  // Far more forks than the bound: the supervisor looks every 20 ms, and a
  // loaded machine may let a few hundred through between two looks.
  std::string script = "i=0; while [ $i -lt 5000 ]; do sleep 300 & echo $! >> " + pids +
                       "; i=$((i+1)); done; wait";
  result r = run({"/bin/sh", "-c", script}, dir.c_str(), 20000);
  EXPECT_EQ(r.code, 137);
  EXPECT_TRUE(r.limit_hit);
  EXPECT_NE(r.err.find("quelmo: process limit reached, killed"), std::string::npos) << r.err;
  std::string listed;
  ASSERT_TRUE(tu::read_file(pids, listed));
  size_t lines = 0;
  for (char ch : listed)
    lines += ch == '\n';
  EXPECT_LT(lines, 5000u) << "the loop ran to its end";
  pid_t last = 0;
  for (size_t at = 0; at < listed.size();) {
    last = atoi(listed.c_str() + at);
    at = listed.find('\n', at);
    at = at == std::string::npos ? listed.size() : at + 1;
  }
  ASSERT_GT(last, 0);
  EXPECT_TRUE(gone(last));
}

// The exit status follows the end of the pipes at once: no poll interval.
TEST_F(Contain, ExitSeenAsSoonAsPipesClose) {
  for (int i = 0; i < 5; i++) {
    result r = run({"/bin/echo", "hi"}, dir.c_str());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "hi\n");
  }
}

// Without the executable the start falls back to a direct one, and says so.
TEST_F(Contain, MissingSupervisorFallsBack) {
  exec_helper_set((dir + "/nothing-here").c_str());
  result r = run({"/bin/sh", "-c", "echo ok; exit 3"}, dir.c_str());
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "ok\n");
}

// The library's threads: a write past the file-size limit and a send to a
// closed peer fail with EFBIG and EPIPE; the process lives and its own
// SIGPIPE disposition is what it set. Run in a child, since the limit and the
// handler are process-wide.
void *fsize_thread(void *arg) {
  int *res = (int *)arg;
  std::string path = tu::make_temp_dir("fsize") + "/big";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  static char block[1 << 16];
  ssize_t n = 0;
  for (int i = 0; i < 64 && n >= 0; i++)
    n = write(fd, block, sizeof block);
  res[0] = n < 0 ? errno : 0;
  close(fd);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  close(sv[1]);
  int64_t s = plat_send(sv[0], "x", 1);
  res[1] = s < 0 ? errno : 0;
  close(sv[0]);
  return nullptr;
}

volatile sig_atomic_t s_host_pipe_handler_ran;
void host_pipe_handler(int) {
  s_host_pipe_handler_ran = 1;
}

TEST(LibraryThreads, SurviveSigpipeAndSigxfsz) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, host_pipe_handler);
    struct rlimit rl = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &rl);
    int res[2] = {-1, -1};
    plat_thread t;
    if (plat_thread_start(&t, fsize_thread, res, 0) != 0)
      _exit(10);
    plat_thread_join(t);
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    if (res[0] != EFBIG)
      _exit(11);
    if (res[1] != EPIPE)
      _exit(12);
    if (now.sa_handler != host_pipe_handler || plat_net_init() != 0)
      _exit(13);
    sigaction(SIGPIPE, nullptr, &now);
    _exit(now.sa_handler == host_pipe_handler ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the host died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
