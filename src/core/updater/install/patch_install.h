#pragma once

#include <filesystem>
#include <vector>

#include "updater/formats/patch.h"

namespace updater {

// Turns the unpacked patch package in `unpacked` into what unpacking the version's full package
// would have left there: each delta, with the installed file below `install_root` as its base,
// becomes the new file, with the executable bit of the delta's member on Linux (the bit of the
// version's file, as the tool records it for every member); whole files stay; the patch index
// goes. Every base is checked against its recorded size and SHA-256 as it is read, every result
// as it is written. Neither is copied into memory: a base is read once, in bounded pieces, into a
// copy only this process holds (fs::StableMapping, in `unpacked`), so a player's file that
// changes or shrinks meanwhile makes a base that does not match rather than a crash; the result
// is written through a mapping, and the pages of both are let go as the delta passes them, so
// resident memory stays bounded for files of any size. Throws PatchError when the patch cannot
// make the version from this install (a base a player changed or removed, a result that does not
// match), and std::filesystem::filesystem_error when the files cannot be written. Returns the
// patch's index: every file it names is now the one the index records.
PatchIndex apply_patch_tree(const std::filesystem::path &unpacked,
                            const std::filesystem::path &install_root, int installed_version);

// The same, with each base taken from the first of `base_roots` that holds anything at its path:
// in a run that crosses several versions, the folder of what earlier steps changed, then the
// install.
PatchIndex apply_patch_tree(const std::filesystem::path &unpacked,
                            const std::vector<std::filesystem::path> &base_roots,
                            int installed_version);

} // namespace updater
