// Runs a program and prints what it sends to the debugger output, as DebugView reads it (the
// DBWIN shared buffer and its two events); exits with the program's exit code.
// Usage: debug_output.exe PROGRAM [ARGUMENT...]
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        std::fputs("usage: debug_output PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    HANDLE buffer_ready = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    HANDLE data_ready = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    if (!buffer_ready || !data_ready || !mapping)
        return 3;
    const auto *view = static_cast<const char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096));
    if (!view)
        return 3;
    std::wstring command;
    for (int i = 1; i < argc; ++i)
        command += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 4;
    SetEvent(buffer_ready);
    HANDLE waits[] = {data_ready, process.hProcess};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) {
            // The writer's process id, then the text.
            std::fputs(view + sizeof(DWORD), stdout);
            std::fflush(stdout);
            SetEvent(buffer_ready);
        } else {
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
