#pragma once

#include <QString>

#include "command_line.h"

namespace publish::commands {

// A line of what a command says, on standard output at once.
void print(const QString &line);

// For a call with the wrong number of arguments: prints the command's usage on standard error
// and returns the exit code that says so.
int usage(const Arguments &arguments);

// Whether a dry run names every file (--list) rather than its summary alone. Throws for --list
// without --dry-run.
bool lists_every_file(const Arguments &arguments);

} // namespace publish::commands
