#include "updater/install/installation_removal.h"

#include <system_error>

#include "fs/atomic_file.h"
#include "fs/tree_walk.h"
#include "updater/formats/file_list.h"
#include "updater/install/aside_files.h"
#include "updater/install/dropped_files.h"
#include "updater/install/install_records.h"

namespace updater {

namespace {

// Removes `path` when it is a file (a link as a link); true when nothing is left of it.
bool remove_file(const std::filesystem::path &path)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found)
        return true;
    if (status.type() == std::filesystem::file_type::directory && !fs::is_link(path))
        return false;
    return std::filesystem::remove(path, error) && !error;
}

} // namespace

bool remove_installation(const std::filesystem::path &install_root,
                         const std::filesystem::path &local_version_file)
{
    bool complete = true;
    const InstallRecords records(local_version_file);
    if (const std::optional<InstalledList> installed =
            read_installed_list(records.installed_list_file)) {
        try {
            // Offline, the stored list is all there is: a file goes only when it is still the
            // one that list records.
            KeptFiles kept;
            _remove_dropped(install_root, installed->list, FileList(), {}, kept);
        } catch (const std::filesystem::filesystem_error &) {
            complete = false;
        }
    }
    remove_aside_files(install_root);
    for (const std::filesystem::path &record : records.files()) {
        complete = remove_file(record) && complete;
        complete = remove_file(fs::temporary_sibling(record)) && complete;
    }
    const std::filesystem::path cache = install_root / DOWNLOAD_CACHE;
    if (fs::is_link(cache))
        complete = remove_file(cache) && complete;
    else
        fs::remove_tree_best_effort(cache);
    // The records' folder goes when they were all it held.
    const std::filesystem::path folder = local_version_file.parent_path();
    std::error_code error;
    if (folder != install_root && std::filesystem::is_empty(folder, error) && !error
        && !fs::is_link(folder))
        std::filesystem::remove(folder, error);
    return complete;
}

} // namespace updater
