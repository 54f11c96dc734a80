package org.quelmo;

/**
 * A library call failed. {@link #code()} is the library's negative code and
 * {@link #getMessage()} the text it left for the failure.
 */
public final class QuelmoException extends Exception {
  private static final long serialVersionUID = 1L;

  /** Invalid argument or value out of range. */
  public static final int INVALID_ARGUMENT = -1;
  /** Wrong state, or the name exists already. */
  public static final int WRONG_STATE = -2;
  /** An operating-system resource failed. */
  public static final int OS_FAILURE = -3;
  /** A key was rejected. */
  public static final int KEY_REJECTED = -4;
  /** No room: table full, buffer limit or memory exhausted. */
  public static final int NO_ROOM = -5;
  /** No such entry. */
  public static final int NO_SUCH_ENTRY = -6;
  /** A built-in known-answer test failed. */
  public static final int SELFTEST_FAILED = -7;

  private final int code;

  public QuelmoException(int code, String message) {
    super(message);
    this.code = code;
  }

  /** The negative result code of the failed call. */
  public int code() {
    return code;
  }
}
