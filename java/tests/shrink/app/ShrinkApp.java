package app;

import java.io.IOException;
import org.quelmo.Channel;
import org.quelmo.ChannelHandler;
import org.quelmo.Quelmo;
import org.quelmo.QuelmoException;
import org.quelmo.QuelmoSftp;
import org.quelmo.SubsystemHandler;

/**
 * The smallest app a shrinker sees: one user, an echo subsystem, the SFTP companion loaded.
 * Prints "port N" once listening on loopback and serves until standard input ends.
 * usage: ShrinkApp HOST_KEY USER AUTHORIZED_KEY_LINE [sftp]
 */
public final class ShrinkApp {
  public static void main(String[] args) throws Exception {
    Quelmo.addUserKey(args[1], args[2]);
    Quelmo.registerSubsystem("echo", new SubsystemHandler() {
      @Override
      public ChannelHandler open(String user, final Channel channel) {
        return new ChannelHandler() {
          @Override
          public boolean onData(byte[] data, int offset, int length) throws QuelmoException {
            channel.write(data, offset, length);
            return true;
          }

          @Override
          public void onEnd() {
            channel.close(0);
          }
        };
      }
    });
    if (args.length > 3) {
      // Loads the companion's glue, whose JNI_OnLoad looks up QuelmoSftp.failure.
      System.out.println("sftp dirs " + QuelmoSftp.dirCount());
    }
    Quelmo.start("127.0.0.1", 0, args[0]);
    System.out.println("port " + Quelmo.port());
    System.out.flush();
    try {
      while (System.in.read() >= 0) {
        // serve until the test closes our input
      }
    } catch (IOException e) {
      // the same: the test is gone
    }
    Quelmo.stop();
  }
}
