// Registry of host-served subsystems. Channels fetch callbacks by position
// under G.mutex at every call, so the registry has no internal API beyond G.
#pragma once

#include "server/state.h"

// Position of the live entry named name, or -1. The caller holds G.mutex.
int32_t subsys_find(const char *name);
