// Process runner: real children through exec_spawn/exec_pump/exec_kill/exec_free,
// and the per-pass servicing of a program channel with its limits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "conn/chan_exec.h"
#include "conn/channel.h"
#include "conn/conn.h"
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

std::string str(const wbuf &b) {
  return std::string((const char *)b.data, b.len);
}

std::string last_log() {
  return quelmo_log_line(quelmo_log_count() - 1);
}

// Waits (bounded) until pid no longer exists as a live process.
bool gone(pid_t pid, int max_ms = 5000) {
  for (int t = 0; t < max_ms; t += 10) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
      return true;
    // A zombie reparented to init counts as gone: it runs no code.
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(st, line)) {
      size_t close_paren = line.rfind(')');
      if (close_paren != std::string::npos && line.size() > close_paren + 2 &&
          line[close_paren + 2] == 'Z')
        return true;
    }
    sleep_ms(10);
  }
  return false;
}

// Every case runs twice: under the supervisor, and started directly as when
// the supervisor executable is missing.
class Proc : public ::testing::TestWithParam<int> {
 protected:
  std::string dir;
  char (*argv)[EXEC_ARG_SIZE] = nullptr;
  sandbox_roots *roots = nullptr;  // the temporary folder, as the one share root
  wbuf out{}, err{};

  void SetUp() override {
    g_init();
    exec_helper_set(GetParam() ? QUELMO_EXEC_HELPER : "");
    dir = tu::make_temp_dir("proc");
    char buf[4096];
    ASSERT_TRUE(realpath(dir.c_str(), buf));
    dir = buf;
    argv = (char(*)[EXEC_ARG_SIZE])calloc(EXEC_MAX_ARGS, EXEC_ARG_SIZE);
    roots = (sandbox_roots *)calloc(1, sizeof *roots);
    roots->count = 1;
    roots->fd[0] = open(dir.c_str(), O_PATH | O_CLOEXEC);
    wb_init(&out, CHAN_OUT_LIMIT);
    wb_init(&err, CHAN_ERR_LIMIT);
  }
  void TearDown() override {
    wb_free(&out);
    wb_free(&err);
    free(argv);
    close(roots->fd[0]);
    free(roots);
    tu::rm_rf(dir);
  }

  // The program itself: under the supervisor its first child (waited for,
  // bounded), else the child the runner started.
  pid_t program_pid(const exec_proc *p) {
    if (!GetParam())
      return p->pid;
    std::string path = "/proc/" + std::to_string(p->pid) + "/task/" + std::to_string(p->pid) +
                       "/children";
    for (int t = 0; t < 5000; t += 2) {
      std::string kids;
      tu::read_file(path, kids);
      if (atoi(kids.c_str()) > 0)
        return atoi(kids.c_str());
      sleep_ms(2);
    }
    ADD_FAILURE() << "the supervisor started no program";
    return p->pid;
  }

  int32_t set_args(const std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); i++)
      snprintf(argv[i], EXEC_ARG_SIZE, "%s", args[i].c_str());
    return (int32_t)args.size();
  }

  exec_proc *spawn_sh(const std::string &script, const std::string &cwd = "") {
    int32_t n = set_args({"/bin/sh", "-c", script});
    char why[256] = "";
    exec_proc *p =
        exec_spawn(argv, n, cwd.empty() ? dir.c_str() : cwd.c_str(), nullptr, roots, why, sizeof why);
    EXPECT_NE(p, nullptr) << why;
    return p;
  }

  // Pumps until the child is done (bounded); returns its exit code or -1.
  int32_t run(exec_proc *p, uint64_t budget = 1u << 30, int max_ms = 10000) {
    int32_t code = -1;
    for (int t = 0; t < max_ms; t += 2) {
      if (exec_pump(p, &out, &err, budget, &code) == 1)
        return code;
      sleep_ms(2);
    }
    ADD_FAILURE() << "child did not finish";
    return -1;
  }
};

