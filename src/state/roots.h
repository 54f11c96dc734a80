// Share roots: named directories or single files that programs may use.
#pragma once

#include "state/state.h"

// Position of the live root named name, or -1. The caller holds G.mutex.
int32_t root_find(const char *name);

// 1 when name may name a root: 1 to 63 bytes, no '/' or '\', not "." or "..".
int root_name_ok(const char *name);
