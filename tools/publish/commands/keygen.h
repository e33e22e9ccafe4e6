#pragma once

#include "command_line.h"

namespace publish::commands {

// Makes a signing key pair: the private key into a file, the public key printed for the build.
int keygen(const Arguments &arguments);

} // namespace publish::commands
