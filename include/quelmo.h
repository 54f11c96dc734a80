/*
 * quelmo: an embeddable SSH-2 server library.
 *
 * The host application configures everything in memory and drives the
 * server through the functions below.  Status functions return 0 on
 * success and a negative code on failure:
 *   -1 invalid argument, -2 wrong state or name exists, -3 operating-system
 *   failure, -4 key rejected, -5 no room, -6 no such entry, -7 self-test failed
 * (QUELMO_OK and the QUELMO_ERR_ names below).
 * After a failure quelmo_last_error() describes it.
 *
 * Threads and timing: every function may be called from any thread.
 * Configuration calls (users, allow-lists, limits, roots, subsystems, exec
 * list and limits) are allowed while the server runs and apply from the next
 * decision that reads them: the next admission of a connection, the next
 * login attempt, the next channel, subsystem or exec request; the idle and
 * login-grace limits from each connection's next periodic check.  Sessions
 * already logged in and programs already running are not re-checked.
 * quelmo_stop() may take about 10 seconds: call it off a user-interface
 * thread.
 *
 * Returned strings: quelmo_last_error() is one text for the whole process
 * (not per thread), replaced by the next failing call from any thread; copy
 * it at once.  quelmo_version() is constant.  quelmo_log_line() and
 * quelmo_exec_last_argv() return a process-wide buffer that the next call of
 * the same function overwrites.  The fingerprint and public-key texts stay
 * valid until the next quelmo_start().  The library copies every string it
 * is given; the caller may free them when the call returns.
 */
#ifndef QUELMO_H
#define QUELMO_H

#include <stdint.h>

#if defined(_WIN32)
#define QUELMO_API
#else
#define QUELMO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the status functions. */
#define QUELMO_OK 0
#define QUELMO_ERR_ARG (-1)      /* invalid argument */
#define QUELMO_ERR_STATE (-2)    /* wrong state, or the name exists */
#define QUELMO_ERR_OS (-3)       /* operating-system failure */
#define QUELMO_ERR_KEY (-4)      /* key rejected */
#define QUELMO_ERR_ROOM (-5)     /* no room: table full, buffer limit, memory */
#define QUELMO_ERR_NOENT (-6)    /* no such entry */
#define QUELMO_ERR_SELFTEST (-7) /* a known-answer test failed */

/* Exit statuses of programs that the library itself ended or never ran, as
 * the client sees them in "exit-status" (quelmo_exec_check returns
 * QUELMO_EXIT_REFUSED for a refused command). */
#define QUELMO_EXIT_TIMEOUT 124      /* killed at the run-time limit */
#define QUELMO_EXIT_OUTPUT_CAP 125   /* killed at the output cap */
#define QUELMO_EXIT_REFUSED 126      /* refused by the policy, or could not be confined */
#define QUELMO_EXIT_START_FAILED 127 /* execve failed */

/* Opaque handle of one subsystem channel; valid from the open callback
 * until the close callback has returned. */
typedef struct quelmo_channel quelmo_channel;

/* A client opened the subsystem: return a session context, or NULL to refuse. */
typedef void *(*quelmo_subsys_open_fn)(const char *user, quelmo_channel *ch, void *user_ptr);
/* Client data for the session (data NULL and len 0 at end of input);
 * a negative result stops further input. */
typedef int32_t (*quelmo_subsys_data_fn)(void *ctx, const uint8_t *data, uint32_t len,
                                         void *user_ptr);
/* The channel is gone; release the session context. */
typedef void (*quelmo_subsys_close_fn)(void *ctx, void *user_ptr);

/* ---- Frame and event log ---- */

/* Text of the most recent failure of an exported call ("" if none). */
QUELMO_API const char *quelmo_last_error(void);
/* Library version text. */
QUELMO_API const char *quelmo_version(void);
/* Number of lines held in the event log ring (0 to 256). */
QUELMO_API int32_t quelmo_log_count(void);
/* Copy of log line i (0 = oldest held); "" when out of range. Valid until the next call. */
QUELMO_API const char *quelmo_log_line(int32_t i);
/* Mirror every new log line to standard error as "quelmo: <line>" when on != 0. */
QUELMO_API int32_t quelmo_log_to_stderr(int32_t on);

