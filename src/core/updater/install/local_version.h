#pragma once

#include <filesystem>

namespace updater {

// The installed version: the first run of ASCII digits in the file, read as UTF-8 with invalid
// sequences dropped; 0 for a missing file, a file without digits, or a number too large for a
// version (an unusable record counts as nothing installed). Other read failures throw
// std::filesystem::filesystem_error.
int read_local_version(const std::filesystem::path &path);

// Records `version` as its digits and the platform's line end, through a ".tmp" sibling and one
// atomic rename. Failures throw std::filesystem::filesystem_error.
void write_local_version(const std::filesystem::path &path, int version);

} // namespace updater
