#pragma once

#include "command_line.h"

namespace publish::commands {

// Copies an update directory to where it is served, in the order that never shows a launcher an
// index naming a file that is not there: every file an entry names first, each checked there,
// then the index files, each replaced whole; with --prune, what no entry names and whose grace
// is over goes last.
int push(const Arguments &arguments);

} // namespace publish::commands
