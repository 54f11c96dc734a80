// What the host and the supervisor executable (libquelmo_exec.so) share.
#pragma once

// The executable's file name, looked up beside libquelmo.so.
#define EXEC_HELPER_NAME "libquelmo_exec.so"

// Bytes on the control socket: host to supervisor "kill everything now";
// supervisor to host "the process bound was passed".
enum { EXEC_HELPER_KILL = 'k', EXEC_HELPER_LIMIT = 'L' };

// Processes one program may have below its supervisor at once.
enum { EXEC_MAX_PROCS = 48 };
