package org.quelmo;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** The OpenSSH client as a subprocess, with a key pair made for the test run. */
final class Ssh {
  static final class Result {
    final int exit;
    final byte[] out;
    final String err;

    Result(int exit, byte[] out, String err) {
      this.exit = exit;
      this.out = out;
      this.err = err;
    }

    String text() {
      return new String(out, StandardCharsets.UTF_8);
    }
  }

  private static Path keyDir;
  private static Path key;
  private static String pub;

  private Ssh() {}

  static synchronized Path key() throws Exception {
    if (key == null) {
      keyDir = Files.createTempDirectory("quelmo-jk-");
      Path k = keyDir.resolve("id_ed25519");
      Process p =
          new ProcessBuilder("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "java-test",
                  "-f", k.toString())
              .redirectErrorStream(true)
              .redirectOutput(ProcessBuilder.Redirect.DISCARD)
              .start();
      assertTrue(p.waitFor(30, TimeUnit.SECONDS) && p.exitValue() == 0, "ssh-keygen failed");
      pub = new String(Files.readAllBytes(keyDir.resolve("id_ed25519.pub")), StandardCharsets.UTF_8)
          .trim();
      key = k;
      Runtime.getRuntime().addShutdownHook(new Thread(() -> deleteTree(keyDir.toFile())));
    }
    return key;
  }

  static synchronized String publicKeyLine() throws Exception {
    key();
    return pub;
  }

  /** ssh to user@127.0.0.1 on the server's port with the test key; a password goes by sshpass. */
  static List<String> command(String user, String password, String... rest) throws Exception {
    return command(Quelmo.port(), user, password, rest);
  }

  /** The same to a server on {@code port}, such as one in another JVM. */
  static List<String> command(int port, String user, String password, String... rest)
      throws Exception {
    List<String> c = new ArrayList<>();
    if (password != null) {
      c.addAll(Arrays.asList("sshpass", "-e"));
    }
    c.addAll(Arrays.asList("ssh", "-F", "/dev/null", "-p", Integer.toString(port),
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
        "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR"));
    if (password == null) {
      // Batch mode would stop sshpass from answering the prompt, so only for keys.
      c.addAll(Arrays.asList("-o", "BatchMode=yes", "-o", "PasswordAuthentication=no",
          "-i", key().toString(), "-o", "IdentitiesOnly=yes"));
    } else {
      c.addAll(Arrays.asList("-o", "PubkeyAuthentication=no",
          "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1"));
    }
    c.add(user + "@127.0.0.1");
    c.addAll(Arrays.asList(rest));
    return c;
  }

  static Process start(List<String> cmd, String password) throws IOException {
    ProcessBuilder pb = new ProcessBuilder(cmd);
    if (password != null) {
      pb.environment().put("SSHPASS", password);
    }
    return pb.start();
  }

  /** Runs a client to its end, feeding it input; bounded by a minute. */
  static Result run(List<String> cmd, String password, byte[] input) throws Exception {
    Process p = start(cmd, password);
    Thread feeder = new Thread(() -> {
      try (OutputStream o = p.getOutputStream()) {
        o.write(input);
      } catch (IOException e) {
        // the client went away early; its exit status tells the test
      }
    });
    feeder.start();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    Thread errReader = new Thread(() -> drain(p.getErrorStream(), err));
    errReader.start();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    drain(p.getInputStream(), out);
    if (!p.waitFor(60, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      fail("ssh did not end within 60 s: " + cmd);
    }
    feeder.join(10000);
    errReader.join(10000);
    return new Result(p.exitValue(), out.toByteArray(),
        new String(err.toByteArray(), StandardCharsets.UTF_8));
  }

  static void drain(InputStream in, OutputStream sink) {
    byte[] b = new byte[65536];
    try {
      for (int n; (n = in.read(b)) > 0;) {
        sink.write(b, 0, n);
      }
    } catch (IOException e) {
      // end of the stream
    }
  }

  static void deleteTree(File f) {
    File[] kids = f.listFiles();
    if (kids != null) {
      for (File k : kids) {
        deleteTree(k);
      }
    }
    f.delete();
  }
}
