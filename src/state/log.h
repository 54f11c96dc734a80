// Library frame: the last-error text, the version text and the event log.
#pragma once

#include <stdint.h>

enum { LOG_LINE_SIZE = 320, LOG_RING_LINES = 256, ERR_TEXT_SIZE = 512 };

// Text for quelmo_last_error; only exported functions call it, on failure.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends one line to the event log ring (and to stderr when mirroring is on).
void slog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Copy of a client-supplied text for a log line: bytes below 0x20 and 0x7F
// become '?', cut after max bytes.  dst must hold max + 1 bytes.
void log_form(char *dst, const char *src, uint64_t max);
