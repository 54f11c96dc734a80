package org.quelmo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.quelmo.QuelmoException.ERR_ARG;
import static org.quelmo.QuelmoException.ERR_NOENT;
import static org.quelmo.QuelmoException.ERR_OS;
import static org.quelmo.QuelmoException.ERR_STATE;
import static org.quelmo.QuelmoSftp.READ_ONLY;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The SFTP companion through QuelmoSftp, with the OpenSSH sftp client. */
class SftpTest {
  @TempDir Path dir;
  Path share;

  @BeforeEach
  void setUp() throws Exception {
    Host.reset();
    share = Files.createDirectory(dir.resolve("share"));
    Quelmo.addUserKey("alice", Ssh.publicKeyLine());
  }

  @AfterEach
  void tearDown() throws Exception {
    Quelmo.stop();
    try {
      QuelmoSftp.unregister("sftp");
    } catch (QuelmoException e) {
      // not registered by this test
    }
    for (String d : new String[] {"share", "ro"}) {
      try {
        QuelmoSftp.removeDir(d);
      } catch (QuelmoException e) {
        // not added by this test
      }
    }
    Host.reset();
  }

  @Test
  void openSshSftpPutsAndGetsFiles() throws Exception {
    byte[] payload = new byte[300_000];
    new Random(7).nextBytes(payload);
    Path local = Files.write(dir.resolve("up.bin"), payload);
    Files.write(share.resolve("a.txt"), "hello from a\n".getBytes(StandardCharsets.UTF_8));
    QuelmoSftp.addDir("share", share.toString(), QuelmoSftp.WRITE, null);
    assertEquals(1, QuelmoSftp.dirCount());
    QuelmoSftp.register("sftp");
    Host.start(dir);

    Path back = dir.resolve("a.back");
    Path batch = Files.write(dir.resolve("batch"), Arrays.asList(
        "put " + local + " /share/up.bin", "get /share/a.txt " + back, "ls /"));
    List<String> cmd = Ssh.command("alice", null);
    // sftp takes ssh's options, but -P for the port and the batch file before the destination.
    cmd.set(0, "sftp");
    int p = cmd.indexOf("-p");
    cmd.set(p, "-P");
    cmd.add(cmd.size() - 1, "-b");
    cmd.add(cmd.size() - 1, batch.toString());
    Ssh.Result r = Ssh.run(cmd, null, new byte[0]);
    assertEquals(0, r.exit, r.err);
    assertArrayEquals(payload, Files.readAllBytes(share.resolve("up.bin")));
    assertEquals("hello from a\n", new String(Files.readAllBytes(back), StandardCharsets.UTF_8));
    assertTrue(r.text().contains("share"), r.text());
    assertTrue(QuelmoSftp.version().length() > 0);
    assertEquals(QuelmoSftp.logCount(), QuelmoSftp.logLines().size());
  }

  @Test
  void failuresCarryTheSftpLibrarysCodeAndText() throws Exception {
    Object[][] cases = {
      {(ErrorsTest.Call) () -> QuelmoSftp.addDir(null, share.toString(), READ_ONLY, null),
          ERR_ARG, "add_dir: bad argument"},
      {(ErrorsTest.Call) () -> QuelmoSftp.addDir("x", "/nonexistent/quelmo", READ_ONLY, null),
          ERR_OS, "add_dir: path does not exist"},
      {(ErrorsTest.Call) () -> QuelmoSftp.removeDir("nope"),
          ERR_NOENT, "remove_dir: no such directory"},
      {(ErrorsTest.Call) () -> QuelmoSftp.removeDir(null), ERR_ARG, "remove_dir: bad argument"},
      {(ErrorsTest.Call) () -> QuelmoSftp.unregister(null), ERR_ARG, "unregister: bad argument"},
      {(ErrorsTest.Call) () -> {
        QuelmoSftp.addDir("ro", share.toString(), QuelmoSftp.READ_ONLY, "alice");
        QuelmoSftp.addDir("ro", share.toString(), QuelmoSftp.READ_ONLY, "alice");
      }, ERR_STATE, "add_dir: name exists"},
      {(ErrorsTest.Call) () -> {
        QuelmoSftp.register("sftp");
        Host.start(dir);
        QuelmoSftp.unregister("sftp");
      }, ERR_STATE, "unregister: unregister_subsystem: stop the server first"},
    };
    for (Object[] c : cases) {
      ErrorsTest.Call call = (ErrorsTest.Call) c[0];
      QuelmoException e = assertThrows(QuelmoException.class, call::run, (String) c[2]);
      assertEquals(c[1], e.code(), e.getMessage());
      assertEquals(c[2], e.getMessage());
    }
  }
}
