package org.quelmo;

/** Serves one named subsystem; registered with {@link Quelmo#registerSubsystem}. */
public interface SubsystemHandler {
  /**
   * A client authenticated as {@code user} opened the subsystem on {@code channel}. Return the
   * handler of this channel, or null to refuse the request. Runs on the connection's thread; it
   * may write to the channel already. A thrown exception refuses the request and is logged.
   */
  ChannelHandler open(String user, Channel channel) throws Exception;
}
