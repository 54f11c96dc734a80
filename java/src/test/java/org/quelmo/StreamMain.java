package org.quelmo;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.security.MessageDigest;
import java.util.Random;

/**
 * A host in a JVM of its own (started by StreamTest with a capped heap): the "stream"
 * subsystem sends each client SIZE seeded bytes through Channel.getOutputStream() from a thread
 * of its own, then closes the stream. Prints "port N" once listening, "sent N HEX" when a
 * producer is done, "failed ..." when one failed, and "heap PEAK" as it ends; serves until
 * standard input ends.
 * usage: StreamMain HOST_KEY USER AUTHORIZED_KEY_LINE SIZE SEED
 */
public final class StreamMain {
  public static void main(String[] args) throws Exception {
    long size = Long.parseLong(args[3]);
    long seed = Long.parseLong(args[4]);
    Quelmo.addUserKey(args[1], args[2]);
    Quelmo.registerSubsystem("stream", (user, ch) -> {
      Thread t = new Thread(() -> produce(ch, size, seed), "producer");
      t.start();
      return (data, offset, length) -> true;
    });
    Quelmo.start("127.0.0.1", 0, args[0]);
    System.out.println("port " + Quelmo.port());
    System.out.flush();
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, "UTF-8"));
    while (in.readLine() != null) {
      // serve until the test closes our input
    }
    Quelmo.stop();
    long peak = 0;
    for (MemoryPoolMXBean p : ManagementFactory.getMemoryPoolMXBeans()) {
      if (p.getType() == MemoryType.HEAP) {
        peak += p.getPeakUsage().getUsed();
      }
    }
    System.out.println("heap " + peak);
  }

  static void produce(Channel ch, long size, long seed) {
    try (OutputStream out = ch.getOutputStream()) {
      MessageDigest md = MessageDigest.getInstance("SHA-256");
      Random r = new Random(seed);
      byte[] b = new byte[40000];  // not a multiple of the stream's pieces
      for (long left = size; left > 0;) {
        int n = (int) Math.min(b.length, left);
        r.nextBytes(b);
        md.update(b, 0, n);
        out.write(b, 0, n);
        left -= n;
      }
      System.out.println("sent " + size + " " + StreamTest.hex(md.digest()));
    } catch (Exception e) {
      System.out.println("failed " + e);
    }
    System.out.flush();
  }
}