TEST_P(Proc, CollectsBothStreamsAndStatus) {
  exec_proc *p = spawn_sh("printf 'to out'; printf 'to err' >&2; printf ' more'; exit 3");
  ASSERT_TRUE(p);
  EXPECT_GT(p->pid, 0);
  EXPECT_EQ(run(p), 3);
  EXPECT_EQ(str(out), "to out more");
  EXPECT_EQ(str(err), "to err");
  EXPECT_TRUE(p->reaped && p->out_eof && p->err_eof);
  exec_free(p);
}

TEST_P(Proc, ExitStatuses) {
  std::string noexec = dir + "/noexec.sh";
  std::ofstream(noexec) << "this is not a program\n";
  chmod(noexec.c_str(), 0755);
  struct {
    std::vector<std::string> args;
    std::string cwd;
    int32_t want;
  } rows[] = {
      {{"/bin/sh", "-c", "exit 0"}, "", 0},
      {{"/bin/sh", "-c", "exit 255"}, "", 255},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, "", 139},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "", 143},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "", 137},
      // The working directory vanished between the decision and the start.
      {{"/bin/sh", "-c", "exit 0"}, "/nonexistent/quelmo-dir", 126},
      // Executable bit set but not a loadable program: execve fails in the child.
      {{noexec}, "", 127},
  };
  for (auto &r : rows) {
    int32_t n = set_args(r.args);
    char why[256] = "";
    exec_proc *p =
        exec_spawn(argv, n, r.cwd.empty() ? dir.c_str() : r.cwd.c_str(), nullptr, roots, why, sizeof why);
    ASSERT_TRUE(p) << why;
    EXPECT_EQ(run(p), r.want) << r.args.back();
    exec_free(p);
  }
}

TEST_P(Proc, RefusesWhatCannotRun) {
  std::string plain = dir + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  chmod(plain.c_str(), 0644);
  for (const std::string &prog : {dir + "/missing", plain, dir, std::string("/dev/null")}) {
    int32_t n = set_args({prog});
    char why[256] = "";
    EXPECT_EQ(exec_spawn(argv, n, dir.c_str(), nullptr, roots, why, sizeof why), nullptr) << prog;
    EXPECT_STREQ(why, "program not found or not executable") << prog;
  }
}

TEST_P(Proc, EnvironmentIsExactlyFourEntries) {
  setenv("QUELMO_SHOULD_NOT_LEAK", "1", 1);
  int32_t n = set_args({"/usr/bin/env"});
  char why[256];
  exec_proc *p = exec_spawn(argv, n, dir.c_str(), nullptr, roots, why, sizeof why);
  ASSERT_TRUE(p) << why;
  EXPECT_EQ(run(p), 0);
  EXPECT_EQ(str(out), "PATH=/usr/bin:/bin\nLANG=C.UTF-8\nLC_ALL=C.UTF-8\nHOME=" EXEC_HOME "\n");
  exec_free(p);
  wb_reset(&out);
  p = spawn_sh("pwd; test -t 0 || cat; echo end");
  EXPECT_EQ(run(p), 0);
  // Standard input is /dev/null, so cat ends at once.
  EXPECT_EQ(str(out), dir + "\nend\n");
  exec_free(p);
}

// True once pid sits in its sleep call. Before that the program may still be
// starting: the dynamic loader and the locale loading open and close
// descriptors of their own (3 and up) after execve, which a look at
// /proc/<pid>/fd must not take for a leak.
bool asleep(pid_t pid) {
  std::string text;
  if (!tu::read_file("/proc/" + std::to_string(pid) + "/syscall", text))
    return false;
  long nr = strtol(text.c_str(), nullptr, 10);
  return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
}

std::set<std::string> descriptors(pid_t pid) {
  std::set<std::string> fds;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d)
    return fds;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      fds.insert(e->d_name);
  closedir(d);
  return fds;
}