/* ---- Lifecycle and status ---- */

/* Bind a numeric address and port (0 = any free port) and start serving.
 * hostkey_path is created as an Ed25519 key when missing; rsa_path may be NULL or "".
 * -2 "start: previous connections still closing" while a connection of the
 * last run is still ending (quelmo_session_count() above 0). */
QUELMO_API int32_t quelmo_start(const char *bind_addr, int32_t port, const char *hostkey_path,
                                const char *rsa_path);
/* Disconnect every client and stop; waits about 10 seconds at most. Every
 * connection sees the stop within one poll (100 ms), also during an
 * authentication back-off; one that still lives after the wait goes on
 * ending on its own (quelmo_session_count() tells when the last has ended;
 * until then quelmo_start() gives -2).
 * Called on a connection's own thread (inside a subsystem callback), it only
 * begins the stop and returns at once, since waiting there would wait for
 * the caller's own connection: the rest of the stop (the same wait, then
 * "stopped" in the log) runs on a thread of its own, and the calling
 * connection ends once its callback has returned.  A quelmo_stop() from
 * another thread meanwhile returns when that stop has finished. */
QUELMO_API void quelmo_stop(void);
/* 1 while the server runs, else 0. */
QUELMO_API int32_t quelmo_is_running(void);
/* The bound TCP port while running, else 0. */
QUELMO_API int32_t quelmo_port(void);
/* Connection threads started and not yet finished. */
QUELMO_API int32_t quelmo_session_count(void);
/* "SHA256:..." of the Ed25519 host key, or "" before the first start. */
QUELMO_API const char *quelmo_host_fingerprint(void);
/* "SHA256:..." of the RSA host key, or "" when none is loaded. */
QUELMO_API const char *quelmo_host_fingerprint_rsa(void);
/* "ssh-ed25519 <base64> quelmo" for a known_hosts or authorized_keys line. */
QUELMO_API const char *quelmo_host_pubkey_line(void);

/* ---- Admission control and limits ---- */

/* Admit clients from "addr" or "addr/prefix" (IPv4 or IPv6); loopback is always admitted. */
QUELMO_API int32_t quelmo_allow_cidr(const char *cidr);
/* Empty the client allow-list: only loopback clients are admitted. */
QUELMO_API int32_t quelmo_clear_cidr(void);
/* Connections refused by the pre-authentication rate limit so far. */
QUELMO_API int64_t quelmo_rate_refused(void);
/* Limits in force until the host sets others. */
#define QUELMO_DEFAULT_MAX_CONNS 16
#define QUELMO_DEFAULT_IDLE_TIMEOUT_S 600
#define QUELMO_DEFAULT_LOGIN_GRACE_S 60
#define QUELMO_DEFAULT_REKEY_BYTES 1073741824 /* 1 GiB */
#define QUELMO_DEFAULT_REKEY_SECONDS 3600

/* Maximum connections (1..1024), idle time-out and login grace in seconds (0 disables).
 * Of the slots, connections not yet logged in hold at most three quarters, one
 * source address (IPv6: its /64) three quarters of that, and one user at most
 * three quarters of all; the idle time-out counts channel use and requests,
 * not keepalives. See the README's "Limits and admission". */
QUELMO_API int32_t quelmo_set_limits(int32_t max_conns, int32_t idle_timeout_s,
                                     int32_t login_grace_s);
/* Rekey after this many bytes (0 disables, else >= 16384) or seconds (0 disables),
 * after login only; a client's re-key before login ends its connection. */
QUELMO_API int32_t quelmo_set_rekey_limits(int64_t bytes, int32_t seconds);

/* ---- Users ---- */

