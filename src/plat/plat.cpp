#include "plat/plat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// The host's signal dispositions stay its own: sends say MSG_NOSIGNAL, and
// the library's threads block the signals a failed write would raise.
int32_t plat_net_init() {
  return 0;
}

void plat_sock_close(int32_t fd) {
  if (fd >= 0)
    close(fd);
}

int32_t plat_sock_nonblock(int32_t fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0)
    return -1;
  return fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

int32_t plat_would_block() {
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 1 : 0;
}

static int32_t s_thread_start(plat_thread *out, void *(*fn)(void *), void *arg, int32_t detached,
                              const plat_stack *stk) {
  pthread_attr_t at;
  pthread_attr_init(&at);
  if (stk)
    pthread_attr_setstack(&at, (uint8_t *)stk->base + stk->guard, (size_t)stk->size);
  else
    pthread_attr_setstacksize(&at, PLAT_STACK_SIZE);
  if (detached)
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  // A new thread inherits the mask: SIGPIPE and SIGXFSZ blocked on it, so a
  // write to a closed pipe or past the file-size limit fails with EPIPE or
  // EFBIG (reported) instead of ending the host.
  sigset_t quiet, old;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGPIPE);
  sigaddset(&quiet, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &quiet, &old);
  pthread_t t;
  int rc = pthread_create(&t, &at, fn, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&at);
  if (rc != 0)
    return -1;
  if (!detached)
    *out = t;
  return 0;
}

int32_t plat_thread_start(plat_thread *out, void *(*fn)(void *), void *arg, int32_t detached) {
  return s_thread_start(out, fn, arg, detached, nullptr);
}

int32_t plat_stack_map(plat_stack *stk) {
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  stk->guard = page;
  stk->size = PLAT_STACK_SIZE;
  stk->base = plat_map(stk->guard + stk->size);
  if (!stk->base)
    return -1;
  // The C library adds no guard page to a stack it is given: an overflow
  // must fault here instead of running into a neighbouring mapping.
  if (mprotect(stk->base, (size_t)stk->guard, PROT_NONE) != 0) {
    plat_stack_unmap(stk);
    return -1;
  }
  return 0;
}

void plat_stack_unmap(plat_stack *stk) {
  plat_unmap(stk->base, stk->guard + stk->size);
  stk->base = nullptr;
}

int32_t plat_thread_start_on(plat_thread *out, void *(*fn)(void *), void *arg,
                             const plat_stack *stk) {
  return s_thread_start(out, fn, arg, 0, stk);
}

void plat_thread_join(plat_thread t) {
  pthread_join(t, nullptr);
}

