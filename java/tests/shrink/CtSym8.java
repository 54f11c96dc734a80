import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.Set;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Writes the Java 8 class library's signatures as a jar ProGuard 6 can read: the entries of the
 * JDK's lib/ct.sym under every folder whose name holds an "8" (the releases that entry serves),
 * as .class files of version 52. usage: java CtSym8.java JAVA_HOME OUT.jar
 */
public class CtSym8 {
  public static void main(String[] args) throws Exception {
    Set<String> seen = new HashSet<>();
    int n = 0;
    try (ZipFile ct = new ZipFile(Paths.get(args[0], "lib", "ct.sym").toFile());
        OutputStream f = Files.newOutputStream(Paths.get(args[1]));
        ZipOutputStream out = new ZipOutputStream(f)) {
      for (Enumeration<? extends ZipEntry> e = ct.entries(); e.hasMoreElements();) {
        ZipEntry z = e.nextElement();
        String[] parts = z.getName().split("/", 3);
        // release folder / module / class path
        if (parts.length < 3 || !parts[0].contains("8") || !parts[2].endsWith(".sig")) {
          continue;
        }
        String name = parts[2].substring(0, parts[2].length() - 4) + ".class";
        if (name.endsWith("module-info.class") || !seen.add(name)) {
          continue;
        }
        byte[] b;
        try (InputStream in = ct.getInputStream(z)) {
          b = in.readAllBytes();
        }
        if (b.length < 8 || (b[0] & 0xff) != 0xca || (b[1] & 0xff) != 0xfe) {
          throw new IllegalStateException("not a class file: " + z.getName());
        }
        // ProGuard 6 refuses versions above 57; signatures carry nothing newer than 52 needs.
        b[6] = 0;
        b[7] = 52;
        out.putNextEntry(new ZipEntry(name));
        out.write(b);
        out.closeEntry();
        n++;
      }
    }
    if (n < 1000 || !seen.contains("java/lang/Object.class")) {
      throw new IllegalStateException("only " + n + " release-8 classes in ct.sym");
    }
    System.out.println("ct.sym: " + n + " release-8 classes");
  }
}
