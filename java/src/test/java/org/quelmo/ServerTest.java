package org.quelmo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.logging.LogRecord;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** A Java host serving real OpenSSH clients through the binding. */
class ServerTest {
  static final String PASSWORD = "correct horse battery";

  @TempDir Path dir;

  /** One echo channel: every byte goes back; it records what a test needs to check. */
  static final class Session implements ChannelHandler {
    final String user;
    final Channel ch;
    final Thread thread = Thread.currentThread();
    final MessageDigest md;
    final AtomicInteger closes = new AtomicInteger();
    final CountDownLatch firstData = new CountDownLatch(1);
    volatile boolean sameThread = true;
    volatile byte[] digest;
    volatile long bytes;

    Session(String user, Channel ch) throws Exception {
      this.user = user;
      this.ch = ch;
      this.md = MessageDigest.getInstance("SHA-256");
    }

    @Override
    public boolean onData(byte[] data, int offset, int length) throws Exception {
      sameThread &= Thread.currentThread() == thread;
      md.update(data, offset, length);
      ch.write(data, offset, length);
      bytes += length;
      firstData.countDown();
      return true;
    }

    @Override
    public void onEnd() {
      sameThread &= Thread.currentThread() == thread;
      digest = md.digest();
    }

    @Override
    public void onClose() {
      sameThread &= Thread.currentThread() == thread;
      closes.incrementAndGet();
    }
  }

  static final class Echo implements SubsystemHandler {
    final List<Session> sessions = new CopyOnWriteArrayList<>();

    @Override
    public ChannelHandler open(String user, Channel ch) throws Exception {
      Session s = new Session(user, ch);
      sessions.add(s);
      return s;
    }
  }

  @BeforeEach
  void setUp() throws Exception {
    Host.reset();
    Host.captureLog();
    Quelmo.addUserKey("alice", Ssh.publicKeyLine());
    Quelmo.addUserPassword("bob", PASSWORD.toCharArray());
  }

  @AfterEach
  void tearDown() throws Exception {
    Host.reset();
  }

  static List<String> echoCmd(String user, String password) throws Exception {
    return Ssh.command(user, password, "-s", "echo");
  }

  @Test
  void keyAndPasswordLoginsReachTheJavaSubsystem() throws Exception {
    Echo echo = new Echo();
    Host.register("echo", echo);
    Host.start(dir);
    assertTrue(Quelmo.isRunning());
    assertTrue(Quelmo.port() > 0);

    byte[] ping = "ping\n".getBytes(StandardCharsets.UTF_8);
    Ssh.Result k = Ssh.run(echoCmd("alice", null), null, ping);
    assertEquals(0, k.exit, k.err);
    assertArrayEquals(ping, k.out);
    Ssh.Result p = Ssh.run(echoCmd("bob", PASSWORD), PASSWORD, ping);
    assertEquals(0, p.exit, p.err);
    assertArrayEquals(ping, p.out);

    assertEquals(2, echo.sessions.size());
    assertEquals("alice", echo.sessions.get(0).user);
    assertEquals("bob", echo.sessions.get(1).user);
    for (Session s : echo.sessions) {
      // Attached once, as a daemon with the library's thread name, for every callback.
      assertTrue(s.thread.isDaemon());
      assertTrue(s.thread.getName().startsWith("quelmo-conn-"), s.thread.getName());
      assertTrue(s.thread.getName().endsWith("-" + s.user), s.thread.getName());
      assertTrue(s.sameThread);
    }
    Host.waitSessions(0);
    for (Session s : echo.sessions) {
      assertEquals(1, s.closes.get());
    }
    assertTrue(Host.logHas("auth ok \\S+ user=alice method=publickey"), Quelmo.logLines()::toString);
    assertTrue(Host.logHas("auth ok \\S+ user=bob method=password"), Quelmo.logLines()::toString);
    assertTrue(Host.logHas("subsystem \\S+ user=bob name=echo"));

    Ssh.Result wrong = Ssh.run(echoCmd("bob", "not it"), "not it", ping);
    assertTrue(wrong.exit != 0);
    assertEquals(2, echo.sessions.size());
  }

  @Test
  void execRunsAnAllowedProgramOnly() throws Exception {
    Path share = Files.createDirectory(dir.resolve("share"));
    Files.write(share.resolve("a.txt"), "hello from a\n".getBytes(StandardCharsets.UTF_8));
    Quelmo.addRoot("share", share.toString());
    Host.roots.add("share");
    Quelmo.execAllow("*", "/bin/cat", "-n @path");
    Quelmo.execEnable(true);
    Host.start(dir);

    Ssh.Result r = Ssh.run(Ssh.command("alice", null, "cat -n share/a.txt"), null, new byte[0]);
    assertEquals(0, r.exit, r.err);
    assertEquals("     1\thello from a\n", r.text());
    Ssh.Result refused = Ssh.run(Ssh.command("alice", null, "rm -rf share"), null, new byte[0]);
    assertEquals(Quelmo.EXIT_REFUSED, refused.exit);
    assertTrue(Files.exists(share.resolve("a.txt")));
  }

