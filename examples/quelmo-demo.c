/*
 * quelmo-demo: a small host application around libquelmo.
 *
 * With no flags it serves 127.0.0.1:2222, keeps its host key and a sample
 * share root under ./quelmo-demo-data, authorizes the invoking user's own
 * public keys (~/.ssh/NAME.pub), allows ls, cat, wc and sha256sum inside the sample root,
 * and offers two subsystems: "echo" (every byte back) and "wc" (counts bytes
 * and lines, answers at end of input).  It uses only include/quelmo.h, and,
 * when built with the SFTP companion, serves the sample root read-write over
 * SFTP as /share (sftp -P 2222 127.0.0.1).
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quelmo.h"
#ifdef QUELMO_DEMO_SFTP
#include "quelmo_sftp.h"
#endif

/* Turns command-line flags into library calls, starts the server and then sleeps until a signal
   asks it to end. parse_flags fills struct opts but hands users, roots and rules to the library on
   the spot, so the defaults that set_up adds come after them. set_up creates the data folder
   before the things that live in it and registers the subsystems before quelmo_start. The library
   calls the subsystem functions with the pointer that their open function returned. on_signal and
   main share s_stop: once it is set, main leaves its loop and calls quelmo_stop. */
static volatile sig_atomic_t s_stop = 0;

/* Does no more than set the flag, because little else is allowed inside a signal handler; the
   printing and quelmo_stop are left to main. */
static void on_signal(int sig) {
  (void)sig;
  s_stop = 1;
}

/* The library's texts carry their own "function: " prefix; what follows in
 * brackets names the flags behind the failed call. */
static void die(const char *flags) {
  /* Must run straight after the failed call, while quelmo_last_error still describes it. The
     status is 1 for a failed set-up; bad flags end with 2 instead. */
  fprintf(stderr, "quelmo-demo: %s (%s)\n", quelmo_last_error(), flags);
  exit(1);
}

/* The caller picks the stream: stdout when help was asked for, stderr after an unknown option, so
   that requested help can be piped. */
static void usage(FILE *to) {
  fprintf(to,
          "usage: quelmo-demo [options]\n"
          "Serves allow-listed commands and the subsystems \"echo\" and \"wc\"; there is no\n"
          "shell, so an ssh login without a command is refused.\n"
          "  --listen ADDR          numeric bind address (default 127.0.0.1)\n"
          "  --port N               TCP port 0..65535, 0 = any free port (default 2222)\n"
          "  --data DIR             data folder for host key and sample root (default "
          "./quelmo-demo-data)\n"
          "  --hostkey PATH         Ed25519 host-key file (created when missing)\n"
          "  --rsa-key PATH         optional RSA host key (OpenSSH format)\n"
          "  --user NAME            select a user for the following user options\n"
          "  --password-file FILE   password of the selected user, first line of FILE\n"
          "  --password-env VAR     password of the selected user, from environment variable VAR\n"
          "  --authorized-keys FILE public-key lines of the selected user\n"
          "  --no-default-user      do not authorize the invoking user's ~/.ssh/*.pub keys\n"
          "  --guest                allow the guest login (\"guest\", \"anonymous\")\n"
          "  --root NAME=PATH       add a share root\n"
          "  --allow USER:PROG:PATTERN  add an exec rule (USER may be *)\n"
          "  --no-default-allow     do not add the default ls/cat/wc/sha256sum rules\n"
          "  --no-exec              disable exec requests\n"
          "  --allow-cidr CIDR      admit clients from CIDR (loopback is always admitted)\n"
          "  --max-conns N (1..1024) --idle-timeout S --login-grace S (0 = off)\n"
          "  --rekey-bytes N (0 = off, else >= 16384) --rekey-seconds S (0 = off)\n"
          "  --exec-timeout MS (100..3600000) --exec-cap BYTES (1..268435456)\n"
#ifdef QUELMO_DEMO_SFTP
          "  --sftp-dir NAME=PATH   serve PATH read-write over SFTP as /NAME\n"
          "  --sftp-ro NAME=PATH    serve PATH read-only over SFTP as /NAME\n"
          "  --no-sftp              no SFTP (by default the sample root is /share)\n"
#endif
          "  --quiet                do not mirror the event logs to stderr\n"
          "  --selftest             run the self-test and exit\n");
}

