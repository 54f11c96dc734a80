package org.quelmo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Stopping from inside a handler, waiting for the stop, and the log pushed to the logger. */
class LifecycleTest {
  @TempDir Path dir;

  /** A subsystem whose open stops the server, then holds its callback until released. */
  static final class Stopper implements SubsystemHandler {
    final AtomicLong stopMillis = new AtomicLong(-1);
    final CountDownLatch stopped = new CountDownLatch(1);
    final CountDownLatch release = new CountDownLatch(1);
    final AtomicReference<Throwable> failure = new AtomicReference<>();

    @Override
    public ChannelHandler open(String user, Channel ch) throws Exception {
      long t0 = System.nanoTime();
      Quelmo.stop();
      stopMillis.set((System.nanoTime() - t0) / 1_000_000L);
      stopped.countDown();
      if (!release.await(30, TimeUnit.SECONDS)) {
        failure.set(new AssertionError("never released"));
      }
      return (data, offset, length) -> true;
    }
  }

  @BeforeEach
  void setUp() throws Exception {
    Host.reset();
    Host.captureLog();
    Quelmo.addUserKey("alice", Ssh.publicKeyLine());
  }

  @AfterEach
  void tearDown() throws Exception {
    Host.reset();
  }

  static List<String> pushedLines() {
    List<String> out = new ArrayList<>();
    for (LogRecord r : Host.records) {
      if (r.getLevel() == Level.INFO && "org.quelmo".equals(r.getLoggerName())) {
        out.add(r.getMessage());
      }
    }
    return out;
  }

  static int indexOf(List<String> lines, String regex) {
    for (int i = 0; i < lines.size(); i++) {
      if (lines.get(i).matches(regex)) {
        return i;
      }
    }
    return -1;
  }

  static int lastIndexOf(List<String> lines, String regex) {
    for (int i = lines.size() - 1; i >= 0; i--) {
      if (lines.get(i).matches(regex)) {
        return i;
      }
    }
    return -1;
  }

  @Test
  void stopInsideACallbackReturnsAtOnceAndAwaitStoppedWaitsForTheSession() throws Exception {
    Stopper stopper = new Stopper();
    Host.register("stopper", stopper);
    Host.start(dir);
    Process client = Ssh.start(Ssh.command("alice", null, "-s", "stopper"), null);
    assertTrue(stopper.stopped.await(30, TimeUnit.SECONDS), "the client reached the handler");
    assertTrue(stopper.stopMillis.get() < 2000,
        "stop inside a callback took " + stopper.stopMillis.get() + " ms");

    // The handler still holds its session: the stop cannot finish yet.
    assertFalse(Quelmo.awaitStopped(300));
    assertEquals(1, Quelmo.sessionCount());
    QuelmoException busy =
        assertThrows(QuelmoException.class, () -> Host.start(dir), "start while stopping");
    assertEquals(QuelmoException.ERR_STATE, busy.code());

    stopper.release.countDown();
    long t0 = System.nanoTime();
    assertTrue(Quelmo.awaitStopped(15_000), "the session ended once its callback returned");
    long waited = (System.nanoTime() - t0) / 1_000_000L;
    assertTrue(waited < 5000, "awaitStopped returned " + waited + " ms after the release");
    assertFalse(Quelmo.isRunning());
    assertEquals(0, Quelmo.sessionCount());
    assertEquals(null, stopper.failure.get());
    assertTrue(client.waitFor(30, TimeUnit.SECONDS));

    // The stop finished as one from a host thread does: the close line, then "stopped".
    List<String> pushed = pushedLines();
    int close = indexOf(pushed, "close 127\\.0\\.0\\.1 user=alice: server shutting down");
    assertTrue(close >= 0, pushed::toString);
    assertEquals("stopped", pushed.get(pushed.size() - 1), pushed::toString);

    // Nothing of the last run is left: the server starts again and serves.
    assertTrue(Quelmo.awaitStopped(0));
    Host.start(dir);
    assertTrue(Quelmo.isRunning());
    assertFalse(Quelmo.awaitStopped(50), "a running server is not stopped");
    Quelmo.stop();
    assertTrue(Quelmo.awaitStopped(0));
  }

  @Test
  void awaitStoppedRefusesANegativeTimeOut() {
    IllegalArgumentException e =
        assertThrows(IllegalArgumentException.class, () -> Quelmo.awaitStopped(-1));
    assertTrue(e.getMessage().contains("-1"), e.getMessage());
  }

  @Test
  void everyLineOfALoginReachesTheLoggerInOrder() throws Exception {
    ServerTest.Echo echo = new ServerTest.Echo();
    Host.register("echo", echo);
    Host.start(dir);
    byte[] ping = "ping\n".getBytes(StandardCharsets.UTF_8);
    Ssh.Result r = Ssh.run(Ssh.command("alice", null, "-s", "echo"), null, ping);
    assertEquals(0, r.exit, r.err);
    Host.waitSessions(0);
    Quelmo.stop();

    // The ring holds this whole run (fewer than 256 lines): the logger got the same lines,
    // in the same order, as they were logged.
    List<String> ring = Quelmo.logLines();
    int from = lastIndexOf(ring, "listening 127\\.0\\.0\\.1:\\d+ hostkey SHA256:.*");
    assertTrue(from >= 0, ring::toString);
    List<String> pushed = pushedLines();
    assertEquals(ring.subList(from, ring.size()), pushed);
    assertTrue(indexOf(pushed, "connect 127\\.0\\.0\\.1") > 0, pushed::toString);
    assertTrue(indexOf(pushed, "auth ok 127\\.0\\.0\\.1 user=alice method=publickey") > 0);
    assertTrue(indexOf(pushed, "close 127\\.0\\.0\\.1 user=alice: .*") > 0);
    assertEquals("stopped", pushed.get(pushed.size() - 1));
  }

  // The ring keeps 256 lines; the logger keeps up with any number, and a handler may call the
  // binding, also for lines logged inside a binding call (start, execEnable) on its own thread.
  @Test
  void theLoggerGetsLinesTheRingHasDroppedAndItsHandlerMayCallIn() throws Exception {
    List<String> seen = new ArrayList<>();
    java.util.logging.Handler calling = new java.util.logging.Handler() {
      @Override
      public void publish(LogRecord rec) {
        synchronized (seen) {
          seen.add(rec.getMessage() + " / " + Quelmo.logCount() + " " + Quelmo.lastError());
        }
      }

      @Override
      public void flush() {}

      @Override
      public void close() {}
    };
    java.util.logging.Logger log = java.util.logging.Logger.getLogger("org.quelmo");
    log.addHandler(calling);
    try {
      Host.start(dir);
      for (int i = 0; i < 150; i++) {
        Quelmo.execEnable(true);
        Quelmo.execEnable(false);
      }
    } finally {
      log.removeHandler(calling);
    }
    List<String> pushed = pushedLines();
    pushed.remove("exec: kernel confinement unavailable");  // on kernels without Landlock
    assertEquals(301, pushed.size(), "listening and 300 exec lines");
    assertTrue(pushed.get(0).startsWith("listening 127.0.0.1:"), pushed.get(0));
    for (int i = 0; i < 300; i++) {
      assertEquals(i % 2 == 0 ? "exec enabled" : "exec disabled", pushed.get(1 + i));
    }
    assertEquals(-1, indexOf(Quelmo.logLines(), "listening .*"), "the ring dropped it");
    assertEquals(pushedLines().size(), seen.size(), "the calling handler saw every line");
  }
}
