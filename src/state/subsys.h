// Registry of host-served subsystems. Channels look a name up with subsys_find
// and then fetch the callbacks by position under G.mutex at every call.
#pragma once

#include "state/state.h"

// Position of the live entry named name, or -1. The caller holds G.mutex.
int32_t subsys_find(const char *name);