/* ---- subsystems ---- */

static void *echo_open(const char *user, quelmo_channel *ch, void *p) {
  (void)user;
  (void)p;
  /* The channel itself serves as the context. Echo keeps no state of its own, which is why it is
     registered without a close callback. */
  return ch;
}

static int32_t echo_data(void *ctx, const uint8_t *data, uint32_t len, void *p) {
  (void)p;
  quelmo_channel *ch = (quelmo_channel *)ctx;
  /* A null data pointer marks the client's end of input; the channel is then closed with status 0. */
  if (!data) {
    quelmo_channel_close(ch, 0);
    return 0;
  }
  /* A write that takes fewer than len bytes counts as a failure, since the rest would be missing
     from the echo. */
  return quelmo_channel_write(ch, data, (int32_t)len) == (int32_t)len ? 0 : -1;
}

/* Running totals of one "wc" channel. wc_open allocates the struct, wc_data updates it for each
   piece of input, and wc_close frees it. */
struct wc_session {
  quelmo_channel *ch;
  unsigned long long bytes, lines;
};

static void *wc_open(const char *user, quelmo_channel *ch, void *p) {
  (void)user;
  (void)p;
  /* calloc starts both counters at zero. If it fails, NULL goes back to the library in place of a
     context. */
  struct wc_session *s = calloc(1, sizeof *s);
  if (s)
    s->ch = ch;
  return s;
}

/* Input arrives in pieces of any size, so the totals are kept in the session between calls. Pieces
   "a\nb" and "c\n" give bytes=5 lines=2. Newline characters are what is counted, so a last line
   without one adds bytes but no line. */
static int32_t wc_data(void *ctx, const uint8_t *data, uint32_t len, void *p) {
  (void)p;
  struct wc_session *s = ctx;
  if (!data) {
    /* Large enough for the worst case: two 20-digit counters and the fixed text need 54 characters
       plus the terminator, so n is the true length of the text. */
    char out[96];
    int n = snprintf(out, sizeof out, "bytes=%llu lines=%llu\n", s->bytes, s->lines);
    quelmo_channel_write(s->ch, (const uint8_t *)out, n);
    quelmo_channel_close(s->ch, 0);
    return 0;
  }
  s->bytes += len;
  for (uint32_t i = 0; i < len; i++)
    if (data[i] == '\n')
      s->lines++;
  return 0;
}

static void wc_close(void *ctx, void *p) {
  (void)p;
  free(ctx);
}

/* ---- helpers ---- */

static int read_first_line(const char *path, char *out, size_t n) {
  /* Returns -1 only if the file cannot be opened. An empty file gives an empty string and 0, and a
     line longer than the buffer is cut to n - 1 characters. */
  FILE *f = fopen(path, "r");
  if (!f)
    return -1;
  if (!fgets(out, (int)n, f))
    out[0] = 0;
  fclose(f);
  /* Cuts at the first CR or LF, so files with CRLF line ends work, and so does a last line without
     a newline. */
  out[strcspn(out, "\r\n")] = 0;
  return 0;
}

/* Returns how many keys the library accepted, or -1 if the file cannot be opened. A refused line
   is reported and passed over, so one bad key does not block those after it; 0 therefore means the
   file was readable but gave no key. */
static int add_keys_from_file(const char *user, const char *path) {
  FILE *f = fopen(path, "r");
  if (!f)
    return -1;
  char line[16384];
  int added = 0;
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    if (line[0] == 0 || line[0] == '#')
      continue;
    if (quelmo_add_user_key(user, line) == 0)
      added++;
    else
      fprintf(stderr, "quelmo-demo: %s: skipped a key: %s\n", path, quelmo_last_error());
  }
  fclose(f);
  return added;
}