  @Test
  void sixtyFourMebibytesEchoWithEqualHashes() throws Exception {
    Echo echo = new Echo();
    Host.register("echo", echo);
    Host.start(dir);
    EchoRun run = new EchoRun(echoCmd("alice", null), null, 64L << 20, 19);
    assertEquals(0, run.finish(120), run.stderr());
    assertEquals(64L << 20, run.received);
    assertNotNull(run.sentHash);
    assertArrayEquals(run.sentHash, run.recvHash);
    Session s = echo.sessions.get(0);
    assertEquals(64L << 20, s.bytes);
    assertArrayEquals(run.sentHash, s.digest);
    assertTrue(s.sameThread);
  }

  @Test
  void sixteenClientsAtOnceThenNoThreadLeftAttached() throws Exception {
    Echo echo = new Echo();
    Host.register("echo", echo);
    Host.start(dir);
    // One user holds at most three quarters of the slots, and one address three
    // quarters of the strangers' share: 16 simultaneous logins of alice from
    // loopback need 32 slots.
    Quelmo.setLimits(32, 600, 60);
    int baseline = Host.liveThreads();
    List<EchoRun> runs = new ArrayList<>();
    for (int i = 0; i < 16; i++) {
      runs.add(new EchoRun(echoCmd("alice", null), null, 1L << 20, 100 + i));
    }
    // Collections during the run move and free Java objects under the glue's references.
    long end = System.nanoTime() + 120_000_000_000L;
    for (boolean all = false; !all && System.nanoTime() < end;) {
      System.gc();
      Thread.sleep(50);
      all = true;
      for (EchoRun r : runs) {
        all &= r.done();
      }
    }
    for (EchoRun r : runs) {
      assertEquals(0, r.finish(30), r.stderr());
      assertEquals(1L << 20, r.received);
      assertArrayEquals(r.sentHash, r.recvHash);
    }
    assertEquals(16, echo.sessions.size());
    Host.waitSessions(0);
    for (Session s : echo.sessions) {
      assertEquals(1, s.closes.get());
      assertTrue(s.sameThread);
    }
    // Each connection thread detaches as it ends, so the VM's thread count comes back.
    long tend = System.nanoTime() + 15_000_000_000L;
    while ((Host.connThreads() != 0 || Host.liveThreads() != baseline)
        && System.nanoTime() < tend) {
      Thread.sleep(10);
    }
    assertEquals(0, Host.connThreads(), "quelmo-conn threads still attached");
    assertEquals(baseline, Host.liveThreads(), "live Java threads");
  }

  @Test
  void throwingHandlersCloseTheirChannelAndAreLogged() throws Exception {
    Host.register("boom", (user, ch) -> new ChannelHandler() {
      @Override
      public boolean onData(byte[] data, int offset, int length) throws Exception {
        ch.write("partial\n".getBytes(StandardCharsets.UTF_8));
        throw new IllegalArgumentException("handler bug");
      }

      @Override
      public void onClose() {
        throw new IllegalStateException("close bug");
      }
    });
    Host.register("noopen", (user, ch) -> {
      throw new RuntimeException("open bug");
    });
    Echo echo = new Echo();
    Host.register("echo", echo);
    Host.start(dir);

    Ssh.Result r = Ssh.run(Ssh.command("alice", null, "-s", "boom"), null, "x\n".getBytes());
    assertEquals(Channel.EXIT_HANDLER_FAILED, r.exit, r.err);
    assertEquals("partial\n", r.text());
    Ssh.Result o = Ssh.run(Ssh.command("alice", null, "-s", "noopen"), null, new byte[0]);
    assertTrue(o.exit != 0);
    assertTrue(Host.logHas("subsystem refused \\S+ user=alice name=noopen \\(open returned NULL\\)"));
    Host.waitSessions(0);

    List<String> thrown = new ArrayList<>();
    for (LogRecord rec : Host.records) {
      // The event lines come as INFO records; a handler's failure as SEVERE, with its throwable.
      if (rec.getLevel() == java.util.logging.Level.INFO) {
        continue;
      }
      assertNotNull(rec.getThrown(), rec.getMessage());
      thrown.add(rec.getThrown().getMessage());
    }
    assertTrue(thrown.contains("handler bug"), thrown::toString);
    assertTrue(thrown.contains("close bug"), thrown::toString);
    assertTrue(thrown.contains("open bug"), thrown::toString);

    // The VM and the server go on.
    Ssh.Result e = Ssh.run(echoCmd("alice", null), null, "still\n".getBytes());
    assertEquals(0, e.exit, e.err);
    assertEquals("still\n", e.text());
  }

