#pragma once

#include <filesystem>

namespace updater {

// Puts every directory and file below `source_root` at the same relative path below
// `destination_root`, replacing files and deleting nothing there. Each file is moved over its
// target in one rename (copied where the two lie on different file systems), so the source tree
// is used up. Files keep their content, times and permission bits. A file that Windows keeps in
// use is moved aside first (aside_files.h). Failures throw
// std::filesystem::filesystem_error; what was put in place before a failure stays.
void _overlay_tree(const std::filesystem::path &source_root,
                   const std::filesystem::path &destination_root);

} // namespace updater
