#pragma once

// The per-user entry of an installed program in Installed apps (below
// HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall), over the Win32 API with no Qt.
// Compiled on Windows only.

#include <cstdint>
#include <string>

namespace win_platform {

// The name of the entry whose name is `name_prefix`, or starts with it and a space, and whose
// InstallLocation is the folder `folder` (absolute; letter case, "/" against "\" and a final
// separator aside); empty when there is none.
std::wstring find_uninstall_entry(const std::wstring &name_prefix, const std::wstring &folder);

// Sets the entry `name`'s DisplayVersion to `display_version` and its EstimatedSize to
// `size_kib`. Never creates an entry. Returns 0 on success, else the system's error code.
unsigned long update_uninstall_entry(const std::wstring &name, const std::wstring &display_version,
                                     std::uint32_t size_kib);

} // namespace win_platform