  @Test
  void channelCallsOutsideItsCallbacksGoByIdAndFailOnceEnded() throws Exception {
    AtomicReference<Channel> kept = new AtomicReference<>();
    AtomicReference<Throwable> fromOtherThread = new AtomicReference<>();
    AtomicReference<Throwable> staleInCallback = new AtomicReference<>();
    Host.register("keep", (user, ch) -> {
      Channel old = kept.getAndSet(ch);
      return new ChannelHandler() {
        @Override
        public boolean onData(byte[] data, int offset, int length) throws Exception {
          // Another thread while this callback runs: queued before the callback's own write.
          Thread t = new Thread(() -> {
            try {
              ch.write(data, offset, length);
            } catch (Throwable e) {
              fromOtherThread.set(e);
            }
          });
          t.start();
          t.join();
          // The previous channel, gone, perhaps at this very slot.
          if (old != null) {
            try {
              old.write(data, offset, length);
            } catch (Throwable e) {
              staleInCallback.set(e);
            }
          }
          ch.write(data, offset, length);
          return true;
        }
      };
    });
    Host.start(dir);
    for (int i = 0; i < 2; i++) {
      Ssh.Result r = Ssh.run(Ssh.command("alice", null, "-s", "keep"), null, "hi\n".getBytes());
      assertEquals(0, r.exit, r.err);
      assertEquals("hi\nhi\n", r.text());
    }
    Host.waitSessions(0);
    assertNull(fromOtherThread.get());
    assertTrue(staleInCallback.get() instanceof QuelmoException, "" + staleInCallback);
    assertEquals(QuelmoException.ERR_NOENT, ((QuelmoException) staleInCallback.get()).code());
    Channel c = kept.get();
    QuelmoException w = org.junit.jupiter.api.Assertions.assertThrows(
        QuelmoException.class, () -> c.write(new byte[] {1}));
    assertEquals(QuelmoException.ERR_NOENT, w.code());
    assertEquals("channel_send: the channel has ended", w.getMessage());
    c.close(0);  // an ended channel: nothing to do, nothing thrown
    org.junit.jupiter.api.Assertions.assertThrows(
        IndexOutOfBoundsException.class, () -> c.write(new byte[4], 3, 2));
  }

  @Test
  void stopWithChannelsOpenClosesEachOnce() throws Exception {
    Echo echo = new Echo();
    Host.register("echo", echo);
    Host.start(dir);
    List<Process> clients = new ArrayList<>();
    for (int i = 0; i < 4; i++) {
      Process p = Ssh.start(echoCmd("alice", null), null);
      // Input stays open: the channel lives until the server goes.
      p.getOutputStream().write("open\n".getBytes());
      p.getOutputStream().flush();
      clients.add(p);
    }
    long end = System.nanoTime() + 30_000_000_000L;
    while (echo.sessions.size() < 4 && System.nanoTime() < end) {
      Thread.sleep(10);
    }
    assertEquals(4, echo.sessions.size());
    for (Session s : echo.sessions) {
      assertTrue(s.firstData.await(30, TimeUnit.SECONDS));
      assertEquals(0, s.closes.get());
    }
    Quelmo.stop();
    assertFalse(Quelmo.isRunning());
    assertEquals(0, Quelmo.port());
    assertEquals(0, Quelmo.sessionCount());
    for (Session s : echo.sessions) {
      assertEquals(1, s.closes.get());
      assertNull(s.digest, "no end of input was sent");
    }
    for (Process p : clients) {
      assertTrue(p.waitFor(30, TimeUnit.SECONDS));
      assertTrue(p.exitValue() != 0);
    }
    assertTrue(Host.logHas("stopped"));
  }

  // True once the object is unreachable: collected within a bounded number of collections.
  static boolean collected(java.lang.ref.WeakReference<?> w) throws InterruptedException {
    for (int i = 0; i < 20 && w.get() != null; i++) {
      System.gc();
      Thread.sleep(10);
    }
    return w.get() == null;
  }

  @Test
  void globalReferencesLiveAsLongAsTheirRegistrationOrChannel() throws Exception {
    java.util.List<java.lang.ref.WeakReference<ChannelHandler>> channels =
        new CopyOnWriteArrayList<>();
    SubsystemHandler first = (user, ch) -> {
      Session s = new Session(user, ch);
      channels.add(new java.lang.ref.WeakReference<>(s));
      return s;
    };
    java.lang.ref.WeakReference<SubsystemHandler> firstRef = new java.lang.ref.WeakReference<>(first);
    Host.register("echo", first);
    first = null;
    assertFalse(collected(firstRef), "the registration holds its handler");
    Host.start(dir);
    Ssh.Result r = Ssh.run(echoCmd("alice", null), null, "one\n".getBytes());
    assertEquals(0, r.exit, r.err);
    Host.waitSessions(0);
    assertEquals(1, channels.size());
    assertTrue(collected(channels.get(0)), "a closed channel's handler is let go");

    Echo second = new Echo();
    java.lang.ref.WeakReference<SubsystemHandler> secondRef = new java.lang.ref.WeakReference<>(second);
    Host.register("echo", second);
    assertTrue(collected(firstRef), "registering again lets the earlier handler go");
    r = Ssh.run(echoCmd("alice", null), null, "two\n".getBytes());
    assertEquals(0, r.exit, r.err);
    assertEquals("two\n", r.text());
    assertEquals(1, second.sessions.size());
    assertEquals(1, channels.size());
    second = null;
    Quelmo.stop();
    Host.reset();
    assertTrue(collected(secondRef), "unregistering lets the handler go");
  }
}