TEST_P(Proc, NoDescriptorAboveTwo) {
  // A descriptor the server process holds without close-on-exec.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  int high = dup2(leak, 200);
  ASSERT_EQ(high, 200);
  int32_t n = set_args({"/bin/sleep", "10"});
  char why[256];
  exec_proc *p = exec_spawn(argv, n, dir.c_str(), nullptr, roots, why, sizeof why);
  ASSERT_TRUE(p) << why;
  pid_t prog = program_pid(p);
  std::string proc_dir = "/proc/" + std::to_string(prog);
  for (int t = 0; t < 5000 && !asleep(prog); t += 5)
    sleep_ms(5);
  ASSERT_TRUE(asleep(prog));
  EXPECT_EQ(descriptors(prog), (std::set<std::string>{"0", "1", "2"}));
  char target[512] = "";
  ssize_t k = readlink((proc_dir + "/fd/0").c_str(), target, sizeof target - 1);
  EXPECT_EQ(std::string(target, k > 0 ? k : 0), "/dev/null");
  // Its own process group (the supervisor's, when there is one).
  EXPECT_EQ(getpgid(prog), p->pid);
  // Our read ends do not leak into other programs either.
  EXPECT_TRUE(fcntl(p->out_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p->err_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p->out_fd, F_GETFL) & O_NONBLOCK);
  exec_free(p);
  close(high);
  close(leak);
}

// Another thread of the host opens descriptors without close-on-exec all the
// time, with and without close_range: no child ever keeps one.
TEST_P(Proc, NoDescriptorAboveTwoWhileAnotherThreadOpens) {
  struct opener_state {
    int stop = 0;
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  } st;
  auto opener = [](void *arg) -> void * {
    opener_state *s = (opener_state *)arg;
    for (int i = 0; i < 100000000; i++) {
      pthread_mutex_lock(&s->mu);
      int stop = s->stop;
      pthread_mutex_unlock(&s->mu);
      if (stop)
        break;
      int fds[8];
      for (int &fd : fds)
        fd = open("/dev/null", O_RDONLY);
      for (int fd : fds)
        close(fd);
    }
    return nullptr;
  };
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, opener, &st), 0);
  sandbox_caps probed = sandbox_get(), loop_only = probed;
  loop_only.close_range = 0;
  const sandbox_caps *paths[] = {&probed, &loop_only};
  for (const sandbox_caps *caps : paths) {
    sandbox_force(caps);
    for (int i = 0; i < 10; i++) {
      int32_t n = set_args({"/bin/sleep", "10"});
      char why[256];
      exec_proc *p = exec_spawn(argv, n, dir.c_str(), nullptr, roots, why, sizeof why);
      ASSERT_TRUE(p) << why;
      pid_t prog = program_pid(p);
      for (int w = 0; w < 5000 && !asleep(prog); w += 2)
        sleep_ms(2);
      EXPECT_TRUE(asleep(prog));
      EXPECT_EQ(descriptors(prog), (std::set<std::string>{"0", "1", "2"}))
          << "close_range " << caps->close_range;
      exec_free(p);
    }
  }
  sandbox_force(nullptr);
  pthread_mutex_lock(&st.mu);
  st.stop = 1;
  pthread_mutex_unlock(&st.mu);
  pthread_join(t, nullptr);
}

TEST_P(Proc, WorksWhenHostClosedStandardDescriptors) {
  pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    close(0);
    close(1);
    close(2);
    exec_proc *p = spawn_sh("printf out; printf err >&2; exit 7");
    int ok = p != nullptr;
    int32_t code = -1;
    for (int t = 0; ok && t < 5000; t++) {
      if (exec_pump(p, &out, &err, 1 << 20, &code) == 1)
        break;
      sleep_ms(1);
    }
    ok = ok && code == 7 && str(out) == "out" && str(err) == "err";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_P(Proc, BackgroundChildHoldingPipesIsKilled) {
  // The shell exits at once; its background child would keep both pipes open.
  exec_proc *p = spawn_sh("sleep 30 & echo $!; exit 5");
  ASSERT_TRUE(p);
  EXPECT_EQ(run(p, 1u << 30, 5000), 5);
  pid_t bg = atoi(str(out).c_str());
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone(bg));
  exec_free(p);
}

