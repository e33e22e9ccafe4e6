#include "uninstall_entry.h"

#include <utility>
#include <vector>

#include <windows.h>

namespace win_platform {

namespace {

const wchar_t UNINSTALL_ROOT[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The text value `value` of the open key `key`; empty when it is missing or not text.
std::wstring text_value(HKEY key, const wchar_t *value)
{
    DWORD bytes = 0;
    if (RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS
        || bytes < sizeof(wchar_t))
        return {};
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, value, RRF_RT_REG_SZ, nullptr, text.data(), &bytes)
        != ERROR_SUCCESS)
        return {};
    text.resize(wcsnlen(text.c_str(), text.size()));
    return text;
}

} // namespace

std::vector<UninstallEntry> list_uninstall_entries()
{
    std::vector<UninstallEntry> entries;
    HKEY uninstall = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_ROOT, 0, KEY_READ, &uninstall) != ERROR_SUCCESS)
        return entries;
    // Key names are at most 255 characters.
    std::vector<wchar_t> name(256);
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        const LSTATUS status = RegEnumKeyExW(uninstall, index, name.data(), &length, nullptr,
                                             nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            continue;
        UninstallEntry entry{std::wstring(name.data(), length), {}};
        HKEY key = nullptr;
        if (RegOpenKeyExW(uninstall, entry.name.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            entry.install_location = text_value(key, L"InstallLocation");
            RegCloseKey(key);
        }
        entries.push_back(std::move(entry));
    }
    RegCloseKey(uninstall);
    return entries;
}

unsigned long update_uninstall_entry(const std::wstring &name, const std::wstring &display_version,
                                     std::uint32_t size_kib)
{
    const std::wstring path = std::wstring(UNINSTALL_ROOT) + L"\\" + name;
    HKEY key = nullptr;
    // Opened, never created: an entry the installer did not write is not the launcher's to make.
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS)
        return static_cast<unsigned long>(status);
    status = RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ,
                            reinterpret_cast<const BYTE *>(display_version.c_str()),
                            static_cast<DWORD>((display_version.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS) {
        const DWORD size = size_kib;
        status = RegSetValueExW(key, L"EstimatedSize", 0, REG_DWORD,
                                reinterpret_cast<const BYTE *>(&size), sizeof(size));
    }
    RegCloseKey(key);
    return static_cast<unsigned long>(status);
}

} // namespace win_platform
