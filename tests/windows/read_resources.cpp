// Reads back what an executable's resources tell Windows, as Explorer and the loader see them:
// the number of icons, the sizes of the first icon group, the version resource's strings and the
// application manifest. Usage: read_resources.exe FILE.exe
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

void print_utf8(const wchar_t *label, const wchar_t *text)
{
    std::wstring line = std::wstring(label) + L": " + text + L"\n";
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, out.data(), bytes, nullptr, nullptr);
    std::fputs(out.c_str(), stdout);
}

BOOL CALLBACK first_group(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found)
{
    *reinterpret_cast<LPWSTR *>(found) = name;
    return FALSE;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2)
        return 2;
    const wchar_t *file = argv[1];

    std::printf("icons: %u\n", ExtractIconExW(file, -1, nullptr, nullptr, 0));
    HICON large = nullptr;
    if (ExtractIconExW(file, 0, &large, nullptr, 1) == 1 && large != nullptr) {
        ICONINFO info{};
        BITMAP bitmap{};
        if (GetIconInfo(large, &info) && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap))
            std::printf("extracted icon: %ldx%ld\n", bitmap.bmWidth, bitmap.bmHeight);
        DestroyIcon(large);
    }

    HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr)
        return 1;
    LPWSTR group = nullptr;
    EnumResourceNamesW(module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, first_group,
                       reinterpret_cast<LONG_PTR>(&group));
    if (HRSRC found = FindResourceW(module, group, MAKEINTRESOURCEW(14))) {
        const auto *header =
            static_cast<const GroupIconHeader *>(LockResource(LoadResource(module, found)));
        const auto *entries = reinterpret_cast<const GroupIconEntry *>(header + 1);
        std::printf("icon sizes:");
        for (WORD i = 0; i < header->count; ++i)
            std::printf(" %d", entries[i].width == 0 ? 256 : entries[i].width);
        std::printf("\n");
    }
    if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        const char *text = static_cast<const char *>(LockResource(LoadResource(module, found)));
        std::printf("manifest:\n%.*s\n", static_cast<int>(SizeofResource(module, found)), text);
    }
    FreeLibrary(module);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    std::string data(size, '\0');
    if (size == 0 || !GetFileVersionInfoW(file, 0, size, data.data()))
        return 1;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length)) {
        std::printf("fixed file version: %d.%d.%d.%d\n", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                    LOWORD(fixed->dwFileVersionLS));
    }
    for (const wchar_t *key : {L"CompanyName", L"FileDescription", L"FileVersion",
                               L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        wchar_t *value = nullptr;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void **>(&value), &length))
            print_utf8(key, value);
    }
    return 0;
}
