package org.quelmo;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The SSH server of this process. There is one server per process, so every method is static.
 * Configuration methods may be called from any thread at any time, before, during or after a
 * run, and throw {@link QuelmoException} on failure; query methods never fail. Changes apply
 * from the next decision that reads them (the next connection, login or request); sessions
 * already logged in are not re-checked.
 *
 * <p>Loading this class loads {@code libquelmo_jni.so} (which needs {@code libquelmo.so} and
 * {@code libsodium.so} beside it). On Android they come from the AAR; on a desktop JVM, pass
 * the folder that holds them as {@code -Djava.library.path=...}, or install the library (the
 * installed glue finds {@code libquelmo.so} beside itself).
 *
 * <h2>Event log</h2>
 *
 * Every event line of the library (connections, logins, refusals, channels, start and stop) is
 * passed to the {@link java.util.logging.Logger} named {@code "org.quelmo"} at level
 * {@link Level#INFO} as it is logged, on the thread that logged it (connection threads are
 * attached to the VM as daemon threads for it). On Android, {@code java.util.logging} reaches
 * logcat through the platform's own handler, so every line shows in logcat without polling. The
 * library also keeps the newest 256 lines in a ring ({@link #logLines()}); once more have been
 * logged the oldest are gone from it, the logger has them all. A handler of that logger may call
 * this class; lines logged by those calls stay in the ring and are not passed to the logger
 * again, so a handler cannot recurse.
 *
 * <h2>Defaults and limits</h2>
 *
 * <ul>
 *   <li>Connections: at most {@value #DEFAULT_MAX_CONNS} at once ({@link #setLimits}, 1 to 1024).
 *       A client beyond the limit gets the server's identification line and is closed at once;
 *       OpenSSH then reports only "Connection reset by peer", and the log says "refused
 *       &lt;address&gt;: too many connections".
 *   <li>Idle time-out {@value #DEFAULT_IDLE_TIMEOUT_SECONDS} s (a logged-in session with no
 *       traffic is closed); login grace {@value #DEFAULT_LOGIN_GRACE_SECONDS} s (a connection
 *       not logged in by then is closed); either 0 disables it.
 *   <li>Subsystems: at most 8 names registered at once.
 *   <li>Channels: up to 16 MiB of output pending per channel ({@link Channel#write} throws
 *       {@link QuelmoException#ERR_ROOM} beyond it, {@link Channel#getOutputStream()} waits);
 *       the drain notice ({@link ChannelHandler#onDrain}) at 256 KiB; up to 2 MiB of input held
 *       per paused channel ({@link Channel#pauseInput}).
 *   <li>Programs: time-out {@value #DEFAULT_EXEC_TIMEOUT_MS} ms and output cap
 *       {@value #DEFAULT_EXEC_OUTPUT_CAP} bytes (16 MiB) until {@link #execLimits} sets others.
 *   <li>Event log ring: the newest 256 lines.
 * </ul>
 *
 * <h2>Command execution</h2>
 *
 * A client's exec request is a command line, split into arguments with shell-like quoting
 * ('single', "double" with \" and \\, a backslash outside quotes) but never run by a shell:
 * {@code $}, backquotes, newlines and unquoted {@code ; | & < > ( ) { } [ ] * ? ~ ! #} refuse the
 * command. The first argument names the program, by its absolute path or its file name. Each
 * {@link #execAllow} entry gives a pattern: tokens separated by spaces, and every further
 * argument must match one of them (the first that matches, in pattern order, decides):
 *
 * <ul>
 *   <li>a literal word matches exactly itself ({@code -l}, {@code --name=x}); there are no
 *       wildcards, so a {@code *} token matches only an argument that is one star (which the
 *       client has to quote, as an unquoted star refuses the command);
 *   <li>{@code @int}: optional {@code -}, then digits, at most 12 characters;
 *   <li>{@code @word}: letters, digits and {@code _ . , : = + -}, not starting with {@code -},
 *       without {@code /} or {@code ..};
 *   <li>{@code @path}: {@code <root>/<relative>} inside a share root ({@link #addRoot}),
 *       passed to the program as its canonical absolute path, which must stay in the root.
 * </ul>
 *
 * An empty pattern admits the program with no arguments. A refused request gets a reason, for
 * example "arguments do not match the allow-list pattern for 'cat': argument 2 '-x'"
 * ({@link #execCheck} tries a command line without a client).
 */
public final class Quelmo {
  static final Logger LOG = Logger.getLogger("org.quelmo");

  // Exit statuses of the library's own endings of a program, the C header's QUELMO_EXIT_ codes.

  /** {@code QUELMO_EXIT_TIMEOUT}: the program ran past its time-out and was killed. */
  public static final int EXIT_TIMEOUT = 124;
  /** {@code QUELMO_EXIT_OUTPUT_CAP}: the program's output passed the cap and it was killed. */
  public static final int EXIT_OUTPUT_CAP = 125;
  /** {@code QUELMO_EXIT_REFUSED}: refused before start; also {@link #execCheck}'s refusal. */
  public static final int EXIT_REFUSED = 126;
  /** {@code QUELMO_EXIT_START_FAILED}: the program could not be started ({@code execve}). */
  public static final int EXIT_START_FAILED = 127;

  /** Connections served at once until {@link #setLimits} sets another maximum. */
  public static final int DEFAULT_MAX_CONNS = 16;
  /** Idle time-out of a logged-in session, in seconds, until {@link #setLimits}. */
  public static final int DEFAULT_IDLE_TIMEOUT_SECONDS = 600;
  /** Time a connection has to log in, in seconds, until {@link #setLimits}. */
  public static final int DEFAULT_LOGIN_GRACE_SECONDS = 60;
  /** Run-time limit of a program, in milliseconds, until {@link #execLimits}. */
  public static final int DEFAULT_EXEC_TIMEOUT_MS = 30000;
  /** Output cap of a program, in bytes (16 MiB), until {@link #execLimits}. */
  public static final int DEFAULT_EXEC_OUTPUT_CAP = 16777216;

  // Most time awaitStopped sleeps between checks; the close and stop lines wake it sooner.
  private static final long STOP_RECHECK_MS = 20;
  private static final Object STOP_EVENTS = new Object();

  static {
    System.loadLibrary("quelmo_jni");
  }

  private Quelmo() {}

  // ---- frame and event log ----

  /** Text of the most recent failure of a library call ("" if none). */
  public static String lastError() {
    return str(nLastError());
  }

  /** The library's version text. */
  public static String version() {
    return str(nVersion());
  }

  /** Number of lines held in the event log ring (0 to 256). */
  public static int logCount() {
    return nLogCount();
  }

  /** Log line {@code i} (0 = oldest held); "" when out of range. */
  public static String logLine(int i) {
    return str(nLogLine(i));
  }

  /** The lines the event log ring holds now, oldest first. */
  public static List<String> logLines() {
    byte[][] raw = nLogLines();
    List<String> out = new ArrayList<>(raw.length);
    for (byte[] b : raw) {
      out.add(str(b));
    }
    return Collections.unmodifiableList(out);
  }

  /**
   * Mirror every new log line to standard error (which goes nowhere on Android; the
   * {@code "org.quelmo"} logger gets every line anyway).
   */
  public static void logToStderr(boolean on) {
    nLogToStderr(on ? 1 : 0);
  }

  // ---- lifecycle and status ----

  /**
   * Binds the numeric address and port (0 = any free port) and starts serving. The Ed25519 host
   * key at {@code hostKeyPath} is created when missing; {@code rsaKeyPath} may be null.
   */
  public static void start(String bindAddr, int port, String hostKeyPath, String rsaKeyPath)
      throws QuelmoException {
    nStart(
        text("start", bindAddr), port, text("start", hostKeyPath), text("start", rsaKeyPath));
  }

  /** {@link #start(String, int, String, String)} without an RSA host key. */
  public static void start(String bindAddr, int port, String hostKeyPath) throws QuelmoException {
    start(bindAddr, port, hostKeyPath, null);
  }

  /**
   * Disconnects every client and stops. Each connection is told "server shutting down" and ends
   * within about 100 ms, unless a handler of it is still running: a connection ends only once
   * its handler's callback has returned.
   *
   * <p>From any thread but a connection's, this blocks until the server has stopped, waiting up
   * to about 10 seconds for the connections: never call it on an Android main thread. Sessions
   * still ending after that wait go on ending on their own; {@link #start} throws
   * {@link QuelmoException#ERR_STATE} ("start: previous connections still closing") until they
   * have, and {@link #awaitStopped} waits for them.
   *
   * <p>Inside a handler (on a connection's thread) it only begins the stop and returns at once;
   * the rest, the same wait included, runs on a thread of the library, and this handler's own
   * connection ends when the callback returns. Use {@link #awaitStopped} elsewhere to learn
   * when it is done.
   */
  public static void stop() {
    nStop();
  }

  /**
   * Waits until the server is stopped and every session has ended, for at most
   * {@code timeoutMillis}: true once that is so (at once if it already is), false when the time
   * ran out first, for example while a handler holds its session open or while the server runs
   * and no stop has begun. Woken by the library's close and stop log lines, so it returns
   * promptly. Not from inside a handler: there it would wait for the handler's own session.
   *
   * @throws IllegalArgumentException when {@code timeoutMillis} is negative
   * @throws InterruptedException when the waiting thread is interrupted
   */
  public static boolean awaitStopped(long timeoutMillis) throws InterruptedException {
    if (timeoutMillis < 0) {
      throw new IllegalArgumentException("awaitStopped: negative time-out " + timeoutMillis);
    }
    long deadline = System.nanoTime() + timeoutMillis * 1000000L;
    synchronized (STOP_EVENTS) {
      for (;;) {
        if (nIsRunning() == 0 && nSessionCount() == 0) {
          return true;
        }
        long left = (deadline - System.nanoTime()) / 1000000L;
        if (left <= 0) {
          return false;
        }
        // A close line is logged just before its session stops counting: check again soon.
        STOP_EVENTS.wait(Math.min(left, STOP_RECHECK_MS));
      }
    }
  }

  /** True from a successful {@link #start} until the end of {@link #stop}. */
  public static boolean isRunning() {
    return nIsRunning() != 0;
  }

  /** The bound TCP port while running, else 0. */
  public static int port() {
    return nPort();
  }

  /**
   * Connections being served: connection threads started and not yet finished, whatever their
   * state (logging in, logged in, closing).
   */
  public static int sessionCount() {
    return nSessionCount();
  }

  /** "SHA256:..." of the Ed25519 host key, or "" before the first start. */
  public static String hostFingerprint() {
    return str(nHostFingerprint());
  }

  /** "SHA256:..." of the RSA host key, or "" when none is loaded. */
  public static String hostFingerprintRsa() {
    return str(nHostFingerprintRsa());
  }

  /** "ssh-ed25519 &lt;base64&gt; quelmo", for a known_hosts or authorized_keys line. */
  public static String hostPubkeyLine() {
    return str(nHostPubkeyLine());
  }

  // ---- admission control and limits ----

  /** Admits clients from "addr" or "addr/prefix"; loopback is always admitted. */
  public static void allowCidr(String cidr) throws QuelmoException {
    nAllowCidr(text("cidr", cidr));
  }

  /** Empties the client allow-list: only loopback clients are admitted. */
  public static void clearCidr() throws QuelmoException {
    nClearCidr();
  }

  /** Connections refused by the pre-authentication rate limit so far. */
  public static long rateRefused() {
    return nRateRefused();
  }

  /** Maximum connections (1..1024), idle time-out and login grace in seconds (0 disables). */
  public static void setLimits(int maxConns, int idleTimeoutSeconds, int loginGraceSeconds)
      throws QuelmoException {
    nSetLimits(maxConns, idleTimeoutSeconds, loginGraceSeconds);
  }

  /** Rekeys after this many bytes (0 disables, else at least 16384) or seconds (0 disables). */
  public static void setRekeyLimits(long bytes, int seconds) throws QuelmoException {
    nSetRekeyLimits(bytes, seconds);
  }

  // ---- users ----

  /**
   * Adds a user with a password, or sets the password of an existing user. The binding wipes its
   * own copy of the password; wiping {@code password} itself is the caller's part.
   */
  public static void addUserPassword(String user, char[] password) throws QuelmoException {
    nAddUserPassword(text("add_user_password", user), password);
  }

  /** Adds an authorized-key line ("ssh-ed25519 ..." or "ssh-rsa ...") to a user. */
  public static void addUserKey(String user, String authorizedKeyLine) throws QuelmoException {
    nAddUserKey(text("add_user_key", user), text("add_user_key", authorizedKeyLine));
  }

  /** Removes a user with all its credentials. */
  public static void removeUser(String user) throws QuelmoException {
    nRemoveUser(text("remove_user", user));
  }

  /** Removes every user. */
  public static void clearUsers() throws QuelmoException {
    nClearUsers();
  }

  /** Allows the guest login for "guest" and "anonymous" without credentials. */
  public static void setGuest(boolean on) throws QuelmoException {
    nSetGuest(on ? 1 : 0);
  }

  // ---- subsystems ----

  /**
   * Serves the named subsystem through {@code handler}. Registering a name again replaces its
   * handler for the channels opened from then on; channels already open keep their
   * {@link ChannelHandler}. The binding holds {@code handler} until the name is unregistered or
   * registered again. At most 8 names are registered at once ({@link QuelmoException#ERR_ROOM}
   * beyond). The SFTP companion ({@link QuelmoSftp#register}) registers its name the same way,
   * so registering "sftp" here replaces its registration, and the other way round: the last
   * registration of a name wins.
   */
  public static void registerSubsystem(String name, SubsystemHandler handler)
      throws QuelmoException {
    nRegisterSubsystem(text("register_subsystem", name), handler);
  }

  /**
   * Removes a registration. Only while the server is stopped and no session of the last run is
   * still ending: otherwise {@link QuelmoException#ERR_STATE} ("unregister_subsystem: stop the
   * server first", or "... previous connections still closing"). This is the one configuration
   * call that needs a stopped server. An unknown name is {@link QuelmoException#ERR_NOENT}.
   */
  public static void unregisterSubsystem(String name) throws QuelmoException {
    nUnregisterSubsystem(text("unregister_subsystem", name));
  }

  // ---- share roots ----

  /** Names a directory (or a single file) that programs may work in. */
  public static void addRoot(String name, String path) throws QuelmoException {
    nAddRoot(text("add_root", name), text("add_root", path));
  }

  /** Removes a share root by name. */
  public static void removeRoot(String name) throws QuelmoException {
    nRemoveRoot(text("remove_root", name));
  }

  /** Number of share roots (0 to 32). */
  public static int rootCount() {
    return nRootCount();
  }

  // ---- command execution ----

  /** Allows exec requests at all (off until called); see the class description. */
  public static void execEnable(boolean on) throws QuelmoException {
    nExecEnable(on ? 1 : 0);
  }

  /**
   * Allows {@code user} ("*" for all, the guest login included) to run the absolute
   * {@code program} path with arguments matching {@code pattern}, a list of literal words and
   * {@code @int}, {@code @word}, {@code @path} tokens (see the class description; there are no
   * wildcards). Entries are tried in the order they were added; at most 64.
   */
  public static void execAllow(String user, String program, String pattern)
      throws QuelmoException {
    nExecAllow(
        text("exec_allow", user), text("exec_allow", program), text("exec_allow", pattern));
  }

  /** Empties the exec allow-list. */
  public static void execClear() throws QuelmoException {
    nExecClear();
  }

  /** Per-program time-out (100..3600000 ms) and output cap (1..268435456 bytes). */
  public static void execLimits(int timeoutMs, int outputCap) throws QuelmoException {
    nExecLimits(timeoutMs, outputCap);
  }

  /**
   * Checks a command line as an exec request of {@code user} would be: 0 allowed,
   * {@link #EXIT_REFUSED} refused (the reason is then {@link #lastError()}).
   */
  public static int execCheck(String user, String command) throws QuelmoException {
    return nExecCheck(text("exec_check", user), text("exec_check", command));
  }

  /**
   * Argument vector of the last allowed {@link #execCheck}, "" after a refusal: one line per
   * argument as the program gets it (the program's absolute path first, {@code @path} arguments
   * as canonical paths), each ending in "\n", then "cwd=" and the working directory, without a
   * newline. For example {@code "/bin/cat\n/srv/docs/a.txt\ncwd=/srv/docs"}.
   */
  public static String execLastArgv() {
    return str(nExecLastArgv());
  }

  // ---- self-test ----

  /** Runs the known-answer tests of the primitives. */
  public static void selftest() throws QuelmoException {
    nSelftest();
  }

  // ---- text both ways ----

  // The library takes NUL-terminated UTF-8; a NUL inside would silently cut the text short.
  static byte[] text(String fn, String s) throws QuelmoException {
    if (s == null) {
      return null;
    }
    if (s.indexOf('\0') >= 0) {
      throw new QuelmoException(
          QuelmoException.ERR_ARG, fn + ": text contains a NUL character");
    }
    return s.getBytes(StandardCharsets.UTF_8);
  }

  // Library text may hold any bytes a client sent; decoding here never fails.
  static String str(byte[] b) {
    return b == null ? "" : new String(b, StandardCharsets.UTF_8);
  }

  // ---- called by the native glue ----

  static void dispatchLog(byte[] raw) {
    String line = str(raw);
    try {
      LOG.logp(Level.INFO, "org.quelmo.Quelmo", "log", line);
    } catch (Throwable e) {
      // A handler failed; the line is still in the ring, and the library must not see it.
    }
    if (line.startsWith("close ") || line.equals("stopped")) {
      synchronized (STOP_EVENTS) {
        STOP_EVENTS.notifyAll();
      }
    }
  }

  static QuelmoException failure(int code, byte[] text) {
    return new QuelmoException(code, str(text));
  }

  static ChannelHandler dispatchOpen(SubsystemHandler h, byte[] user, Channel ch) {
    String u = str(user);
    try {
      return h.open(u, ch);
    } catch (Throwable e) {
      failed("open", u, e);
      return null;
    }
  }

  static int dispatchData(ChannelHandler h, Channel ch, byte[] data, int length) {
    try {
      return h.onData(data, 0, length) ? 0 : -1;
    } catch (Throwable e) {
      failed("onData", null, e);
      ch.close(Channel.EXIT_HANDLER_FAILED);
      return -1;
    }
  }

  static void dispatchEnd(ChannelHandler h, Channel ch) {
    try {
      h.onEnd();
    } catch (Throwable e) {
      failed("onEnd", null, e);
      ch.close(Channel.EXIT_HANDLER_FAILED);
    }
  }

  static void dispatchDrain(ChannelHandler h, Channel ch) {
    ch.drained();
    try {
      h.onDrain();
    } catch (Throwable e) {
      failed("onDrain", null, e);
      ch.close(Channel.EXIT_HANDLER_FAILED);
    }
  }

  static void dispatchClose(ChannelHandler h, Channel ch) {
    // Writers waiting for room learn first that there will be none.
    ch.markEnded();
    try {
      h.onClose();
    } catch (Throwable e) {
      failed("onClose", null, e);
    }
  }

  private static void failed(String what, String user, Throwable e) {
    String who = user == null ? "" : " for user " + user;
    String end = what.equals("open") ? "; request refused"
        : what.equals("onClose") ? ""
        : "; channel closed with exit status " + Channel.EXIT_HANDLER_FAILED;
    LOG.log(Level.SEVERE, "subsystem handler " + what + who + " threw" + end, e);
  }

  // ---- natives, registered by libquelmo_jni.so ----

  private static native byte[] nLastError();

  private static native byte[] nVersion();

  private static native int nLogCount();

  private static native byte[] nLogLine(int i);

  private static native byte[][] nLogLines();

  private static native void nLogToStderr(int on);

  private static native void nStart(byte[] bindAddr, int port, byte[] hostKey, byte[] rsaKey)
      throws QuelmoException;

  private static native void nStop();

  private static native int nIsRunning();

  private static native int nPort();

  private static native int nSessionCount();

  private static native byte[] nHostFingerprint();

  private static native byte[] nHostFingerprintRsa();

  private static native byte[] nHostPubkeyLine();

  private static native void nAllowCidr(byte[] cidr) throws QuelmoException;

  private static native void nClearCidr() throws QuelmoException;

  private static native long nRateRefused();

  private static native void nSetLimits(int maxConns, int idle, int grace) throws QuelmoException;

  private static native void nSetRekeyLimits(long bytes, int seconds) throws QuelmoException;

  private static native void nAddUserPassword(byte[] user, char[] password)
      throws QuelmoException;

  private static native void nAddUserKey(byte[] user, byte[] line) throws QuelmoException;

  private static native void nRemoveUser(byte[] user) throws QuelmoException;

  private static native void nClearUsers() throws QuelmoException;

  private static native void nSetGuest(int on) throws QuelmoException;

  private static native void nRegisterSubsystem(byte[] name, SubsystemHandler handler)
      throws QuelmoException;

  private static native void nUnregisterSubsystem(byte[] name) throws QuelmoException;

  private static native void nAddRoot(byte[] name, byte[] path) throws QuelmoException;

  private static native void nRemoveRoot(byte[] name) throws QuelmoException;

  private static native int nRootCount();

  private static native void nExecEnable(int on) throws QuelmoException;

  private static native void nExecAllow(byte[] user, byte[] program, byte[] pattern)
      throws QuelmoException;

  private static native void nExecClear() throws QuelmoException;

  private static native void nExecLimits(int timeoutMs, int outputCap) throws QuelmoException;

  private static native int nExecCheck(byte[] user, byte[] command) throws QuelmoException;

  private static native byte[] nExecLastArgv();

  private static native void nSelftest() throws QuelmoException;
}
