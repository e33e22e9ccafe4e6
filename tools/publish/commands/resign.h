#pragma once

#include "command_line.h"

namespace publish::commands {

// Signs the update directory as it stands again, with a new serial and expiry.
int resign(const Arguments &arguments);

} // namespace publish::commands
