#include "updater/install/dropped_files.h"

#include <cerrno>
#include <system_error>

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/install/aside_files.h"

#ifdef _WIN32
#include "win/win_platform.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

// The file or link at `relative` below `root`, or nothing when a folder on the way is missing,
// is not a folder, or is a link: nothing is ever reached through a link.
std::optional<std::filesystem::path> reachable(const std::filesystem::path &root,
                                               const QString &relative)
{
    std::filesystem::path at = root;
    const QStringList parts = relative.split(u'/');
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        at /= fs::to_path(parts[i]);
        std::error_code error;
        if (fs::is_link(at) || !std::filesystem::is_directory(at, error))
            return std::nullopt;
    }
    return at / fs::to_path(parts.last());
}

bool is_in_use(const std::error_code &error)
{
#ifdef _WIN32
    return error.category() == std::system_category()
           && win_platform::is_in_use_error(static_cast<unsigned long>(error.value()));
#else
    Q_UNUSED(error);
    return false;
#endif
}

// Removes the file or link `target`; a link never takes what it leads to along. A file Windows
// keeps in use goes aside, to be removed at the next start. True when something went.
bool remove_entry(const std::filesystem::path &target, const std::filesystem::path &install_root)
{
    std::error_code error;
    if (fs::is_link(target)) {
#ifdef _WIN32
        const unsigned long code = win_platform::remove_link(target.wstring());
        if (code != 0)
            throw std::filesystem::filesystem_error(
                "cannot remove the link", target,
                std::error_code(static_cast<int>(code), std::system_category()));
#else
        std::filesystem::remove(target);
#endif
        return true;
    }
    const std::filesystem::file_status status = std::filesystem::symlink_status(target, error);
    if (error || !std::filesystem::is_regular_file(status))
        return false;
    std::filesystem::remove(target, error);
    if (error && is_in_use(error)) {
        _move_aside(target, install_root);
        return true;
    }
    if (error)
        throw std::filesystem::filesystem_error("cannot remove the file", target, error);
    return true;
}

// Removes `folder` and the folders above it, up to `install_root`, while they are empty.
void remove_empty_folders(std::filesystem::path folder, const std::filesystem::path &install_root)
{
    for (;;) {
        const std::filesystem::path relative = folder.lexically_relative(install_root);
        if (relative.empty() || relative == "." || *relative.begin() == "..")
            return;
        std::error_code error;
        if (fs::is_link(folder) || !std::filesystem::is_empty(folder, error) || error)
            return;
        if (!std::filesystem::remove(folder, error) || error)
            return;
        folder = folder.parent_path();
    }
}

} // namespace

bool is_protected_path(const QString &relative, const QStringList &protected_paths)
{
    const QString key = name_key(relative);
    for (const QString &part : relative.split(u'/')) {
        if (part.startsWith(u".launcher_"_s))
            return true;
    }
    return std::any_of(protected_paths.cbegin(), protected_paths.cend(),
                       [&](const QString &path) { return name_key(path) == key; });
}

void _clear_conflicts(const std::filesystem::path &unpacked,
                      const std::filesystem::path &install_root, const FileList &old_list,
                      const QStringList &protected_paths)
{
    for (const fs::TreeEntry &entry : fs::walk_tree(unpacked)) {
        const QString relative = fs::to_qstring(entry.relative.generic_u16string());
        if (is_protected_path(relative, protected_paths))
            continue;
        const std::optional<std::filesystem::path> target = reachable(install_root, relative);
        if (!target)
            continue;
        std::error_code error;
        const bool target_is_folder =
            !fs::is_link(*target) && std::filesystem::is_directory(*target, error);
        if (entry.kind == fs::TreeEntry::Kind::Folder) {
            // A file of the old version where the new one has a folder.
            if (!target_is_folder && old_list.find(relative))
                remove_entry(*target, install_root);
        } else if (target_is_folder && old_list.has_folder(relative)) {
            // A folder of the old version where the new one has a file.
            const QString prefix = name_key(relative) + u'/';
            for (const ListedFile &file : old_list.files()) {
                if (!name_key(file.path).startsWith(prefix)
                    || is_protected_path(file.path, protected_paths))
                    continue;
                if (const std::optional<std::filesystem::path> inside =
                        reachable(install_root, file.path);
                    inside && remove_entry(*inside, install_root)) {
                    remove_empty_folders(inside->parent_path(), install_root);
                }
            }
        }
    }
}

void _remove_dropped(const std::filesystem::path &install_root, const FileList &old_list,
                     const FileList &new_list, const QStringList &protected_paths)
{
    for (const ListedFile &file : old_list.files()) {
        if (new_list.find(file.path) || is_protected_path(file.path, protected_paths))
            continue;
        const std::optional<std::filesystem::path> target = reachable(install_root, file.path);
        if (target && remove_entry(*target, install_root))
            remove_empty_folders(target->parent_path(), install_root);
    }
}

void flush_tree(const std::filesystem::path &install_root)
{
#ifdef _WIN32
    // Windows has no sync of one volume for normal users: the overlay flushes each file it
    // places (win_platform::flush_file) instead.
    Q_UNUSED(install_root);
#else
    const int folder = ::open(install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::syncfs(folder) != 0) {
        const std::error_code error(errno, std::generic_category());
        if (folder >= 0)
            ::close(folder);
        throw std::filesystem::filesystem_error("cannot force the installed files to the disk",
                                                install_root, error);
    }
    ::close(folder);
#endif
}

} // namespace updater
