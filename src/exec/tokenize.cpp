// Command-line tokenizer: no shell ever sees the text, so anything a shell
// would expand or interpret is refused rather than passed on literally.
#include "exec/tokenize.h"

#include <stdio.h>
#include <string.h>

namespace {

const char SHELL_META[] = ";|&<>(){}[]*?~!#";

struct tok_state {
  const unsigned char *p;
  char (*argv)[EXEC_ARG_SIZE];
  int32_t argc;  // arguments begun so far
  int32_t len;   // bytes in the current argument
  char *msg;
  size_t msg_size;
};

int s_fail(tok_state *t, const char *fmt, int ch) {
  if (t->msg_size > 0)
    snprintf(t->msg, t->msg_size, fmt, ch);
  return -1;
}

int s_is_newline(int c) {
  return c == '\n' || c == '\r';
}
int s_is_subst(int c) {
  return c == '$' || c == '`';
}

int s_append(tok_state *t, unsigned char c) {
  if (t->len >= EXEC_ARG_SIZE - 1)
    return s_fail(t, "argument too long", 0);
  char *arg = t->argv[t->argc - 1];
  arg[t->len++] = (char)c;
  arg[t->len] = '\0';
  return 0;
}

// Failure shared by both quote kinds for the bytes that end or poison a quote.
int s_quoted_bad(tok_state *t, int c) {
  if (c == 0)
    return s_fail(t, "unterminated quote", 0);
  if (s_is_newline(c))
    return s_fail(t, "newline in command", 0);
  if (s_is_subst(c))
    return s_fail(t, "'%c' is not allowed (no variable or command substitution)", c);
  return 0;
}

// t->p is just past the opening quote; leaves it just past the closing one.
int s_single(tok_state *t) {
  for (;;) {
    int c = *t->p;
    if (c == '\'') {
      t->p++;
      return 0;
    }
    if (s_quoted_bad(t, c) < 0)
      return -1;
    if (s_append(t, (unsigned char)c) < 0)
      return -1;
    t->p++;
  }
}

int s_double(tok_state *t) {
  for (;;) {
    int c = *t->p;
    if (c == '"') {
      t->p++;
      return 0;
    }
    if (s_quoted_bad(t, c) < 0)
      return -1;
    if (c == '\\' && (t->p[1] == '\\' || t->p[1] == '"')) {
      if (s_append(t, t->p[1]) < 0)
        return -1;
      t->p += 2;
      continue;
    }
    // Any other backslash stays, and the next byte meets these same rules.
    if (s_append(t, (unsigned char)c) < 0)
      return -1;
    t->p++;
  }
}

// t->p is at the backslash.
int s_escape(tok_state *t) {
  int c = t->p[1];
  if (c == 0)
    return s_fail(t, "trailing backslash", 0);
  if (s_is_newline(c) || s_is_subst(c))
    return s_fail(t, "'%c' is not allowed", c);
  if (s_append(t, (unsigned char)c) < 0)
    return -1;
  t->p += 2;
  return 0;
}

// Reads one argument starting at a non-separator byte; stops at its end.
int s_argument(tok_state *t) {
  for (;;) {
    int c = *t->p;
    if (c == 0 || c == ' ' || c == '\t')
      return 0;
    if (s_is_newline(c))
      return s_fail(t, "newline in command", 0);
    if (s_is_subst(c))
      return s_fail(t, "'%c' is not allowed (no variable or command substitution)", c);
    if (strchr(SHELL_META, c))
      return s_fail(t, "shell metacharacter '%c' is not allowed unquoted (no shell is used)", c);
    int rc;
    if (c == '\'') {
      t->p++;
      rc = s_single(t);
    } else if (c == '"') {
      t->p++;
      rc = s_double(t);
    } else if (c == '\\')
      rc = s_escape(t);
    else {
      rc = s_append(t, (unsigned char)c);
      t->p++;
    }
    if (rc < 0)
      return -1;
  }
}

}  // namespace

int exec_tokenize(const char *cmd, char (*argv)[EXEC_ARG_SIZE], int32_t max_args, char *msg,
                  size_t msg_size) {
  tok_state t = {(const unsigned char *)cmd, argv, 0, 0, msg, msg_size};
  for (;;) {
    while (*t.p == ' ' || *t.p == '\t')
      t.p++;
    if (*t.p == 0) {
      if (t.argc == 0)
        return s_fail(&t, "empty command", 0);
      return t.argc;
    }
    if (t.argc >= max_args)
      return s_fail(&t, "too many arguments", 0);
    argv[t.argc][0] = '\0';
    t.argc++;
    t.len = 0;
    if (s_argument(&t) < 0)
      return -1;
  }
}
