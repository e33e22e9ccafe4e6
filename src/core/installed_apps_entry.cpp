#include "installed_apps_entry.h"

#include <limits>
#include <system_error>

#include "fs/tree_walk.h"
#ifdef _WIN32
#include "win/uninstall_entry.h"
#endif

namespace installed_apps_entry {

std::uint32_t estimated_size_kib(const std::filesystem::path &folder)
{
    std::uintmax_t bytes = 0;
    try {
        for (const fs::TreeEntry &entry : fs::walk_tree(folder)) {
            if (entry.kind != fs::TreeEntry::Kind::File)
                continue;
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(folder / entry.relative, error);
            if (!error)
                bytes += size;
        }
    } catch (const std::filesystem::filesystem_error &) {
        // A folder that cannot be read counts as what was summed before it.
    }
    const std::uintmax_t kib = (bytes + 1023) / 1024;
    return kib > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(kib);
}

bool record_installed_version(const std::filesystem::path &folder, int version)
{
#ifdef _WIN32
    try {
        const std::wstring entry =
            win_platform::find_uninstall_entry(LAUNCHER_UNINSTALL_ENTRY, folder.wstring());
        if (entry.empty())
            return false;
        return win_platform::update_uninstall_entry(entry, std::to_wstring(version),
                                                    estimated_size_kib(folder))
               == 0;
    } catch (const std::exception &) {
        return false;
    }
#else
    (void)folder;
    (void)version;
    return false;
#endif
}

} // namespace installed_apps_entry
