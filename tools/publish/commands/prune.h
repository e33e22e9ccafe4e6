#pragma once

#include "command_line.h"

namespace publish::commands {

// Removes the packages and lists that no entry names any more, once the last launcher that read
// an index naming them has had time to fetch them, and what cut-off runs left.
int prune(const Arguments &arguments);

} // namespace publish::commands