uint64_t plat_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void plat_sleep_ms(int32_t ms) {
#ifdef QUELMO_FUZZ_BUILD
  ms = 0;  // fuzz builds only: back-off sleeps would stall every input
#endif
  if (ms <= 0)
    return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

int32_t plat_poll1(int32_t fd, int32_t want, int32_t timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = 0;
  if (want & 1)
    p.events |= POLLIN;
  if (want & 2)
    p.events |= POLLOUT;
  p.revents = 0;
  int r = poll(&p, 1, timeout_ms);
  if (r < 0)
    return errno == EINTR ? 0 : -1;
  if (r == 0)
    return 0;
  int32_t res = 0;
  if (p.revents & (POLLIN | POLLERR | POLLHUP))
    res |= 1;
  if (p.revents & POLLOUT)
    res |= 2;
  return res;
}

int32_t plat_poll(plat_pollfd *set, int32_t n, int32_t timeout_ms) {
  enum { MAX_SET = 32 };
  struct pollfd p[MAX_SET];
  if (n < 0 || n > MAX_SET)
    return -1;
  for (int32_t i = 0; i < n; i++) {
    p[i].fd = set[i].fd;
    p[i].events = (short)(((set[i].want & 1) ? POLLIN : 0) | ((set[i].want & 2) ? POLLOUT : 0));
    p[i].revents = 0;
    set[i].got = 0;
  }
  int r = poll(p, (nfds_t)n, timeout_ms);
  if (r < 0)
    return errno == EINTR ? 0 : -1;
  for (int32_t i = 0; i < n; i++) {
    if (p[i].revents & (POLLIN | POLLERR | POLLHUP))
      set[i].got |= 1;
    if (p[i].revents & POLLOUT)
      set[i].got |= 2;
  }
  return r;
}

// glibc keeps freed memory in its arenas and Bionic's allocator keeps freed
// pages cached; both stay with the process until asked to give them back.
void plat_mem_release() {
#if defined(__BIONIC__)
#if defined(M_PURGE)
  mallopt(M_PURGE, 0);
#endif
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void *plat_map(uint64_t n) {
  if (n == 0)
    return nullptr;
  void *p = mmap(nullptr, (size_t)n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void plat_unmap(void *p, uint64_t n) {
  if (p)
    munmap(p, (size_t)n);
}

void *plat_block_new(uint64_t n) {
  if (n >= (uint64_t)sysconf(_SC_PAGESIZE))
    return plat_map(n);
  return calloc(1, (size_t)(n ? n : 1));
}

void plat_block_free(void *p, uint64_t n) {
  if (!p)
    return;
  if (n >= (uint64_t)sysconf(_SC_PAGESIZE))
    plat_unmap(p, n);
  else
    free(p);
}

void plat_stack_trim() {
  // Left alone below the frame: the pages that this call and madvise use.
  const uintptr_t keep = 16384;
  if (getpid() == gettid())
    return;
  pthread_attr_t at;
  if (pthread_getattr_np(pthread_self(), &at) != 0)
    return;
  void *addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&at, &addr, &size);
  pthread_attr_destroy(&at);
  if (rc != 0 || !addr)
    return;
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t low = ((uintptr_t)addr + page - 1) & ~(page - 1);
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  if (here < low + keep || here > (uintptr_t)addr + size)
    return;
  uintptr_t high = (here - keep) & ~(page - 1);
  if (high > low)
    madvise((void *)low, high - low, MADV_DONTNEED);
}

void plat_sock_quickack(int32_t fd) {
#ifdef TCP_QUICKACK
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)fd;
#endif
}

int32_t plat_listen(const char *addr, int32_t port, int32_t backlog, int32_t *out_fd) {
  char service[16];
  snprintf(service, sizeof service, "%d", (int)port);
  addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(addr, service, &hints, &res) != 0 || !res) {
    if (res)
      freeaddrinfo(res);
    return PLAT_LISTEN_BAD_ADDR;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return PLAT_LISTEN_NO_SOCKET;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
    freeaddrinfo(res);
    close(fd);
    return PLAT_LISTEN_NO_BIND;
  }
  freeaddrinfo(res);
  *out_fd = fd;
  return PLAT_LISTEN_OK;
}

int32_t plat_sock_port(int32_t fd) {
  uint8_t buf[128];
  socklen_t len = sizeof buf;
  memset(buf, 0, sizeof buf);
  if (getsockname(fd, (sockaddr *)buf, &len) != 0)
    return 0;
  const sockaddr *sa = (const sockaddr *)buf;
  if (sa->sa_family == AF_INET)
    return ntohs(((const sockaddr_in *)buf)->sin_port);
  if (sa->sa_family == AF_INET6)
    return ntohs(((const sockaddr_in6 *)buf)->sin6_port);
  return 0;
}

int32_t plat_accept(int32_t listen_fd, uint8_t addr[16], char text[64]) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int fd = accept4(listen_fd, (sockaddr *)&ss, &len, SOCK_CLOEXEC);
  if (fd < 0)
    return errno == EMFILE || errno == ENFILE ? PLAT_ACCEPT_NO_FDS : PLAT_ACCEPT_FAILED;
  memset(addr, 0, 16);
  text[0] = 0;
  if (ss.ss_family == AF_INET) {
    const sockaddr_in *v4 = (const sockaddr_in *)&ss;
    addr[10] = 0xff;
    addr[11] = 0xff;
    memcpy(addr + 12, &v4->sin_addr, 4);
    inet_ntop(AF_INET, &v4->sin_addr, text, 64);
  } else if (ss.ss_family == AF_INET6) {
    const sockaddr_in6 *v6 = (const sockaddr_in6 *)&ss;
    memcpy(addr, &v6->sin6_addr, 16);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, 64);
  }
  return fd;
}

void plat_sock_nodelay(int32_t fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int64_t plat_recv(int32_t fd, void *buf, uint64_t n) {
  return (int64_t)recv(fd, buf, (size_t)n, 0);
}

int64_t plat_send(int32_t fd, const void *buf, uint64_t n) {
  return (int64_t)send(fd, buf, (size_t)n, MSG_NOSIGNAL);
}

int32_t plat_fd_spare() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// ---- wake descriptor ----

int32_t plat_wake_new() {
  return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void plat_wake_signal(int32_t fd) {
  uint64_t one = 1;
  // A full counter (EAGAIN) is still readable: the wake is not lost.
  ssize_t r = write(fd, &one, sizeof one);
  (void)r;
}

void plat_wake_clear(int32_t fd) {
  uint64_t v;
  ssize_t r = read(fd, &v, sizeof v);
  (void)r;
}
