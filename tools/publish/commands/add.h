#pragma once

#include "command_line.h"

namespace publish::commands {

// Publishes a game tree as the next version: what changed is packed, what is gone is removed.
int add(const Arguments &arguments);

// Publishes again the tree of an earlier version, as a new version that every launcher moves
// forward to.
int revert(const Arguments &arguments);

} // namespace publish::commands
