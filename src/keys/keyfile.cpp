#include "keys/keyfile.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "buf/wbuf.h"
#include "crypto/adapter.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "keys/base64.h"
#include "keys/pubkey.h"

static const char s_begin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
static const char s_end[] = "-----END OPENSSH PRIVATE KEY-----";
static const uint8_t s_magic[15] = {'o', 'p', 'e', 'n', 's', 's', 'h', '-',
                                    'k', 'e', 'y', '-', 'v', '1', 0};
static const uint64_t FILE_MAX = 65536;  // largest key file read
static const uint64_t B64_LINE = 70;

__attribute__((format(printf, 3, 4))) static void s_msg(char *msg, uint64_t size, const char *fmt,
                                                        ...) {
  if (!msg || size == 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, size, fmt, ap);
  va_end(ap);
}

static int s_fail(char *msg, uint64_t size, const char *text) {
  s_msg(msg, size, "%s", text);
  return -1;
}

void key_free(keyrec *k) {
  if (k->rsa_d)
    qm_wipe(k->rsa_d, k->rsa_d_len);
  free(k->rsa_n);
  free(k->rsa_e);
  free(k->rsa_d);
  qm_wipe(k, sizeof *k);
}

void key_fingerprint(const uint8_t *blob, uint64_t blob_len, char *out, uint64_t out_size) {
  uint8_t digest[32];
  char text[48];
  qm_sha256(blob, blob_len, digest);
  b64_encode(digest, sizeof digest, text, sizeof text, 0);
  s_msg(out, out_size, "SHA256:%s", text);
}

void ed_blob(keyrec *k) {
  static const char name[] = "ssh-ed25519";
  uint8_t *p = k->blob;
  put_u32be(p, 11);
  memcpy(p + 4, name, 11);
  put_u32be(p + 15, 32);
  memcpy(p + 19, k->ed_pub, 32);
  k->blob_len = 51;
}

int read_file(const char *path, char **out, uint64_t *out_len) {
  FILE *f = fopen(path, "rbe");
  if (!f)
    return -1;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0)
    size = ftell(f);
  if (size < 0 || (uint64_t)size > FILE_MAX) {
    fclose(f);
    return -2;
  }
  char *buf = (char *)malloc((size_t)size + 1);
  if (!buf || fseek(f, 0, SEEK_SET) != 0 || fread(buf, 1, (size_t)size, f) != (size_t)size) {
    free(buf);
    fclose(f);
    return -1;
  }
  fclose(f);
  buf[size] = 0;
  *out = buf;
  *out_len = (uint64_t)size;
  return 0;
}

int64_t openssh_unarmor(const char *text, uint8_t *out, uint64_t out_size) {
  const char *begin = strstr(text, s_begin);
  if (!begin)
    return -1;
  begin += sizeof s_begin - 1;
  const char *end = strstr(begin, s_end);
  if (!end)
    return -1;
  return b64_decode(begin, (uint64_t)(end - begin), out, out_size);
}

// Reads a string of fewer than 64 bytes and tells whether it equals want.
static int s_name_is(rbuf *r, const char *want) {
  char name[64];
  return rb_cstr(r, name, sizeof name) == 0 && strcmp(name, want) == 0;
}

static int s_parse_ed25519(rbuf *r, keyrec *k, char *msg, uint64_t size) {
  uint64_t pub_len = 0, sec_len = 0;
  const uint8_t *pub = rb_str(r, &pub_len);
  if (!pub || pub_len != 32)
    return s_fail(msg, size, "bad ed25519 public");
  const uint8_t *sec = rb_str(r, &sec_len);
  if (!sec || sec_len != 64)
    return s_fail(msg, size, "bad ed25519 secret");
  k->type = KEY_ED25519;
  memcpy(k->ed_pub, pub, 32);
  memcpy(k->ed_secret, sec, 64);
  if (memcmp(k->ed_secret + 32, k->ed_pub, 32) != 0)
    return s_fail(msg, size, "ed25519 secret/public mismatch");
  ed_blob(k);
  return 0;
}

// A heap copy of a magnitude; at least one byte so an empty value is not null.
static uint8_t *s_dup(const uint8_t *p, uint64_t n) {
  uint8_t *d = (uint8_t *)malloc(n ? n : 1);
  if (d && n)
    memcpy(d, p, n);
  return d;
}

static int s_rsa_blob(keyrec *k) {
  wbuf w;
  wb_init(&w, 0);
  wb_cstr(&w, "ssh-rsa");
  wb_mpint(&w, k->rsa_e, k->rsa_e_len);
  wb_mpint(&w, k->rsa_n, k->rsa_n_len);
  int rc = w.failed ? -1 : w.len > KEY_BLOB_MAX ? -2 : 0;
  if (rc == 0) {
    memcpy(k->blob, w.data, w.len);
    k->blob_len = w.len;
  }
  wb_free(&w);
  return rc;
}

