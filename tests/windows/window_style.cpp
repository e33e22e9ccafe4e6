// Checks, as the taskbar uses them, that the window titled ARGV[1] can be minimised and
// restored: its style bits (the minimise box and the system menu beside the frameless popup) and
// a minimise and a restore through WM_SYSCOMMAND, as a click on the taskbar button sends them.
// Prints one line per check; exits 0 when all pass.
// Usage: window_style.exe TITLE
#include <windows.h>

#include <cstdio>

namespace {

bool wait_until(HWND window, bool iconic)
{
    for (int i = 0; i < 100; ++i) {
        if ((IsIconic(window) != FALSE) == iconic)
            return true;
        Sleep(50);
    }
    return false;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2)
        return 2;
    const HWND window = FindWindowW(nullptr, argv[1]);
    if (window == nullptr) {
        std::printf("no window\n");
        return 1;
    }
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    std::printf("style: 0x%08llx\n", static_cast<unsigned long long>(style));
    bool ok = true;
    auto check = [&](bool passed, const char *what) {
        std::printf("%s: %s\n", what, passed ? "yes" : "no");
        ok = ok && passed;
    };
    check((style & WS_POPUP) != 0, "popup");
    check((style & WS_CAPTION) != WS_CAPTION, "no caption");
    check((style & WS_MINIMIZEBOX) != 0, "minimize box");
    check((style & WS_SYSMENU) != 0, "system menu");
    SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    check(wait_until(window, true), "minimized");
    SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    check(wait_until(window, false) && IsWindowVisible(window), "restored");
    return ok ? 0 : 1;
}
