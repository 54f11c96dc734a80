// Registry of host-served subsystems. A channel looks its name up once and
// then fetches the callbacks by position at every call, so a host that
// registers the name again reaches open channels too.
#pragma once

#include "state/state.h"

// Position of the live entry named name, or -1. The caller holds G.mutex.
int32_t subsys_find(const char *name);

// Copies the callbacks and user pointer of the entry named name (when name is
// not null) or else of the entry at index, under G.mutex; the entry's position,
// or -1 with *out zeroed when there is no such entry.
int32_t subsys_fetch(const char *name, int32_t index, subsys_entry *out);
