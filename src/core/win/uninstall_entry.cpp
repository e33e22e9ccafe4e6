#include "uninstall_entry.h"

#include <algorithm>
#include <vector>

#include <windows.h>

namespace win_platform {

namespace {

const wchar_t UNINSTALL_ROOT[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The form two spellings of one folder share: backslashes, no final separator, lower case.
std::wstring comparable_folder(std::wstring folder)
{
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    while (folder.size() > 3 && folder.back() == L'\\')
        folder.pop_back();
    if (!folder.empty())
        CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
    return folder;
}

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

bool is_entry_of(const std::wstring &name, const std::wstring &prefix)
{
    return name == prefix
           || (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0
               && name[prefix.size()] == L' ');
}

} // namespace

std::wstring find_uninstall_entry(const std::wstring &name_prefix, const std::wstring &folder)
{
    HKEY uninstall = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_ROOT, 0, KEY_READ, &uninstall) != ERROR_SUCCESS)
        return {};
    const std::wstring wanted = comparable_folder(folder);
    std::wstring found;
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
        const std::wstring entry(name.data(), length);
        if (!is_entry_of(entry, name_prefix))
            continue;
        HKEY key = nullptr;
        if (RegOpenKeyExW(uninstall, entry.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        const std::wstring location = text_value(key, L"InstallLocation");
        RegCloseKey(key);
        if (!location.empty() && comparable_folder(location) == wanted) {
            found = entry;
            break;
        }
    }
    RegCloseKey(uninstall);
    return found;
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
