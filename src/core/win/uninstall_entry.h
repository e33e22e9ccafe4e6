#pragma once

// The current user's entries of Installed apps (below
// HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall), over the Win32 API with no Qt.
// Which entries are the game's and which folder is whose is `installed_apps`'s to say.
// Compiled on Windows only.

#include <cstdint>
#include <string>
#include <vector>

namespace win_platform {

struct UninstallEntry {
    std::wstring name = {};
    // The entry's "InstallLocation" as written; empty when it has none or it is not text.
    std::wstring install_location = {};
};

// Every entry of the current user's Installed apps, in the registry's order; none when the key
// cannot be opened.
std::vector<UninstallEntry> list_uninstall_entries();

// Sets the entry `name`'s DisplayVersion to `display_version` and its EstimatedSize to
// `size_kib`. Never creates an entry. Returns 0 on success, else the system's error code.
unsigned long update_uninstall_entry(const std::wstring &name, const std::wstring &display_version,
                                     std::uint32_t size_kib);

} // namespace win_platform
