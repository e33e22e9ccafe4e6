// Runs the command line in the environment variable COMMAND_LINE exactly as written, as a script
// or Explorer hands it to Windows, waits for the program and exits with its exit code. Wine's
// own start-up quotes every argument it is given again, which would hide what a player types.
// Usage: COMMAND_LINE='setup.exe /S /D="C:\My Games"' run_command_line.exe
#include <windows.h>

#include <string>
#include <vector>

int wmain()
{
    const DWORD size = GetEnvironmentVariableW(L"COMMAND_LINE", nullptr, 0);
    if (size == 0)
        return 255;
    std::vector<wchar_t> command(size);
    GetEnvironmentVariableW(L"COMMAND_LINE", command.data(), size);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 254;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 253;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
