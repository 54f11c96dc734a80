package org.quelmo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.quelmo.QuelmoException.ERR_ARG;
import static org.quelmo.QuelmoException.ERR_KEY;
import static org.quelmo.QuelmoException.ERR_NOENT;
import static org.quelmo.QuelmoException.ERR_OS;
import static org.quelmo.QuelmoException.ERR_ROOM;
import static org.quelmo.QuelmoException.ERR_STATE;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Every failure arrives as a QuelmoException with the library's code and text. */
class ErrorsTest {
  @TempDir static Path dir;

  interface Call {
    void run() throws Exception;
  }

  static final SubsystemHandler REFUSE = (user, ch) -> null;

  static Arguments bad(String what, Call call, int code, String text) {
    return Arguments.of(what, call, code, text);
  }

  static String key() {
    return dir.resolve("hostkey").toString();
  }

  static void fill(int n, Call each) throws Exception {
    for (int i = 0; i < n; i++) {
      each.run();
    }
  }

  static int counter;

  static Stream<Arguments> cases() {
    String name64 = new String(new char[64]).replace('\0', 'n');
    return Stream.of(
        bad("start without a host key", () -> Quelmo.start("127.0.0.1", 0, null), ERR_ARG,
            "start: bad argument"),
        bad("start on a host name", () -> Quelmo.start("localhost", 0, key()), ERR_ARG,
            "start: bind address must be a numeric IP"),
        bad("start twice", () -> {
          Quelmo.start("127.0.0.1", 0, key());
          Quelmo.start("127.0.0.1", 0, key());
        }, ERR_STATE, "start: already running"),
        bad("start on a taken port", () -> {
          try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
            Quelmo.start("127.0.0.1", s.getLocalPort(), key());
          }
        }, ERR_OS, null),
        bad("start with a bad RSA key file", () -> {
          Path rsa = dir.resolve("rsa-junk");
          Files.write(rsa, "not a key\n".getBytes(StandardCharsets.UTF_8));
          Quelmo.start("127.0.0.1", 0, key(), rsa.toString());
        }, ERR_KEY, null),
        bad("cidr null", () -> Quelmo.allowCidr(null), ERR_ARG, "cidr: bad argument"),
        bad("cidr address", () -> Quelmo.allowCidr("nonsense/8"), ERR_ARG,
            "cidr: bad address 'nonsense'"),
        bad("cidr prefix", () -> Quelmo.allowCidr("10.0.0.0/33"),
            ERR_ARG, "cidr: bad prefix length"),
        bad("cidr table full", () -> fill(33, () -> Quelmo.allowCidr("10.0." + counter++ + ".0/24")),
            ERR_ROOM, "cidr: table full"),
        bad("limits", () -> Quelmo.setLimits(0, 600, 60), ERR_ARG, "set_limits: out of range"),
        bad("rekey limits", () -> Quelmo.setRekeyLimits(100, 0), ERR_ARG,
            "set_rekey_limits: out of range (bytes 0 or >= 16384)"),
        bad("password user null", () -> Quelmo.addUserPassword(null, "pw".toCharArray()), ERR_ARG,
            "add_user_password: bad user or password"),
        bad("password null", () -> Quelmo.addUserPassword("u", null), ERR_ARG,
            "add_user_password: bad user or password"),
        bad("password with NUL", () -> Quelmo.addUserPassword("u", "a\0b".toCharArray()), ERR_ARG,
            "add_user_password: password contains a NUL character"),
        bad("password lone surrogate", () -> Quelmo.addUserPassword("u", new char[] {'a', '\ud800'}),
            ERR_ARG, "add_user_password: password is not valid UTF-16"),
        bad("user name with NUL", () -> Quelmo.addUserKey("u\0v", "ssh-ed25519 AAAA"), ERR_ARG,
            "add_user_key: text contains a NUL character"),
        bad("key user null", () -> Quelmo.addUserKey(null, "ssh-ed25519 AAAA"), ERR_ARG,
            "add_user_key: bad argument"),
        bad("malformed key", () -> Quelmo.addUserKey("u", "ssh-ed25519 AAAA"), ERR_KEY,
            "add_user_key: unsupported or malformed key (ssh-ed25519 / ssh-rsa >= 2048 only)"),
        bad("remove unknown user", () -> Quelmo.removeUser("nobody"), ERR_NOENT,
            "remove_user: no such user"),
        bad("remove null user", () -> Quelmo.removeUser(null),
            ERR_ARG, "remove_user: bad argument"),
        bad("subsystem empty name", () -> Quelmo.registerSubsystem("", REFUSE), ERR_ARG,
            "register_subsystem: bad argument"),
        bad("subsystem 64-byte name", () -> Quelmo.registerSubsystem(name64, REFUSE), ERR_ARG,
            "register_subsystem: bad argument"),
        bad("subsystem null handler", () -> Quelmo.registerSubsystem("x", null), ERR_ARG,
            "register_subsystem: bad argument"),
        bad("ninth subsystem", () -> fill(9, () -> Host.register("s" + counter++, REFUSE)),
            ERR_ROOM,
            "register_subsystem: table full"),
        bad("unregister while running", () -> {
          Host.register("r", REFUSE);
          Quelmo.start("127.0.0.1", 0, key());
          Quelmo.unregisterSubsystem("r");
        }, ERR_STATE, "unregister_subsystem: stop the server first"),
        bad("unregister unknown", () -> Quelmo.unregisterSubsystem("nope"), ERR_NOENT,
            "unregister_subsystem: not registered"),
        bad("unregister null", () -> Quelmo.unregisterSubsystem(null), ERR_ARG,
            "unregister_subsystem: bad argument"),
        bad("root null", () -> Quelmo.addRoot(null, "/tmp"), ERR_ARG, "add_root: bad name or path"),
        bad("root missing path", () -> Quelmo.addRoot("r", "/nonexistent/quelmo"), ERR_OS,
            "add_root: path does not exist"),
        bad("root twice", () -> {
          Quelmo.addRoot("twice", dir.toString());
          Host.roots.add("twice");
          Quelmo.addRoot("twice", dir.toString());
        }, ERR_STATE, "add_root: name exists"),
        bad("remove unknown root", () -> Quelmo.removeRoot("nope"),
            ERR_NOENT, "remove_root: no such root"),
        bad("remove null root", () -> Quelmo.removeRoot(null),
            ERR_ARG, "remove_root: bad argument"),
        bad("exec_allow null", () -> Quelmo.execAllow(null, "/bin/cat", ""), ERR_ARG,
            "exec_allow: bad argument"),
        bad("exec_allow relative", () -> Quelmo.execAllow("*", "bin/cat", ""), ERR_ARG,
            "exec_allow: argv0 must be an absolute path"),
        bad("exec_allow dot-dot", () -> Quelmo.execAllow("*", "/bin/../bin/cat", ""), ERR_ARG,
            "exec_allow: argv0 must not contain '..'"),
        bad("exec_allow table full",
            () -> fill(65, () -> Quelmo.execAllow("*", "/bin/p" + counter++, "")), ERR_ROOM,
            "exec_allow: table full"),
        bad("exec limits", () -> Quelmo.execLimits(1, 1), ERR_ARG, "exec_limits: out of range"),
        bad("exec_check null", () -> Quelmo.execCheck(null, "ls"),
            ERR_ARG, "exec_check: bad argument"));
  }

  @BeforeEach
  @AfterEach
  void reset() throws Exception {
    Host.reset();
    Quelmo.clearCidr();
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("cases")
  void failureCarriesCodeAndText(String what, Call call, int code, String text) throws Exception {
    QuelmoException e = assertThrows(QuelmoException.class, call::run, what);
    assertEquals(code, e.code(), what + ": " + e.getMessage());
    if (text != null) {
      assertEquals(text, e.getMessage());
    } else {
      assertTrue(e.getMessage().startsWith("start: "), e.getMessage());
    }
  }

  @Test
  void queriesAndSuccessfulCalls() throws Exception {
    assertEquals("1.0.2", Quelmo.version());
    Quelmo.selftest();
    Quelmo.start("127.0.0.1", 0, key());
    assertTrue(Quelmo.hostFingerprint().startsWith("SHA256:"));
    assertEquals("", Quelmo.hostFingerprintRsa());
    assertTrue(Quelmo.hostPubkeyLine().matches("ssh-ed25519 [A-Za-z0-9+/=]+ quelmo"));
    assertTrue(Host.logHas("listening 127\\.0\\.0\\.1:" + Quelmo.port() + " hostkey .*"));
    assertEquals(Quelmo.logCount(), Quelmo.logLines().size());
    assertEquals(Quelmo.logLines().get(0), Quelmo.logLine(0));
    assertEquals("", Quelmo.logLine(-1));
    Quelmo.stop();

    Path share = Files.createDirectories(dir.resolve("share"));
    Files.write(share.resolve("x"), new byte[0]);
    Quelmo.addRoot("share", share.toString());
    Host.roots.add("share");
    assertEquals(1, Quelmo.rootCount());
    Quelmo.execAllow("*", "/bin/cat", "-n @path");
    assertEquals(0, Quelmo.execCheck("alice", "cat -n share/x"));
    // The documented form: the program's path, one line per argument, then the working folder.
    String canon = share.toRealPath().toString();
    assertEquals("/bin/cat\n-n\n" + canon + "/x\ncwd=" + canon, Quelmo.execLastArgv());
    assertEquals(Quelmo.EXIT_REFUSED, Quelmo.execCheck("alice", "cat -n share/x -x"));
    assertEquals(
        "arguments do not match the allow-list pattern for 'cat': argument 3 '-x'",
        Quelmo.lastError());
    assertEquals(Quelmo.EXIT_REFUSED, Quelmo.execCheck("alice", "rm -rf share"));
    assertEquals("", Quelmo.execLastArgv());
    assertEquals("'rm' is not on the allow-list for user 'alice'", Quelmo.lastError());

    // Non-ASCII text goes through as UTF-8 and comes back the same.
    Quelmo.addUserPassword("jürgen", "pässwörd\ud83d\udd11".toCharArray());
    Quelmo.removeUser("jürgen");
    assertThrows(QuelmoException.class, () -> Quelmo.removeUser("jürgen"));
    assertEquals("remove_user: no such user", Quelmo.lastError());
    assertTrue(Quelmo.rateRefused() >= 0);
  }

}