/* Add a user with a password, or set the password of an existing user. */
QUELMO_API int32_t quelmo_add_user_password(const char *user, const char *password);
/* Add an authorized-key line ("ssh-ed25519 ..." or "ssh-rsa ...") to a user.
 * RSA keys need 2048 to 8192 bits and an odd public exponent of at least 3
 * (-4 "add_user_key: rsa public exponent must be odd and at least 3"). */
QUELMO_API int32_t quelmo_add_user_key(const char *user, const char *authorized_key_line);
/* Remove a user with all its credentials. Its connections end (reason 11,
 * "user removed") at their next housekeeping tick or request, whichever
 * comes first; a user added again under the same name is a new account,
 * so they end then too. The same goes for quelmo_clear_users. */
QUELMO_API int32_t quelmo_remove_user(const char *user);
/* Remove every user. */
QUELMO_API int32_t quelmo_clear_users(void);
/* Allow (on != 0) the guest login for "guest" and "anonymous" without credentials.
 * Turning it off ends the guest connections (reason 11, "guest login
 * disabled") as quelmo_remove_user does; turning it on again before they
 * noticed does not keep them. */
QUELMO_API int32_t quelmo_set_guest(int32_t on);

/* ---- Channels (only from inside the channel's subsystem callbacks) ---- */

/* Queue bytes for the client; returns len, or a negative code (nothing queued). */
QUELMO_API int32_t quelmo_channel_write(quelmo_channel *ch, const uint8_t *data, int32_t len);
/* End the channel once its output is delivered, reporting exit_status. */
QUELMO_API int32_t quelmo_channel_close(quelmo_channel *ch, int32_t exit_status);

/* ---- Subsystems ---- */

/* Serve the named subsystem through the callbacks (close_cb may be NULL). */
QUELMO_API int32_t quelmo_register_subsystem(const char *name, quelmo_subsys_open_fn open_cb,
                                             quelmo_subsys_data_fn data_cb,
                                             quelmo_subsys_close_fn close_cb, void *user_ptr);
/* Remove a registration; only while the server is stopped (-2 "stop the server
 * first") and no connection of the last run is still ending (-2 "previous
 * connections still closing"). */
QUELMO_API int32_t quelmo_unregister_subsystem(const char *name);

/* ---- Share roots ---- */

/*
 * Name a directory (or a single file) that programs may work in.  It is
 * pinned now: the library keeps a close-on-exec descriptor of what path names
 * at this moment (a symlink is followed here, once) and every later use
 * starts from that descriptor.  A root whose path later leads elsewhere (the
 * folder renamed, something renamed onto the path) is refused by name until
 * the path leads to the pinned folder again.  Share roots belong to every
 * user, the guest included: do not add a folder that the SFTP companion
 * serves to one user only.
 */
QUELMO_API int32_t quelmo_add_root(const char *name, const char *path);
/* Remove a share root by name and close its descriptor; programs already
 * started keep the descriptors they were handed. */
QUELMO_API int32_t quelmo_remove_root(const char *name);
/* Number of share roots (0 to 32), those whose path moved included. */
QUELMO_API int32_t quelmo_root_count(void);

/* ---- Command execution ---- */