/* The invoking user: $USER, $LOGNAME, else the account of the real user id
 * (a root shell in a container often has neither variable). */
static const char *invoking_user(void) {
  /* An empty variable is treated like an unset one. The result points into the environment or into
     getpwuid's own storage, so callers must not free it. */
  const char *user = getenv("USER");
  if (!user || !*user)
    user = getenv("LOGNAME");
  if (!user || !*user) {
    struct passwd *pw = getpwuid(getuid());
    user = pw && pw->pw_name && *pw->pw_name ? pw->pw_name : NULL;
  }
  return user;
}

static const char *invoking_home(void) {
  const char *home = getenv("HOME");
  if (!home || !*home) {
    struct passwd *pw = getpwuid(getuid());
    home = pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : NULL;
  }
  return home;
}

/* A missing home, user name or .ssh folder is no error here, because nobody asked for these keys
   by flag: the result is just 0, and print_start_text explains it if no other login exists. */
static int add_default_user(void) {
  const char *user = invoking_user();
  const char *home = invoking_home();
  if (!home || !user)
    return 0;
  char dir[1024];
  snprintf(dir, sizeof dir, "%s/.ssh", home);
  DIR *d = opendir(dir);
  if (!d)
    return 0;
  int added = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    size_t n = strlen(e->d_name);
    /* Wants at least one character before the suffix: "a.pub" has length 5 and passes, ".pub" has
       4 and does not. The length test comes first because it also keeps n - 4 from pointing before
       the name. */
    if (n < 5 || strcmp(e->d_name + n - 4, ".pub") != 0)
      continue;
    char path[1400];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    /* May be -1 for an unreadable file, so only positive results are added; otherwise such a file
       would lower the total. */
    int k = add_keys_from_file(user, path);
    if (k > 0)
      added += k;
  }
  closedir(d);
  if (added)
    printf("authorized %d key(s) of ~/.ssh/*.pub for user '%s'\n", added, user);
  return added;
}

/* Leaves an existing file alone, so changes made to the samples survive a restart. Failures are
   ignored, as the server can run without the sample texts. */
static void write_sample(const char *path, const char *text) {
  struct stat st;
  if (stat(path, &st) == 0)
    return;
  FILE *f = fopen(path, "w");
  if (!f)
    return;
  fputs(text, f);
  fclose(f);
}

/* Writes the folder's path to root, which set_up then uses for the share root and, with SFTP built
   in, for the served folder. The data folder must already exist, because mkdir creates one level
   at a time. */
static void make_sample_root(const char *data, char *root, size_t n) {
  snprintf(root, n, "%s/share", data);
  /* The result is not checked: on a second start the folder is already there, and quelmo_add_root
     gets the path in either case. */
  mkdir(root, 0755);
  char p[1200];
  snprintf(p, sizeof p, "%s/hello.txt", root);
  write_sample(p, "Hello from quelmo.\nThis file lives in the demo's sample share root.\n");
  snprintf(p, sizeof p, "%s/notes", root);
  mkdir(p, 0755);
  snprintf(p, sizeof p, "%s/notes/todo.txt", root);
  write_sample(p, "1. connect\n2. run ls share\n3. cat share/hello.txt\n");
}

/* Tries the folders in order and returns out with the first executable match, or NULL. For "ls",
   /usr/bin/ls wins over /bin/ls when both exist. */
static const char *find_program(const char *name, char *out, size_t n) {
  static const char *dirs[] = {"/usr/bin", "/bin", "/system/bin"};
  for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; i++) {
    snprintf(out, n, "%s/%s", dirs[i], name);
    if (access(out, X_OK) == 0)
      return out;
  }
  return NULL;
}