// The group is signalled while its leader is an uncollected zombie, so the
// number still names this group; after collection nothing is signalled (the
// number may by then belong to an unrelated group).
TEST_P(Proc, GroupKilledBeforeLeaderIsCollected) {
  exec_proc *p = spawn_sh("sleep 30 & echo $!; exit 5");
  ASSERT_TRUE(p);
  int32_t code = -1;
  int r = 0, zombie_passes = 0;
  for (int t = 0; t < 5000 && r == 0; t++) {
    r = exec_pump(p, &out, &err, 1u << 20, &code);
    if (r == 0 && p->exited) {
      // Its end is seen, the sleeper still holds the pipes: not yet collected.
      EXPECT_FALSE(p->reaped);
      std::string stat;
      ASSERT_TRUE(tu::read_file("/proc/" + std::to_string(p->pid) + "/stat", stat))
          << "the leader was collected before its group was killed";
      EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
      zombie_passes++;
    }
    if (r == 0)
      sleep_ms(1);
  }
  ASSERT_EQ(r, 1);
  EXPECT_EQ(code, 5);
  // The supervisor kills the sleeper itself as soon as the program ends, so
  // the runner may never see this state.
  if (!GetParam()) {
    EXPECT_GT(zombie_passes, 0);
  }
  EXPECT_TRUE(p->reaped);
  pid_t bg = atoi(str(out).c_str());
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone(bg));
  // What chan_release does afterwards: no signal reaches a collected group.
  exec_kill(p);
  EXPECT_EQ(p->kill_misses, 0);
  EXPECT_EQ(p->exit_code, 5);
  exec_free(p);
}

TEST_P(Proc, KillTakesTheWholeGroup) {
  exec_proc *p = spawn_sh("sleep 30 & echo $!; sleep 30");
  ASSERT_TRUE(p);
  std::string got;
  int32_t code;
  for (int t = 0; t < 5000 && got.find('\n') == std::string::npos; t += 5) {
    EXPECT_EQ(exec_pump(p, &out, &err, 1 << 20, &code), 0);
    got = str(out);
    sleep_ms(5);
  }
  pid_t bg = atoi(got.c_str());
  ASSERT_GT(bg, 0);
  pid_t pid = p->pid;
  exec_kill(p);
  EXPECT_TRUE(p->reaped);
  EXPECT_EQ(p->exit_code, 137);
  EXPECT_TRUE(gone(bg));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already collected
  exec_kill(nullptr);
  exec_free(p);
}

TEST_P(Proc, FreeOfRunningChildCollectsIt) {
  exec_proc *p = spawn_sh("sleep 30");
  ASSERT_TRUE(p);
  pid_t pid = p->pid;
  exec_free(p);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  exec_free(nullptr);
}

TEST_P(Proc, BudgetBoundsEachPump) {
  exec_proc *p = spawn_sh("printf 0123456789abcdef; printf XYZ >&2");
  ASSERT_TRUE(p);
  int32_t code;
  // Budget 10: exactly ten bytes, whatever the child has written by then.
  for (int t = 0; t < 2000 && out.len < 10; t += 2) {
    exec_pump(p, &out, &err, 10 - out.len, &code);
    sleep_ms(2);
  }
  EXPECT_EQ(str(out), "0123456789");
  sleep_ms(50);
  EXPECT_EQ(exec_pump(p, &out, &err, 0, &code), 0);  // nothing read with no budget
  EXPECT_EQ(out.len, 10u);
  EXPECT_EQ(err.len, 0u);
  EXPECT_EQ(run(p), 0);
  EXPECT_EQ(str(out), "0123456789abcdef");
  EXPECT_EQ(str(err), "XYZ");
  exec_free(p);
}

