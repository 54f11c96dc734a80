package org.quelmo;

/**
 * One open subsystem channel. Every method runs on the thread of the channel's connection, one
 * at a time; handlers of different connections run at the same time. A method that blocks stalls
 * its whole connection: output that must wait for the client belongs on a thread of its own,
 * through {@link Channel#getOutputStream()}. An exception thrown by a method is logged to the
 * "org.quelmo" logger and ends the channel with exit status {@link Channel#EXIT_HANDLER_FAILED}.
 */
public interface ChannelHandler {
  /**
   * Bytes from the client in {@code data[offset, offset + length)}. The array is reused for the
   * next call: copy what must be kept. Return false to take no more input; the channel then ends
   * once the output written so far has been sent.
   */
  boolean onData(byte[] data, int offset, int length) throws Exception;

  /** The client sent its end of input. Last output must be written now; the channel then ends. */
  default void onEnd() throws Exception {}

  /**
   * The channel's pending output has fallen to 256 KiB or less after it was above that, or after
   * a write was refused with {@link QuelmoException#ERR_ROOM}, or after
   * {@link Channel#pauseInput pauseInput(true)} (at once when little is pending). One call per
   * such event, never after {@link #onClose}. Writers waiting in the channel's output stream have
   * been woken before this call. The place to write what was held back, or to resume input.
   */
  default void onDrain() throws Exception {}

  /** The channel is gone (closed by the client, or its connection ended). Called once. */
  default void onClose() throws Exception {}
}