static void add_default_allow(void) {
  /* Each row pairs a program name with the argument pattern given to quelmo_exec_allow; the name
     is first resolved to a full path. */
  static const char *rules[][2] = {
      {"ls", "-l -a -la -al -1 -R -h -lh @path"},
      {"cat", "@path"},
      {"wc", "-l -w -c @path"},
      {"sha256sum", "@path"},
  };
  for (size_t i = 0; i < sizeof rules / sizeof rules[0]; i++) {
    char prog[256];
    /* A program that this system lacks just gets no rule, while a rule that the library refuses
       ends the demo. */
    if (!find_program(rules[i][0], prog, sizeof prog))
      continue;
    if (quelmo_exec_allow("*", prog, rules[i][1]) != 0)
      die("default rule; --no-default-allow leaves it out");
  }
}

/* Splits at the first two colons, so later ones stay in the pattern: "bob:/bin/ls:-l @path"
   becomes "bob", "/bin/ls" and "-l @path". Unlike the other flag helpers that report back to
   parse_flags, it exits by itself on an error. */
static void add_allow_rule(const char *rule) {
  /* A copy, because the colons are overwritten with terminators; the error text below can still
     show the whole rule. */
  char buf[2048];
  snprintf(buf, sizeof buf, "%s", rule);
  char *a = strchr(buf, ':');
  char *b = a ? strchr(a + 1, ':') : NULL;
  if (!a || !b) {
    fprintf(stderr, "quelmo-demo: --allow wants USER:PROG:PATTERN\n");
    exit(2);
  }
  *a = 0;
  *b = 0;
  if (quelmo_exec_allow(buf, a + 1, b + 1) != 0) {
    fprintf(stderr, "quelmo-demo: %s (--allow %s)\n", quelmo_last_error(), rule);
    exit(2);
  }
}

/* A whole decimal number in lo..hi, else a message naming the flag and exit 2. */
static long long num(const char *flag, const char *v, long long lo, long long hi) {
  char *end;
  /* strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
     a good number. */
  errno = 0;
  long long n = strtoll(v, &end, 10);
  /* The first test catches text without digits, such as "abc"; the second catches trailing
     characters, such as the "x" of "12x". */
  if (end == v || *end) {
    fprintf(stderr, "quelmo-demo: %s %s: not a number\n", flag, v);
    exit(2);
  }
  /* The ERANGE test is needed beside the bounds: on overflow strtoll returns LLONG_MAX, which
     would pass as a value of --rekey-bytes, whose upper bound is that same number. */
  if (errno == ERANGE || n < lo || n > hi) {
    fprintf(stderr, "quelmo-demo: %s %s: out of range (%lld to %lld)\n", flag, v, lo, hi);
    exit(2);
  }
  return n;
}

/* Settings that wait for set_up. The strings are borrowed from argv, from DEFAULTS or from
   set_up's static buffers, so nothing here is freed. */
struct opts {
  const char *listen_addr, *data, *hostkey, *rsa;
  int port;
  /* On/off switches, except extra_roots, which counts the accepted --root flags. */
  int default_user, default_allow, exec_on, quiet, extra_roots, sftp_on;
  int max_conns, idle, grace, exec_ms, exec_cap;
  long long rekey_bytes;
  int rekey_s;
  int logins; /* credentials given with --user, or the guest login */
};

/* Members not named start as zero or NULL: there is no RSA key, no extra root and no login yet,
   and a NULL hostkey makes set_up derive the path from the data folder. */
static const struct opts DEFAULTS = {
    .listen_addr = "127.0.0.1",
    .data = "quelmo-demo-data",
    .port = 2222,
    .default_user = 1,
    .default_allow = 1,
    .exec_on = 1,
    .sftp_on = 1,
    .max_conns = QUELMO_DEFAULT_MAX_CONNS,
    .idle = QUELMO_DEFAULT_IDLE_TIMEOUT_S,
    .grace = QUELMO_DEFAULT_LOGIN_GRACE_S,
    .exec_ms = QUELMO_DEFAULT_EXEC_TIMEOUT_MS,
    .exec_cap = QUELMO_DEFAULT_EXEC_OUTPUT_CAP,
    .rekey_bytes = QUELMO_DEFAULT_REKEY_BYTES,
    .rekey_s = QUELMO_DEFAULT_REKEY_SECONDS,
};

