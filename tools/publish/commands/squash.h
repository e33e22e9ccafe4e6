#pragma once

#include "command_line.h"

namespace publish::commands {

// Packs a version's whole tree into one snapshot package, beside the history or in its place.
int squash(const Arguments &arguments);

} // namespace publish::commands
