package org.quelmo;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;

/** One ssh client streaming seeded bytes through a subsystem, hashing both directions. */
final class EchoRun {
  final Process proc;
  final long total;
  private final Thread writer;
  private final Thread reader;
  private final Thread errReader;
  private final ByteArrayOutputStream err = new ByteArrayOutputStream();
  volatile byte[] sentHash;
  volatile byte[] recvHash;
  volatile long received;

  EchoRun(List<String> cmd, String password, long total, long seed) throws IOException {
    this.total = total;
    proc = Ssh.start(cmd, password);
    writer = new Thread(() -> {
      try (OutputStream o = proc.getOutputStream()) {
        MessageDigest md = MessageDigest.getInstance("SHA-256");
        Random r = new Random(seed);
        byte[] b = new byte[65536];
        for (long left = total; left > 0;) {
          int n = (int) Math.min(b.length, left);
          r.nextBytes(b);
          md.update(b, 0, n);
          o.write(b, 0, n);
          left -= n;
        }
        sentHash = md.digest();
      } catch (Exception e) {
        // the client went away; the hashes and exit status tell the test
      }
    });
    reader = new Thread(() -> {
      try (InputStream in = proc.getInputStream()) {
        MessageDigest md = MessageDigest.getInstance("SHA-256");
        byte[] b = new byte[65536];
        long got = 0;
        for (int n; (n = in.read(b)) > 0;) {
          md.update(b, 0, n);
          got += n;
        }
        received = got;
        recvHash = md.digest();
      } catch (Exception e) {
        // as above
      }
    });
    errReader = new Thread(() -> Ssh.drain(proc.getErrorStream(), err));
    writer.start();
    reader.start();
    errReader.start();
  }

  boolean done() {
    return !proc.isAlive() && !reader.isAlive();
  }

  /** Waits for the client's end (bounded) and returns its exit status. */
  int finish(long seconds) throws InterruptedException {
    if (!proc.waitFor(seconds, TimeUnit.SECONDS)) {
      proc.destroyForcibly();
      fail("ssh did not end within " + seconds + " s");
    }
    writer.join(10000);
    reader.join(10000);
    errReader.join(10000);
    return proc.exitValue();
  }

  String stderr() {
    return new String(err.toByteArray(), StandardCharsets.UTF_8);
  }
}