/* Reads the flags into o; user, guest, root, rule and allow-list flags are
 * applied at once, in their order.  Returns -1 to go on, else an exit code. */
static int parse_flags(int argc, char **argv, struct opts *o) {
  /* The user selected by the latest --user. It stays in force for the credential flags that
     follow, until another --user replaces it. */
  const char *user = NULL;
  *o = DEFAULTS;

  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    /* A look ahead at the next argument, NULL at the end of the list. It is not consumed until
       NEEDV runs. */
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
/* Must come before any use of v in a branch. It leaves parse_flags with 2 when the value is
   missing or empty, and otherwise steps i past it; v itself keeps pointing at the value. */
#define NEEDV()                                              \
  do {                                                       \
    if (!v || !*v) {                                         \
      fprintf(stderr, "quelmo-demo: %s needs a value\n", a); \
      return 2;                                              \
    }                                                        \
    i++;                                                     \
  } while (0)
    if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
      usage(stdout);
      return 0;
    } else if (!strcmp(a, "--selftest")) {
      /* Runs as soon as the flag is met, so flags after it are not looked at and no server is
         started. */
      int rc = quelmo_selftest();
      printf("selftest: %s\n", rc == 0 ? "ok" : quelmo_last_error());
      return rc == 0 ? 0 : 1;
    } else if (!strcmp(a, "--listen")) {
      NEEDV();
      o->listen_addr = v;
    } else if (!strcmp(a, "--port")) {
      NEEDV();
      o->port = (int)num(a, v, 0, 65535);
    } else if (!strcmp(a, "--data")) {
      NEEDV();
      o->data = v;
    } else if (!strcmp(a, "--hostkey")) {
      NEEDV();
      o->hostkey = v;
    } else if (!strcmp(a, "--rsa-key")) {
      NEEDV();
      o->rsa = v;
    } else if (!strcmp(a, "--user")) {
      NEEDV();
      user = v;
    } else if (!strcmp(a, "--password-file") || !strcmp(a, "--password-env")) {
      NEEDV();
      if (!user) {
        fprintf(stderr, "quelmo-demo: %s needs a --user before it\n", a);
        return 2;
      }
      char pw[1024];
      if (!strcmp(a, "--password-file")) {
        if (read_first_line(v, pw, sizeof pw) != 0) {
          fprintf(stderr, "quelmo-demo: %s %s: cannot read it\n", a, v);
          return 2;
        }
      } else {
        const char *e = getenv(v);
        if (!e) {
          fprintf(stderr, "quelmo-demo: %s %s: the variable is not set\n", a, v);
          return 2;
        }
        snprintf(pw, sizeof pw, "%s", e);
      }
      int rc = quelmo_add_user_password(user, pw);
      memset(pw, 0, sizeof pw);
      if (rc != 0) {
        fprintf(stderr, "quelmo-demo: %s (--user %s %s %s)\n", quelmo_last_error(), user, a, v);
        return 2;
      }
      o->logins++;
    } else if (!strcmp(a, "--authorized-keys")) {
      NEEDV();
      if (!user) {
        fprintf(stderr, "quelmo-demo: --authorized-keys needs a --user before it\n");
        return 2;
      }
      /* Only an unreadable file is an error. A file without usable keys adds 0, and the start text
         then warns if no other login exists. */
      int added = add_keys_from_file(user, v);
      if (added < 0) {
        fprintf(stderr, "quelmo-demo: --authorized-keys %s: cannot read it\n", v);
        return 2;
      }
      o->logins += added;
    } else if (!strcmp(a, "--no-default-user")) {
      o->default_user = 0;
    } else if (!strcmp(a, "--guest")) {
      quelmo_set_guest(1);
      o->logins++;
    } else if (!strcmp(a, "--root")) {
      NEEDV();
      /* A copy that can be cut at the first "=", so a path may contain more of them:
         "docs=/srv/a=b" gives the name "docs" and the path "/srv/a=b". */
      char buf[1200];
      snprintf(buf, sizeof buf, "%s", v);
      char *eq = strchr(buf, '=');
      if (!eq) {
        fprintf(stderr, "quelmo-demo: --root %s: wants NAME=PATH\n", v);
        return 2;
      }
      *eq = 0;
      if (quelmo_add_root(buf, eq + 1) != 0) {
        fprintf(stderr, "quelmo-demo: %s (--root %s)\n", quelmo_last_error(), v);
        return 2;
      }
      /* Lets set_up carry on without the sample root if that one is refused. */
      o->extra_roots++;
#ifdef QUELMO_DEMO_SFTP
    } else if (!strcmp(a, "--sftp-dir") || !strcmp(a, "--sftp-ro")) {
      NEEDV();
      char buf[1200];
      snprintf(buf, sizeof buf, "%s", v);
      char *eq = strchr(buf, '=');
      if (!eq) {
        fprintf(stderr, "quelmo-demo: %s %s: wants NAME=PATH\n", a, v);
        return 2;
      }
      *eq = 0;
      int32_t fl = !strcmp(a, "--sftp-dir") ? QUELMO_SFTP_WRITE : QUELMO_SFTP_READ_ONLY;
      if (quelmo_sftp_add_dir(buf, eq + 1, fl, "*") != 0) {
        fprintf(stderr, "quelmo-demo: %s (%s %s)\n", quelmo_sftp_last_error(), a, v);
        return 2;
      }
    } else if (!strcmp(a, "--no-sftp")) {
      /* Also keeps folders given with --sftp-dir or --sftp-ro from being served, since set_up then
         skips registering the SFTP subsystem. */
      o->sftp_on = 0;
#endif
    } else if (!strcmp(a, "--allow")) {
      NEEDV();
      add_allow_rule(v);
    } else if (!strcmp(a, "--no-default-allow")) {
      /* Drops just the built-in rules; those given with --allow are already with the library and
         stay. */
      o->default_allow = 0;
    } else if (!strcmp(a, "--no-exec")) {
      o->exec_on = 0;
    } else if (!strcmp(a, "--allow-cidr")) {
      NEEDV();
      if (quelmo_allow_cidr(v) != 0) {
        fprintf(stderr, "quelmo-demo: %s (--allow-cidr %s)\n", quelmo_last_error(), v);
        return 2;
      }
    } else if (!strcmp(a, "--max-conns")) {
      NEEDV();
      o->max_conns = (int)num(a, v, 1, 1024);
    } else if (!strcmp(a, "--idle-timeout")) {
      NEEDV();
      o->idle = (int)num(a, v, 0, INT_MAX);
    } else if (!strcmp(a, "--login-grace")) {
      NEEDV();
      o->grace = (int)num(a, v, 0, INT_MAX);
    } else if (!strcmp(a, "--rekey-bytes")) {
      NEEDV();
      o->rekey_bytes = num(a, v, 0, LLONG_MAX);
      /* num checks one unbroken range, but here 0 is valid and 1 to 16383 are not. A value of 1000
         passes num and is refused here. */
      if (o->rekey_bytes > 0 && o->rekey_bytes < 16384) {
        fprintf(stderr, "quelmo-demo: %s %s: out of range (0, or 16384 to %lld)\n", a, v,
                LLONG_MAX);
        return 2;
      }
    } else if (!strcmp(a, "--rekey-seconds")) {
      NEEDV();
      o->rekey_s = (int)num(a, v, 0, INT_MAX);
    } else if (!strcmp(a, "--exec-timeout")) {
      NEEDV();
      o->exec_ms = (int)num(a, v, 100, 3600000);
    } else if (!strcmp(a, "--exec-cap")) {
      NEEDV();
      o->exec_cap = (int)num(a, v, 1, 268435456);
    } else if (!strcmp(a, "--quiet")) {
      o->quiet = 1;
    } else {
      /* Also reached by plain words, since the demo takes no positional arguments. */
      fprintf(stderr, "quelmo-demo: unknown option %s\n", a);
      usage(stderr);
      return 2;
    }
