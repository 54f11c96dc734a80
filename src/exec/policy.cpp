// Allow-list evaluation. Paths are written "<root>/<relative>" by clients and
// walked down from the root's pinned descriptor, one component at a time and
// never through a link, so a program never gets a path the host did not share
// and a second client renaming things meanwhile cannot re-point one.
#include "exec/policy.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exec/tokenize.h"

namespace {

enum { MAX_TOKENS = 64, PATH_FIELD = 1024 };

// Outcome of trying one argument against "@path".
enum { PATH_NO_MATCH = 0, PATH_MATCH = 1, PATH_ERROR = -1 };

struct pattern_tokens {
  char text[1024];
  const char *tok[MAX_TOKENS];
  int32_t count;
};

enum { REFUSAL_ARG_MAX = 64 };

struct eval_state {
  const exec_config *cfg;
  char (*argv)[EXEC_ARG_SIZE];
  int32_t argc;
  pattern_tokens pat;  // tokens of the entry being tried
  char *cwd;
  size_t cwd_size;
  exec_pins *pins;
  int32_t first_word;  // first argument that matched "@word", 0 for none
  char *why;
  size_t why_size;
  int32_t bad_arg;  // argument the first applying entry failed on; 0 while none did
  char bad_text[REFUSAL_ARG_MAX + 1];  // that argument as the client sent it, in its refusal form
};

void s_split_pattern(const char *pattern, pattern_tokens *pt) {
  snprintf(pt->text, sizeof pt->text, "%s", pattern);
  pt->count = 0;
  char *p = pt->text;
  while (*p && pt->count < MAX_TOKENS) {
    while (*p == ' ' || *p == '\t')
      *p++ = '\0';
    if (!*p)
      break;
    pt->tok[pt->count++] = p;
    while (*p && *p != ' ' && *p != '\t')
      p++;
  }
}

int s_is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
int s_is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
int s_is_hex(unsigned char c) {
  return s_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int s_is_int(const char *a) {
  if (strlen(a) > 12)
    return 0;
  if (*a == '-')
    a++;
  if (!*a)
    return 0;
  for (; *a; a++)
    if (!s_is_digit((unsigned char)*a))
      return 0;
  return 1;
}

int s_is_word(const char *a) {
  if (!*a || *a == '-' || *a == '/' || strstr(a, ".."))
    return 0;
  for (; *a; a++) {
    unsigned char c = (unsigned char)*a;
    if (!s_is_alpha(c) && !s_is_digit(c) && !strchr("_.,:=+-", c))
      return 0;
  }
  return 1;
}

int s_has_percent_escape(const char *a) {
  for (; *a; a++)
    if (a[0] == '%' && s_is_hex((unsigned char)a[1]) && s_is_hex((unsigned char)a[2]))
      return 1;
  return 0;
}

int s_has_control(const char *a) {
  for (; *a; a++)
    if ((unsigned char)*a >= 0x01 && (unsigned char)*a <= 0x1F)
      return 1;
  return 0;
}

int s_has_dotdot_component(const char *rel) {
  const char *p = rel;
  for (;;) {
    const char *end = strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.')
      return 1;
    if (!end)
      return 0;
    p = end + 1;
  }
}

// The canonical path of an open object into out (PATH_FIELD bytes), as the
// kernel names it; -1 when that fails or is too long for the field.
int s_fd_path(int fd, char *out) {
  char link[40], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0 || (size_t)n >= PATH_FIELD || buf[0] != '/')
    return -1;
  memcpy(out, buf, (size_t)n);
  out[n] = '\0';
  return 0;
}

// How a root stands now: its path must still lead to the pinned object.
enum { ROOT_OK = 0, ROOT_GONE = -1, ROOT_MOVED = -2 };
int s_root_state(const exec_root *r) {
  struct stat st;
  if (r->fd < 0 || stat(r->path, &st) != 0)
    return ROOT_GONE;
  if ((uint64_t)st.st_dev != r->dev || (uint64_t)st.st_ino != r->ino)
    return ROOT_MOVED;
  return ROOT_OK;
}

// Outcome of a walk below a root.
enum { WALK_OK = 0, WALK_MISSING = -1, WALK_LINK = -2 };

// Opens rel below root_fd (O_PATH, close-on-exec) without following a link
// on any component; "" and "." components are skipped, ".." never gets here.
int s_walk(int root_fd, const char *rel, int *out) {
  int fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0)
    return WALK_MISSING;
  char comp[PATH_FIELD];
  for (const char *p = rel; *p;) {
    const char *end = strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    const char *next_p = end ? end + 1 : p + n;
    if (n == 0 || (n == 1 && p[0] == '.')) {
      p = next_p;
      continue;
    }
    memcpy(comp, p, n);
    comp[n] = '\0';
    int next = openat(fd, comp, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (next < 0)
      return WALK_MISSING;
    struct stat st;
    if (fstat(next, &st) != 0 || S_ISLNK(st.st_mode)) {
      close(next);
      return WALK_LINK;
    }
    fd = next;
    p = next_p;
  }
  *out = fd;
  return WALK_OK;
}

int s_path_fail(char *why, size_t why_size, const char *fmt, const char *arg) {
  snprintf(why, why_size, fmt, arg);
  return PATH_ERROR;
}

// Syntax checks that need no file system; PATH_MATCH means "go on".
int s_path_syntax(const char *a, char *why, size_t why_size) {
  if (a[0] == '/' || a[0] == '\\' || (s_is_alpha((unsigned char)a[0]) && a[1] == ':'))
    return s_path_fail(why, why_size, "absolute path '%s' refused (paths are <root>/<relative>)",
                       a);
  if (!*a)
    return s_path_fail(why, why_size, "empty path", a);
  if (strchr(a, '\\'))
    return s_path_fail(why, why_size, "backslash in path refused", a);
  if (s_has_control(a))
    return s_path_fail(why, why_size, "control character in path", a);
  if (s_has_percent_escape(a))
    return s_path_fail(why, why_size, "percent-encoded path refused", a);
  return PATH_MATCH;
}

const exec_root *s_root_find(const exec_config *cfg, const char *name) {
  for (int32_t i = 0; i < cfg->root_count; i++)
    if (strcmp(cfg->roots[i].name, name) == 0)
      return &cfg->roots[i];
  return nullptr;
}

// What a resolved "@path" argument gives: its object, open, its canonical
// path, and the working folder it proposes (cand_fd -1: EXEC_NEUTRAL_CWD).
struct path_result {
  int fd;
  int is_dir;
  char target[PATH_FIELD];
  char cand[PATH_FIELD];
  int cand_fd;  // borrowed from the config's root
};

int s_root_fail(char *why, size_t why_size, int state, const char *name) {
  if (state == ROOT_MOVED)
    return s_path_fail(why, why_size,
                       "share root '%s' moved (its path no longer leads to the folder it was "
                       "added as)",
                       name);
  return s_path_fail(why, why_size, "share root '%s' unavailable", name);
}

// Resolves arg below its root's pinned descriptor.
int s_path_resolve(const exec_config *cfg, const char *a, path_result *res, char *why,
                   size_t why_size) {
  char root_name[sizeof cfg->roots[0].name];
  const char *slash = strchr(a, '/');
  size_t name_len = slash ? (size_t)(slash - a) : strlen(a);
  const char *rel = slash ? slash + 1 : "";
  if (name_len >= sizeof root_name)
    return s_path_fail(why, why_size, "bad root name", a);
  memcpy(root_name, a, name_len);
  root_name[name_len] = '\0';
  if (s_has_dotdot_component(rel))
    return s_path_fail(why, why_size, "'..' in path refused", a);
  const exec_root *root = s_root_find(cfg, root_name);
  if (!root)
    return s_path_fail(why, why_size, "unknown share root '%s'", root_name);
  int state = s_root_state(root);
  if (state != ROOT_OK)
    return s_root_fail(why, why_size, state, root_name);
  if (root->single_file && *rel)
    return s_path_fail(why, why_size, "root '%s' is a single file", root_name);
  int fd = -1;
  int w = s_walk(root->fd, rel, &fd);
  if (w == WALK_LINK)
    return s_path_fail(why, why_size, "symbolic link in path not followed", a);
  if (w != WALK_OK)
    return s_path_fail(why, why_size, "path does not exist", a);
  struct stat st;
  if (fstat(fd, &st) != 0 || s_fd_path(fd, res->target) < 0) {
    close(fd);
    return s_path_fail(why, why_size, "path does not exist", a);
  }
  res->fd = fd;
  res->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  if (root->single_file) {
    // Not the file's folder: its siblings are in no root.
    snprintf(res->cand, PATH_FIELD, "%s", EXEC_NEUTRAL_CWD);
    res->cand_fd = -1;
  } else if (s_fd_path(root->fd, res->cand) == 0) {
    res->cand_fd = root->fd;
  } else {
    close(fd);
    return s_root_fail(why, why_size, ROOT_GONE, root_name);
  }
  return PATH_MATCH;
}

// A failed path rule ends the whole command when the argument plainly meant a path.
int s_path_error_is_fatal(const char *a, const pattern_tokens *pat) {
  if (strchr(a, '/') || a[0] == '.' || !s_is_word(a))
    return 1;
  return pat->count == 1 && strcmp(pat->tok[0], "@path") == 0;
}

// Tries argv[i] against "@path"; on a fatal failure why holds "argument %d: ...".
int s_match_path(eval_state *e, int32_t i) {
  char *a = e->argv[i];
  if (a[0] == '-')
    return PATH_NO_MATCH;
  static_assert(sizeof(path_result) < 4096, "path_result lives on the stack");
  path_result res;
  char reason[256];
  int rc = s_path_syntax(a, reason, sizeof reason);
  if (rc == PATH_MATCH)
    rc = s_path_resolve(e->cfg, a, &res, reason, sizeof reason);
  if (rc == PATH_ERROR) {
    if (!s_path_error_is_fatal(a, &e->pat))
      return PATH_NO_MATCH;
    snprintf(e->why, e->why_size, "argument %d: %s", (int)i, reason);
    return PATH_ERROR;
  }
  // Later entries see the canonical path too; that is intended.
  memcpy(a, res.target, strlen(res.target) + 1);
  if (e->pins->arg_fd[i] >= 0)
    close(e->pins->arg_fd[i]);
  e->pins->arg_fd[i] = res.fd;
  e->pins->arg_dir[i] = res.is_dir;
  if (!e->cwd[0]) {
    snprintf(e->cwd, e->cwd_size, "%s", res.cand);
    e->pins->cwd_fd = res.cand_fd;
  }
  return PATH_MATCH;
}

// PATH_MATCH, PATH_NO_MATCH or PATH_ERROR (fatal) for argument i against one token.
int s_match_token(eval_state *e, int32_t i, const char *tok) {
  if (tok[0] != '@')
    return strcmp(e->argv[i], tok) == 0 ? PATH_MATCH : PATH_NO_MATCH;
  if (strcmp(tok, "@path") == 0)
    return s_match_path(e, i);
  if (!match_class(tok, e->argv[i]))
    return PATH_NO_MATCH;
  if (strcmp(tok, "@word") == 0 && e->first_word == 0)
    e->first_word = i;
  return PATH_MATCH;
}

// 1 accepted, 0 an argument matched no token (*bad its position), -1 fatal path error.
int s_try_entry(eval_state *e, int32_t *bad) {
  for (int32_t i = 1; i < e->argc; i++) {
    int matched = 0;
    for (int32_t k = 0; k < e->pat.count && !matched; k++) {
      int rc = s_match_token(e, i, e->pat.tok[k]);
      if (rc == PATH_ERROR)
        return -1;
      matched = rc == PATH_MATCH;
    }
    if (!matched) {
      *bad = i;
      return 0;
    }
  }
  return 1;
}

int s_entry_applies(const exec_rule *en, const char *user, const char *arg0) {
  if (strcmp(en->for_user, "*") != 0 && strcmp(en->for_user, user) != 0)
    return 0;
  if (strcmp(arg0, en->program) == 0)
    return 1;
  const char *base = strrchr(en->program, '/');
  return base && strcmp(arg0, base + 1) == 0;
}

void s_default_cwd(const exec_config *cfg, char *cwd, size_t cwd_size, exec_pins *pins) {
  for (int32_t i = 0; i < cfg->root_count; i++) {
    char resolved[PATH_FIELD];
    const exec_root *r = &cfg->roots[i];
    if (r->single_file || s_root_state(r) != ROOT_OK || s_fd_path(r->fd, resolved) < 0)
      continue;
    snprintf(cwd, cwd_size, "%s", resolved);
    pins->cwd_fd = r->fd;
    return;
  }
}

// A client's argument as a refusal shows it: control bytes and DEL as '?', cut
// so the reason stays whole.  dst holds REFUSAL_ARG_MAX + 1 bytes.
void s_refusal_form(char *dst, const char *src) {
  int i = 0;
  for (; i < REFUSAL_ARG_MAX && src[i]; i++) {
    uint8_t b = (uint8_t)src[i];
    dst[i] = (b < 0x20 || b == 0x7F) ? '?' : (char)b;
  }
  dst[i] = 0;
}

// 1 accepted, 0 refused by the list, -1 fatal (why set).
int s_evaluate(eval_state *e, const char *user, int *applied) {
  for (int32_t n = 0; n < e->cfg->rule_count; n++) {
    const exec_rule *en = &e->cfg->rules[n];
    if (!s_entry_applies(en, user, e->argv[0]))
      continue;
    s_split_pattern(en->pattern, &e->pat);
    e->cwd[0] = '\0';
    exec_pins_close(e->pins);
    e->pins->cwd_fd = -1;
    e->first_word = 0;
    int32_t bad = 0;
    int rc = e->argc == 1 ? 1 : s_try_entry(e, &bad);
    if (rc < 0)
      return -1;
    if (rc == 1) {
      snprintf(e->argv[0], EXEC_ARG_SIZE, "%s", en->program);
      if (!e->cwd[0])
        s_default_cwd(e->cfg, e->cwd, e->cwd_size, e->pins);
      // A word is a name relative to the working folder, and the neutral one
      // is no root: "ls notes etc" would list the system's /etc.
      if (e->cwd[0] && e->pins->cwd_fd < 0 && e->first_word > 0) {
        snprintf(e->why, e->why_size,
                 "argument %d: '%.64s' would name a file outside every share root (the "
                 "program runs in no root beside a single-file root)",
                 (int)e->first_word, e->argv[e->first_word]);
        return -1;
      }
      return 1;
    }
    *applied = 1;
    if (e->bad_arg == 0 && bad > 0) {
      // Copied now: a later entry may rewrite the argument in place.
      e->bad_arg = bad;
      s_refusal_form(e->bad_text, e->argv[bad]);
    }
  }
  return 0;
}



}  // namespace

