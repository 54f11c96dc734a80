// Internal interface of the SFTP session modules: the session and handle
// records, the answer builders, the request table's row types and the
// handlers the table names.  sftp_proto.cpp frames packets and dispatches
// them; the handlers live in sftp_handles.cpp (handle requests),
// sftp_pathreq.cpp (path requests), sftp_ext.cpp (extensions) and use
// sftp_attrs.cpp for attributes.  Nothing here is exported.
//
// Every handler answers its request before it returns: 0 to go on, -1 once
// the session has ended (an answer could not be delivered).
#pragma once
#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#include "sftp.h"
#include "sftp_path.h"
#include "sftp_wire.h"

enum {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_READLINK = 19,
  FXP_SYMLINK = 20,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

enum {
  ATTR_SIZE = 0x1,
  ATTR_UIDGID = 0x2,
  ATTR_PERMISSIONS = 0x4,
  ATTR_ACMODTIME = 0x8,
  ATTR_EXTENDED = 0x80000000u,
};

enum {
  // Answers not yet handed to the connection, past which a session stops
  // taking requests until the core's drain notice: a client that sends
  // faster than it reads is held back by the channel window instead.
  SFTP_DRAIN_LEVEL = 262144,
  OUT_CAP = SFTP_MAX_READ + 64,  // the largest answer: DATA of SFTP_MAX_READ
  DATA_HDR = 13,                 // length, type, id, data length
  LOG_PATH = 160,
  HOME_PATH_BUF = SFTP_NAME_MAX + 2 + VPATH_MAX,  // "/NAME" and the rest of a path
};

enum { H_FREE = 0, H_FILE = 1, H_DIR = 2, H_VROOT = 3 };

struct sftp_handle {
  int32_t kind;
  uint32_t gen;
  int fd;
  DIR *dir;
  int32_t dir_writable;  // the served directory takes changes
  int32_t fd_writable;   // opened for writing
  int32_t served_dir;    // H_DIR of a served directory itself: the host's, never changed
  int32_t vroot_n;       // H_VROOT: names snapshot, handed out once
  char (*vroot)[SFTP_NAME_MAX + 1];
  uint64_t bytes_read;
  uint64_t bytes_written;
  char vpath_log[LOG_PATH + 1];
};

struct sftp_session {
  quelmo_channel *ch;
  char user[SFTP_USER_MAX + 1];
  char user_log[SFTP_USER_MAX + 1];
  int32_t inited;
  int32_t ended;
  uint32_t gen_next;
  uint8_t *in;  // one packet that arrived in pieces, SFTP_MAX_PACKET + 4 bytes
  uint32_t in_len;
  uint8_t *out;  // the answer being built, OUT_CAP bytes
  uint64_t out_total;
  uint64_t requests;
  int32_t handles_warned;  // the full handle table was logged since a handle was last freed
  // Flow control; without an id (no channel, or the core could not make one)
  // every request is answered at once.
  quelmo_channel_id cid;
  uint64_t pending;   // answers the channel still holds: as of the last notice, plus ours since
  int32_t paused;     // input paused; backlog holds what was given and not yet taken
  uint8_t *backlog;   // client bytes delivered before the pause took effect
  uint32_t backlog_len;
  sftp_handle h[SFTP_MAX_HANDLES];
};

struct sftp_attrs {
  uint32_t flags;
  uint64_t size;
  uint32_t uid, gid, perm, atime, mtime;
};

// ---- the request table (sftp_proto.cpp, sftp_ext.cpp) ----

struct sftp_op;
// r is positioned after the request id.
typedef int (*sftp_handler)(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);

// What a request does, shared by the numbered requests and the extensions.
struct sftp_op {
  const char *name;  // the op= of refusal log lines
  int32_t writes;    // it changes the file system: paths resolve for a change
  sftp_handler fn;
};

// Results of the path prologue: the path resolved, or the request answered
// (the handler then returns the result as its own).
enum {
  SFTP_STEP_ENDED = -1,    // answered, and the session has ended
  SFTP_STEP_ANSWERED = 0,  // answered with the failure's status
  SFTP_STEP_RESOLVED = 1,  // t is filled; its fd is open when t->depth >= 1
};

// Resolves path for op, for a change when writes is set; answers the status
// when it fails.
int sftp_path_resolve(sftp_session *s, uint32_t id, const sftp_op *op, int32_t writes,
                      const uint8_t *path, uint32_t len, sftp_target *t);
// The prologue of a path request: reads its path (and attributes when a is
// set), answers BAD_MESSAGE on a short packet, then resolves with op->writes.
int sftp_path_request(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op, sftp_attrs *a,
                      sftp_target *t);

// ---- output (sftp_proto.cpp) ----

void sftp_end_session(sftp_session *s, int32_t status, const char *why);
// Sends len framed bytes; -1 once the session has ended.
int sftp_emit(sftp_session *s, const uint8_t *p, uint32_t len);
// Starts an answer of type in the session's output buffer; sftp_finish
// frames and sends it.
void sftp_begin(sftp_session *s, sftp_wr *w, uint8_t type, uint32_t id);
int sftp_finish(sftp_session *s, sftp_wr *w);
int sftp_send_status(sftp_session *s, uint32_t id, int code);
int sftp_send_status_text(sftp_session *s, uint32_t id, int code, const char *text);
// A failed system call: its errno mapped to a status, with its own text where
// that helps the user.
int sftp_send_errno(sftp_session *s, uint32_t id, int e);
// NAME with one entry whose long name is the name itself, without attributes.
int sftp_send_name1(sftp_session *s, uint32_t id, const char *name, uint32_t len);
// Client text of len bytes in the form of a log path.
void sftp_raw_log_form(char dst[LOG_PATH + 1], const uint8_t *path, uint32_t len);

// ---- attributes (sftp_attrs.cpp) ----

// Size, owner, permissions and times of st.
void sftp_wr_attrs(sftp_wr *w, const struct stat *st);
// Reads an attribute block; extended pairs are skipped.  -1 on a short packet.
int sftp_rd_attrs(sftp_rd *r, sftp_attrs *a);
int sftp_send_attrs(sftp_session *s, uint32_t id, const struct stat *st);
// The virtual root and directories we cannot stat: a read-only directory.
void sftp_fake_dir_stat(struct stat *st);
// The permission bits of a, as every request sets them: setuid, setgid and
// sticky are never set through SFTP, so a client cannot make a set-id program
// out of a file it may write.
mode_t sftp_mode_bits(const sftp_attrs *a);
// The access and modification times of a as utimensat takes them.
void sftp_timespecs(const sftp_attrs *a, struct timespec ts[2]);
// The "ls -l" line clients print for a listing; owners are numeric.
void sftp_long_name(char *dst, size_t cap, const struct stat *st, const char *name);

// ---- handles (sftp_handles.cpp) ----

// The handle a client names, or null when stale or malformed.
sftp_handle *sftp_handle_get(sftp_session *s, const uint8_t *hb, uint32_t len);
// The kinds of handle a request takes, for sftp_handle_request.
enum {
  HK_FILE = 1 << H_FILE,
  HK_DIR = 1 << H_DIR,
  HK_VROOT = 1 << H_VROOT,
  HK_ANY = HK_FILE | HK_DIR | HK_VROOT,
};
// The prologue of a handle request, once the caller has read its fields (in
// the packet's order): answers BAD_MESSAGE when bad is set, "Invalid handle"
// unless hb names an open handle of one of kinds; SFTP_STEP_RESOLVED with *h
// set otherwise.
int sftp_handle_request(sftp_session *s, uint32_t id, int bad, const uint8_t *hb, uint32_t len,
                        int32_t kinds, sftp_handle **h);
// Closes what h holds and gives its place in the user's budget back.
void sftp_handle_release(sftp_session *s, sftp_handle *h);

int sftp_req_open(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_close(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_read(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_write(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_fstat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_fsetstat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_opendir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_readdir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);

// ---- path requests (sftp_pathreq.cpp) ----

// STAT and LSTAT alike: neither follows a link.
int sftp_req_stat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
// SETSTAT and lsetstat@openssh.com alike: neither changes through a link.
int sftp_req_setstat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_remove(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_rmdir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_mkdir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_realpath(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
// A path whose first component is "~" ("~", "~/x", "/~", "/~/x") starts at
// the home: *path and *len then point into buf.  OpenSSH's sftp sends
// "cd ~" from the top as "/~", not as expand-path@openssh.com.
void sftp_home_path(const sftp_session *s, const uint8_t **path, uint32_t *len,
                    char buf[HOME_PATH_BUF]);
// home-directory and expand-path@openssh.com: "~" is the user's own folder,
// or "/" when the host serves none to that user alone.
int sftp_ext_home_directory(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_ext_expand_path(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
// RENAME refuses to replace; posix-rename@openssh.com replaces.
int sftp_req_rename(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_ext_posix_rename(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
int sftp_req_readlink(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
// SYMLINK and hardlink@openssh.com: refused, links are not made.
int sftp_req_link(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);

// ---- extensions (sftp_ext.cpp) ----

// The extension pairs of VERSION, from the same list EXTENDED dispatches on.
void sftp_ext_advertise(sftp_wr *w);
// EXTENDED: the named extension's handler, OP_UNSUPPORTED for any other name.
int sftp_req_extended(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op);
