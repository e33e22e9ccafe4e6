#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace updater {

// Windows neither overwrites nor deletes a running program or a library a process has loaded,
// but lets it be renamed. So where the overlay cannot replace a file in use (the launcher's own
// executable and DLLs, when a package carries them), the old file is moved aside in its own
// folder under a name ending in ASIDE_SUFFIX, and the new one takes its place; the running
// launcher carries on with the old one, the next start runs the new one. Each move is noted
// first in the journal ASIDE_JOURNAL directly below the install root, and the next start removes
// what the journal lists.
inline constexpr char ASIDE_SUFFIX[] = ".launcher_old";
inline constexpr char ASIDE_JOURNAL[] = ".launcher_aside";

// Renames `target` (below `install_root`) to a new aside name in its folder, after noting that
// name in the journal. Returns the aside path. Failures throw std::filesystem::filesystem_error
// and leave the target where it was.
std::filesystem::path _move_aside(const std::filesystem::path &target,
                                  const std::filesystem::path &install_root);

// Start-up housekeeping: removes the files the journal lists and then the journal itself.
// Only names below the install root that end in ASIDE_SUFFIX are removed, whatever the journal
// holds. A file still in use stays listed for the next start, and so does one whose original
// (`moved_from`) `keep` names: it is left as it is. Returns what stays listed, relative to the
// install root. Never fails.
std::vector<std::filesystem::path>
remove_aside_files(const std::filesystem::path &install_root,
                   const std::function<bool(const std::filesystem::path &)> &keep = {});

// The file `aside` (a path ending in ".TAG" and ASIDE_SUFFIX) was moved aside from; `aside` as
// it is when it is no such name.
std::filesystem::path moved_from(const std::filesystem::path &aside);

} // namespace updater
