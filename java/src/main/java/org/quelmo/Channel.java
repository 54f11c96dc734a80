package org.quelmo;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The client's side of one subsystem channel.
 *
 * <h2>Threads</h2>
 *
 * {@link #write}, {@link #close}, {@link #pauseInput} and {@link #getOutputStream()} may be used
 * from any thread, inside the handler's callbacks or not, for as long as the application keeps
 * this object. Output keeps the order in which the calls returned, whichever threads made them.
 * Every channel has its own identity that is never reused: once the channel has ended, calls on
 * this object fail (see {@link #write}) and never reach a channel opened later, even one a
 * client opened in its place.
 *
 * <h2>Back-pressure</h2>
 *
 * A channel holds up to 16 MiB of output the client has not yet taken. {@link #write} never
 * waits: beyond that it throws {@link QuelmoException#ERR_ROOM}. The stream of
 * {@link #getOutputStream()} waits instead, until the library reports that the channel's
 * pending output has fallen to 256 KiB or less (the drain notice, also passed to
 * {@link ChannelHandler#onDrain}). In the other direction, {@link #pauseInput} holds the client
 * back.
 */
public final class Channel {
  /** Exit status reported to the client when a handler method threw. */
  public static final int EXIT_HANDLER_FAILED = 1;

  /** Exit status reported when the stream of {@link #getOutputStream()} is closed. */
  public static final int EXIT_OK = 0;

  // Output stream writes go to the library in pieces of this size at most, so a large write
  // never asks for more than the channel can hold, and a write waits for room piece by piece.
  private static final int PIECE = 65536;

  // The library's id of this channel; 0 when none could be made (then only the callbacks can
  // use it).
  private final long id;
  // Guards drains and ended; the output stream's writers wait on it.
  private final Object lock = new Object();
  private long drains;
  private boolean ended;
  private Stream stream;

  // Made by the native glue only, one per channel.
  private Channel(long id) {
    this.id = id;
  }

  /**
   * Queues {@code data[offset, offset + length)} for the client and returns {@code length}; never
   * waits. Throws {@link QuelmoException} with:
   *
   * <ul>
   *   <li>{@link QuelmoException#ERR_NOENT} once the channel has ended or is ending (called from
   *       anywhere but this channel's own callbacks: another thread, or another channel's
   *       callbacks);
   *   <li>{@link QuelmoException#ERR_STATE} for the same from inside this channel's own
   *       callbacks, once {@link #close} was called;
   *   <li>{@link QuelmoException#ERR_ROOM} when more than 16 MiB would be pending; nothing was
   *       queued, so the write may be made again after {@link ChannelHandler#onDrain}, or use
   *       {@link #getOutputStream()}, which waits.
   * </ul>
   *
   * In the rare case that the library could make no id for the channel (out of memory or
   * descriptors when it opened), calls outside its callbacks throw
   * {@link IllegalStateException}.
   */
  public int write(byte[] data, int offset, int length) throws QuelmoException {
    checkRange(data, offset, length);
    return nWrite(id, data, offset, length);
  }

  /** Queues all of {@code data} for the client, as {@link #write(byte[], int, int)}. */
  public int write(byte[] data) throws QuelmoException {
    return write(data, 0, data.length);
  }

  /**
   * Ends the channel once the output written so far has been sent, reporting {@code exitStatus}
   * to the client. Input after this call is not delivered, later writes fail, and writers
   * waiting in the output stream get an {@link IOException}. Closing a channel that has ended
   * already does nothing.
   */
  public void close(int exitStatus) {
    if (nClose(id, exitStatus) == QuelmoException.ERR_ARG) {
      throw new IllegalStateException("Channel.close outside this channel's callbacks");
    }
    markEnded();
  }

  /**
   * Pauses ({@code true}) or resumes ({@code false}) the delivery of client data to
   * {@link ChannelHandler#onData}. While paused the client is held back by SSH flow control
   * (its window is not refilled); what it had sent already is kept by the library, up to 2 MiB,
   * and delivered in order after the resume, followed by its end of input if that came too. An
   * {@code onData} call under way when the pause takes effect still has its bytes: the handler
   * keeps what it does not use now (copied, as the array is reused).
   *
   * <p>Pausing also arms the drain notice: {@link ChannelHandler#onDrain} follows once the
   * channel's pending output is at or below 256 KiB, at once if it is already. So a handler that
   * answers requests pauses when its answers pile up and resumes in {@code onDrain}:
   *
   * <pre>{@code
   * public boolean onData(byte[] data, int offset, int length) throws Exception {
   *   channel.write(answer(data, offset, length));
   *   if (++unanswered > 64) channel.pauseInput(true); // onDrain comes once they are sent
   *   return true;
   * }
   * public void onDrain() throws Exception {
   *   unanswered = 0;
   *   channel.pauseInput(false);
   * }
   * }</pre>
   *
   * Any thread. Throws {@link QuelmoException#ERR_NOENT} once the channel has ended.
   */
  public void pauseInput(boolean pause) throws QuelmoException {
    int rc = nPause(id, pause ? 1 : 0);
    if (rc == QuelmoException.ERR_NOENT) {
      throw new QuelmoException(rc, "channel_pause: the channel has ended");
    } else if (rc == QuelmoException.ERR_ARG) {
      throw new IllegalStateException("Channel.pauseInput: the channel has no id");
    }
  }

  /**
   * The channel's output as a stream, for a thread of the application that produces it; the
   * same stream on every call. {@code write} queues the bytes as {@link #write} does, but waits
   * while the channel is full (16 MiB pending) until the library reports room, so a producer
   * runs at the client's pace; the wait costs no processor time. The bytes of one {@code write}
   * call reach the client together and in order, also when other threads write to
   * the same stream.
   *
   * <p>{@code write} throws {@link IOException} once the channel has ended or is ending (the
   * client went away, the connection or the server stopped, or {@link #close} was called), and
   * {@link InterruptedIOException} when the waiting thread is interrupted (its interrupt status
   * is kept). {@code flush} has nothing to do: every write is queued for the client at once;
   * it throws only when the channel has ended. {@code close} ends the channel with exit status
   * {@link #EXIT_OK} after what was written, as {@code close(EXIT_OK)}.
   *
   * <p>Writing from inside a handler's callback does not wait (that thread is the one that
   * would deliver the room): a full channel throws {@link IOException} there.
   */
  public OutputStream getOutputStream() {
    synchronized (lock) {
      if (stream == null) {
        stream = new Stream(this);
      }
      return stream;
    }
  }

  static void checkRange(byte[] data, int offset, int length) {
    if (offset < 0 || length < 0 || offset > data.length - length) {
      throw new IndexOutOfBoundsException(
          "offset " + offset + ", length " + length + ", array " + data.length);
    }
  }

  // ---- called through Quelmo's dispatch methods, on the connection's thread ----

  // The drain notice: every writer waiting for room tries again.
  void drained() {
    synchronized (lock) {
      drains++;
      lock.notifyAll();
    }
  }

  // The channel is gone, or is ending at the application's request.
  void markEnded() {
    synchronized (lock) {
      ended = true;
      lock.notifyAll();
    }
  }

  // Sends one piece, waiting for the drain notice while the channel is full.
  void sendWaiting(byte[] b, int off, int len) throws IOException {
    for (;;) {
      long seen;
      synchronized (lock) {
        if (ended) {
          throw new IOException("channel has ended");
        }
        // Counted before the send: a notice that comes between its refusal and the wait below
        // is not lost.
        seen = drains;
      }
      int rc = nSend(id, b, off, len);
      if (rc >= 0) {
        return;
      }
      if (rc == QuelmoException.ERR_NOENT) {
        markEnded();
        throw new IOException("channel has ended");
      }
      if (rc != QuelmoException.ERR_ROOM) {
        throw new IOException("channel has no id: use it from its callbacks only");
      }
      if (nInCallback()) {
        throw new IOException("channel output full (16 MiB pending); a handler's callback"
            + " cannot wait for room");
      }
      synchronized (lock) {
        try {
          while (drains == seen && !ended) {
            lock.wait();
          }
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          throw new InterruptedIOException("interrupted while waiting for the client");
        }
      }
    }
  }

  void checkOpen() throws IOException {
    synchronized (lock) {
      if (ended) {
        throw new IOException("channel has ended");
      }
    }
  }

  // The stream of getOutputStream(). Its monitor keeps the pieces of one write together; close
  // does not take it, so it can end the channel under a writer that waits.
  private static final class Stream extends OutputStream {
    private final Channel ch;
    private final AtomicBoolean closed = new AtomicBoolean();

    Stream(Channel ch) {
      this.ch = ch;
    }

    @Override
    public void write(int b) throws IOException {
      write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public synchronized void write(byte[] b, int off, int len) throws IOException {
      checkRange(b, off, len);
      while (len > 0) {
        if (closed.get()) {
          throw new IOException("stream closed");
        }
        int n = Math.min(len, PIECE);
        ch.sendWaiting(b, off, n);
        off += n;
        len -= n;
      }
    }

    @Override
    public void flush() throws IOException {
      if (closed.get()) {
        throw new IOException("stream closed");
      }
      ch.checkOpen();
    }

    @Override
    public void close() {
      if (closed.compareAndSet(false, true)) {
        // A channel without an id, closed from outside its callbacks, ends with its connection.
        ch.nClose(ch.id, EXIT_OK);
        ch.markEnded();
      }
    }
  }

  private native int nWrite(long id, byte[] data, int offset, int length) throws QuelmoException;

  private static native int nSend(long id, byte[] data, int offset, int length);

  private static native boolean nInCallback();

  private native int nClose(long id, int exitStatus);

  private static native int nPause(long id, int on);
}
