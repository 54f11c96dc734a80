package org.quelmo;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * The SFTP file server companion (libquelmo_sftp): serves named directories over an SFTP
 * subsystem of the {@link Quelmo} server. Loading this class loads
 * {@code libquelmo_sftp_jni.so}, which needs {@code libquelmo_sftp.so} and {@code libquelmo.so}.
 */
public final class QuelmoSftp {
  /** A directory clients may only read. */
  public static final int READ_ONLY = 0;
  /** A directory clients may also write. */
  public static final int WRITE = 1;

  static {
    System.loadLibrary("quelmo_sftp_jni");
  }

  private QuelmoSftp() {}

  /** Text of the most recent failure of an SFTP library call ("" if none). */
  public static String lastError() {
    return Quelmo.str(nLastError());
  }

  /** The SFTP library's version text. */
  public static String version() {
    return Quelmo.str(nVersion());
  }

  /** Number of lines held in the SFTP event log ring (0 to 256). */
  public static int logCount() {
    return nLogCount();
  }

  /** SFTP log line {@code i} (0 = oldest held); "" when out of range. */
  public static String logLine(int i) {
    return Quelmo.str(nLogLine(i));
  }

  /** The lines the SFTP event log ring holds now, oldest first. */
  public static List<String> logLines() {
    byte[][] raw = nLogLines();
    List<String> out = new ArrayList<>(raw.length);
    for (byte[] b : raw) {
      out.add(Quelmo.str(b));
    }
    return Collections.unmodifiableList(out);
  }

  /**
   * Serves the directory {@code path} as "/NAME" with {@link #READ_ONLY} or {@link #WRITE};
   * {@code user} limits it to one user (null, "" or "*" for every user).
   */
  public static void addDir(String name, String path, int flags, String user)
      throws QuelmoException {
    nAddDir(Quelmo.text("add_dir", name), Quelmo.text("add_dir", path), flags,
        Quelmo.text("add_dir", user));
  }

  /** Stops serving a directory; handles already open on it keep working until closed. */
  public static void removeDir(String name) throws QuelmoException {
    nRemoveDir(Quelmo.text("remove_dir", name));
  }

  /** Number of directories (0 to 32). */
  public static int dirCount() {
    return nDirCount();
  }

  /**
   * Serves SFTP under the subsystem name (normally "sftp"). This is a subsystem registration
   * like {@link Quelmo#registerSubsystem}'s, in the same table of 8: the last registration of a
   * name wins, so a later {@code Quelmo.registerSubsystem("sftp", ...)} replaces this one.
   */
  public static void register(String subsystemName) throws QuelmoException {
    nRegister(Quelmo.text("register", subsystemName));
  }

  /** Removes the registration; only while the server is stopped. */
  public static void unregister(String subsystemName) throws QuelmoException {
    nUnregister(Quelmo.text("unregister", subsystemName));
  }

  static QuelmoException failure(int code, byte[] text) {
    return new QuelmoException(code, Quelmo.str(text));
  }

  private static native byte[] nLastError();

  private static native byte[] nVersion();

  private static native int nLogCount();

  private static native byte[] nLogLine(int i);

  private static native byte[][] nLogLines();

  private static native void nAddDir(byte[] name, byte[] path, int flags, byte[] user)
      throws QuelmoException;

  private static native void nRemoveDir(byte[] name) throws QuelmoException;

  private static native int nDirCount();

  private static native void nRegister(byte[] name) throws QuelmoException;

  private static native void nUnregister(byte[] name) throws QuelmoException;
}
