#pragma once

#include <filesystem>
#include <optional>

#include "command_line.h"
#include "update_directory.h"

namespace publish::commands {

// "--sign KEY_FILE [--expires DAYS | --no-expiry] [--continue-serial] [--new-key]" for
// `update_dir`; nothing without --sign. Throws, before anything is written, for an unusable key,
// a number of days that is not one, or a folder that cannot be signed so.
std::optional<publish::Signing> signing_for(const Arguments &arguments,
                                            const std::filesystem::path &update_dir);

} // namespace publish::commands