static int s_parse_rsa(rbuf *r, keyrec *k, char *msg, uint64_t size) {
  uint64_t n_len = 0, e_len = 0, d_len = 0;
  const uint8_t *n = rb_mpint(r, &n_len);
  const uint8_t *e = rb_mpint(r, &e_len);
  const uint8_t *d = rb_mpint(r, &d_len);
  if (!n || !e || !d)
    return s_fail(msg, size, "bad rsa key");
  if (n_len < 256 || n_len > 1024)
    return s_fail(msg, size, "rsa key must be 2048..8192 bits");
  if (!key_rsa_e_ok(e, e_len))
    return s_fail(msg, size, KEY_RSA_E_BAD);
  k->type = KEY_RSA;
  k->rsa_n = s_dup(n, n_len);
  k->rsa_e = s_dup(e, e_len);
  k->rsa_d = s_dup(d, d_len);
  if (!k->rsa_n || !k->rsa_e || !k->rsa_d)
    return s_fail(msg, size, "oom");
  k->rsa_n_len = n_len;
  k->rsa_e_len = e_len;
  k->rsa_d_len = d_len;
  int rc = s_rsa_blob(k);
  if (rc == -1)
    return s_fail(msg, size, "oom");
  if (rc == -2)
    return s_fail(msg, size, "rsa key too large");
  return 0;
}

int openssh_parse(const uint8_t *p, uint64_t n, const char *want, keyrec *k, char *msg,
                  uint64_t msg_size) {
  rbuf r;
  rb_init(&r, p, n);
  const uint8_t *magic = rb_raw(&r, sizeof s_magic);
  if (!magic || memcmp(magic, s_magic, sizeof s_magic) != 0)
    return s_fail(msg, msg_size, "not an openssh-key-v1 file");
  if (!s_name_is(&r, "none") || !s_name_is(&r, "none"))
    return s_fail(msg, msg_size, "encrypted keys are not supported");
  uint64_t skip = 0;
  rb_str(&r, &skip);  // KDF options
  if (rb_u32(&r) != 1)
    return s_fail(msg, msg_size, "exactly one key expected");
  rb_str(&r, &skip);  // public key, not compared with the private section
  uint64_t priv_len = 0;
  const uint8_t *priv = rb_str(&r, &priv_len);
  if (!priv || r.failed)
    return s_fail(msg, msg_size, "truncated key file");

  rbuf s;
  rb_init(&s, priv, priv_len);
  uint32_t check1 = rb_u32(&s);
  uint32_t check2 = rb_u32(&s);
  if (check1 != check2)
    return s_fail(msg, msg_size, "check ints differ (encrypted or corrupt)");
  if (!s_name_is(&s, want)) {
    s_msg(msg, msg_size, "key type is not %s", want);
    return -1;
  }
  if (strcmp(want, "ssh-ed25519") == 0)
    return s_parse_ed25519(&s, k, msg, msg_size);
  return s_parse_rsa(&s, k, msg, msg_size);
}

// Decodes and parses a file text; -2 when the decode buffer cannot be had.
static int s_load_text(const char *text, uint64_t len, const char *want, keyrec *k, char *msg,
                       uint64_t msg_size, const char *no_armour) {
  uint8_t *body = (uint8_t *)malloc(len ? len : 1);
  if (!body)
    return -2;
  int rc = -1;
  int64_t n = openssh_unarmor(text, body, len);
  if (n < 0)
    s_fail(msg, msg_size, no_armour);
  else
    rc = openssh_parse(body, (uint64_t)n, want, k, msg, msg_size);
  qm_wipe(body, len);
  free(body);
  return rc;
}

// Releases a file text, which holds a private key.
static void s_drop_text(char *text, uint64_t len) {
  qm_wipe(text, len);
  free(text);
}

static int s_write_all(int fd, const char *p, uint64_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0)
      return -1;
    p += w;
    n -= (uint64_t)w;
  }
  return 0;
}

// Private section of the key file: check ints, the key, comment, padding.
static void s_build_private(wbuf *w, const keyrec *k, uint32_t check) {
  wb_u32(w, check);
  wb_u32(w, check);
  wb_cstr(w, "ssh-ed25519");
  wb_str(w, k->ed_pub, 32);
  wb_str(w, k->ed_secret, 64);
  wb_cstr(w, "quelmo-hostkey");
  for (uint8_t pad = 1; w->len % 8 != 0; pad++)
    wb_u8(w, pad);
}

static void s_build_body(wbuf *w, const keyrec *k, const wbuf *priv) {
  wb_put(w, s_magic, sizeof s_magic);
  wb_cstr(w, "none");
  wb_cstr(w, "none");
  wb_str(w, "", 0);
  wb_u32(w, 1);
  wb_str(w, k->blob, k->blob_len);
  wb_str(w, priv->data, priv->len);
}

