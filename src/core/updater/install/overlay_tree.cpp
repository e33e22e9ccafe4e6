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

// Puts `source` in the place of `target` in one rename, so the target is never seen half
// written and keeps the source's content, times and permission bits. False when the two lie on
// different file systems, where only a copy can do it.
bool rename_over(const std::filesystem::path &source, const std::filesystem::path &target,
                 [[maybe_unused]] const std::filesystem::path &destination_root)
{
#ifdef _WIN32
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
#else
    // A rename needs only the folder's permission; a file the player cannot write stays as it
    // is, as it would under a copy.
    if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT)
        throw std::filesystem::filesystem_error("cannot replace the file", target,
                                                std::error_code(errno, std::generic_category()));
    if (::rename(source.c_str(), target.c_str()) == 0)
        return true;
    if (errno == EXDEV)
        return false;
    throw std::filesystem::filesystem_error("cannot replace the file", source, target,
                                            std::error_code(errno, std::generic_category()));
#endif
}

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
    const std::vector<fs::TreeEntry> entries = fs::walk_tree(source_root);
#ifdef _WIN32
    wait_until_released(entries, destination_root);
#endif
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
}

} // namespace updater
