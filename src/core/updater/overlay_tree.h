#pragma once

#include <filesystem>

namespace updater {

// Copies every directory and file below `source_root` to the same relative path below
// `destination_root`, replacing files and deleting nothing. Files keep their content, times and
// permission bits. Failures throw std::filesystem::filesystem_error; what was copied before a
// failure stays.
void _overlay_tree(const std::filesystem::path &source_root,
                   const std::filesystem::path &destination_root);

} // namespace updater
