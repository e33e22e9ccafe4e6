#include "updater/overlay_tree.h"

#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace

void _overlay_tree(const std::filesystem::path &source_root,
                   const std::filesystem::path &destination_root)
{
    // Pre-order: each directory comes before anything inside it.
    for (auto it = std::filesystem::recursive_directory_iterator(source_root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::filesystem::path target =
            destination_root / std::filesystem::relative(it->path(), source_root);
        if (it->is_directory()) {
            std::filesystem::create_directories(target);
            continue;
        }
        std::filesystem::create_directories(target.parent_path());
        copy_file_with_times(it->path(), target, it->status().permissions());
    }
}

} // namespace updater
