// Stands in for game.exe on Windows: records its command line as Windows parsed it, one
// argument per line, and its working directory in "launch_record.txt" in its working directory.
// While "keep_running" exists there it stays up, as a game the player is playing, holding open
// the file that "keep_running" names (relative to the working directory), as a game holds its
// data: others may read it, but neither replace nor move it.
#include <string>

#include <windows.h>

#include <shellapi.h>

namespace {

std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

int main()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string record = "arguments: " + std::to_string(count - 1) + "\n";
    for (int i = 1; i < count; ++i)
        record += "[" + utf8(arguments[i]) + "]\n";
    LocalFree(arguments);
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    record += "cwd: " + utf8(cwd) + "\n";

    HANDLE out = CreateFileW(L"launch_record.txt.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(out, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(out);
    // Held before the record shows: whoever waits for the record finds the file held.
    HANDLE held = INVALID_HANDLE_VALUE;
    const HANDLE keep =
        CreateFileW(L"keep_running", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (keep != INVALID_HANDLE_VALUE) {
        char name[MAX_PATH] = {};
        DWORD length = 0;
        ReadFile(keep, name, MAX_PATH - 1, &length, nullptr);
        CloseHandle(keep);
        if (length > 0)
            held = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (!MoveFileExW(L"launch_record.txt.tmp", L"launch_record.txt", MOVEFILE_REPLACE_EXISTING))
        return 1;
    while (GetFileAttributesW(L"keep_running") != INVALID_FILE_ATTRIBUTES)
        Sleep(20);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    return 0;
}
