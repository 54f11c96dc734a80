package org.quelmo;

/**
 * A library call failed. {@link #code()} is the library's negative code and
 * {@link #getMessage()} the text it left for the failure.
 *
 * <p>The {@code ERR_} constants are the C header's {@code QUELMO_ERR_} codes under the same
 * names without the prefix the class name already gives. A failed allocation inside the binding
 * itself throws {@link OutOfMemoryError} instead, as any other Java allocation would.
 */
public final class QuelmoException extends Exception {
  private static final long serialVersionUID = 1L;

  /** {@code QUELMO_ERR_ARG}: invalid argument or value out of range. */
  public static final int ERR_ARG = -1;
  /** {@code QUELMO_ERR_STATE}: wrong state, or the name exists already. */
  public static final int ERR_STATE = -2;
  /** {@code QUELMO_ERR_OS}: an operating-system resource failed. */
  public static final int ERR_OS = -3;
  /** {@code QUELMO_ERR_KEY}: a key was rejected. */
  public static final int ERR_KEY = -4;
  /** {@code QUELMO_ERR_ROOM}: no room (table full, buffer limit, or the library's memory). */
  public static final int ERR_ROOM = -5;
  /** {@code QUELMO_ERR_NOENT}: no such entry. */
  public static final int ERR_NOENT = -6;
  /** {@code QUELMO_ERR_SELFTEST}: a built-in known-answer test failed. */
  public static final int ERR_SELFTEST = -7;

  /** @deprecated Use {@link #ERR_ARG}. */
  @Deprecated public static final int INVALID_ARGUMENT = ERR_ARG;
  /** @deprecated Use {@link #ERR_STATE}. */
  @Deprecated public static final int WRONG_STATE = ERR_STATE;
  /** @deprecated Use {@link #ERR_OS}. */
  @Deprecated public static final int OS_FAILURE = ERR_OS;
  /** @deprecated Use {@link #ERR_KEY}. */
  @Deprecated public static final int KEY_REJECTED = ERR_KEY;
  /** @deprecated Use {@link #ERR_ROOM}. */
  @Deprecated public static final int NO_ROOM = ERR_ROOM;
  /** @deprecated Use {@link #ERR_NOENT}. */
  @Deprecated public static final int NO_SUCH_ENTRY = ERR_NOENT;
  /** @deprecated Use {@link #ERR_SELFTEST}. */
  @Deprecated public static final int SELFTEST_FAILED = ERR_SELFTEST;

  private final int code;

  public QuelmoException(int code, String message) {
    super(message);
    this.code = code;
  }

  /** The negative result code of the failed call, one of the {@code ERR_} constants. */
  public int code() {
    return code;
  }
}