// Armour lines around the base64 text cut into lines of 70.
static int s_write_armoured(int fd, const char *b64, uint64_t len) {
  if (s_write_all(fd, s_begin, sizeof s_begin - 1) || s_write_all(fd, "\n", 1))
    return -1;
  for (uint64_t i = 0; i < len; i += B64_LINE) {
    uint64_t n = len - i < B64_LINE ? len - i : B64_LINE;
    if (s_write_all(fd, b64 + i, n) || s_write_all(fd, "\n", 1))
      return -1;
  }
  if (s_write_all(fd, s_end, sizeof s_end - 1) || s_write_all(fd, "\n", 1))
    return -1;
  return 0;
}

// Builds the base64 text of the file body into text (padding on).
static int s_encode_key_file(const keyrec *k, wbuf *priv, wbuf *body, wbuf *text) {
  uint32_t check = 0;
  if (qm_random(&check, sizeof check) != 0)
    return -1;
  s_build_private(priv, k, check);
  s_build_body(body, k, priv);
  if (priv->failed || body->failed)
    return -1;
  uint64_t room = body->len * 2 + 16;
  if (wb_reserve(text, room) != 0)
    return -1;
  int64_t len = b64_encode(body->data, body->len, (char *)text->data, room, 1);
  if (len < 0)
    return -1;
  text->len = (uint64_t)len;
  return 0;
}

// O_EXCL: an existing file (or a symlink) is never replaced or followed.
static int s_create_file(const char *path, const wbuf *text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  int wr = s_write_armoured(fd, (const char *)text->data, text->len);
  int cl = close(fd);
  return wr == 0 && cl == 0 ? 0 : -1;
}

static int s_write_key_file(const char *path, const keyrec *k) {
  wbuf priv, body, text;
  wb_init(&priv, 0);
  wb_init(&body, 0);
  wb_init(&text, 0);
  int rc = s_encode_key_file(k, &priv, &body, &text);
  if (rc == 0)
    rc = s_create_file(path, &text);
  wb_free(&priv);
  wb_free(&body);
  wb_free(&text);
  return rc;
}

static int s_create_ed25519(const char *path, keyrec *k, char *msg, uint64_t msg_size) {
  uint8_t seed[32];
  if (qm_random(seed, sizeof seed) != 0)
    return s_fail(msg, msg_size, "no randomness");
  qm_ed25519_key_pair(k->ed_secret, k->ed_pub, seed);
  qm_wipe(seed, sizeof seed);
  k->type = KEY_ED25519;
  ed_blob(k);
  if (s_write_key_file(path, k) != 0) {
    s_msg(msg, msg_size, "cannot write host key %s", path);
    return -1;
  }
  return 0;
}

// Tells a missing file from one that exists but could not be read.
static int s_can_open(const char *path) {
  FILE *f = fopen(path, "rbe");
  if (!f)
    return 0;
  fclose(f);
  return 1;
}

static int s_ed25519_from_path(const char *path, keyrec *k, char *msg, uint64_t msg_size) {
  char *text = nullptr;
  uint64_t len = 0;
  int rd = read_file(path, &text, &len);
  if (rd == 0) {
    int rc = s_load_text(text, len, "ssh-ed25519", k, msg, msg_size, "not an OpenSSH private key");
    s_drop_text(text, len);
    return rc < 0 ? -1 : 0;
  }
  if (rd == -2)
    return s_fail(msg, msg_size, "host key file too large");
  if (s_can_open(path)) {
    s_msg(msg, msg_size, "cannot read host key %s", path);
    return -1;
  }
  return s_create_ed25519(path, k, msg, msg_size);
}

int key_load_or_create_ed25519(const char *path, keyrec *k, char *msg, uint64_t msg_size) {
  memset(k, 0, sizeof *k);
  s_msg(msg, msg_size, "%s", "");
  int rc = s_ed25519_from_path(path, k, msg, msg_size);
  // Nothing half-loaded stays behind: a failed start must not look loaded.
  if (rc != 0)
    key_free(k);
  return rc;
}

int key_load_rsa(const char *path, keyrec *k, char *msg, uint64_t msg_size) {
  memset(k, 0, sizeof *k);
  s_msg(msg, msg_size, "%s", "");
  char *text = nullptr;
  uint64_t len = 0;
  if (read_file(path, &text, &len) != 0) {
    s_msg(msg, msg_size, "cannot read rsa key %s", path);
    return -1;
  }
  int rc = s_load_text(text, len, "ssh-rsa", k, msg, msg_size,
                       "rsa key must be OpenSSH format (ssh-keygen -t rsa)");
  s_drop_text(text, len);
  if (rc != 0) {
    key_free(k);
    return -1;
  }
  return 0;
}
