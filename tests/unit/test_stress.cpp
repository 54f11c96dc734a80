// Concurrency stress: 16 OpenSSH clients at once log in, run an allow-listed
// program and use a subsystem, while a host thread reconfigures everything it
// may; then stop and start again.  Afterwards no thread, descriptor, child or
// connection slot may remain.  Bounded in rounds and time; loopback only.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crypto/secure.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "testutil.h"

namespace {

std::string s_dir, s_key, s_known;

int count_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d)
    return -1;
  while (readdir(d))
    n++;
  closedir(d);
  return n;
}

int count_threads() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d)
    return -1;
  while (readdir(d))
    n++;
  closedir(d);
  return n - 2;
}

// Children of this process that are not the ssh clients we wait for ourselves.
int count_children() {
  int n = 0;
  std::string self = std::to_string(getpid());
  DIR *d = opendir("/proc");
  if (!d)
    return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    std::string stat;
    if (!tu::read_file(std::string("/proc/") + e->d_name + "/stat", stat))
      continue;
    size_t rp = stat.rfind(')');
    if (rp == std::string::npos)
      continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && std::to_string(ppid) == self)
      n++;
  }
  closedir(d);
  return n;
}

void *echo_open(const char *, quelmo_channel *ch, void *) {
  return ch;
}
int32_t echo_data(void *ctx, const uint8_t *d, uint32_t n, void *) {
  if (!d)
    return quelmo_channel_close((quelmo_channel *)ctx, 0);
  return quelmo_channel_write((quelmo_channel *)ctx, d, (int32_t)n) == (int32_t)n ? 0 : -1;
}
std::atomic<int> s_closes{0};
void echo_close(void *, void *) {
  s_closes++;
}

// Runs one client command; returns its exit status and keeps stderr for refusals.
int run_client(const std::string &remote, const char *input, std::string *err) {
  std::string cmd = "printf '" + std::string(input) + "' | timeout 60 ssh -F /dev/null -p " +
                    std::to_string(quelmo_port()) + " -i " + s_key +
                    " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes"
                    " -o UserKnownHostsFile=" +
                    s_known + " -o LogLevel=ERROR alice@127.0.0.1 " + remote + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return -1;
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p))
    out += buf;
  int st = pclose(p);
  if (err)
    *err = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void write_known_hosts() {
  std::string line =
      "[127.0.0.1]:" + std::to_string(quelmo_port()) + " " + quelmo_host_pubkey_line() + "\n";
  FILE *f = fopen(s_known.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(line.c_str(), f);
  fclose(f);
}

}  // namespace

