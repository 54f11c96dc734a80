/*
 * quelmo_sftp: an SFTP (version 3) file server for quelmo, confined to
 * named directories.  It is a companion library built on the public
 * interface of libquelmo: it serves a subsystem registered with
 * quelmo_register_subsystem_ops and answers through quelmo_channel_write,
 * pausing its input while the client leaves answers unread.
 *
 * Clients see a virtual tree: "/" lists the directories the user may see,
 * each as "/NAME"; ".." of "/" is "/".  Every path is walked one component
 * at a time from the directory without following any symbolic link.
 *
 * A user's home ("~" leading a path, the home-directory and
 * expand-path@openssh.com requests) is the first directory added for that
 * user alone (the user argument of quelmo_sftp_add_dir), else "/".
 *
 * Modes set through SFTP (open, mkdir, setstat, fsetstat) keep only the
 * permission bits 0777: setuid, setgid and sticky are never set.  A
 * directory served as "/NAME" is the host's: it is not changed, through its
 * path or a handle.
 *
 * Handles: at most 64 per channel and QUELMO_SFTP_USER_HANDLES per user
 * across all that user's channels and connections, so that one user cannot
 * take the host's descriptors; past either, OPEN and OPENDIR answer
 * "Too many open handles".  Handles of at most 64 users are counted at once.
 *
 * Status functions return QUELMO_OK on success and a negative code on
 * failure, the core's codes under the core's names (below); after a failure
 * quelmo_sftp_last_error() describes it.
 */
#ifndef QUELMO_SFTP_H
#define QUELMO_SFTP_H

#include <stdint.h>

#if defined(_WIN32)
#define QUELMO_SFTP_API
#else
#define QUELMO_SFTP_API __attribute__((visibility("default")))
#endif

/* Results, under the names include/quelmo.h gives them; defined here too so
 * this header stands alone.  The registration functions pass on the core's
 * result unchanged. */
#ifndef QUELMO_OK
#define QUELMO_OK 0
#endif
#ifndef QUELMO_ERR_ARG
#define QUELMO_ERR_ARG (-1) /* invalid argument */
#endif
#ifndef QUELMO_ERR_STATE
#define QUELMO_ERR_STATE (-2) /* name exists or wrong state */
#endif
#ifndef QUELMO_ERR_OS
#define QUELMO_ERR_OS (-3) /* operating-system failure */
#endif
#ifndef QUELMO_ERR_ROOM
#define QUELMO_ERR_ROOM (-5) /* no room */
#endif
#ifndef QUELMO_ERR_NOENT
#define QUELMO_ERR_NOENT (-6) /* no such entry */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open handles one user may hold across channels and connections. */
#define QUELMO_SFTP_USER_HANDLES 128

/* Flags of quelmo_sftp_add_dir: without QUELMO_SFTP_WRITE a directory is read-only. */
#define QUELMO_SFTP_READ_ONLY 0
#define QUELMO_SFTP_WRITE 1

/* ---- Frame and event log ---- */

/* Text of the most recent failure of a quelmo_sftp_ call ("" if none). */
QUELMO_SFTP_API const char *quelmo_sftp_last_error(void);
/* Library version text. */
QUELMO_SFTP_API const char *quelmo_sftp_version(void);
/* Number of lines held in the SFTP event log ring (0 to 256). */
QUELMO_SFTP_API int32_t quelmo_sftp_log_count(void);
/* Copy of SFTP log line i (0 = oldest held); "" when out of range. Valid until the next call. */
QUELMO_SFTP_API const char *quelmo_sftp_log_line(int32_t i);

/* ---- Directories ---- */

/* Serve the directory path as "/NAME" (not ".", ".." or "~"); flags QUELMO_SFTP_READ_ONLY
 * or QUELMO_SFTP_WRITE; user limits it to one user name (NULL, "" or "*" for every user).
 * The directory is pinned now (a close-on-exec descriptor of what path names at this
 * moment); requests whose directory's path later leads elsewhere are refused until it
 * leads back.  The core's share roots are every user's: a per-user directory must not
 * also be one. */
QUELMO_SFTP_API int32_t quelmo_sftp_add_dir(const char *name, const char *path, int32_t flags,
                                            const char *user);
/* Stop serving a directory; handles already open on it keep working until closed. */
QUELMO_SFTP_API int32_t quelmo_sftp_remove_dir(const char *name);
/* Number of directories (0 to 32). */
QUELMO_SFTP_API int32_t quelmo_sftp_dir_count(void);

/* ---- Subsystem ---- */

/* Serve SFTP under the subsystem name (normally "sftp") through quelmo_register_subsystem_ops. */
QUELMO_SFTP_API int32_t quelmo_sftp_register(const char *subsystem_name);
/* Remove the registration; only while the server is stopped. */
QUELMO_SFTP_API int32_t quelmo_sftp_unregister(const char *subsystem_name);

#ifdef __cplusplus
}
#endif

#endif /* QUELMO_SFTP_H */
