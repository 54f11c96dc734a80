// Library frame: first-use defaults, the last-error text and the event log.
#pragma once

#include <stdint.h>

enum { LOG_LINE_SIZE = 320, LOG_RING_LINES = 256, ERR_TEXT_SIZE = 512 };

// Creates the two mutexes once per process and writes the limit defaults on first use.
void g_init();

// Text for quelmo_last_error; only exported functions call it, on failure.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends one line to the event log ring (and to stderr when mirroring is on).
void slog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
