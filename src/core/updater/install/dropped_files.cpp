#include "updater/install/dropped_files.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <QHash>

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

// What stands in one folder of the install, by name as the platform compares names: read from
// one listing of the folder, so the names below it cost no lookup each. A folder that cannot be
// listed has each name looked up instead.
class StandingEntries {
public:
    explicit StandingEntries(const std::filesystem::path &folder) : folder_(folder)
    {
        std::error_code error;
        std::vector<fs::TreeEntry> entries = fs::folder_entries(folder, error);
        listed_ = !error;
        if (!listed_)
            return;
        kinds_.reserve(static_cast<qsizetype>(entries.size()));
        for (const fs::TreeEntry &entry : entries)
            kinds_.insert(key(entry.relative), entry.kind);
    }

    // What stands at `name` in the folder, or nothing.
    std::optional<fs::TreeEntry::Kind> at(const std::filesystem::path &name) const
    {
        if (listed_) {
            const auto found = kinds_.constFind(key(name));
            return found == kinds_.constEnd() ? std::nullopt : std::optional(*found);
        }
        const std::filesystem::path path = folder_ / name;
        std::error_code error;
        const std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
        if (type == std::filesystem::file_type::not_found
            || type == std::filesystem::file_type::none)
            return std::nullopt;
        if (fs::is_link(path))
            return fs::TreeEntry::Kind::Link;
        return type == std::filesystem::file_type::directory ? fs::TreeEntry::Kind::Folder
                                                             : fs::TreeEntry::Kind::File;
    }

    // Keeps the listing true after the clearing changed what stands at `name`.
    void changed(const std::filesystem::path &name)
    {
        if (!listed_)
            return;
        kinds_.remove(key(name));
        std::error_code error;
        const std::filesystem::path path = folder_ / name;
        const std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
        if (type != std::filesystem::file_type::not_found
            && type != std::filesystem::file_type::none)
            kinds_.insert(key(name), fs::is_link(path) ? fs::TreeEntry::Kind::Link
                                     : type == std::filesystem::file_type::directory
                                         ? fs::TreeEntry::Kind::Folder
                                         : fs::TreeEntry::Kind::File);
    }

    // Notes what the clearing made at `name`: a name kept aside.
    void added(const std::filesystem::path &name, fs::TreeEntry::Kind kind)
    {
        if (listed_)
            kinds_.insert(key(name), kind);
    }

private:
    static QString key(const std::filesystem::path &name) { return name_key(fs::to_qstring(name)); }

    std::filesystem::path folder_;
    bool listed_ = false;
    QHash<QString, fs::TreeEntry::Kind> kinds_;
};

// _clear_conflicts for the unpacked folder `relative` (empty: the root), whose counterpart in
// the install is a real folder. Each folder of the install is read once; one is entered only
// where both trees have a folder, since nothing below anything else can be in the way.
void clear_folder(const std::filesystem::path &unpacked, const std::filesystem::path &install_root,
                  const std::filesystem::path &relative, const FileList *old_list,
                  const QStringList &protected_paths, KeptFiles &kept)
{
    const std::filesystem::path unpacked_folder = relative.empty() ? unpacked : unpacked / relative;
    std::error_code error;
    const std::vector<fs::TreeEntry> entries = fs::folder_entries(unpacked_folder, error);
    if (error)
        throw std::filesystem::filesystem_error("cannot read the folder", unpacked_folder, error);
    const std::filesystem::path install_folder =
        relative.empty() ? install_root : install_root / relative;
    StandingEntries standing(install_folder);
    for (const fs::TreeEntry &entry : entries) {
        const std::optional<fs::TreeEntry::Kind> there = standing.at(entry.relative);
        if (!there)
            continue;
        const std::filesystem::path path =
            relative.empty() ? entry.relative : relative / entry.relative;
        const std::filesystem::path target = install_folder / entry.relative;
        const QString name = fs::to_qstring(path.generic_u16string());
        const bool wants_folder = entry.kind == fs::TreeEntry::Kind::Folder;
        const bool target_is_folder = *there == fs::TreeEntry::Kind::Folder;
        const bool target_is_link = *there == fs::TreeEntry::Kind::Link;
        if ((wants_folder == target_is_folder && !target_is_link)
            || is_protected_path(name, protected_paths)) {
            // What is inside a protected folder is looked at name by name all the same.
            if (wants_folder && target_is_folder)
                clear_folder(unpacked, install_root, path, old_list, protected_paths, kept);
            continue;
        }
        if (!target_is_folder) {
            // A file (or a link) where the new version has a folder, or a link where it has a
            // file: the old version's own file goes, anything else is kept.
            const std::optional<ListedFile> listed = old_list ? old_list->find(name) : std::nullopt;
            if (listed && is_recorded(target, *listed)) {
                remove_file(target, install_root);
                standing.changed(entry.relative);
            } else {
                const QString aside = keep_aside(target, install_root);
                kept.moved_aside.append(aside);
                standing.changed(entry.relative);
                standing.added(fs::to_path(aside).filename(), *there);
            }
            continue;
        }
        // A folder where the new version has a file: the old version's files in it go, and
        // the folder with them once nothing else is left in it.
        if (old_list && old_list->has_folder(name)) {
            const QString prefix = name_key(name) + u'/';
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
        if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
            const QString aside = keep_aside(target, install_root);
            kept.moved_aside.append(aside);
            standing.added(fs::to_path(aside).filename(), *there);
        }
        standing.changed(entry.relative);
    }
}

