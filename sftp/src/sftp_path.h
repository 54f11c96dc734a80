// Paths of the virtual tree: lexical normalisation, then a walk from the
// served directory, one component at a time, that never follows a link.
#pragma once
#include <stdint.h>

enum {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_OP_UNSUPPORTED = 8,
};

enum { VPATH_MAX = 4096, VCOMP_MAX = 255, VDEPTH_MAX = 256 };

// A resolved request path.  depth 0 is the virtual root; depth 1 a served
// directory itself (fd is that directory, name "."); deeper, fd is the
// directory holding the last component `name`.
struct sftp_target {
  int32_t depth;
  int32_t writable;
  int fd;
  char name[VCOMP_MAX + 1];
  char vpath[VPATH_MAX + 2];
};

struct sftp_session;

// Normalises path into t->vpath and t->depth without touching the file
// system; FX_OK or the status to answer.
int sftp_lexical(const uint8_t *path, uint32_t len, sftp_target *t);
// Resolves path for user: lexical form, directory look-up, then the walk.
// want_write refuses read-only directories and the two virtual levels.
// On FX_OK with depth >= 1, t->fd is open and the caller closes it.
// op names the request in refusal log lines.
int sftp_resolve(const char *user, const char *op, const uint8_t *path, uint32_t len,
                 int want_write, sftp_target *t);
// The SFTP status for an errno value.
int sftp_fx_errno(int e);
// Logs a refusal: "sftp refused user=%s op=%s path=%s (%s)".
void sftp_refuse(const char *user, const char *op, const char *path, const char *why);
