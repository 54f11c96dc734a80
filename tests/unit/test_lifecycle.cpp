// The running server over loopback TCP, driven by a raw socket client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quelmo.h"
#include "buf/wbuf.h"
#include "conn/conn.h"
#include "conn/ssh_proto.h"
#include "plat/plat.h"
#include "server/lifecycle.h"
#include "state/log.h"
#include "state/state.h"
#include "testutil.h"

namespace {

// Tests that start the server in this process, connect to it with raw sockets and judge it by the
// bytes received, the session count and the log ring. The fixture resets the process-wide settings
// before a test and stops the server after it, so one test's limits, rules or log lines do not
// reach the next. Most tests start on port 0, ask the server which port it got, dial, read the
// greeting and then wait for a log line or a session count, because connection threads finish
// their work after the client has seen its effect. Two tests stand outside the fixture: one runs a
// single connection by hand to time its drain, the other runs the server in a forked child so that
// a lowered descriptor limit stays there.
const std::string IDENT = "SSH-2.0-quelmo_1.0\r\n";

// The steady clock keeps deadlines and measured spans right when the wall clock is set during a
// run.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A TCP client socket to ip:port, optionally bound to a source address first.
int dial(const char *ip, int port, const char *from = nullptr) {
  // sockaddr_storage is large and aligned enough for either family. A colon in ip selects IPv6,
  // and len must then be the size of the family's own structure, not of the storage.
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  int family;
  if (strchr(ip, ':')) {
    sockaddr_in6 *a = (sockaddr_in6 *)&ss;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons((uint16_t)port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
    family = AF_INET6;
  } else {
    sockaddr_in *a = (sockaddr_in *)&ss;
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
    family = AF_INET;
  }
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  // The source is an IPv4 address, so from goes only with an IPv4 ip. The source port stays 0 from
  // the memset, which lets the system choose one, so repeated dials from the same address do not
  // collide.
  if (from) {
    sockaddr_in src;
    memset(&src, 0, sizeof src);
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (bind(fd, (sockaddr *)&src, sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, (sockaddr *)&ss, len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives up silently on an error, because the server may refuse and close while a long input is
// still being sent; the callers judge by what they read back.
void send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE would
    // end the whole test program. A short send is continued from off.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    off += (size_t)n;
  }
}

// Reads until n bytes arrived, EOF, or the time is up.
std::string read_n(int fd, size_t n, int timeout_ms = 5000) {
  std::string out;
  // One deadline covers the whole call. If the first bytes take 3000 of 5000 ms, the next poll
  // waits at most 2000 ms.
  int64_t end = now_ms() + timeout_ms;
  while (out.size() < n) {
    int64_t left = end - now_ms();
    if (left <= 0)
      break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0)
      break;
    char buf[4096];
    // Never takes more than the n bytes asked for, so what follows stays in the socket for the
    // next read. Callers rely on this to read the greeting, a packet length and a packet body one
    // after another.
    ssize_t k = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0)
      break;
    out.append(buf, (size_t)k);
  }
  return out;
}

// Everything until the peer closes (or the time is up); *eof tells which.
std::string read_to_eof(int fd, bool *eof, int timeout_ms = 5000) {
  std::string out;
  *eof = false;
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0)
      break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0)
      break;
    char buf[4096];
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    // A reset counts as the end of the stream just as an orderly close does, so *eof means that
    // the connection is over, not how it ended. On a timeout it stays false.
    if (k <= 0) {
      *eof = true;
      break;
    }
    out.append(buf, (size_t)k);
  }
  return out;
}