#undef NEEDV
  }
  return -1;
}

/* Limits, data folder, sample root, default rules and user, subsystems,
 * signals, then the start.  Returns 0 when serving. */
static int set_up(struct opts *o) {
  /* Holds the values in use, so that die can show them if the library refuses the combination. */
  char flags[128];
  snprintf(flags, sizeof flags, "--max-conns %d --idle-timeout %d --login-grace %d", o->max_conns,
           o->idle, o->grace);
  if (quelmo_set_limits(o->max_conns, o->idle, o->grace) != 0)
    die(flags);
  if (quelmo_set_rekey_limits(o->rekey_bytes, o->rekey_s) != 0)
    die("--rekey-bytes, --rekey-seconds");
  if (quelmo_exec_limits(o->exec_ms, o->exec_cap) != 0)
    die("--exec-timeout, --exec-cap");

  /* A folder left from an earlier start is fine. Mode 0700 keeps other users out of the place
     where the host key is stored by default. Missing parents are not created: "a/b" fails when "a"
     does not exist. */
  if (mkdir(o->data, 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "quelmo-demo: --data %s: %s\n", o->data, strerror(errno));
    return 1;
  }
  /* Static because o->hostkey may point at keypath, and o belongs to main and outlives this call. */
  static char keypath[1100], root[1100];
  if (!o->hostkey) {
    snprintf(keypath, sizeof keypath, "%s/hostkey_ed25519", o->data);
    o->hostkey = keypath;
  }
  make_sample_root(o->data, root, sizeof root);
  /* Fatal only when no --root was accepted, since the server would then have no share root at all. */
  if (quelmo_add_root("share", root) != 0 && o->extra_roots == 0)
    die("the sample root under --data");
  if (o->default_allow)
    add_default_allow();
  quelmo_exec_enable(o->exec_on);
  /* Added to the logins from the flags; print_start_text relies on the sum to tell whether anybody
     can log in. */
  if (o->default_user)
    o->logins += add_default_user();
  if (quelmo_register_subsystem("echo", echo_open, echo_data, NULL, NULL) != 0)
    die("subsystem echo");
  /* Needs its close callback, unlike echo, to free the session that wc_open allocated. */
  if (quelmo_register_subsystem("wc", wc_open, wc_data, wc_close, NULL) != 0)
    die("subsystem wc");
#ifdef QUELMO_DEMO_SFTP
  /* A refused "share" is tolerated as long as a folder from the flags is present; with none at
     all, SFTP would have nothing to serve. */
  if (o->sftp_on) {
    /* The sample root, read-write: files put there are also seen by ls and cat. */
    if (quelmo_sftp_add_dir("share", root, QUELMO_SFTP_WRITE, "*") != 0 &&
        quelmo_sftp_dir_count() == 0) {
      fprintf(stderr, "quelmo-demo: sftp: %s\n", quelmo_sftp_last_error());
      return 1;
    }
    if (quelmo_sftp_register("sftp") != 0) {
      fprintf(stderr, "quelmo-demo: sftp: %s\n", quelmo_sftp_last_error());
      return 1;
    }
  }
#endif

  if (!o->quiet)
    quelmo_log_to_stderr(1);
  /* The handlers go in before quelmo_start, so a signal that arrives once the server runs leads to
     main's orderly stop instead of ending the process at once. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  if (quelmo_start(o->listen_addr, o->port, o->hostkey, o->rsa) != 0) {
    char what[1400];
    /* o->rsa is NULL without --rsa-key, so empty strings take its place; a NULL must not reach %s. */
    snprintf(what, sizeof what, "--listen %s --port %d, host key %s%s%s", o->listen_addr, o->port,
             o->hostkey, o->rsa ? ", --rsa-key " : "", o->rsa ? o->rsa : "");
    die(what);
  }
  return 0;
}

