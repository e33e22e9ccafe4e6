#pragma once

#include "command_line.h"

namespace publish::commands {

// Counts, from the web server's access logs, how many players trust each signing key, so that
// the operator signs with a new key only once few players lack it; keeps the figures for
// `--new-key` with --update-dir.
int keys_report(const Arguments &arguments);

} // namespace publish::commands
