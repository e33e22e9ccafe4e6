// Proves the Windows layer on Windows itself (or Wine). Plain C++, no Qt.
//   win_platform_test hold NAME STOP_FILE  holds the mutex until STOP_FILE exists
//   win_platform_test probe NAME           prints "acquired" or "already exists"
//   win_platform_test checks DIR           locale, replace over an existing file, double release
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>

#include "win/win_platform.h"

namespace {

std::wstring widen(const char *text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    return out;
}

int fail(const char *what)
{
    std::printf("FAIL: %s\n", what);
    return 1;
}

std::string read_file(const std::wstring &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

int checks(const std::wstring &dir)
{
    if (win_platform::user_default_locale_name().empty())
        return fail("the user's default locale name is empty");

    const std::wstring target = dir + L"\\update.ini";
    const std::wstring temporary = dir + L"\\update.ini.tmp";
    std::ofstream(target.c_str(), std::ios::binary) << "old";
    if (win_platform::write_file_flushed(temporary, "12\r\n", 4) != 0)
        return fail("writing the temporary file failed");
    if (read_file(temporary) != "12\r\n")
        return fail("the temporary file does not hold what was written");
    if (win_platform::replace_file(temporary, target) != 0)
        return fail("replacing an existing file failed");
    if (read_file(target) != "12\r\n")
        return fail("the replaced file does not hold the new content");
    if (GetFileAttributesW(temporary.c_str()) != INVALID_FILE_ATTRIBUTES)
        return fail("the temporary file is still there");

    const win_platform::NamedMutex mutex =
        win_platform::create_named_mutex(L"Local\\LauncherChecks");
    if (mutex.handle == nullptr || mutex.already_exists)
        return fail("a fresh mutex was not created");
    win_platform::close_handle(mutex.handle);
    win_platform::close_handle(nullptr);
    std::printf("checks passed\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "checks" && argc == 3)
        return checks(widen(argv[2]));
    if (mode == "probe" && argc == 3) {
        const win_platform::NamedMutex mutex = win_platform::create_named_mutex(widen(argv[2]));
        std::printf("%s\n", mutex.already_exists ? "already exists" : "acquired");
        std::fflush(stdout);
        win_platform::close_handle(mutex.handle);
        return 0;
    }
    if (mode == "hold" && argc == 4) {
        const win_platform::NamedMutex mutex = win_platform::create_named_mutex(widen(argv[2]));
        std::printf("%s\n", mutex.already_exists ? "already exists" : "acquired");
        std::fflush(stdout);
        const std::wstring stop = widen(argv[3]);
        while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES)
            Sleep(50);
        win_platform::close_handle(mutex.handle);
        return 0;
    }
    std::printf("usage: win_platform_test checks DIR | probe NAME | hold NAME STOP_FILE\n");
    return 2;
}
