package org.quelmo.example

import java.io.File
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

    override fun onClose() {
        // release what this channel held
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
        // The host key is made on the first start and kept in the app's private files.
        Quelmo.start("0.0.0.0", 2222, File(filesDir, "ssh_host_ed25519").path)
    }

    fun fingerprint(): String = Quelmo.hostFingerprint()

    fun stop() = Quelmo.stop() // up to about 10 s
}