static void print_start_text(const struct opts *o) {
  const char *addr = o->listen_addr;
  /* Asked from the library because --port 0 lets the system choose; every line below has to show
     the real port. */
  int bound = quelmo_port();
  printf("quelmo %s listening on %s port %d\n", quelmo_version(), addr, bound);
  printf("host key %s\n", quelmo_host_fingerprint());
  if (*quelmo_host_fingerprint_rsa())
    printf("rsa host key %s\n", quelmo_host_fingerprint_rsa());
  /* Uses the [address]:port form in which OpenSSH records hosts on a port other than 22. */
  printf("known_hosts line: [%s]:%d %s\n", addr, bound, quelmo_host_pubkey_line());
  printf(
      "serves commands and subsystems only: there is no shell, so ssh without a command "
      "is refused\n");
  /* Only a warning: the server keeps running. The text differs by cause, either no usable key was
     found or the default user was switched off. */
  if (o->logins == 0) {
    const char *user = invoking_user(), *home = invoking_home();
    if (o->default_user)
      printf("nobody can log in: no keys in %s/.ssh/*.pub for user '%s'", home ? home : "~",
             user ? user : "?");
    else
      printf("nobody can log in: --no-default-user and no other user");
    printf("; add --user NAME with --authorized-keys FILE or --password-env VAR, or --guest\n");
  }
  printf("try:  ssh -p %d %s ls share\n", bound, addr);
  printf("      ssh -p %d %s cat share/hello.txt\n", bound, addr);
  printf("      echo hi | ssh -p %d %s -s echo\n", bound, addr);
#ifdef QUELMO_DEMO_SFTP
  if (o->sftp_on) {
    /* sftp and scp take the port as a capital -P, while ssh above uses -p. */
    printf("      sftp -P %d %s\n", bound, addr);
    printf("      scp -P %d FILE %s:/share/\n", bound, addr);
  }
#endif
  printf("stop with Ctrl-C\n");
  /* Output to a pipe or file is buffered in blocks, so without this a script waiting for the port
     would not see it yet. */
  fflush(stdout);
}