// A fast writer and a slow reader: reads stop at the buffer's room instead of
// overflowing it, and every byte still arrives in order.
TEST_P(Proc, ReadsNeverOverflowTheBuffers) {
  std::string want_out, want_err;
  char b[16];
  for (int i = 0; i < 40000; i++) {
    snprintf(b, sizeof b, "%07d\n", i);
    want_out += b;
    if (i % 2 == 0)
      want_err += b;
  }
  std::ofstream(dir + "/o.txt") << want_out;
  std::ofstream(dir + "/e.txt") << want_err;
  wb_free(&out);
  wb_free(&err);
  wb_init(&out, 5000);
  wb_init(&err, 3000);
  exec_proc *p = spawn_sh("cat o.txt & cat e.txt >&2; wait");
  ASSERT_TRUE(p);
  sleep_ms(50);  // let both pipes fill up
  std::string all_out, all_err;
  int32_t code = -1;
  int r = 0;
  // Bounded by time too: on a busy machine the two cats may lag far behind.
  uint64_t deadline = plat_now_ms() + 30000;
  for (int pass = 0; pass < 50000000 && r == 0 && plat_now_ms() < deadline; pass++) {
    r = exec_pump(p, &out, &err, 1u << 30, &code);
    ASSERT_FALSE(out.failed);
    ASSERT_FALSE(err.failed);
    ASSERT_LE(out.len, 5000u);
    ASSERT_LE(err.len, 3000u - 64);  // room stays for the kill notices
    // The client takes a little at a time.
    uint64_t take_out = out.len < 700 ? out.len : 700, take_err = err.len < 300 ? err.len : 300;
    all_out.append((const char *)out.data, take_out);
    all_err.append((const char *)err.data, take_err);
    wb_consume(&out, take_out);
    wb_consume(&err, take_err);
  }
  ASSERT_EQ(r, 1);
  EXPECT_EQ(code, 0);
  all_out.append((const char *)out.data, out.len);
  all_err.append((const char *)err.data, err.len);
  EXPECT_TRUE(all_out == want_out) << all_out.size() << " bytes of " << want_out.size();
  EXPECT_TRUE(all_err == want_err) << all_err.size() << " bytes of " << want_err.size();
  exec_free(p);
}

// ---- servicing a program channel ----

class Service : public Proc {
 protected:
  conn *c = nullptr;
  chan *ch = nullptr;

  void SetUp() override {
    Proc::SetUp();
    c = (conn *)calloc(1, sizeof(conn));
    snprintf(c->peer, sizeof c->peer, "%s", "198.51.100.7");
    snprintf(c->user, sizeof c->user, "%s", "alice");
    ch = &c->chans[0];
    ch->in_use = 1;
    ch->conn = c;
    wb_init(&ch->out_buf, CHAN_OUT_LIMIT);
    wb_init(&ch->err_buf, CHAN_ERR_LIMIT);
    pthread_mutex_lock(&G.mutex);
    G.exec_enabled = 0;
    G.allow_count = 0;
    pthread_mutex_unlock(&G.mutex);
    tu::clear_roots();
  }
  void TearDown() override {
    exec_free(ch->exec);
    wb_free(&ch->out_buf);
    wb_free(&ch->err_buf);
    free(c);
    pthread_mutex_lock(&G.mutex);
    G.exec_enabled = 0;
    G.allow_count = 0;
    pthread_mutex_unlock(&G.mutex);
    tu::clear_roots();
    Proc::TearDown();
  }

  void start_sh(const std::string &script) {
    ch->exec = spawn_sh(script);
    ch->kind = CHAN_KIND_PROG;
    ch->exec_start_ms = (int64_t)plat_now_ms();
    snprintf(ch->argv_text, sizeof ch->argv_text, "/bin/sh -c %s", script.c_str());
  }