/*
 * A client's command line is split into arguments with shell-like quoting
 * ('single', "double" with \" and \\, a backslash outside quotes); no shell
 * ever runs it, so $, `, newlines and unquoted ; | & < > ( ) { } [ ] * ? ~ ! #
 * are refused, not passed on.  The first argument names the program: its
 * absolute path or the last part of it.
 *
 * A pattern is a list of tokens separated by spaces or tabs.  Every argument
 * after the program must match at least one token; the first matching token
 * in pattern order decides.  The tokens:
 *   literal  matches exactly that argument (e.g. -l, --name=x)
 *   @int     digits with an optional leading '-', 12 characters at most
 *   @word    no '/', no "..", not starting with '-': letters, digits, . _ , : = + -
 *   @path    "<root>/<relative>" of a share root (quelmo_add_root), walked down
 *            from the pinned root without following any symbolic link; the
 *            program gets the object as /proc/self/fd/N (an inherited
 *            descriptor, "/" appended for a folder); logs and
 *            quelmo_exec_last_argv show its canonical path.  Beside a
 *            single-file root (the program then runs in "/") no @word is
 *            accepted.
 * An empty pattern admits the program without arguments.  A token that
 * starts with '@' but is none of the three is refused (-1, naming it).
 *
 * Programs start with /dev/null as standard input: data a client sends on a
 * program channel is discarded.  Their standard output and error go to the
 * client.  A program is killed after QUELMO_DEFAULT_EXEC_TIMEOUT_MS (30 s)
 * or once its output reaches QUELMO_DEFAULT_EXEC_OUTPUT_CAP (16 MiB), unless
 * quelmo_exec_limits() sets other limits.
 */

/* Allow (on != 0) exec requests at all (off until called). */
QUELMO_API int32_t quelmo_exec_enable(int32_t on);
/* Allow user ("*" for all) to run the absolute program path with arguments matching pattern. */
QUELMO_API int32_t quelmo_exec_allow(const char *user, const char *program, const char *pattern);
/* Empty the exec allow-list. */
QUELMO_API int32_t quelmo_exec_clear(void);
/* Exec limits in force until the host sets others. */
#define QUELMO_DEFAULT_EXEC_TIMEOUT_MS 30000
#define QUELMO_DEFAULT_EXEC_OUTPUT_CAP 16777216 /* 16 MiB */

/* Per-program wall-clock time-out (100..3600000 ms) and output cap (1..268435456 bytes). */
QUELMO_API int32_t quelmo_exec_limits(int32_t timeout_ms, int32_t output_cap);
/* Check a command line as an exec request of user would be: 0 allowed, 126 refused. */
QUELMO_API int32_t quelmo_exec_check(const char *user, const char *command);
/* Argument vector of the last allowed quelmo_exec_check, "" after a refusal. */
QUELMO_API const char *quelmo_exec_last_argv(void);

/* ---- Self-test ---- */

/* Run the known-answer tests of the primitives: 0 passed, -7 failed. */
QUELMO_API int32_t quelmo_selftest(void);

/* ---- Extensions ----
 *
 * Beyond the 37 functions above, for what those cannot do: write to a channel
 * from any thread of the host, hold a client back while the host still has
 * answers to send, and hear each event-log line as it is logged.  Hosts that
 * use only the functions above keep their behaviour exactly.  Each extension
 * is a block of its own; a registration that may grow takes a struct whose
 * first member is its own size, so later versions add members at the end
 * without breaking hosts compiled against an earlier one.
 */

/* -- Channels from any thread, and back-pressure --
 * Threads: quelmo_channel_send, quelmo_channel_end and quelmo_channel_pause
 * may be called from any thread, also from inside the callbacks; they take a
 * lock of the library for a moment and wake the connection's thread, which
 * does the work.  Output of one channel keeps the order in which the calls
 * returned, whether it came from quelmo_channel_write in a callback or from
 * quelmo_channel_send on any thread. */

/* A channel id for use from any thread: never 0, never reused within the
 * process, so the id of an ended channel is refused, never misdirected to a
 * later channel. */
typedef uint64_t quelmo_channel_id;

#define QUELMO_DEFAULT_DRAIN_LEVEL 262144 /* 256 KiB */

/* Called on the connection's thread, between the other callbacks of the
 * channel, once its pending output (accepted from the host, not yet handed
 * to the connection's send queue) is at or below drain_level, after it was
 * above it, after a write or send was refused for room (-5), or after input
 * was paused.  One call per such event; never after the close callback. */
typedef void (*quelmo_subsys_drain_fn)(void *ctx, uint64_t pending, void *user_ptr);

