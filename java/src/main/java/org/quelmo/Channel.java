package org.quelmo;

/**
 * The client's side of one subsystem channel. It may be used only from inside the callbacks of
 * this channel's handler (on the connection's thread, while one of them runs); anywhere else
 * {@link #write} and {@link #close} throw {@link IllegalStateException}.
 */
public final class Channel {
  /** Exit status reported to the client when a handler method threw. */
  public static final int EXIT_HANDLER_FAILED = 1;

  // Made by the native glue only, one per channel.
  private Channel() {}

  /**
   * Queues {@code data[offset, offset + length)} for the client and returns {@code length}.
   * Throws {@link QuelmoException} with {@link QuelmoException#ERR_STATE} once the channel is
   * ending, {@link QuelmoException#ERR_ROOM} when more than 16 MiB would be pending.
   */
  public int write(byte[] data, int offset, int length) throws QuelmoException {
    if (offset < 0 || length < 0 || offset > data.length - length) {
      throw new IndexOutOfBoundsException(
          "offset " + offset + ", length " + length + ", array " + data.length);
    }
    return nWrite(data, offset, length);
  }

  /** Queues all of {@code data} for the client. */
  public int write(byte[] data) throws QuelmoException {
    return write(data, 0, data.length);
  }

  /**
   * Ends the channel once the output written so far has been sent, reporting {@code exitStatus}
   * to the client. Input after this call is not delivered.
   */
  public void close(int exitStatus) {
    nClose(exitStatus);
  }

  private native int nWrite(byte[] data, int offset, int length) throws QuelmoException;

  private native void nClose(int exitStatus);
}
