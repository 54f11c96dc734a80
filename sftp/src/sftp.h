// Internal interface of the SFTP companion: configuration, event log, path
// walking and the request dispatcher.  Nothing here is exported.
#pragma once
#include <stdint.h>

#include "quelmo.h"
#include "quelmo_sftp.h"

enum {
  SFTP_MAX_DIRS = 32,
  SFTP_NAME_MAX = 63,
  SFTP_PATH_MAX = 1023,
  SFTP_USER_MAX = 63,
  SFTP_LOG_LINE = 320,
  SFTP_LOG_LINES = 256,
  // READ answers carry at most 32 KiB, as limits@openssh.com announces:
  // OpenSSH's client then keeps 64 x 32 KiB in flight, which its 2 MiB
  // channel window takes, so answers do not pile up in the channel's output.
  SFTP_MAX_READ = 32768,
  SFTP_MAX_WRITE = 262144,
  // Largest packet body accepted: a WRITE of SFTP_MAX_WRITE with its fields.
  SFTP_MAX_PACKET = SFTP_MAX_WRITE + 1024,
  SFTP_MAX_HANDLES = 64,
  // Handles one user may hold across all channels and connections, so one
  // user cannot take the host's descriptor table (a connection has 8 channels).
  SFTP_USER_HANDLES = QUELMO_SFTP_USER_HANDLES,
  // Users holding handles at once; the rows of the budget table.
  SFTP_BUDGET_USERS = 64,
};

// ---- event log and error text (sftp_log.cpp) ----

void sftp_set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sftp_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Client-supplied bytes for a log line: bytes below 0x20 and 0x7F become '?',
// NUL ends the text, cut after max bytes.  dst holds max + 1 bytes.
void sftp_log_form(char *dst, const char *src, uint32_t len, uint32_t max);

// ---- configuration (sftp_config.cpp) ----

// What a path request needs of one directory, copied under the mutex.
struct sftp_dir_view {
  char name[SFTP_NAME_MAX + 1];
  char path[SFTP_PATH_MAX + 1];
  int32_t writable;
};

// The directory called name (len bytes) if user may see it; 0 when found.
int sftp_dir_lookup(const char *name, uint32_t len, const char *user, sftp_dir_view *out);
// The same, with a descriptor of the pinned directory (O_PATH, close-on-exec,
// the caller's to close); SFTP_DIR_NONE when user may see no such directory,
// SFTP_DIR_MOVED when its path no longer leads to the folder it was added as.
enum { SFTP_DIR_NONE = -1, SFTP_DIR_MOVED = -2 };
int sftp_dir_open(const char *name, uint32_t len, const char *user, sftp_dir_view *out);
// Names of the directories user may see, in table order; returns their count.
int32_t sftp_dir_visible(const char *user, char names[][SFTP_NAME_MAX + 1], int32_t max);

// The folder that is user's own (served to that user alone), first in table
// order; 0 and its name when there is one.
int sftp_dir_home(const char *user, char name[SFTP_NAME_MAX + 1]);

// ---- the per-user handle budget (sftp_config.cpp) ----

enum {
  SFTP_BUDGET_TAKEN = 0,
  SFTP_BUDGET_USER_FULL = 1,   // the user holds SFTP_USER_HANDLES already
  SFTP_BUDGET_TABLE_FULL = 2,  // SFTP_BUDGET_USERS other users hold handles
};

// Counts one more handle for user, or refuses; *first is set on the first
// refusal since the user (or the table) last had room, so it is logged once.
int sftp_budget_take(const char *user, int *first);
// Gives back a handle sftp_budget_take counted.
void sftp_budget_give(const char *user);

// ---- sessions (sftp_proto.cpp) ----

struct sftp_session;

// A session for user; output goes to ch, or is only checked and counted when
// ch is null (the fuzz target drives sessions that way).  Null when out of memory.
sftp_session *sftp_session_new(const char *user, quelmo_channel *ch);
// Feeds client bytes; -1 once the session has ended (it then takes no more input).
int32_t sftp_session_feed(sftp_session *s, const uint8_t *data, uint32_t len);
// The core's drain notice: the channel holds pending bytes of answers; a
// paused session takes the requests it kept and resumes its input.
void sftp_session_drained(sftp_session *s, uint64_t pending);
// Registers the session callbacks under the name (quelmo_register_subsystem_ops).
int32_t sftp_host_register(const char *subsystem_name);
// Bytes of output produced so far.
uint64_t sftp_session_output(const sftp_session *s);
// Closes every handle and frees the session.
void sftp_session_free(sftp_session *s);