// Big-endian read of four bytes, so 00 00 01 02 gives 258. It checks no bounds: the caller makes
// sure that s holds at least at + 4 bytes.
uint32_t be32(const std::string &s, size_t at) {
  const uint8_t *p = (const uint8_t *)s.data() + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Payload of the unprotected packet at the front of s, or "" when malformed.
std::string plain_payload(const std::string &s) {
  if (s.size() < 5)
    return "";
  // The length field counts the padding-length byte, the payload and the padding, but not itself.
  // With len 12 and pad 6 the payload is the 12 - 6 - 1 = 5 bytes from offset 5, and the packet
  // takes 16 bytes in s.
  uint32_t len = be32(s, 0);
  uint8_t pad = (uint8_t)s[4];
  // The first test keeps len - pad - 1 from wrapping below zero, the second rejects a packet that
  // has not arrived whole. Bytes after the packet are ignored, so a caller that cares about them
  // compares sizes itself.
  if (len < (uint32_t)pad + 1 || s.size() < 4 + (size_t)len)
    return "";
  return s.substr(5, len - pad - 1);
}

// ok is set last, once the text has been found complete. If the text is cut short, reason is
// already filled in while ok stays false, so check ok first.
struct Disconnect {
  bool ok = false;
  uint32_t reason = 0;
  std::string text;
};

Disconnect parse_disconnect(const std::string &payload) {
  Disconnect d;
  // Nine bytes come before the text: one for the message type, four for the reason and four for
  // the text length. The language tag that SSH puts after the text is not looked at.
  if (payload.size() < 9 || (uint8_t)payload[0] != SSH_MSG_DISCONNECT)
    return d;
  d.reason = be32(payload, 1);
  uint32_t n = be32(payload, 5);
  if (payload.size() < 9 + (size_t)n)
    return d;
  d.text = payload.substr(9, n);
  d.ok = true;
  return d;
}

std::vector<std::string> log_lines() {
  std::vector<std::string> v;
  for (int32_t i = 0; i < quelmo_log_count(); i++)
    v.push_back(quelmo_log_line(i));
  return v;
}

// Index of the first line at or after from that contains needle, or -1.
int find_log(const std::string &needle, int from = 0) {
  std::vector<std::string> v = log_lines();
  for (int i = from; i < (int)v.size(); i++)
    if (v[i].find(needle) != std::string::npos)
      return i;
  return -1;
}

// Polls every 10 ms and is satisfied by a matching line that was already there. To wait for a
// second event with the same text, a caller would need a needle that tells the two apart.
bool wait_log(const std::string &needle, int timeout_ms = 5000) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (find_log(needle) >= 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for exactly n, not for at least n, and the match is a momentary one. Waiting for 0 right
// after a dial can succeed before the server has accepted the client, so wait for a log line of
// that client first.
bool wait_sessions(int32_t n, int timeout_ms = 5000) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (quelmo_session_count() == n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Drops the ring's lines, so searches see only this test's lines.
void log_flush() {
  // This works as long as the ring holds no more than 256 lines; a larger ring would need more
  // filler. Checks that a line is absent depend on it, since a leftover from an earlier test would
  // make them fail.
  for (int i = 0; i < 256; i++)
    slog("-");
}

class Lifecycle : public ::testing::Test {
 protected:
  std::string dir, hostkey;
  void SetUp() override {
    dir = tu::make_temp_dir("lifecycle");
    hostkey = dir + "/hostkey";
    // Allow rules, limits and the rate table live in the process, not in a server run, so a stop
    // does not put them back. The rate table is cleared under G.mutex, the lock that guards the
    // shared state.
    quelmo_clear_cidr();
    quelmo_set_limits(16, 600, 60);
    pthread_mutex_lock(&G.mutex);
    memset(G.rate_table, 0, sizeof G.rate_table);
    pthread_mutex_unlock(&G.mutex);
    log_flush();
  }
  void TearDown() override {
    // Stop comes before the directory goes, so no running server loses the files it was started
    // with. Tests that have already stopped the server, or never started it, may still come
    // through here.
    quelmo_stop();
    tu::rm_rf(dir);
  }
  int start(const char *bind_addr = "127.0.0.1") {
    // Port 0 lets the system choose a free port, which quelmo_port() then reports, so parallel
    // runs do not compete for a fixed one. The key file does not exist before the first start in a
    // test.
    int rc = quelmo_start(bind_addr, 0, hostkey.c_str(), nullptr);
    EXPECT_EQ(rc, 0) << quelmo_last_error();
    return rc;
  }
  // A connected client that has read the server's identification line.
  int greeted_client(const char *ip = "127.0.0.1") {
    int fd = dial(ip, quelmo_port());
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function returning int. After a failed dial the caller therefore gets -1 and goes on.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(read_n(fd, IDENT.size()), IDENT);
    return fd;
  }
};

}  // namespace

// A listening socket on 127.0.0.1 with a port the system chose; its address in *a.
static int listen_loopback(sockaddr_in *a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
  // The memset left sin_port at 0, so bind picks a free port and getsockname writes it back into
  // *a for the caller. On failure the descriptor is closed here and *a is not to be used.
  socklen_t len = sizeof *a;
  if (fd < 0 || bind(fd, (sockaddr *)a, sizeof *a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, (sockaddr *)a, &len) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Lifecycle, StartArguments) {
  struct Case {
    const char *bind;
    int32_t port;
    const char *key;
    int rc;
    const char *err;
  } cases[] = {
      {"127.0.0.1", 65536, "k", -1, "start: bad argument"},
      {"127.0.0.1", -1, "k", -1, "start: bad argument"},
      {nullptr, 0, "k", -1, "start: bad argument"},
      {"", 0, "k", -1, "start: bad argument"},
      {"127.0.0.1", 0, nullptr, -1, "start: bad argument"},
      {"127.0.0.1", 0, "", -1, "start: bad argument"},
      {"localhost", 0, nullptr, -1, "start: bad argument"},
      {"localhost", 0, "k", -1, "start: bind address must be a numeric IP"},
      {"127.0.0.1x", 0, "k", -1, "start: bind address must be a numeric IP"},
  };
  for (const Case &c : cases) {
    // The key column is a marker: null stays null, an empty string stays empty and "k" becomes the
    // real path in the temporary directory. The case of "localhost" with a null key fixes the
    // order of checks, as the missing key is reported before the address is parsed.
    std::string key = c.key ? (c.key[0] ? hostkey : std::string()) : std::string();
    EXPECT_EQ(quelmo_start(c.bind, c.port, c.key ? key.c_str() : nullptr, nullptr), c.rc)
        << (c.bind ? c.bind : "(null)") << " " << c.port;
    EXPECT_STREQ(quelmo_last_error(), c.err);
    EXPECT_EQ(quelmo_is_running(), 0);
  }
}

TEST_F(Lifecycle, HostKeyProblemsAreReportedAsKeyRejected) {
  EXPECT_EQ(quelmo_start("127.0.0.1", 0, dir.c_str(), nullptr), -4) << "a directory is no key file";
  EXPECT_EQ(std::string(quelmo_last_error()).rfind("start: ", 0), 0u) << quelmo_last_error();
  // Here the host key path is usable and only the second key path is at fault. A missing file
  // there is an error, whereas a missing host key file is accepted by the other tests. Only the
  // "start: " prefix of the message is checked.
  EXPECT_EQ(quelmo_start("127.0.0.1", 0, hostkey.c_str(), (dir + "/no-rsa").c_str()), -4);
  EXPECT_EQ(std::string(quelmo_last_error()).rfind("start: ", 0), 0u) << quelmo_last_error();
  EXPECT_EQ(quelmo_is_running(), 0);
}

TEST_F(Lifecycle, StartStopAndStatus) {
  ASSERT_EQ(start("0.0.0.0"), 0);
  EXPECT_EQ(quelmo_is_running(), 1);
  int32_t port = quelmo_port();
  EXPECT_GT(port, 0);
  std::string fp = quelmo_host_fingerprint();
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_STREQ(quelmo_host_fingerprint_rsa(), "");
  EXPECT_EQ(std::string(quelmo_host_pubkey_line()).rfind("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", 0),
            0u);
  EXPECT_GE(find_log("listening 0.0.0.0:" + std::to_string(port) + " hostkey " + fp), 0);

  // The refused second start must leave the running server as it is, and its result -2 differs
  // from the codes for bad arguments, a failed bind and rejected keys.
  EXPECT_EQ(quelmo_start("127.0.0.1", 0, hostkey.c_str(), nullptr), -2);
  EXPECT_STREQ(quelmo_last_error(), "start: already running");

  // The port is taken while we run, so a second socket cannot bind it.
  quelmo_stop();
  EXPECT_EQ(quelmo_is_running(), 0);
  EXPECT_EQ(quelmo_port(), 0);
  EXPECT_EQ(quelmo_host_fingerprint(), fp) << "host-key texts survive a stop";
  EXPECT_EQ(log_lines().back(), "stopped");

  int32_t count = quelmo_log_count();
  std::string last = log_lines().back();
  quelmo_stop();
  EXPECT_EQ(quelmo_log_count(), count) << "stop when not running logs nothing";
  EXPECT_EQ(log_lines().back(), last);

  // The same key file is loaded again, not replaced.
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(quelmo_host_fingerprint(), fp);
}

TEST_F(Lifecycle, BindFailure) {
  sockaddr_in a;
  // The blocker really listens on the port, so the server's bind must fail even if it sets address
  // reuse.
  int blocker = listen_loopback(&a);
  ASSERT_GE(blocker, 0);
  int port = ntohs(a.sin_port);
  EXPECT_EQ(quelmo_start("127.0.0.1", port, hostkey.c_str(), nullptr), -3);
  EXPECT_EQ(std::string(quelmo_last_error()),
            "start: cannot bind 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(quelmo_is_running(), 0);
  close(blocker);
}

TEST_F(Lifecycle, ClientGetsExactlyTheIdentificationLine) {
  ASSERT_EQ(start(), 0);
  int fd = dial("127.0.0.1", quelmo_port());
  ASSERT_GE(fd, 0);
  // Asks for 64 bytes although the line has only 20, so any extra byte sent within the 500 ms
  // would show up in the comparison.
  EXPECT_EQ(read_n(fd, 64, 500), IDENT) << "nothing follows until the client speaks";
  close(fd);
}

TEST_F(Lifecycle, Ipv6Loopback) {
  if (quelmo_start("::1", 0, hostkey.c_str(), nullptr) != 0)
    GTEST_SKIP() << "no IPv6 loopback here: " << quelmo_last_error();
  int fd = dial("::1", quelmo_port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_n(fd, IDENT.size()), IDENT);
  EXPECT_TRUE(wait_log("connect ::1"));
  close(fd);
}

// A refused version gets a DISCONNECT packet; before an identification line
// has been accepted the server just closes.
TEST_F(Lifecycle, VersionRefusals) {
  ASSERT_EQ(start(), 0);
  std::string banners;
  // One line more than the 32 that the server accepts ahead of the version line; the test after
  // this one covers the other side of that limit.
  for (int i = 0; i < 33; i++)
    banners += "banner line " + std::to_string(i) + "\r\n";
  struct Case {
    std::string sent;
    uint32_t reason;
    const char *text;
    bool packet;
  } cases[] = {
      {"SSH-1.5-oldclient\r\n", SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED,
       "only SSH-2.0 is supported", true},
      {std::string(256, 'b'), SSH_DISCONNECT_PROTOCOL_ERROR, "version line too long", false},
      {banners, SSH_DISCONNECT_PROTOCOL_ERROR, "too many lines before version", false},
  };
  for (const Case &c : cases) {
    int fd = greeted_client();
    send_all(fd, c.sent);
    bool eof = false;
    std::string rest = read_to_eof(fd, &eof);
    EXPECT_TRUE(eof) << c.text << ": the server closes";
    if (c.packet) {
      Disconnect d = parse_disconnect(plain_payload(rest));
      EXPECT_TRUE(d.ok) << "an unencrypted DISCONNECT packet follows";
      EXPECT_EQ(d.reason, c.reason);
      EXPECT_EQ(d.text, c.text);
      // Before keys are agreed there is no MAC, so the packet is the four length bytes plus what
      // they count. A longer rest would mean that something was sent after the DISCONNECT.
      EXPECT_EQ(rest.size(), 4 + (size_t)be32(rest, 0)) << "and nothing else";
    } else {
      EXPECT_EQ(rest, "") << c.text;
    }
    close(fd);
    // The disconnect line is logged even in the cases where no packet goes out to the client. The
    // texts differ from case to case, so an earlier case cannot satisfy this wait.
    EXPECT_TRUE(
        wait_log("disconnect 127.0.0.1 user=- reason=" + std::to_string(c.reason) + ": " + c.text));
    EXPECT_TRUE(wait_log(std::string("close 127.0.0.1 user=-: ") + c.text));
  }
}

TEST_F(Lifecycle, AcceptedLinesLeadToKexinit) {
  ASSERT_EQ(start(), 0);
  std::string banners;
  for (int i = 0; i < 32; i++)
    banners += "banner " + std::to_string(i) + "\n";
  const std::string line = "SSH-2.0-rawtest_0.1\r\n";
  struct Case {
    const char *what;
    std::vector<std::string> pieces;
  } cases[] = {
      {"32 banner lines then the line", {banners + line}},
      {"bare LF", {"SSH-2.0-rawtest\n"}},
      {"one byte per send, CR and LF apart", {}},
  };
  // The third case's pieces are filled in here, one string per character, so the CR and the LF
  // travel in separate sends.
  for (char ch : line)
    cases[2].pieces.push_back(std::string(1, ch));
  for (const Case &c : cases) {
    int fd = greeted_client();
    for (const std::string &p : c.pieces) {
      send_all(fd, p);
      // The pause gives the server time to read a piece by itself. Sent back to back, the bytes
      // could arrive together and the split would go untested.
      if (c.pieces.size() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Four length bytes and one padding-length byte come before the payload, so byte 5 is the
    // message type.
    std::string head = read_n(fd, 6);
    ASSERT_EQ(head.size(), 6u) << c.what;
    EXPECT_EQ((uint8_t)head[5], SSH_MSG_KEXINIT) << c.what << ": the server's KEXINIT follows";
    close(fd);
  }
  EXPECT_EQ(find_log("disconnect"), -1);
}

TEST_F(Lifecycle, MaxConnsRefusesWithIdentificationLine) {
  ASSERT_EQ(quelmo_set_limits(1, 600, 60), 0);
  ASSERT_EQ(start(), 0);
  int first = greeted_client();
  // Makes sure the first client is counted before the second dials, since the limit of 1 is judged
  // by the sessions that exist at that moment.
  ASSERT_TRUE(wait_sessions(1));
  int second = dial("127.0.0.1", quelmo_port());
  ASSERT_GE(second, 0);
  bool eof = false;
  EXPECT_EQ(read_to_eof(second, &eof), IDENT);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(wait_log("refused 127.0.0.1: too many connections"));
  EXPECT_EQ(quelmo_session_count(), 1);
  close(second);
  close(first);
  // The slot is freed by the connection's own thread some time after the client's close. Dialling
  // the third client without this wait could still meet the full limit.
  EXPECT_TRUE(wait_sessions(0));
  int third = greeted_client();
  EXPECT_TRUE(wait_sessions(1)) << "the slot is free again";
  close(third);
}

TEST_F(Lifecycle, PeerClosedAtOnce) {
  ASSERT_EQ(start(), 0);
  int fd = dial("127.0.0.1", quelmo_port());
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(wait_log("close 127.0.0.1 user=-: peer closed"));
  EXPECT_TRUE(wait_sessions(0));
}

TEST_F(Lifecycle, StopDisconnectsClients) {
  ASSERT_EQ(start(), 0);
  int fd = greeted_client();
  send_all(fd, "SSH-2.0-rawtest\r\n");
  std::string head = read_n(fd, 4);
  ASSERT_EQ(head.size(), 4u);
  // Reading exactly the announced length leaves the stream at a packet boundary, so what is read
  // after the stop begins with the DISCONNECT packet.
  std::string kexinit = read_n(fd, be32(head, 0));  // skip the server's KEXINIT
  ASSERT_TRUE(wait_sessions(1));
  int64_t t0 = now_ms();
  quelmo_stop();
  EXPECT_LT(now_ms() - t0, 5000) << "a responsive client does not hold up the stop";
  EXPECT_EQ(quelmo_session_count(), 0);
  bool eof = false;
  // The stop has already returned here. The packet and the end of the stream wait in the client's
  // receive buffer, so reading them late loses nothing.
  Disconnect d = parse_disconnect(plain_payload(read_to_eof(fd, &eof)));
  EXPECT_TRUE(eof);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.reason, SSH_DISCONNECT_BY_APPLICATION);
  EXPECT_EQ(d.text, "server shutting down");
  // The indexes prove the order: the disconnect is logged first, then the close of that
  // connection, and "stopped" only after its connections have ended.
  int a = find_log("disconnect 127.0.0.1 user=- reason=11: server shutting down");
  int b = find_log("close 127.0.0.1 user=-: server shutting down");
  int c = find_log("stopped");
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);
  close(fd);
}

// These two only fill the registration's required places. The next test connects no client, so
// neither of them runs there.
void *no_open(const char *, quelmo_channel *, void *) {
  return nullptr;
}
int32_t no_data(void *, const uint8_t *, uint32_t, void *) {
  return 0;
}

TEST_F(Lifecycle, UnregisterNeedsAStoppedServer) {
  ASSERT_EQ(quelmo_register_subsystem("lc-echo", no_open, no_data, nullptr, nullptr), 0);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(quelmo_unregister_subsystem("lc-echo"), -2);
  EXPECT_STREQ(quelmo_last_error(), "unregister_subsystem: stop the server first");
  quelmo_stop();
  EXPECT_EQ(quelmo_unregister_subsystem("lc-echo"), 0);
  // A name that is no longer registered gives -6, distinct from the -2 of a server that is still
  // running.
  EXPECT_EQ(quelmo_unregister_subsystem("lc-echo"), -6);
}

// A host callback that keeps its connection thread busy until released, as a
// slow host can: that connection outlives the stop's wait.
std::atomic<int> s_hold_entered{0};
std::atomic<bool> s_hold_release{false};
void *hold_open(const char *, quelmo_channel *, void *) {
  s_hold_entered++;
  // At most 2000 waits of 5 ms, about 10 s, so the connection thread gets free even if the test
  // never sets the release flag.
  for (int i = 0; i < 2000 && !s_hold_release; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return nullptr;
}

// While a connection of the last run still ends, its thread reads the host
// keys and the subsystem table and watches the stopping flag: a new start
// and an unregistration wait for it.
TEST_F(Lifecycle, ConnectionOutlivingTheStopBlocksStartAndUnregister) {
  if (access("/usr/bin/ssh", X_OK) != 0)
    GTEST_SKIP() << "the OpenSSH client is not installed";
  // Both are globals and keep their values when the test is repeated in one process, so they are
  // reset before any client can reach the callback.
  s_hold_entered = 0;
  s_hold_release = false;
  // The ssh client runs in batch mode and cannot answer a prompt, so it logs in as guest. SetUp
  // does not reset this switch, which is why the test turns it off again at its end.
  quelmo_set_guest(1);
  ASSERT_EQ(quelmo_register_subsystem("lc-hold", hold_open, no_data, nullptr, nullptr), 0);
  ASSERT_EQ(start(), 0);
  std::string fp = quelmo_host_fingerprint();
  std::string kh = dir + "/known_hosts";
  {
    std::string line = quelmo_host_pubkey_line();
    FILE *f = fopen(kh.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // OpenSSH writes a host on a port other than 22 as "[host]:port". Cutting at the last space
    // drops the final field of the public key line and leaves the key type and the key, which
    // strict checking needs to find here.
    fprintf(f, "[127.0.0.1]:%d %s\n", quelmo_port(), line.substr(0, line.rfind(' ')).c_str());
    fclose(f);
  }
  std::string cmd = "ssh -F /dev/null -p " + std::to_string(quelmo_port()) +
                    " -o UserKnownHostsFile=" + kh +
                    " -o StrictHostKeyChecking=yes -o BatchMode=yes -o LogLevel=QUIET"
                    " -o ConnectTimeout=10 -s guest@127.0.0.1 lc-hold </dev/null >/dev/null 2>&1";
  // system() blocks until ssh exits, and ssh cannot finish while the callback holds its
  // connection, so it runs in a thread that is joined after the release.
  std::thread client([cmd] {
    if (system(cmd.c_str()) != 0) {}  // the server ends it; its status tells nothing here
  });
  for (int i = 0; i < 1000 && s_hold_entered == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s_hold_entered.load(), 1) << "the client reached the subsystem";

  server_stop(2);  // gives up waiting at once, as quelmo_stop does after 10 s
  EXPECT_EQ(quelmo_is_running(), 0);
  // This is the state under test: the server no longer runs, yet one session still counts. The
  // start and the unregistration below must go by the session, not by the running flag.
  EXPECT_EQ(quelmo_session_count(), 1);
  pthread_mutex_lock(&G.mutex);
  EXPECT_EQ(G.stopping, 1) << "the flag stays up for the connection still ending";
  pthread_mutex_unlock(&G.mutex);

  EXPECT_EQ(quelmo_start("127.0.0.1", 0, hostkey.c_str(), nullptr), -2);
  EXPECT_STREQ(quelmo_last_error(), "start: previous connections still closing");
  EXPECT_EQ(quelmo_host_fingerprint(), fp) << "the host keys were left alone";
  EXPECT_EQ(quelmo_unregister_subsystem("lc-hold"), -2);
  EXPECT_STREQ(quelmo_last_error(), "unregister_subsystem: previous connections still closing");

  s_hold_release = true;
  // The session has to be gone before the new start, which would otherwise be refused again with
  // -2.
  EXPECT_TRUE(wait_sessions(0));
  client.join();
  EXPECT_GE(find_log("close 127.0.0.1 user=guest: server shutting down"), 0)
      << "the connection saw the stop once the host let it go";
  EXPECT_EQ(start(), 0);
  quelmo_stop();
  EXPECT_EQ(quelmo_unregister_subsystem("lc-hold"), 0);
  quelmo_set_guest(0);
}

// This machine's first non-loopback IPv4 address, or "" when it has none.
std::string own_address() {
  ifaddrs *list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0)
    return found;
  for (ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read. Loopback is left out because the callers need an address that the allow-list applies
    // to.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &((sockaddr_in *)i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(Lifecycle, AllowListWithRealAddress) {
  std::string own = own_address();
  if (own.empty())
    GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect from";
  ASSERT_EQ(start("0.0.0.0"), 0);
  int port = quelmo_port();

  // Binding the source as well fixes which address the server sees, and so which address the rules
  // and the log lines must name.
  int fd = dial(own.c_str(), port, own.c_str());
  ASSERT_GE(fd, 0);
  bool eof = false;
  EXPECT_EQ(read_to_eof(fd, &eof), "") << "refused without a byte";
  EXPECT_TRUE(eof);
  close(fd);
  EXPECT_TRUE(wait_log("refused " + own + ": not in the client allow-list"));
  pthread_mutex_lock(&G.mutex);
  int used = 0;
  // Under the lock, counts the slots in use. It shows that the allow-list is consulted before the
  // rate limiter, so refused strangers cannot fill its table.
  for (const rate_entry &e : G.rate_table)
    used += e.in_use;
  pthread_mutex_unlock(&G.mutex);
  EXPECT_EQ(used, 0) << "a client outside the allow-list is never counted by the rate limiter";

  ASSERT_EQ(quelmo_allow_cidr("198.18.0.0/15"), 0);
  fd = dial(own.c_str(), port, own.c_str());
  EXPECT_EQ(read_to_eof(fd, &eof, 2000), "") << "a rule for another network does not admit it";
  close(fd);

  ASSERT_EQ(quelmo_allow_cidr((own + "/32").c_str()), 0);
  fd = dial(own.c_str(), port, own.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_n(fd, IDENT.size()), IDENT);
  EXPECT_TRUE(wait_log("connect " + own));
  close(fd);
}

TEST_F(Lifecycle, RateLimitWithRealAddress) {
  std::string own = own_address();
  if (own.empty())
    GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect from";
  ASSERT_EQ(quelmo_allow_cidr((own + "/32").c_str()), 0);
  // The connection limit is raised far above the attempts that can be open at once, so that a
  // refusal here comes from the rate limiter.
  ASSERT_EQ(quelmo_set_limits(1024, 600, 60), 0);
  ASSERT_EQ(start("0.0.0.0"), 0);
  int64_t refused0 = quelmo_rate_refused();
  // Each attempt waits for the server's answer, so attempts stay far less
  // than 50 ms apart and the accept queue never overflows. The first 40 pass;
  // a refused one gets the identification line and is closed at once.
  // A stall of 50 ms on a busy machine refills one attempt, so the loop goes on
  // until a refusal, bounded by count and time; before the 41st none is possible.
  int first_refused = 0;
  uint64_t until = plat_now_ms() + 20000;
  for (int i = 1; i <= 400 && !first_refused && plat_now_ms() < until; i++) {
    int fd = dial(own.c_str(), quelmo_port(), own.c_str());
    ASSERT_GE(fd, 0);
    std::string got = read_n(fd, IDENT.size());
    ASSERT_EQ(got, IDENT) << "attempt " << i;
    if (i > 40) {
      bool eof = false;
      // Admitted and refused clients get the same greeting, so the difference shows only
      // afterwards: a refused one reaches the end of the stream within 300 ms, an admitted one
      // times out with eof false.
      if (read_to_eof(fd, &eof, 300) == "" && eof)
        first_refused = i;
    }
    close(fd);
  }
  // Exactly 41 on an idle machine; the exact counts are unit-tested with a driven clock.
  EXPECT_GE(first_refused, 41);
  EXPECT_TRUE(wait_log("refused " + own + ": pre-auth rate limit"));
  // The counter runs on across tests, so it is compared with its value at the start. The loop
  // stops at the first refusal, hence exactly one more.
  EXPECT_EQ(quelmo_rate_refused(), refused0 + 1);
  EXPECT_TRUE(wait_sessions(0));
}

// A peer that keeps reading, but slowly, must not hold the thread for ever:
// the drain of a closed connection ends when its time budget is spent.
TEST(DrainBound, SlowReaderCannotHoldTheThread) {
  // This test does not use the fixture and starts no server, so it sets up the global state itself
  // before it creates a connection.
  g_init();
  sockaddr_in a;
  int lfd = listen_loopback(&a);
  ASSERT_GE(lfd, 0);
  int small = 16384;
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  // The receive buffer is set before connect, because the window scaling is settled in the
  // handshake. With small buffers at both ends the kernel can take only a little of the output,
  // and the rest waits in the connection.
  setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(connect(cfd, (sockaddr *)&a, sizeof a), 0);
  int sfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(sfd, 0);
  close(lfd);
  setsockopt(sfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(plat_sock_nonblock(sfd), 0);

  // An IPv4 address in its IPv6-mapped form: ten zero bytes, two of 0xff, then 127.0.0.1.
  uint8_t addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  conn *c = conn_new(sfd, "127.0.0.1", addr);
  ASSERT_NE(c, nullptr);
  // The reader below takes at most 1024 bytes every 5 ms, so 8 MiB would need 8192 reads, about 41
  // s. That is far beyond the 3 s allowed, so only a time budget can end the run early enough.
  std::string big(8u << 20, 'z');
  wb_put(&c->out, big.data(), big.size());
  ASSERT_FALSE(c->out.failed);
  // Marked as closed before the run, so conn_run has nothing left to do but drain the output.
  c->closed = 1;

  std::atomic<bool> done{false};
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    int64_t end = now_ms() + 10000;
    char buf[1024];
    while (!done && now_ms() < end) {
      // A read that does not block lets the loop look at done every few milliseconds, so the join
      // below is quick even when no data comes.
      ssize_t n = recv(cfd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        got += (size_t)n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int64_t t0 = now_ms();
  conn_run(c, 600);
  int64_t spent = now_ms() - t0;
  done = true;
  reader.join();
  EXPECT_LT(spent, 3000) << "the budget ends the drain";
  EXPECT_GT(c->out.len, 0u) << "a slow reader leaves output behind";
  EXPECT_GT(got.load(), 0u) << "the peer did read";
  conn_free(c);
  close(sfd);
  close(cfd);
}

// Sixteen silent connections from one address used to take every slot and
// keep real users out until the grace time dropped them.
TEST_F(Lifecycle, SilentSourceLeavesRoomForOthers) {
  ASSERT_EQ(quelmo_set_limits(16, 600, 60), 0);
  ASSERT_EQ(start(), 0);
  std::vector<int> silent;
  for (int i = 0; i < 16; i++) {
    int fd = dial("127.0.0.1", quelmo_port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read_n(fd, IDENT.size()), IDENT);
    silent.push_back(fd);
  }
  EXPECT_TRUE(wait_log("refused 127.0.0.2: too many unauthenticated connections from this source"));
  // Sixteen clients were greeted but only nine hold a slot; the other seven got the line and were
  // closed. That leaves 16 - 9 = 7 slots for other addresses.
  ASSERT_TRUE(wait_sessions(9)) << quelmo_session_count();
  int user = greeted_client("127.0.0.1");
  EXPECT_TRUE(wait_sessions(10)) << "another address still gets a slot";
  EXPECT_EQ(find_log("refused 127.0.0.1"), -1);
  close(user);
  for (int fd : silent)
    close(fd);
  EXPECT_TRUE(wait_sessions(0));
}

// With the descriptor table full the accept thread spun at full speed on
// EMFILE while clients waited in the backlog. In a child process with a low
// limit: queued clients are taken off one by one and refused with a line
// each, and once descriptors come back the server accepts again. (How much
// CPU the rest between refusals saves is a benchmark's question.)
TEST(AcceptBackoff, FullDescriptorTableIsRefusedNotSpunOn) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // A gtest failure in the child would not reach the parent, so the child reports through its exit
  // code. _exit also keeps it from running the rest of the test program and its exit handlers.
  if (pid == 0) {
    std::string dir = tu::make_temp_dir("emfile");
    if (quelmo_start("127.0.0.1", 0, (dir + "/hostkey").c_str(), nullptr) != 0)
      _exit(10);
    int port = quelmo_port();
    // Both the soft and the hard limit drop to 128, and an unprivileged process cannot raise the
    // hard one again, which is why this is done in a child.
    struct rlimit rl = {128, 128};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      _exit(11);
    // The client sockets are made before the table is filled, as none could be opened afterwards;
    // connect needs no further descriptor. Server and clients share this one table, so the filler
    // starves the accept thread too.
    std::vector<int> clients;
    for (int i = 0; i < 6; i++)
      clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
    std::vector<int> filler;
    // Ends when open fails. With a limit of 128 that happens well before the bound of 200.
    for (int fd; filler.size() < 200 && (fd = open("/dev/null", O_RDONLY)) >= 0;)
      filler.push_back(fd);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The kernel completes these connections in the listen backlog, so connect succeeds although
    // the server cannot accept in the usual way.
    for (int fd : clients)
      if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) != 0)
        _exit(12);
    // Every queued client is closed by the server: end of stream, no greeting.
    for (int fd : clients) {
      bool eof = false;
      std::string got = read_to_eof(fd, &eof, 10000);
      if (!eof || !got.empty())
        _exit(13);
    }
    int refused = 0;
    for (int i = 0; i < quelmo_log_count(); i++)
      if (strcmp(quelmo_log_line(i), "refused 127.0.0.1: out of file descriptors") == 0)
        refused++;
    // Exactly one line per client: fewer would mean a silent refusal, more would mean lines for
    // failed accepts that took no client off the queue.
    if (refused != 6) {
      for (int i = 0; i < quelmo_log_count(); i++)
        fprintf(stderr, "LOG %s\n", quelmo_log_line(i));
      _exit(14);
    }
    // Gives the descriptors back to the server and to dial alike. The greeting that follows proves
    // that the accept thread has recovered without a restart.
    for (int fd : filler)
      close(fd);
    int fd = dial("127.0.0.1", port);
    if (fd < 0 || read_n(fd, IDENT.size()) != IDENT)
      _exit(16);
    close(fd);
    quelmo_stop();
    tu::rm_rf(dir);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 10 is a failed start, 11 the limit, 12 a failed connect, 13 a client that was greeted or not
  // closed, 14 a wrong number of refusals, with the log on stderr, and 16 no greeting after the
  // descriptors came back.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the exit codes of the child above";
}
