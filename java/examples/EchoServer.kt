package org.quelmo.example

import java.io.File
import java.io.IOException
import org.quelmo.Channel
import org.quelmo.ChannelHandler
import org.quelmo.Quelmo
import org.quelmo.SubsystemHandler

// The "echo" subsystem: every byte a client sends comes back (ssh -s echo user@phone).
class Echo(private val channel: Channel) : ChannelHandler {
    override fun onData(data: ByteArray, offset: Int, length: Int): Boolean {
        channel.write(data, offset, length)
        return true
    }
}

// The "ticks" subsystem: a line every 100 ms from a thread of its own until the client ends
// (ssh -s ticks user@phone, then Ctrl-C). A client that reads slowly makes write wait.
class Ticks(channel: Channel) : ChannelHandler {
    private val producer = Thread({
        val out = channel.getOutputStream()
        try {
            var n = 0L
            while (true) {
                out.write("tick ${n++}\n".toByteArray())
                Thread.sleep(100)
            }
        } catch (e: IOException) {
            // the channel ended: the client went away, or the server stopped
        } catch (e: InterruptedException) {
            out.close() // ends the channel with exit status 0
        }
    }, "ticks")

    init {
        producer.start()
    }

    // Input is not used; the client's end of input ends the channel.
    override fun onData(data: ByteArray, offset: Int, length: Int) = true

    override fun onClose() {
        producer.interrupt() // the channel is gone: stop sleeping, stop writing
    }
}

object EchoServer {
    // Call from a worker thread of a foreground service: start and stop may block.
    fun start(filesDir: File, authorizedKey: String, password: CharArray) {
        Quelmo.addUserKey("me", authorizedKey)
        Quelmo.addUserPassword("me", password)
        password.fill('\u0000')
        Quelmo.allowCidr("192.168.0.0/16") // the local network; loopback is always admitted
        Quelmo.registerSubsystem("echo", SubsystemHandler { _, channel -> Echo(channel) })
        Quelmo.registerSubsystem("ticks", SubsystemHandler { _, channel -> Ticks(channel) })
        // The host key is made on the first start and kept in the app's private files.
        Quelmo.start("0.0.0.0", 2222, File(filesDir, "ssh_host_ed25519").path)
    }

    fun fingerprint(): String = Quelmo.hostFingerprint()

    fun stop() = Quelmo.stop() // up to about 10 s
}