#ifdef QUELMO_DEMO_SFTP
/* The SFTP library keeps its own event ring; new lines go to stderr beside
 * the core's.  A line is found again by its text, so a ring that wrapped
 * between two looks is printed whole. */
static void mirror_sftp_log(void) {
  /* The last line printed, and whether there has been one. Both persist between calls, as main
     calls this on each pass of its loop. */
  static char last[1024];
  static int have;
  int32_t n = quelmo_sftp_log_count(), start = 0;
  for (int32_t i = n - 1; have && i >= 0; i--) {
    if (!strcmp(quelmo_sftp_log_line(i), last)) {
      start = i + 1;
      break;
    }
  }
  for (int32_t i = start; i < n; i++) {
    /* Updated for each line, so that after the loop it holds the newest one for the next search. */
    snprintf(last, sizeof last, "%s", quelmo_sftp_log_line(i));
    have = 1;
    fprintf(stderr, "quelmo_sftp: %s\n", last);
  }
}
#endif

int main(int argc, char **argv) {
  struct opts o;
  int rc = parse_flags(argc, argv, &o);
  /* Zero and above are exit codes, such as 0 after --help; -1 means go on. */
  if (rc >= 0)
    return rc;
  if (set_up(&o) != 0)
    return 1;
  print_start_text(&o);
  while (!s_stop) {
    /* A tenth of a second. A signal handled on this thread cuts the sleep short; if it lands
       between the loop test and the sleep, the stop is noticed one period later. */
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, NULL);
#ifdef QUELMO_DEMO_SFTP
    if (!o.quiet)
      mirror_sftp_log();
#endif
  }
  printf("stopping\n");
  fflush(stdout);
  quelmo_stop();
#ifdef QUELMO_DEMO_SFTP
  if (!o.quiet)
    mirror_sftp_log(); /* what the last sessions logged, up to their end */
#endif
  return 0;
}
