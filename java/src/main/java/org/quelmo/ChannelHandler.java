package org.quelmo;

/**
 * One open subsystem channel. Every method runs on the thread of the channel's connection, one
 * at a time; handlers of different connections run at the same time. A method that blocks stalls
 * its whole connection. An exception thrown by a method is logged to the "org.quelmo" logger and
 * ends the channel with exit status {@link Channel#EXIT_HANDLER_FAILED}.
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

  /** The channel is gone (closed by the client, or its connection ended). Called once. */
  default void onClose() throws Exception {}
}