  // Services until the child's end is handled; the client drains at most
  // drain bytes of output per pass (sent bytes count into bytes_out).
  void service(uint32_t timeout_ms, uint32_t cap, uint64_t drain = 0, int max_ms = 10000,
               std::string *sent = nullptr) {
    for (int t = 0; t < max_ms * 2 && !ch->exec_done; t++) {
      exec_service(c, ch, timeout_ms, cap, plat_now_ms());
      ASSERT_FALSE(ch->out_buf.failed);
      ASSERT_FALSE(ch->err_buf.failed);
      uint64_t n = ch->out_buf.len < drain ? ch->out_buf.len : drain;
      if (sent)
        sent->append((const char *)ch->out_buf.data, n);
      wb_consume(&ch->out_buf, n);
      ch->bytes_out += n;
      if (!ch->exec_done)
        usleep(500);
    }
    ASSERT_TRUE(ch->exec_done) << "program channel did not end";
  }
};

TEST_P(Service, NormalEndAndLogLine) {
  start_sh("printf abc; printf de >&2; exit 3");
  service(5000, 1000);
  EXPECT_TRUE(ch->finishing);
  EXPECT_EQ(ch->exit_status, 3);
  EXPECT_EQ(str(ch->out_buf), "abc");
  EXPECT_EQ(str(ch->err_buf), "de");
  std::string line = last_log();
  EXPECT_EQ(line.rfind("exec end 198.51.100.7 user=alice argv=[/bin/sh -c printf abc; printf de "
                       ">&2; exit 3] exit=3 dur_ms=",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(" bytes_out=5"), std::string::npos) << line;
}

TEST_P(Service, TimeOut) {
  start_sh("printf partial; exec sleep 30");
  uint64_t t0 = plat_now_ms();
  service(200, 1000);
  EXPECT_GE(plat_now_ms() - t0, 200u);
  EXPECT_EQ(ch->exit_status, 124);
  EXPECT_EQ(str(ch->out_buf), "partial");
  EXPECT_EQ(str(ch->err_buf), "quelmo: timeout, killed\n");
  EXPECT_TRUE(ch->exec->reaped);
  EXPECT_NE(last_log().find(" exit=124 "), std::string::npos);
}

TEST_P(Service, OutputCap) {
  struct {
    uint64_t drain;
    const char *script;
  } rows[] = {
      {0, "exec yes"},    // nothing sent: the buffer alone reaches the cap
      {333, "exec yes"},  // sent bytes count too
      {0, "yes >&2"},     // standard error counts as output
      {0, "yes & yes >&2 & wait"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.script);
    TearDown();
    SetUp();
    start_sh(r.script);
    std::string sent;
    service(10000, 4096, r.drain, 10000, &sent);
    EXPECT_EQ(ch->exit_status, 125);
    std::string err_text = str(ch->err_buf);
    const std::string notice = "quelmo: output cap reached, killed\n";
    ASSERT_GE(err_text.size(), notice.size());
    EXPECT_EQ(err_text.substr(err_text.size() - notice.size()), notice);
    uint64_t produced = ch->bytes_out + ch->out_buf.len + ch->err_buf.len - notice.size();
    EXPECT_EQ(produced, 4096u);
    EXPECT_EQ(sent.size(), ch->bytes_out);
  }
}

TEST_P(Service, BackPressureLeavesChildBlocked) {
  std::vector<uint8_t> fill(EXEC_BACKPRESSURE + 1, 'f');
  wb_put(&ch->out_buf, fill.data(), fill.size());
  start_sh("printf hello");
  for (int i = 0; i < 100; i++) {
    exec_service(c, ch, 10000, 1u << 28, plat_now_ms());
    usleep(1000);
  }
  EXPECT_FALSE(ch->exec_done);
  EXPECT_EQ(ch->out_buf.len, fill.size());
  // The client catches up; the rest follows.
  wb_consume(&ch->out_buf, ch->out_buf.len);
  service(10000, 1u << 28);
  EXPECT_EQ(ch->exit_status, 0);
  EXPECT_EQ(str(ch->out_buf), "hello");
}

// The full-size channel buffers with a cap far above them: a fast program and
// a client that takes nothing must not push either buffer to its limit.
TEST_P(Service, FullBuffersStallTheProgramInsteadOfDroppingOutput) {
  start_sh("head -c 40000000 /dev/zero; head -c 3000000 /dev/zero >&2; printf tail");
  for (int i = 0; i < 400; i++) {
    exec_service(c, ch, 60000, 1u << 28, plat_now_ms());
    ASSERT_FALSE(ch->out_buf.failed);
    ASSERT_LE(ch->out_buf.len, (uint64_t)CHAN_OUT_LIMIT);
  }
  EXPECT_FALSE(ch->exec_done);
  std::string sent;
  uint64_t err_total = 0;
  // Bounded by time as well as by count: on a loaded machine the shell
  // may need longer than a fixed number of polls.
  uint64_t deadline = plat_now_ms() + 30000;
  for (int t = 0; t < 5000000 && !ch->exec_done && plat_now_ms() < deadline; t++) {
    exec_service(c, ch, 60000, 1u << 28, plat_now_ms());
    ASSERT_FALSE(ch->out_buf.failed);
    ASSERT_FALSE(ch->err_buf.failed);
    ASSERT_LE(ch->err_buf.len, (uint64_t)CHAN_ERR_LIMIT - 64);
    uint64_t n = ch->out_buf.len;
    ch->bytes_out += n + ch->err_buf.len;
    err_total += ch->err_buf.len;
    if (n > 4) {
      EXPECT_EQ(std::string((const char *)ch->out_buf.data, n - 4).find_first_not_of('\0'),
                std::string::npos);
    }
    sent.append((const char *)ch->out_buf.data + (n > 4 ? n - 4 : 0), n > 4 ? 4 : n);
    if (sent.size() > 8)
      sent.erase(0, sent.size() - 8);
    wb_consume(&ch->out_buf, n);
    wb_consume(&ch->err_buf, ch->err_buf.len);
  }
  ASSERT_TRUE(ch->exec_done);
  EXPECT_EQ(ch->exit_status, 0);
  EXPECT_EQ(ch->bytes_out, 40000000u + 3000000u + 4u);
  EXPECT_EQ(err_total, 3000000u);
  EXPECT_EQ(sent.substr(sent.size() - 4), "tail");
}

TEST_P(Service, NoticeFitsAfterFullStandardError) {
  start_sh("head -c 2000000 /dev/zero >&2; exec sleep 30");
  service(500, 1u << 28);
  EXPECT_EQ(ch->exit_status, 124);
  std::string e = str(ch->err_buf);
  EXPECT_LE(e.size(), (size_t)CHAN_ERR_LIMIT);
  EXPECT_EQ(e.substr(e.size() - 24), "quelmo: timeout, killed\n");
}

// ---- refusals and the start sequence ----

TEST_P(Service, RefuseReportsAndLogs) {
  exec_refuse(c, ch, "rm -rf \x1b[2J", "'rm' is not on the allow-list for user 'alice'");
  EXPECT_EQ(ch->kind, CHAN_KIND_REFUSED);
  EXPECT_TRUE(ch->finishing);
  EXPECT_EQ(ch->exit_status, 126);
  EXPECT_EQ(str(ch->err_buf),
            "quelmo: exec refused: 'rm' is not on the allow-list for user 'alice'\n");
  EXPECT_EQ(last_log(),
            "exec refused 198.51.100.7 user=alice cmd=[rm -rf ?[2J] exit=126 "
            "why='rm' is not on the allow-list for user 'alice'");
  wb_reset(&ch->err_buf);
  exec_refuse(c, ch, std::string(300, 'c').c_str(), std::string(500, 'r').c_str());
  EXPECT_EQ(ch->err_buf.len, 399u);
  EXPECT_NE(last_log().find("cmd=[" + std::string(200, 'c') + "] exit=126"), std::string::npos);
}

TEST_P(Service, StartRefusals) {
  struct {
    std::string cmd;
    int enabled;
    const char *why;
  } rows[] = {
      {std::string(4097, 'a'), 1, "command too long"},
      {std::string("ls\0x", 4), 1, "NUL in command"},
      {"ls", 0, "exec is disabled"},
      {"ls", 1, "'ls' is not on the allow-list for user 'alice'"},
      {"missing", 1, "program not found or not executable"},
      {"ls;x", 1, "shell metacharacter ';' is not allowed unquoted (no shell is used)"},
  };
  quelmo_exec_allow("alice", (dir + "/missing").c_str(), "");
  ASSERT_EQ(quelmo_add_root("here", dir.c_str()), 0) << quelmo_last_error();
  for (auto &row : rows) {
    SCOPED_TRACE(row.why);
    pthread_mutex_lock(&G.mutex);
    G.exec_enabled = row.enabled;
    pthread_mutex_unlock(&G.mutex);
    ch->kind = CHAN_KIND_NONE;
    wb_reset(&ch->err_buf);
    exec_start(c, ch, (const uint8_t *)row.cmd.data(), (uint32_t)row.cmd.size());
    EXPECT_EQ(ch->kind, CHAN_KIND_REFUSED);
    EXPECT_EQ(ch->exit_status, 126);
    EXPECT_EQ(ch->exec, nullptr);
    EXPECT_EQ(str(ch->err_buf), std::string("quelmo: exec refused: ") + row.why + "\n");
    EXPECT_NE(last_log().find(std::string("exit=126 why=") + row.why), std::string::npos);
  }
}

TEST_P(Service, StartRunsAllowedProgram) {
  std::string script = dir + "/show";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\"; pwd\n";
  chmod(script.c_str(), 0755);
  mkdir((dir + "/sub").c_str(), 0755);
  std::string long_word(700, 'w');
  quelmo_exec_allow("*", script.c_str(), "@path @word -x");
  pthread_mutex_lock(&G.mutex);
  G.exec_enabled = 1;
  pthread_mutex_unlock(&G.mutex);
  ASSERT_EQ(quelmo_add_root("here", dir.c_str()), 0) << quelmo_last_error();
  std::string cmd = "show -x 'here/sub' " + long_word + " -x";
  exec_start(c, ch, (const uint8_t *)cmd.data(), (uint32_t)cmd.size());
  ASSERT_EQ(ch->kind, CHAN_KIND_PROG) << str(ch->err_buf);
  ASSERT_NE(ch->exec, nullptr);
  // The log shows the folder the path resolved to; the program gets it as an
  // inherited descriptor. The long word is cut at the field's end and the
  // last -x no longer fits.
  std::string want_text = (script + " -x " + dir + "/sub " + long_word).substr(0, 599);
  EXPECT_EQ(std::string(ch->argv_text), want_text);
  std::string line = last_log();
  EXPECT_EQ(line, ("exec start 198.51.100.7 user=alice argv=[" + want_text + "]").substr(0, 319));
  service(5000, 1 << 20);
  EXPECT_EQ(ch->exit_status, 0);
  EXPECT_EQ(str(ch->out_buf), "-x|/proc/self/fd/3/|" + long_word + "|-x|" + dir + "\n");
}

}  // namespace

std::string start_mode(const ::testing::TestParamInfo<int> &info) {
  return info.param ? "Supervised" : "Direct";
}
INSTANTIATE_TEST_SUITE_P(Start, Proc, ::testing::Values(1, 0), start_mode);
INSTANTIATE_TEST_SUITE_P(Start, Service, ::testing::Values(1, 0), start_mode);