// Removes the file `file` names below `install_root` through `remove` while it is the file its
// list recorded, then the folders that leaves empty; a file that differs is the player's and is
// noted in `kept`. Nothing is reached through a link, and protected paths are left alone. What
// reading or `remove` throws passes through.
template <typename Remove>
void remove_if_recorded(const std::filesystem::path &install_root, const ListedFile &file,
                        const QStringList &protected_paths, KeptFiles &kept, const Remove &remove)
{
    if (is_protected_path(file.path, protected_paths))
        return;
    const std::optional<std::filesystem::path> target = reachable(install_root, file.path);
    if (!target)
        return;
    // Gone, or a folder now: the way was cleared for the new version's own folder.
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::symlink_status(*target, error).type();
    if (type == std::filesystem::file_type::not_found
        || (type == std::filesystem::file_type::directory && !fs::is_link(*target)))
        return;
    if (!is_recorded(*target, file)) {
        kept.changed.append(file.path);
        return;
    }
    remove(*target);
    remove_empty_folders(target->parent_path(), install_root);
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
    clear_folder(unpacked, install_root, {}, old_list, protected_paths, kept);
}

void _remove_dropped(const std::filesystem::path &install_root, const FileList &old_list,
                     const FileList &new_list, const QStringList &protected_paths, KeptFiles &kept)
{
    for (const ListedFile &file : old_list.files()) {
        if (new_list.find(file.path))
            continue;
        remove_if_recorded(
            install_root, file, protected_paths, kept,
            [&](const std::filesystem::path &target) { remove_file(target, install_root); });
    }
}

QStringList _remove_listed(const std::filesystem::path &install_root, const FileList &list,
                           const QStringList &protected_paths, KeptFiles &kept)
{
    QStringList left;
    for (const ListedFile &file : list.files()) {
        try {
            remove_if_recorded(
                install_root, file, protected_paths, kept,
                [](const std::filesystem::path &target) { std::filesystem::remove(target); });
        } catch (const std::filesystem::filesystem_error &) {
            // Held open, or not to be read or removed: it stays, and so do the records that
            // name it, and the files after it go all the same.
            left.append(file.path);
        }
    }
    return left;
}

void leave_unchanged(const std::filesystem::path &unpacked,
                     const std::filesystem::path &install_root, const FileList &old_list,
                     const FileList &new_list)
{
    // Walked before anything goes: the walk reads each folder while it is handed out.
    std::vector<std::filesystem::path> unchanged;
    fs::visit_tree(unpacked, [&](const fs::TreeEntry &entry) {
        if (entry.kind != fs::TreeEntry::Kind::File)
            return;
        const QString path = fs::to_qstring(entry.relative.generic_u16string());
        // Under its very name in both: a rename that changes only letter case goes in.
        const std::optional<ListedFile> listed = new_list.find(path);
        if (!listed || listed->path != path || old_list.find(path) != listed)
            return;
        const std::optional<std::filesystem::path> target = reachable(install_root, path);
        std::error_code error;
        if (target && !fs::is_link(*target)
            && std::filesystem::is_regular_file(std::filesystem::symlink_status(*target, error)))
            unchanged.push_back(entry.relative);
    });
    for (const std::filesystem::path &relative : unchanged)
        std::filesystem::remove(unpacked / relative);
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
