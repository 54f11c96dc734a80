package org.quelmo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Channels used from the host's own threads: ordering, ended handles, back-pressure, pause. */
class StreamTest {
  static final int MIB = 1 << 20;

  @TempDir Path dir;

  @BeforeEach
  void setUp() throws Exception {
    Host.reset();
    Quelmo.addUserKey("alice", Ssh.publicKeyLine());
  }

  @AfterEach
  void tearDown() throws Exception {
    Host.reset();
  }

  static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) {
      s.append(String.format("%02x", x & 0xff));
    }
    return s.toString();
  }

  // Polls a condition the test needs before it goes on; false once the bound has passed.
  static boolean await(long millis, BooleanSupplier c) throws InterruptedException {
    long end = System.nanoTime() + millis * 1_000_000L;
    while (!c.getAsBoolean()) {
      if (System.nanoTime() > end) {
        return false;
      }
      Thread.sleep(5);
    }
    return true;
  }

  static Process client(String subsystem) throws Exception {
    return watched(Ssh.start(Ssh.command("alice", null, "-s", subsystem), null));
  }

  // Every read of a client's output ends: a client still alive after two minutes is killed,
  // which ends its streams (and fails the test through its exit status or its bytes).
  static Process watched(Process p) {
    Thread w = new Thread(() -> {
      try {
        if (!p.waitFor(120, TimeUnit.SECONDS)) {
          p.destroyForcibly();
        }
      } catch (InterruptedException e) {
        p.destroyForcibly();
      }
    });
    w.setDaemon(true);
    w.start();
    return p;
  }

  static int exit(Process p) throws InterruptedException {
    if (!p.waitFor(60, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      fail("ssh did not end within 60 s");
    }
    return p.exitValue();
  }

  static byte[] readAll(InputStream in) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    Ssh.drain(in, out);
    return out.toByteArray();
  }

  // Seeded bytes and their hash, as a client's input or a producer's output.
  static final class Seeded {
    final MessageDigest md;
    final Random r;
    final byte[] b = new byte[65536];

    Seeded(long seed) throws Exception {
      md = MessageDigest.getInstance("SHA-256");
      r = new Random(seed);
    }

    // Writes total bytes to out, counting them in progress as they go.
    byte[] write(OutputStream out, long total, AtomicLong progress) throws IOException {
      for (long left = total; left > 0;) {
        int n = (int) Math.min(b.length, left);
        r.nextBytes(b);
        md.update(b, 0, n);
        out.write(b, 0, n);
        progress.addAndGet(n);
        left -= n;
      }
      return md.digest();
    }
  }

  static byte[] sha256(byte[] b) throws Exception {
    return MessageDigest.getInstance("SHA-256").digest(b);
  }

  @Test
  void writesFromAThreadAndFromTheDataCallbackKeepTheOrderOfTheirCalls() throws Exception {
    // Every write takes the next number under one lock, so the calls return in number order and
    // the client must see 0, 1, 2, ... whichever side wrote each.
    final int threadLines = 20000;
    final int clientLines = 20;
    Object order = new Object();
    AtomicInteger next = new AtomicInteger();
    AtomicInteger fromCallback = new AtomicInteger();
    AtomicReference<Throwable> producerFailed = new AtomicReference<>();
    Host.register("tick", (user, ch) -> {
      Thread producer = new Thread(() -> {
        try {
          long end = System.nanoTime() + 30_000_000_000L;
          for (int i = 0; i < threadLines || fromCallback.get() < clientLines; i++) {
            if (System.nanoTime() > end) {
              break;
            }
            synchronized (order) {
              ch.write(("t" + next.getAndIncrement() + "\n").getBytes(StandardCharsets.US_ASCII));
            }
            if (i >= threadLines) {
              Thread.sleep(1);  // the mix is made; wait for the client's last lines
            }
          }
          ch.close(0);  // from this thread too
        } catch (Throwable e) {
          producerFailed.set(e);
        }
      });
      producer.start();
      return (data, offset, length) -> {
        synchronized (order) {
          ch.write(("c" + next.getAndIncrement() + "\n").getBytes(StandardCharsets.US_ASCII));
          fromCallback.incrementAndGet();
        }
        return true;
      };
    });
    Host.start(dir);
    Process p = client("tick");
    AtomicInteger seenC = new AtomicInteger();
    AtomicInteger seenT = new AtomicInteger();
    AtomicReference<String> bad = new AtomicReference<>();
    Thread reader = new Thread(() -> {
      try (BufferedReader in = new BufferedReader(
          new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII))) {
        int want = 0;
        for (String l; (l = in.readLine()) != null; want++) {
          if (!l.equals("t" + want) && !l.equals("c" + want)) {
            bad.compareAndSet(null, "line " + want + " is '" + l + "'");
          }
          (l.startsWith("c") ? seenC : seenT).incrementAndGet();
        }
      } catch (IOException e) {
        bad.compareAndSet(null, e.toString());
      }
    });
    reader.start();
    OutputStream in = p.getOutputStream();
    // One line at a time, each after the last one's answer: separate data callbacks.
    for (int k = 0; k < clientLines; k++) {
      in.write("x\n".getBytes(StandardCharsets.US_ASCII));
      in.flush();
      final int k1 = k + 1;
      assertTrue(await(20_000, () -> seenC.get() >= k1), "answer " + k1);
    }
    assertEquals(0, exit(p));
    in.close();
    reader.join(10_000);
    assertNull(producerFailed.get());
    assertNull(bad.get());
    assertEquals(clientLines, seenC.get());
    assertTrue(seenT.get() >= threadLines, "thread lines " + seenT.get());
  }

  @Test
  void anEndedChannelsHandleFailsAndNeverReachesTheNextChannel() throws Exception {
    List<Channel> opened = new CopyOnWriteArrayList<>();
    Host.register("slot", (user, ch) -> {
      opened.add(ch);
      return (data, offset, length) -> true;
    });
    Host.start(dir);
    Process first = client("slot");
    assertTrue(await(30_000, () -> opened.size() == 1));
    first.getOutputStream().close();  // end of input ends the channel
    assertEquals(0, exit(first));
    Host.waitSessions(0);
    Channel old = opened.get(0);

    QuelmoException w = assertThrows(QuelmoException.class, () -> old.write(new byte[] {'a'}));
    assertEquals(QuelmoException.ERR_NOENT, w.code());
    QuelmoException pz = assertThrows(QuelmoException.class, () -> old.pauseInput(true));
    assertEquals(QuelmoException.ERR_NOENT, pz.code());
    OutputStream oldOut = old.getOutputStream();
    assertThrows(IOException.class, () -> oldOut.write(1));
    assertThrows(IOException.class, oldOut::flush);
    old.close(0);
    oldOut.close();

    // A new channel of a new connection, in the place the old one had.
    Process second = client("slot");
    assertTrue(await(30_000, () -> opened.size() == 2));
    Channel fresh = opened.get(1);
    assertThrows(QuelmoException.class, () -> old.write("LEAK\n".getBytes()));
    assertThrows(IOException.class, () -> oldOut.write("LEAK\n".getBytes()));
    fresh.write("fresh\n".getBytes());
    fresh.close(3);
    byte[] got = readAll(second.getInputStream());
    assertEquals(3, exit(second));
    assertEquals("fresh\n", new String(got, StandardCharsets.UTF_8));
    QuelmoException after = assertThrows(QuelmoException.class, () -> fresh.write(new byte[1]));
    assertEquals(QuelmoException.ERR_NOENT, after.code());
  }

  // One stream per channel from a producer thread; what it saw, for the test to check.
  static final class Producer {
    final List<Thread> threads = new CopyOnWriteArrayList<>();
    final List<AtomicLong> written = new CopyOnWriteArrayList<>();
    final List<AtomicReference<Object>> outcome = new CopyOnWriteArrayList<>();
    final AtomicInteger drains = new AtomicInteger();
    final List<OutputStream> streams = new CopyOnWriteArrayList<>();

    SubsystemHandler handler(long total, long seed) {
      return (user, ch) -> {
        AtomicLong n = new AtomicLong();
        AtomicReference<Object> result = new AtomicReference<>();
        OutputStream out = ch.getOutputStream();
        assertTrue(out == ch.getOutputStream(), "one stream per channel");
        Thread t = new Thread(() -> {
          try {
            byte[] h = new Seeded(seed).write(out, total, n);
            out.close();
            result.set(h);
          } catch (Throwable e) {
            result.set(e);
          }
        });
        threads.add(t);
        written.add(n);
        outcome.add(result);
        streams.add(out);
        t.start();
        return new ChannelHandler() {
          @Override
          public boolean onData(byte[] data, int offset, int length) {
            return true;
          }

          @Override
          public void onDrain() {
            drains.incrementAndGet();
          }
        };
      };
    }
  }

  @Test
  void theOutputStreamWaitsWhileTheClientDoesNotReadAndFailsOnceTheChannelIsGone()
      throws Exception {
    final long total = 24L * MIB;  // past the channel's 16 MiB and what the client takes
    Producer prod = new Producer();
    Host.register("flood", prod.handler(total, 7));
    Host.start(dir);

    // A client that reads nothing for now: the producer must come to wait, short of the end.
    Process p = client("flood");
    assertTrue(await(30_000, () -> prod.threads.size() == 1
        && prod.threads.get(0).getState() == Thread.State.WAITING), "the producer waits");
    long atWait = prod.written.get(0).get();
    assertTrue(atWait >= 16L * MIB && atWait < total, "written " + atWait);
    // Then it reads: the producer goes on, to the end, and every byte arrives in order.
    InputStream in = p.getInputStream();
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    byte[] b = new byte[65536];
    long got = 0;
    for (int n; (n = in.read(b)) > 0;) {
      md.update(b, 0, n);
      got += n;
    }
    assertEquals(Channel.EXIT_OK, exit(p));
    prod.threads.get(0).join(30_000);
    Object r = prod.outcome.get(0).get();
    assertTrue(r instanceof byte[], "producer: " + r);
    assertEquals(total, got);
    assertArrayEquals((byte[]) r, md.digest());
    assertTrue(prod.drains.get() >= 1, "the handler heard the drain notice");

    // A client that goes away while the producer waits: the wait ends in an IOException.
    Process gone = client("flood");
    assertTrue(await(30_000, () -> prod.threads.size() == 2
        && prod.threads.get(1).getState() == Thread.State.WAITING), "the second producer waits");
    gone.destroyForcibly();
    prod.threads.get(1).join(30_000);
    assertFalse(prod.threads.get(1).isAlive());
    Object e = prod.outcome.get(1).get();
    assertTrue(e instanceof IOException, "producer: " + e);
    assertThrows(IOException.class, () -> prod.streams.get(1).write(1));
    prod.streams.get(1).close();
  }

  @Test
  void aWaitingWriterIsWokenByCloseAndByAnInterrupt() throws Exception {
    final long total = 40L * MIB;
    Producer prod = new Producer();
    List<Channel> chans = new CopyOnWriteArrayList<>();
    SubsystemHandler inner = prod.handler(total, 9);
    Host.register("flood", (user, ch) -> {
      chans.add(ch);
      return inner.open(user, ch);
    });
    Host.start(dir);
    List<Process> clients = new ArrayList<>();
    for (int i = 0; i < 2; i++) {
      clients.add(client("flood"));
      final int k = i;
      assertTrue(await(30_000, () -> prod.threads.size() == k + 1
          && prod.threads.get(k).getState() == Thread.State.WAITING), "producer " + k + " waits");
    }
    // Channel.close from the test's thread ends the first one's wait.
    chans.get(0).close(5);
    prod.threads.get(0).join(30_000);
    assertTrue(prod.outcome.get(0).get() instanceof IOException, "" + prod.outcome.get(0).get());
    // An interrupt ends the second one's, as InterruptedIOException.
    prod.threads.get(1).interrupt();
    prod.threads.get(1).join(30_000);
    Object r = prod.outcome.get(1).get();
    assertTrue(r instanceof java.io.InterruptedIOException, "" + r);
    // The first client gets what was queued before the close, then the status.
    byte[] out0 = readAll(clients.get(0).getInputStream());
    assertEquals(5, exit(clients.get(0)));
    assertEquals(prod.written.get(0).get(), out0.length);
    clients.get(1).destroyForcibly();
    exit(clients.get(1));
  }

  @Test
  void theOutputStreamInsideACallbackFailsWhereItWouldHaveToWait() throws Exception {
    AtomicReference<IOException> refused = new AtomicReference<>();
    AtomicLong written = new AtomicLong();
    Host.register("full", (user, ch) -> {
      OutputStream out = ch.getOutputStream();
      byte[] piece = new byte[65536];
      try {
        for (int i = 0; i < 300; i++) {  // 18.75 MiB: more than a channel holds
          out.write(piece);
          written.addAndGet(piece.length);
        }
      } catch (IOException e) {
        refused.set(e);
      }
      ch.close(0);
      return (data, offset, length) -> true;
    });
    Host.start(dir);
    Process p = client("full");
    byte[] got = readAll(p.getInputStream());
    assertEquals(0, exit(p));
    assertNotNull(refused.get(), "a full channel inside open refuses, it does not wait");
    assertTrue(refused.get().getMessage().contains("cannot wait"), refused.get().getMessage());
    assertEquals(16L * MIB, written.get());
    assertEquals(written.get(), got.length);
  }

  @Test
  void pausedInputHoldsTheClientBackUntilResumedAndLosesNothing() throws Exception {
    final long total = 8L * MIB;  // well past the 2 MiB window the client may fill
    AtomicReference<Channel> chan = new AtomicReference<>();
    AtomicLong received = new AtomicLong();
    AtomicInteger drains = new AtomicInteger();
    AtomicReference<Throwable> pauseFailed = new AtomicReference<>();
    Host.register("held", (user, ch) -> {
      try {
        ch.pauseInput(true);
      } catch (Throwable e) {
        pauseFailed.set(e);
      }
      MessageDigest md = MessageDigest.getInstance("SHA-256");
      chan.set(ch);
      return new ChannelHandler() {
        @Override
        public boolean onData(byte[] data, int offset, int length) {
          md.update(data, offset, length);
          received.addAndGet(length);
          return true;
        }

        @Override
        public void onEnd() throws Exception {
          chan.get().write((received.get() + " " + hex(md.digest()) + "\n").getBytes());
        }

        @Override
        public void onDrain() {
          drains.incrementAndGet();
        }
      };
    });
    Host.start(dir);
    Process p = client("held");
    AtomicLong fed = new AtomicLong();
    AtomicReference<byte[]> sentHash = new AtomicReference<>();
    Thread feeder = new Thread(() -> {
      try (OutputStream o = p.getOutputStream()) {
        sentHash.set(new Seeded(3).write(o, total, fed));
      } catch (Exception e) {
        // the exit status and the hashes tell the test
      }
    });
    feeder.start();
    assertTrue(await(30_000, () -> fed.get() >= MIB), "the client sends into its window");
    assertNull(pauseFailed.get());
    assertTrue(await(30_000, () -> drains.get() >= 1), "pausing arms the drain notice");
    assertEquals(0, received.get(), "nothing is delivered while paused");
    assertTrue(fed.get() < total, "the client is held back");
    chan.get().pauseInput(false);  // from the test's thread
    byte[] out = readAll(p.getInputStream());
    assertEquals(0, exit(p));
    feeder.join(30_000);
    assertNotNull(sentHash.get());
    assertEquals(total + " " + hex(sentHash.get()) + "\n", new String(out, StandardCharsets.UTF_8));
  }

  @Test
  void tenMebibytesToASlowReaderFromAJvmOfThirtyTwoMebibytes() throws Exception {
    final long total = 10L * MIB;
    String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
    String cp = new File(Quelmo.class.getProtectionDomain().getCodeSource().getLocation().toURI())
        + File.pathSeparator
        + new File(StreamMain.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    ProcessBuilder pb = new ProcessBuilder(java, "-Xmx32m", "-Xcheck:jni",
        "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp", cp,
        StreamMain.class.getName(), dir.resolve("hostkey").toString(), "alice",
        Ssh.publicKeyLine(), Long.toString(total), "11");
    pb.redirectErrorStream(true);
    Process host = pb.start();
    List<String> lines = new CopyOnWriteArrayList<>();
    Thread hostOut = new Thread(() -> {
      try (BufferedReader r = new BufferedReader(
          new InputStreamReader(host.getInputStream(), StandardCharsets.UTF_8))) {
        for (String l; (l = r.readLine()) != null;) {
          lines.add(l);
        }
      } catch (IOException e) {
        // the host ended
      }
    });
    hostOut.start();
    try {
      assertTrue(await(60_000, () -> lines.stream().anyMatch(l -> l.startsWith("port "))),
          () -> "host did not start: " + lines);
      int port = Integer.parseInt(
          lines.stream().filter(l -> l.startsWith("port ")).findFirst().get().substring(5));
      Process p = watched(Ssh.start(Ssh.command(port, "alice", null, "-s", "stream"), null));
      // Its input stays open: a client's end of input would end the channel.
      // Small reads with short pauses: the producer outruns this reader many times over.
      MessageDigest md = MessageDigest.getInstance("SHA-256");
      byte[] b = new byte[2048];
      long got = 0;
      long t0 = System.nanoTime();
      try (InputStream in = p.getInputStream()) {
        for (int n, i = 0; (n = in.read(b)) > 0; i++) {
          md.update(b, 0, n);
          got += n;
          if (i % 16 == 15) {
            Thread.sleep(2);
          }
        }
      }
      p.getOutputStream().close();
      assertEquals(0, exit(p));
      assertEquals(total, got);
      System.out.printf("slow reader: %d bytes in %d ms%n", got,
          (System.nanoTime() - t0) / 1_000_000);
      String hash = hex(md.digest());
      assertTrue(await(30_000, () -> lines.contains("sent " + total + " " + hash)),
          () -> "producer: " + lines);
    } finally {
      host.getOutputStream().close();
      if (!host.waitFor(60, TimeUnit.SECONDS)) {
        host.destroyForcibly();
      }
      hostOut.join(10_000);
    }
    assertEquals(0, host.exitValue(), () -> "host: " + lines);
    for (String l : lines) {
      assertFalse(l.contains("WARNING") || l.startsWith("failed") || l.contains("OutOfMemory"), l);
    }
    assertTrue(lines.stream().anyMatch(l -> l.startsWith("heap ")), () -> "host: " + lines);
    System.out.println("slow reader: " + lines.get(lines.size() - 1) + " (peak of the capped host)");
  }
}
