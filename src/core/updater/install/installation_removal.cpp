#include "updater/install/installation_removal.h"

#include <system_error>

#include <QFile>

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/formats/file_list.h"
#include "updater/install/aside_files.h"
#include "updater/install/dropped_files.h"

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
    const std::filesystem::path records = local_version_file.parent_path();
    const std::filesystem::path list_file = records / "update.files";
    QFile list(fs::to_qstring(list_file));
    if (list.open(QIODevice::ReadOnly)) {
        if (const std::optional<InstalledList> installed = parse_installed_list(list.readAll())) {
            try {
                _remove_dropped(install_root, installed->list, FileList(), {});
            } catch (const std::filesystem::filesystem_error &) {
                complete = false;
            }
        }
        list.close();
    }
    remove_aside_files(install_root);
    for (const std::filesystem::path &record :
         {local_version_file, list_file, records / "publication.ini"}) {
        std::filesystem::path temporary = record;
        temporary += ".tmp";
        complete = remove_file(record) && complete;
        complete = remove_file(temporary) && complete;
    }
    const std::filesystem::path cache = install_root / ".launcher_cache";
    if (fs::is_link(cache))
        complete = remove_file(cache) && complete;
    else
        fs::remove_tree_best_effort(cache);
    // The records' folder goes when they were all it held.
    std::error_code error;
    if (records != install_root && std::filesystem::is_empty(records, error) && !error
        && !fs::is_link(records))
        std::filesystem::remove(records, error);
    return complete;
}

} // namespace updater
