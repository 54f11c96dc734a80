// What the host and the supervisor executable (libquelmo_exec.so) share.
#pragma once

// The executable's file name, looked up beside libquelmo.so.
#define EXEC_HELPER_NAME "libquelmo_exec.so"

// Bytes on the control socket: host to supervisor "kill everything now";
// supervisor to host "the process bound was passed".
enum { EXEC_HELPER_KILL = 'k', EXEC_HELPER_LIMIT = 'L' };

// Processes one program may have below its supervisor at once.
enum { EXEC_MAX_PROCS = 48 };

// The supervisor's arguments: caps text, descendant limit, whether a ruleset
// is on EXEC_HELPER_RULESET_FD (1/0), working folder by path, the number of
// pinned objects, whether the working folder is on EXEC_HELPER_CWD_FD (1/0);
// then the program's argv.
enum { EXEC_HELPER_ARGS = 7 };

// Its descriptors besides 0 to 2 (the program's): the control socket, the
// Landlock ruleset, the working folder, and from EXEC_HELPER_PIN_FD on the
// checked objects of the program's arguments, which the program gets on 3, 4,
// ... in that order.
enum {
  EXEC_HELPER_CTL_FD = 3,
  EXEC_HELPER_RULESET_FD = 4,
  EXEC_HELPER_CWD_FD = 5,
  EXEC_HELPER_PIN_FD = 6,
};
