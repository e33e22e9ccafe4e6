#include "updater/install/dropped_files.h"

#include <cerrno>
#include <system_error>

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/formats/sha256.h"
#include "updater/install/aside_files.h"
#include "updater/install/install_records.h"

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

// Whether `target` is, byte for byte, the file `listed` records: a regular file, never a link,
// of its size and SHA-256. Only the size is read when it already differs.
bool is_recorded(const std::filesystem::path &target, const ListedFile &listed)
{
    std::error_code error;
    if (fs::is_link(target)
        || !std::filesystem::is_regular_file(std::filesystem::symlink_status(target, error))
        || error)
        return false;
    const std::uintmax_t size = std::filesystem::file_size(target, error);
    if (error || size != static_cast<std::uintmax_t>(listed.size))
        return false;
    return sha256_of_file(target) == listed.sha256;
}

// Removes the regular file `target`. A file Windows keeps in use goes aside, to be removed at
// the next start.
void remove_file(const std::filesystem::path &target, const std::filesystem::path &install_root)
{
    std::error_code error;
    std::filesystem::remove(target, error);
    if (error && is_in_use(error)) {
        _move_aside(target, install_root);
        return;
    }
    if (error)
        throw std::filesystem::filesystem_error("cannot remove the file", target, error);
}

// Moves `target` (a file, a folder or a link, as it is) aside in its own folder under a name
// that says the launcher kept it; returns that name relative to `install_root`.
QString keep_aside(const std::filesystem::path &target, const std::filesystem::path &install_root)
{
    const QString name = fs::to_qstring(target.filename());
    for (int attempt = 1;; ++attempt) {
        const std::filesystem::path kept =
            target.parent_path() / fs::to_path(kept_name(name, attempt));
        std::error_code error;
        if (std::filesystem::symlink_status(kept, error).type()
            != std::filesystem::file_type::not_found)
            continue;
        std::filesystem::rename(target, kept);
        return fs::to_qstring(kept.lexically_relative(install_root).generic_u16string());
    }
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
    return is_launcher_path(relative, protected_paths);
}

QString kept_name(const QString &name, int attempt)
{
    return attempt <= 1 ? name + u" (kept by the launcher)"_s
                        : name + u" (kept by the launcher %1)"_s.arg(attempt);
}

void _clear_conflicts(const std::filesystem::path &unpacked,
                      const std::filesystem::path &install_root, const FileList *old_list,
                      const QStringList &protected_paths, KeptFiles &kept)
{
    for (const fs::TreeEntry &entry : fs::walk_tree(unpacked)) {
        const QString relative = fs::to_qstring(entry.relative.generic_u16string());
        if (is_protected_path(relative, protected_paths))
            continue;
        const std::optional<std::filesystem::path> target = reachable(install_root, relative);
        if (!target)
            continue;
        std::error_code error;
        const std::filesystem::file_type type =
            std::filesystem::symlink_status(*target, error).type();
        if (type == std::filesystem::file_type::not_found)
            continue;
        const bool target_is_folder =
            !fs::is_link(*target) && type == std::filesystem::file_type::directory;
        const bool wants_folder = entry.kind == fs::TreeEntry::Kind::Folder;
        if (wants_folder == target_is_folder && !fs::is_link(*target))
            continue;
        if (!target_is_folder) {
            // A file (or a link) where the new version has a folder, or a link where it has a
            // file: the old version's own file goes, anything else is kept.
            const std::optional<ListedFile> listed =
                old_list ? old_list->find(relative) : std::nullopt;
            if (listed && is_recorded(*target, *listed))
                remove_file(*target, install_root);
            else if (wants_folder || fs::is_link(*target))
                kept.moved_aside.append(keep_aside(*target, install_root));
            continue;
        }
        // A folder where the new version has a file: the old version's files in it go, and
        // the folder with them once nothing else is left in it.
        if (old_list && old_list->has_folder(relative)) {
            const QString prefix = name_key(relative) + u'/';
            for (const ListedFile &file : old_list->files()) {
                if (!name_key(file.path).startsWith(prefix)
                    || is_protected_path(file.path, protected_paths))
                    continue;
                if (const std::optional<std::filesystem::path> inside =
                        reachable(install_root, file.path);
                    inside && is_recorded(*inside, file)) {
                    remove_file(*inside, install_root);
                    remove_empty_folders(inside->parent_path(), install_root);
                }
            }
        }
        if (std::filesystem::exists(std::filesystem::symlink_status(*target, error)))
            kept.moved_aside.append(keep_aside(*target, install_root));
    }
}

void _remove_dropped(const std::filesystem::path &install_root, const FileList &old_list,
                     const FileList &new_list, const QStringList &protected_paths, KeptFiles &kept)
{
    for (const ListedFile &file : old_list.files()) {
        if (new_list.find(file.path) || is_protected_path(file.path, protected_paths))
            continue;
        const std::optional<std::filesystem::path> target = reachable(install_root, file.path);
        if (!target)
            continue;
        // Gone, or a folder now: the way was cleared for the new version's own folder.
        std::error_code error;
        const std::filesystem::file_type type =
            std::filesystem::symlink_status(*target, error).type();
        if (type == std::filesystem::file_type::not_found
            || (type == std::filesystem::file_type::directory && !fs::is_link(*target)))
            continue;
        if (!is_recorded(*target, file)) {
            kept.changed.append(file.path);
            continue;
        }
        remove_file(*target, install_root);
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
