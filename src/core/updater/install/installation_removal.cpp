#include "updater/install/installation_removal.h"

#include <system_error>

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/formats/file_list.h"
#include "updater/install/aside_files.h"
#include "updater/install/dropped_files.h"
#include "updater/install/install_records.h"
#include "updater/install/launcher_files.h"

namespace updater {

namespace {

// Whether anything stands at `path`, a link counting as itself.
bool stands(const std::filesystem::path &path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type()
           != std::filesystem::file_type::not_found;
}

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

QString relative_name(const std::filesystem::path &path, const std::filesystem::path &root)
{
    return fs::to_qstring(path.lexically_relative(root).generic_u16string());
}

} // namespace

QStringList remove_installation(const std::filesystem::path &install_root,
                                const std::filesystem::path &local_version_file)
{
    const InstallRecords records(local_version_file, running_launcher_files());
    QStringList protected_paths = records.protected_paths(install_root);
    const auto is_launchers = [&](const QString &relative) {
        return is_launcher_file(relative) || is_protected_path(relative, protected_paths);
    };
    QStringList left;
    // First, so that the folders they were in go with the listed files.
    for (const std::filesystem::path &aside :
         remove_aside_files(install_root, [&](const std::filesystem::path &original) {
             return is_launchers(fs::to_qstring(original.generic_u16string()));
         })) {
        if (!is_launchers(fs::to_qstring(moved_from(aside).generic_u16string())))
            left.append(fs::to_qstring(aside.generic_u16string()));
    }
    if (const std::optional<InstalledList> installed =
            read_installed_list(records.installed_list_file)) {
        // The launcher's own files, as a version shipped them too, are the uninstaller's: the
        // running launcher's could not go, and moved aside they would stay behind.
        for (const ListedFile &file : installed->list.files()) {
            if (is_launcher_file(file.path))
                protected_paths.append(file.path);
        }
        // Offline, the stored list is all there is: a file goes only when it is still the one
        // that list recorded.
        KeptFiles kept;
        left += _remove_listed(install_root, installed->list, protected_paths, kept);
    }
    const std::filesystem::path cache = install_root / DOWNLOAD_CACHE;
    if (fs::is_link(cache))
        remove_file(cache);
    else
        fs::remove_tree_best_effort(cache);
    if (stands(cache))
        left.append(QString::fromLatin1(DOWNLOAD_CACHE));
    if (!left.isEmpty())
        return left;
    // Last: while they are there, removing again finds what the list names.
    for (const std::filesystem::path &record : records.files()) {
        for (const std::filesystem::path &file : {record, fs::temporary_sibling(record)}) {
            if (!remove_file(file))
                left.append(relative_name(file, install_root));
        }
    }
    // The records' folder goes when they were all it held.
    const std::filesystem::path folder = local_version_file.parent_path();
    std::error_code error;
    if (left.isEmpty() && folder != install_root && std::filesystem::is_empty(folder, error)
        && !error && !fs::is_link(folder))
        std::filesystem::remove(folder, error);
    return left;
}

} // namespace updater