typedef struct quelmo_subsys_ops {
  uint32_t size;                   /* sizeof(quelmo_subsys_ops) as the host knows it */
  quelmo_subsys_open_fn open_cb;   /* never NULL */
  quelmo_subsys_data_fn data_cb;   /* never NULL */
  quelmo_subsys_close_fn close_cb; /* may be NULL */
  quelmo_subsys_drain_fn drain_cb; /* may be NULL */
  uint32_t drain_level;            /* bytes, up to 16777216; 0 = QUELMO_DEFAULT_DRAIN_LEVEL */
} quelmo_subsys_ops;

/* quelmo_register_subsystem with the ops above: same table, same rules (a
 * name registered again is replaced in place, by either function).  -1 names
 * the bad value: "register_subsystem_ops: ops size 8 below 48"; a larger size
 * is accepted when the members this version does not know are zero. */
QUELMO_API int32_t quelmo_register_subsystem_ops(const char *name, const quelmo_subsys_ops *ops,
                                                 void *user_ptr);
/* Id of a channel handle, from inside its callbacks; 0 for a null handle, a
 * channel that carries no subsystem, or when no id can be made (out of memory
 * or descriptors). */
QUELMO_API quelmo_channel_id quelmo_channel_id_of(quelmo_channel *ch);
/* Any thread: queue bytes for the client; returns len, or
 *  -6 (QUELMO_ERR_NOENT) once the channel has ended or is ending,
 *  -5 (QUELMO_ERR_ROOM) when its pending output would pass 16777216 bytes
 *     (nothing queued: wait for the drain callback and send again),
 *  -1 (QUELMO_ERR_ARG) for id 0, a negative length, or NULL data with a length.
 * No error text is set. */
QUELMO_API int32_t quelmo_channel_send(quelmo_channel_id id, const uint8_t *data, int32_t len);
/* Any thread: end the channel once the output queued before this call is
 * delivered, reporting exit_status; later sends get -6.  0, -6 or -1 (id 0). */
QUELMO_API int32_t quelmo_channel_end(quelmo_channel_id id, int32_t exit_status);
/* Any thread: pause (on != 0) or resume (on == 0) delivery of client data to
 * data_cb.  While paused the channel's receive window is not refilled, so
 * the client is held back by SSH flow control; data already inside the
 * window is held by the library (at most 2 MiB per channel) and delivered in
 * order after the resume, and so is the client's end of input.  A data call
 * under way finishes with the bytes it was given: keep what is not used.
 * Pausing arms the drain callback.  0, -6 or -1 (id 0). */
QUELMO_API int32_t quelmo_channel_pause(quelmo_channel_id id, int32_t on);

/* -- Event-log callback --
 * Each event-log line as it is logged, so a host need not poll the ring
 * (which keeps only the newest 256 lines; the ring is kept as before).
 * The callback runs on the thread that logged the line: a connection thread,
 * the accept thread, the thread finishing a stop begun inside a callback, or
 * the host's own thread inside quelmo_start(), quelmo_stop() or
 * quelmo_exec_enable().  No lock of the library is held, so it may call any
 * function of the library; lines logged by those calls reach the ring but not
 * the callback, which is never re-entered on one thread.  Lines of one thread
 * arrive in the order they were logged; lines of different threads may
 * arrive in another order than the ring's, and at the same time.  line is
 * valid only during the call (at most 319 characters, client text in its log
 * form: control bytes as '?').
 * quelmo_set_log_callback(NULL, NULL) turns it off; a new fn replaces the
 * last one.  Either returns only once no other thread is still inside the
 * previous callback, so the host may then free what the old user_ptr points
 * to (a callback that replaces itself is not waited for).  Returns 0. */
typedef void (*quelmo_log_fn)(const char *line, void *user_ptr);
QUELMO_API int32_t quelmo_set_log_callback(quelmo_log_fn fn, void *user_ptr);

#ifdef __cplusplus
}
#endif

#endif /* QUELMO_H */