int match_class(const char *cls, const char *arg) {
  if (strcmp(cls, "@int") == 0)
    return s_is_int(arg);
  if (strcmp(cls, "@word") == 0)
    return s_is_word(arg);
  return 0;
}

int exec_pattern_check(const char *pattern, char *bad, size_t bad_size) {
  pattern_tokens pt;
  s_split_pattern(pattern, &pt);
  for (int32_t k = 0; k < pt.count; k++) {
    const char *t = pt.tok[k];
    if (t[0] == '@' && strcmp(t, "@path") != 0 && strcmp(t, "@word") != 0 &&
        strcmp(t, "@int") != 0) {
      snprintf(bad, bad_size, "%s", t);
      return -1;
    }
  }
  return 0;
}

void exec_config_close(exec_config *cfg) {
  for (int32_t i = 0; i < cfg->root_count; i++) {
    if (cfg->roots[i].fd >= 0)
      close(cfg->roots[i].fd);
    cfg->roots[i].fd = -1;
  }
}

int exec_policy(const exec_config *cfg, const char *user, const char *cmd,
                char (*argv)[EXEC_ARG_SIZE], int32_t *argc, char *cwd, size_t cwd_size,
                exec_pins *pins, char *why, size_t why_size) {
  exec_pins own;
  exec_pins_init(&own);
  if (pins)
    exec_pins_init(pins);
  int n = exec_tokenize(cmd, argv, EXEC_MAX_ARGS, why, why_size);
  if (n < 0)
    return -1;
  static_assert(sizeof(eval_state) < 2048, "eval_state lives on the stack");
  eval_state e;
  e.cfg = cfg;
  e.argv = argv;
  e.argc = n;
  e.cwd = cwd;
  e.cwd_size = cwd_size;
  e.pins = pins ? pins : &own;
  e.first_word = 0;
  e.why = why;
  e.why_size = why_size;
  e.bad_arg = 0;
  cwd[0] = '\0';
  int applied = 0;
  int rc = s_evaluate(&e, user, &applied);
  if (rc == 1 && !cwd[0]) {
    snprintf(why, why_size, "no share root configured (exec needs a working directory)");
    rc = -1;
  }
  if (rc != 1 || !pins)
    exec_pins_close(e.pins);
  if (rc < 0)
    return -1;
  if (rc == 0) {
    if (applied) {
      // The first entry that named the program tells which argument it refused.
      snprintf(why, why_size,
               "arguments do not match the allow-list pattern for '%s': argument %d '%s'", argv[0],
               (int)e.bad_arg, e.bad_text);
    } else
      snprintf(why, why_size, "'%s' is not on the allow-list for user '%s'", argv[0], user);
    return -1;
  }
  *argc = n;
  return 0;
}
