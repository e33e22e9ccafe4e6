#pragma once

#include <cstdint>
#include <filesystem>

// The launcher's entry in Windows' Installed apps, which the installer writes: kept true after
// every update run. Elsewhere there is no such entry and nothing is done.
namespace installed_apps_entry {

// What `folder` holds in KiB, rounded up, as Installed apps shows sizes: the files below it;
// links are not followed and count as nothing. What cannot be read counts as nothing.
std::uint32_t estimated_size_kib(const std::filesystem::path &folder);

// Gives the entry of the install in `folder` the installed `version` and the folder's size.
// Only an entry of this game whose InstallLocation is `folder` is the launcher's: any other, or
// none, is left as it is. True when an entry was updated; never throws.
bool record_installed_version(const std::filesystem::path &folder, int version);

} // namespace installed_apps_entry
