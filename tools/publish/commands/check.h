#pragma once

#include "command_line.h"

namespace publish::commands {

// Reads the update directory as a launcher does and reports every problem; with --simulate, runs
// a real update from a copy of an install against it.
int check(const Arguments &arguments);

} // namespace publish::commands
