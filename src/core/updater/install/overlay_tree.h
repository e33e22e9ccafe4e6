#pragma once

#include <chrono>
#include <filesystem>

namespace updater {

// A file another program holds open is tried again this often, for this long, before the
// overlay gives up on it with FileHeldError: a virus scan lets go within moments, an editor
// only when the player closes it.
inline constexpr std::chrono::milliseconds FILE_HELD_RETRY{250};
inline constexpr std::chrono::seconds FILE_HELD_PATIENCE{5};

// Puts every directory and file below `source_root` at the same relative path below
// `destination_root`, replacing files and deleting nothing there. Each file is moved over its
// target in one rename, and a folder the destination lacks goes whole in one (where the two lie
// on different file systems, each file is copied), so the source tree is used up. Files keep their
// content, times and permission bits. A file that Windows keeps in use is moved aside first
// (aside_files.h). A file that another program holds open is waited for up to FILE_HELD_PATIENCE,
// before anything is moved and again where the file is replaced, and then fails with FileHeldError
// (update_error.h). Failures throw std::filesystem::filesystem_error; what was put in place before
// a failure stays.
void _overlay_tree(const std::filesystem::path &source_root,
                   const std::filesystem::path &destination_root);

} // namespace updater
