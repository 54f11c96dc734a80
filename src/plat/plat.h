// Thin mapping of threads, sockets, polling and clocks onto POSIX, so the
// protocol code never calls the operating system for these directly.
#pragma once
#include <pthread.h>

#include <cstdint>

typedef pthread_t plat_thread;

int32_t plat_net_init();
void plat_sock_close(int32_t fd);
int32_t plat_sock_nonblock(int32_t fd);
int32_t plat_would_block();
// Every thread the library starts has a stack of this size.
static const uint64_t PLAT_STACK_SIZE = 1048576;
int32_t plat_thread_start(plat_thread *out, void *(*fn)(void *), void *arg, int32_t detached);
// A thread stack the library maps itself, with a guard page below it.  The C
// library keeps the stacks of exited threads it mapped in a cache of its own
// (glibc: up to 40 MiB, each with pages still resident); one mapped here goes
// back to the system when plat_stack_unmap is called, which may happen only
// after the thread running on it has been joined.
struct plat_stack {
  void *base;     // the mapping, guard page first
  uint64_t guard; // bytes of the guard page
  uint64_t size;  // bytes of stack above it
};
int32_t plat_stack_map(plat_stack *stk);
void plat_stack_unmap(plat_stack *stk);
// A joinable thread on a mapped stack; 0, or -1 (the stack stays the caller's).
int32_t plat_thread_start_on(plat_thread *out, void *(*fn)(void *), void *arg,
                             const plat_stack *stk);
void plat_thread_join(plat_thread t);
uint64_t plat_now_ms();
void plat_sleep_ms(int32_t ms);
// Bit 0 of want/result: readable (or error/hang-up in the result); bit 1: writable.
int32_t plat_poll1(int32_t fd, int32_t want, int32_t timeout_ms);
// Several descriptors at once, with want/got bits as plat_poll1's; a
// descriptor below 0 is skipped. The number of ready entries, 0 on time-out
// or interruption, -1 on failure.
struct plat_pollfd {
  int32_t fd;
  int32_t want;
  int32_t got;
};
int32_t plat_poll(plat_pollfd *set, int32_t n, int32_t timeout_ms);
// Hands freed heap memory back to the system, where the C library can.
void plat_mem_release();
// Private zero-filled pages of their own for a large buffer (null on failure);
// plat_unmap returns them to the system at once, unlike free(), whose
// allocator may keep them in the arena of the thread that used them.
void *plat_map(uint64_t n);
void plat_unmap(void *p, uint64_t n);
// A zeroed block for a record that lives as long as a connection: from a page
// on it gets pages of its own, so it never lands in (and then stays resident
// in) the arena of the connection thread that used it; smaller ones come
// from the heap.  plat_block_free takes the size plat_block_new was given.
void *plat_block_new(uint64_t n);
void plat_block_free(void *p, uint64_t n);
// Gives back the pages of the calling thread's stack that lie deeper than the
// caller's frame: a key exchange or a signature touches tens of KiB of stack
// that an idle connection would otherwise keep for its whole life.  Below the
// stack pointer nothing is live, so dropping those pages only means that the
// next deep call gets fresh zero pages.  Nothing happens on the process's
// main thread, whose stack is the host's and grows on demand.
void plat_stack_trim();
// Asks the kernel to acknowledge received data at once instead of delaying
// the acknowledgement (a no-op where the option does not exist).  The
// kernel clears the mode by itself, so it is renewed after every receive.
void plat_sock_quickack(int32_t fd);

// Results of plat_listen: which step failed, so the caller can name it.
enum {
  PLAT_LISTEN_OK = 0,
  PLAT_LISTEN_BAD_ADDR = -1,   // not a numeric IPv4 or IPv6 address
  PLAT_LISTEN_NO_SOCKET = -2,  // socket() failed
  PLAT_LISTEN_NO_BIND = -3,    // bind() or listen() failed
};
// A listening TCP socket (close-on-exec, SO_REUSEADDR) on the numeric address
// and port (0: the kernel picks one); PLAT_LISTEN_OK with it in *out_fd.
int32_t plat_listen(const char *addr, int32_t port, int32_t backlog, int32_t *out_fd);
// The local port a socket is bound to; 0 when it cannot be read.
int32_t plat_sock_port(int32_t fd);
// Accepts one client (close-on-exec): its descriptor with the address in the
// 16-byte form (IPv4 as ::ffff:a.b.c.d) and as text, or one of these.
enum {
  PLAT_ACCEPT_FAILED = -1,  // nothing waiting, or the client went away
  PLAT_ACCEPT_NO_FDS = -2,  // the process or system descriptor table is full
};
int32_t plat_accept(int32_t listen_fd, uint8_t addr[16], char text[64]);
// A spare descriptor (on /dev/null, close-on-exec) kept so that a full
// table still leaves room to accept and close one client; -1 on failure.
int32_t plat_fd_spare();
// Turns off Nagle's algorithm on a connected socket.
void plat_sock_nodelay(int32_t fd);
// One recv or send without flags: the byte count, 0 at end of stream (recv),
// or -1 with the error left for plat_would_block.
int64_t plat_recv(int32_t fd, void *buf, uint64_t n);
int64_t plat_send(int32_t fd, const void *buf, uint64_t n);

// ---- wake descriptor (host threads waking a connection thread) ----
// An eventfd: written from any thread, polled for readability by the owner.
// Unlike a pipe it never raises SIGPIPE and holds one counter, not bytes.
// The descriptor (non-blocking, close-on-exec), or -1.
int32_t plat_wake_new();
// Makes the descriptor readable; safe from any thread.
void plat_wake_signal(int32_t fd);
// Reads the counter back to zero.
void plat_wake_clear(int32_t fd);
