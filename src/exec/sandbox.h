// Kernel confinement of started programs: what the kernel offers (probed once
// in a throwaway child, since an Android app dies on a system call its seccomp
// filter forbids) and the Landlock ruleset a child enters before execve.
#pragma once
#include <stddef.h>
#include <stdint.h>

// What this process may use. Zero means "absent or not allowed".
struct sandbox_caps {
  int32_t landlock_abi;  // Landlock ABI version, 0 without Landlock
  int32_t close_range;   // 1 when close_range may be called
  int32_t net_rights;    // Landlock network rights the kernel handles (TCP from ABI 4, UDP later)
  int32_t scopes;        // Landlock scopes (abstract unix sockets, signals: ABI 6)
  int32_t seccomp;       // 1 when the socket filter can be installed and works
  int32_t drop_caps;     // 1 when this process holds capabilities and can shed them
};

// The parts of confinement a child lacks, as a short text for the start's log
// line ("" when nothing is missing).
void sandbox_missing(const sandbox_caps *caps, char *out, size_t out_size);

// The places a program may touch besides the system's own folders: the share
// roots by their pinned descriptors (never by path, which a client who can
// rename inside one root may have re-pointed), and whether each is a single file.
enum { SANDBOX_MAX_ROOTS = 32, SANDBOX_PATH_SIZE = 1024 };
struct sandbox_roots {
  int32_t fd[SANDBOX_MAX_ROOTS];
  int32_t single_file[SANDBOX_MAX_ROOTS];
  int32_t count;
};

// The probe's result, probed on first use and kept for the process; or what
// sandbox_force set.
sandbox_caps sandbox_get();

// Replaces the probe's result (tests force the path without Landlock); null
// returns to the probed result.
void sandbox_force(const sandbox_caps *caps);

// Runs the probe now in throwaway children; does not touch the kept result.
sandbox_caps sandbox_probe();

// A Landlock ruleset for one program (prog readable and executable wherever it
// lives) with roots; the caller closes it after the child has started.
// SANDBOX_NO_RULESET with caps->landlock_abi 0 (nothing to build);
// SANDBOX_FAILED on failure (why set).
enum { SANDBOX_NO_RULESET = -1, SANDBOX_FAILED = -2 };
int sandbox_ruleset(const sandbox_caps *caps, const sandbox_roots *roots, const char *prog,
                    char *why, size_t why_size);

// In the child, after fork and before execve (async-signal-safe): every
// capability shed (when caps say the process has any), no-new-privileges,
// (with a ruleset) a rule for the child's own /proc entry and the ruleset
// itself, then the seccomp filter that refuses network sockets. -1 on failure.
int sandbox_enter(const sandbox_caps *caps, int ruleset_fd);

// Closes every descriptor from first (at least 3) up, by close_range when caps
// allow it, else one by one below limit (async-signal-safe).
void sandbox_close_from(const sandbox_caps *caps, int first, long limit);

// caps as a short text and back, to hand them to the supervisor executable.
void sandbox_caps_format(const sandbox_caps *caps, char *out, size_t out_size);
int sandbox_caps_parse(const char *text, sandbox_caps *caps);
