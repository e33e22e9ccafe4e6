// Reads or changes, through the window server, the state of the window titled TITLE that no other
// window owns.
//   window_state.exe minimise TITLE   minimises it as a click on its taskbar button does; prints
//                                     "minimised" once it is
//   window_state.exe read TITLE       prints "minimised" or "restored", then "foreground" or
//                                     "background"
//   window_state.exe fit TITLE        prints the window's rectangle and its monitor's work area
//                                     in the screen's pixels, then "inside" or "outside"
// Exits 0 when the window exists (and, for minimise, was minimised).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK take(HWND window, LPARAM address)
{
    auto *search = reinterpret_cast<Search *>(address);
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    if (GetWindow(window, GW_OWNER) != nullptr || search->title != text)
        return TRUE;
    search->found = window;
    return FALSE;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    // The window's and the work area's pixels as the screen has them, not scaled for this program.
    SetProcessDPIAware();
    const std::wstring mode = argv[1];
    Search search{argv[2]};
    EnumWindows(take, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) {
        std::printf("no window\n");
        return 1;
    }
    if (mode == L"minimise") {
        SendMessageW(search.found, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        for (int i = 0; i < 100 && !IsIconic(search.found); ++i)
            Sleep(50);
        std::printf("%s\n", IsIconic(search.found) ? "minimised" : "not minimised");
        return IsIconic(search.found) ? 0 : 1;
    }
    if (mode == L"read") {
        std::printf("%s\n", IsIconic(search.found) ? "minimised" : "restored");
        std::printf("%s\n", GetForegroundWindow() == search.found ? "foreground" : "background");
        return 0;
    }
    if (mode == L"fit") {
        RECT window{};
        GetWindowRect(search.found, &window);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        GetMonitorInfoW(MonitorFromWindow(search.found, MONITOR_DEFAULTTONEAREST), &monitor);
        const RECT &work = monitor.rcWork;
        std::printf("window %ld,%ld %ldx%ld\n", window.left, window.top, window.right - window.left,
                    window.bottom - window.top);
        std::printf("work area %ld,%ld %ldx%ld\n", work.left, work.top, work.right - work.left,
                    work.bottom - work.top);
        const bool inside = window.left >= work.left && window.top >= work.top
                            && window.right <= work.right && window.bottom <= work.bottom;
        std::printf("%s\n", inside ? "inside" : "outside");
        return 0;
    }
    return 2;
}
