#include "updater/install/overlay_tree.h"

#include <cerrno>
#include <system_error>

#include "fs/tree_walk.h"
#include "updater/install/aside_files.h"
#include "updater/update_error.h"

#ifdef _WIN32
#include <thread>

#include "win/win_platform.h"
#else
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace updater {
namespace {

// Copies content, permission bits and times. The times are read before the copy, which itself
// reads the source and may move its access time.
void copy_file_with_times(const std::filesystem::path &source, const std::filesystem::path &target,
                          std::filesystem::perms permissions)
{
#ifdef _WIN32
    const auto modified = std::filesystem::last_write_time(source);
#else
    struct stat source_stat {};
    if (::stat(source.c_str(), &source_stat) != 0)
        throw std::filesystem::filesystem_error("cannot read the file times", source,
                                                std::error_code(errno, std::generic_category()));
#endif
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, permissions);
#ifdef _WIN32
    std::filesystem::last_write_time(target, modified);
#else
    const timespec times[2] = {source_stat.st_atim, source_stat.st_mtim};
    if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
        throw std::filesystem::filesystem_error("cannot set the file times", target,
                                                std::error_code(errno, std::generic_category()));
#endif
}

#ifdef _WIN32
// Puts `source` in the place of `target` in one rename, so the target is never seen half
// written and keeps the source's content, times and permission bits. False when the two lie on
// different file systems, where only a copy can do it.
bool rename_over(const std::filesystem::path &source, const std::filesystem::path &target,
                 const std::filesystem::path &destination_root)
{
    unsigned long code = win_platform::replace_file(source.wstring(), target.wstring());
    const auto give_up = std::chrono::steady_clock::now() + FILE_HELD_PATIENCE;
    // A file in use (the running launcher, a library it has loaded) goes aside and the new one
    // takes its place; a read-only file stays refused, as it would be under a copy. A file that
    // another program holds open cannot even be moved aside: it is waited for a while.
    while (win_platform::is_in_use_error(code) && !win_platform::is_read_only(target.wstring())) {
        if (!win_platform::is_held_open(target.wstring())) {
            const std::filesystem::path aside = _move_aside(target, destination_root);
            code = win_platform::replace_file(source.wstring(), target.wstring());
            // Never leave the install without the file: the old one comes back.
            if (code != 0)
                win_platform::replace_file(aside.wstring(), target.wstring());
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up)
            throw FileHeldError(target,
                                std::error_code(static_cast<int>(code), std::system_category()));
        std::this_thread::sleep_for(FILE_HELD_RETRY);
        code = win_platform::replace_file(source.wstring(), target.wstring());
    }
    if (code == 0)
        return true;
    if (code == win_platform::ERROR_CODE_NOT_SAME_DEVICE)
        return false;
    throw std::filesystem::filesystem_error(
        "cannot replace the file", source, target,
        std::error_code(static_cast<int>(code), std::system_category()));
}
#endif

#ifndef _WIN32
// An open folder, closed when it goes.
class OpenFolder {
public:
    // `name` in the open folder `parent`, never through a link. Only for finding names in it:
    // that needs no permission to read it.
    OpenFolder(int parent, const char *name, const std::filesystem::path &path)
    {
        do {
            fd_ = ::openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0)
            throw std::filesystem::filesystem_error(
                "cannot open the folder", path, std::error_code(errno, std::generic_category()));
    }
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;
    ~OpenFolder() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct FolderEntry {
    std::string name;
    bool folder = false; // a real folder, never a link to one
};

// What the open folder `folder` holds, read through a descriptor of its own: the listing says
// what each entry is, so no name is looked up again.
std::vector<FolderEntry> entries_of(const OpenFolder &folder, std::error_code &error)
{
    std::vector<FolderEntry> entries;
    error.clear();
    const int own = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = own < 0 ? nullptr : ::fdopendir(own);
    if (listing == nullptr) {
        error = std::error_code(errno, std::generic_category());
        if (own >= 0)
            ::close(own);
        return entries;
    }
    errno = 0;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            is_folder = ::fstatat(folder.fd(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
                        && S_ISDIR(status.st_mode);
        }
        entries.push_back({std::string(name), is_folder});
        errno = 0;
    }
    if (errno != 0)
        error = std::error_code(errno, std::generic_category());
    ::closedir(listing);
    return entries;
}

// Lays what the open folder `source` holds over the open folder `target`, each folder before
// what it holds. The listings say what each entry is and which names the target already holds,
// so a new file or folder costs the lookups of its one rename and nothing else.
void overlay_folder(const OpenFolder &source, const OpenFolder &target,
                    const std::filesystem::path &source_path,
                    const std::filesystem::path &target_path)
{
    std::error_code error;
    const std::vector<FolderEntry> entries = entries_of(source, error);
    if (error)
        throw std::filesystem::filesystem_error("cannot read the folder", source_path, error);
    // A target folder the player cannot read has every name asked for, as if taken.
    std::vector<std::string> taken;
    for (FolderEntry &entry : entries_of(target, error))
        taken.push_back(std::move(entry.name));
    const bool listed = !error;
    std::sort(taken.begin(), taken.end());
    for (const FolderEntry &entry : entries) {
        const char *name = entry.name.c_str();
        const std::filesystem::path from = source_path / entry.name;
        const std::filesystem::path to = target_path / entry.name;
        const bool name_taken =
            !listed || std::binary_search(taken.cbegin(), taken.cend(), entry.name);
        if (entry.folder) {
            // A folder the target lacks goes over whole, in one rename. Should the name have
            // been taken meanwhile, or the two lie on different file systems, the folder is laid
            // over entry by entry.
            if (!name_taken && ::rename(from.c_str(), to.c_str()) == 0)
                continue;
            if (::mkdirat(target.fd(), name, 0777) != 0 && errno != EEXIST)
                throw std::filesystem::filesystem_error(
                    "cannot create the folder", to,
                    std::error_code(errno, std::generic_category()));
            // Whatever else stands there (a file, a link) fails here, as making the folder would.
            const OpenFolder inner_target(target.fd(), name, to);
            const OpenFolder inner_source(source.fd(), name, from);
            overlay_folder(inner_source, inner_target, from, to);
            continue;
        }
        // A rename needs only the folder's permission; a file the player cannot write stays as
        // it is, as it would under a copy. A name nobody holds yet has nothing to ask.
        if (name_taken && ::faccessat(target.fd(), name, W_OK, 0) != 0 && errno != ENOENT)
            throw std::filesystem::filesystem_error(
                "cannot replace the file", to, std::error_code(errno, std::generic_category()));
        // The same call as every other move below the install, so the moves are one sequence to
        // a tracer (the crash tests kill a run at each of them in turn).
        if (::rename(from.c_str(), to.c_str()) == 0)
            continue;
        if (errno != EXDEV)
            throw std::filesystem::filesystem_error(
                "cannot replace the file", from, to,
                std::error_code(errno, std::generic_category()));
        struct stat status {};
        if (::fstatat(source.fd(), name, &status, 0) != 0)
            throw std::filesystem::filesystem_error(
                "cannot read the file", from, std::error_code(errno, std::generic_category()));
        copy_file_with_times(from, to, static_cast<std::filesystem::perms>(status.st_mode & 07777));
    }
}
#endif

#ifdef _WIN32
// Waits while another program holds one of the files the tree replaces, so that such a file
// stops the version before anything of it is in place; one let go of meanwhile is checked again.
void wait_until_released(const std::vector<fs::TreeEntry> &entries,
                         const std::filesystem::path &destination_root)
{
    const auto give_up = std::chrono::steady_clock::now() + FILE_HELD_PATIENCE;
    for (const fs::TreeEntry &entry : entries) {
        if (entry.kind == fs::TreeEntry::Kind::Folder)
            continue;
        const std::filesystem::path target = destination_root / entry.relative;
        while (win_platform::is_held_open(target.wstring())) {
            if (std::chrono::steady_clock::now() >= give_up)
                throw FileHeldError(target,
                                    std::make_error_code(std::errc::device_or_resource_busy));
            std::this_thread::sleep_for(FILE_HELD_RETRY);
        }
    }
}
#endif

} // namespace

void _overlay_tree(const std::filesystem::path &source_root,
                   const std::filesystem::path &destination_root)
{
#ifdef _WIN32
    const std::vector<fs::TreeEntry> entries = fs::walk_tree(source_root);
    wait_until_released(entries, destination_root);
    // Pre-order: each directory comes before anything inside it, so a file's folder exists by
    // the time the file is reached. Paths come from the walk itself, never from resolving them.
    for (const fs::TreeEntry &entry : entries) {
        const std::filesystem::path source = source_root / entry.relative;
        const std::filesystem::path target = destination_root / entry.relative;
        if (entry.kind == fs::TreeEntry::Kind::Folder) {
            std::filesystem::create_directories(target);
            continue;
        }
        if (!rename_over(source, target, destination_root))
            copy_file_with_times(source, target, std::filesystem::status(source).permissions());
    }
#else
    std::filesystem::create_directories(destination_root);
    const OpenFolder source(AT_FDCWD, source_root.c_str(), source_root);
    const OpenFolder target(AT_FDCWD, destination_root.c_str(), destination_root);
    overlay_folder(source, target, source_root, destination_root);
#endif
}

} // namespace updater