TEST(Stress, SixteenClientsWhileTheHostReconfigures) {
  if (system("command -v ssh >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "OpenSSH client (ssh) not installed";
  s_dir = tu::make_temp_dir("stress");
  ASSERT_FALSE(s_dir.empty());
  s_key = s_dir + "/id";
  s_known = s_dir + "/known_hosts";
  ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + s_key + " >/dev/null").c_str()), 0);
  std::string pub;
  ASSERT_TRUE(tu::read_file(s_key + ".pub", pub));
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r'))
    pub.pop_back();
  std::string root = s_dir + "/root";
  ASSERT_EQ(system(("mkdir -p " + root + " && echo data > " + root + "/f.txt").c_str()), 0);

  signal(SIGPIPE, SIG_IGN);
  // A sanitizer may start a helper thread of its own with the first thread.
  std::thread([] {}).join();
  // The random source is opened once and kept for the life of the process.
  ASSERT_EQ(qm_random_open(), 0);
  int fds0 = count_fds();
  int threads0 = count_threads();

  quelmo_clear_users();
  ASSERT_EQ(quelmo_add_user_key("alice", pub.c_str()), 0);
  ASSERT_EQ(quelmo_add_root("r", root.c_str()), 0);
  ASSERT_EQ(quelmo_exec_allow("*", "/bin/cat", "@path"), 0);
  quelmo_exec_enable(1);
  ASSERT_EQ(quelmo_register_subsystem("echo", echo_open, echo_data, echo_close, nullptr), 0);
  ASSERT_EQ(quelmo_set_limits(64, 600, 60), 0);
  std::string hk = s_dir + "/hostkey";
  ASSERT_EQ(quelmo_start("127.0.0.1", 0, hk.c_str(), nullptr), 0) << quelmo_last_error();
  write_known_hosts();

  std::atomic<int> ok{0}, refused{0}, unexplained{0};
  std::atomic<bool> clients_done{false};
  uint64_t deadline = plat_now_ms() + 90000;
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; t++) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 4 && plat_now_ms() < deadline; round++) {
        std::string err;
        int rc = (round + t) % 2 ? run_client("cat r/f.txt", "", &err)
                                 : run_client("-s echo", "ping", &err);
        bool good = rc == 0 && (err == "data\n" || err == "ping");
        if (good)
          ok++;
        else if (err.find("exec refused") != std::string::npos ||
                 err.find("Permission denied") != std::string::npos ||
                 err.find("closed") != std::string::npos ||
                 err.find("reset") != std::string::npos ||
                 err.find("user removed") != std::string::npos ||
                 err.find("refused") != std::string::npos ||
                 err.find("subsystem request failed") != std::string::npos)
          refused++;  // the host thread took away something this client needed, with a stated reason
        else {
          unexplained++;
          fprintf(stderr, "client %d round %d: rc=%d out=%s\n", t, round, rc, err.c_str());
        }
      }
    });
  }
  std::thread host([&] {
    for (int i = 0; !clients_done.load() && i < 20000; i++) {
      quelmo_add_user_password("bob", "pw");
      quelmo_remove_user("bob");
      if (i % 50 == 7) {  // briefly take alice's key away and give it back
        quelmo_remove_user("alice");
        quelmo_add_user_key("alice", pub.c_str());
      }
      quelmo_add_root("r2", root.c_str());
      quelmo_remove_root("r2");
      quelmo_exec_allow("bob", "/bin/echo", "@word");
      if (i % 40 == 3) {
        quelmo_exec_clear();
        quelmo_exec_allow("*", "/bin/cat", "@path");
      }
      if (i % 30 == 5)
        quelmo_register_subsystem("echo", echo_open, echo_data, echo_close, nullptr);
      quelmo_set_limits(64, 600, 60 + i % 2);
      quelmo_set_rekey_limits(1073741824, 3600);
      quelmo_exec_limits(30000, 16777216);
      for (int k = quelmo_log_count() - 3; k < quelmo_log_count(); k++)
        (void)quelmo_log_line(k);
      (void)quelmo_session_count();
      (void)quelmo_rate_refused();
      plat_sleep_ms(2);
    }
  });
  for (auto &c : clients)
    c.join();
  clients_done = true;
  host.join();
  EXPECT_EQ(unexplained.load(), 0);
  EXPECT_GT(ok.load(), 16);

  quelmo_stop();
  EXPECT_EQ(quelmo_session_count(), 0);
  EXPECT_EQ(quelmo_is_running(), 0);

  // A second run on the same configuration works as the first.
  ASSERT_EQ(quelmo_start("127.0.0.1", 0, hk.c_str(), nullptr), 0) << quelmo_last_error();
  write_known_hosts();
  std::string err;
  EXPECT_EQ(run_client("-s echo", "again", &err), 0) << err;
  EXPECT_EQ(err, "again");
  quelmo_stop();
  ASSERT_EQ(quelmo_unregister_subsystem("echo"), 0);
  quelmo_exec_clear();
  quelmo_remove_root("r");
  quelmo_clear_users();

  EXPECT_EQ(quelmo_session_count(), 0);
  // Detached connection threads end just after their count drops.
  for (int i = 0; i < 100 && count_threads() > threads0; i++)
    plat_sleep_ms(20);
  EXPECT_EQ(count_threads(), threads0);
  EXPECT_EQ(count_fds(), fds0);
  EXPECT_EQ(count_children(), 0);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no zombie left to reap
  tu::rm_rf(s_dir);
}
