package org.quelmo;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.lang.management.ManagementFactory;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/** The test host: the one server of this process, put back to its defaults around each test. */
final class Host {
  static final List<String> registered = new ArrayList<>();
  static final List<String> roots = new ArrayList<>();
  static final List<LogRecord> records = new CopyOnWriteArrayList<>();
  private static Handler capture;

  private Host() {}

  static synchronized void captureLog() {
    if (capture == null) {
      capture = new Handler() {
        @Override
        public void publish(LogRecord r) {
          records.add(r);
        }

        @Override
        public void flush() {}

        @Override
        public void close() {}
      };
      Logger.getLogger("org.quelmo").addHandler(capture);
    }
    records.clear();
  }

  static void reset() throws QuelmoException {
    Quelmo.stop();
    Quelmo.clearUsers();
    Quelmo.setGuest(false);
    Quelmo.clearCidr();
    Quelmo.execEnable(false);
    Quelmo.execClear();
    Quelmo.execLimits(30000, 16777216);
    Quelmo.setLimits(16, 600, 60);
    Quelmo.setRekeyLimits(1L << 30, 3600);
    for (String r : roots) {
      Quelmo.removeRoot(r);
    }
    roots.clear();
    for (String s : registered) {
      Quelmo.unregisterSubsystem(s);
    }
    registered.clear();
  }

  static void register(String name, SubsystemHandler h) throws QuelmoException {
    Quelmo.registerSubsystem(name, h);
    if (!registered.contains(name)) {
      registered.add(name);
    }
  }

  static void start(Path dir) throws QuelmoException {
    Quelmo.start("127.0.0.1", 0, dir.resolve("hostkey").toString());
  }

  /** Log lines since the ring held {@code mark} lines is not knowable; all lines held now. */
  static boolean logHas(String regex) {
    for (String l : Quelmo.logLines()) {
      if (l.matches(regex)) {
        return true;
      }
    }
    return false;
  }

  /** Waits (bounded) until the library has no connection thread left. */
  static void waitSessions(int n) throws InterruptedException {
    long end = System.nanoTime() + 15_000_000_000L;
    while (Quelmo.sessionCount() != n && System.nanoTime() < end) {
      Thread.sleep(10);
    }
    assertEquals(n, Quelmo.sessionCount(), "session count");
  }

  // The JDK's process reaper threads serve the ssh subprocesses and idle out on their own time.
  static int liveThreads() {
    int n = 0;
    for (long id : ManagementFactory.getThreadMXBean().getAllThreadIds()) {
      java.lang.management.ThreadInfo ti = ManagementFactory.getThreadMXBean().getThreadInfo(id);
      if (ti != null && !ti.getThreadName().startsWith("process reaper")) {
        n++;
      }
    }
    return n;
  }

  static int connThreads() {
    int n = 0;
    for (Thread t : Thread.getAllStackTraces().keySet()) {
      if (t.getName().startsWith("quelmo-conn-")) {
        n++;
      }
    }
    return n;
  }
}
