// Reads or changes, through the window server, the state of the window titled TITLE that no other
// window owns.
//   window_state.exe minimise TITLE   minimises it as a click on its taskbar button does; prints
//                                     "minimised" once it is
//   window_state.exe read TITLE       prints "minimised" or "restored", then "foreground" or
//                                     "background"
//   window_state.exe fit TITLE        prints the window's rectangle and its monitor's work area
//                                     in the screen's pixels, then "inside" or "outside"
//   window_state.exe ink TITLE X Y W H
//                                     prints where the light text painted on the window's dark
//                                     panel lies in the W x H rectangle at X, Y from the window's
//                                     top left corner, all in the screen's pixels: the left, top,
//                                     right and bottom pixel of the bright ones in it, relative to
//                                     the rectangle, or "none"
// Exits 0 when the window exists (and, for minimise, was minimised).
#include <windows.h>

#include <algorithm>
#include <cstdint>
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
    if (argc != 3 && !(argc == 7 && std::wstring(argv[1]) == L"ink"))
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
    if (mode == L"ink") {
        RECT window{};
        GetWindowRect(search.found, &window);
        const int width = _wtoi(argv[5]);
        const int height = _wtoi(argv[6]);
        if (width <= 0 || height <= 0)
            return 2;
        // What the screen shows there, copied into 32-bit pixels (blue, green, red, unused).
        HDC screen = GetDC(nullptr);
        HDC copy = CreateCompatibleDC(screen);
        BITMAPINFO format{};
        format.bmiHeader.biSize = sizeof(format.bmiHeader);
        format.bmiHeader.biWidth = width;
        format.bmiHeader.biHeight = -height;
        format.bmiHeader.biPlanes = 1;
        format.bmiHeader.biBitCount = 32;
        format.bmiHeader.biCompression = BI_RGB;
        void *bits = nullptr;
        HBITMAP pixels = CreateDIBSection(screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ before = SelectObject(copy, pixels);
        BitBlt(copy, 0, 0, width, height, screen, window.left + _wtoi(argv[3]),
               window.top + _wtoi(argv[4]), SRCCOPY);
        GdiFlush();
        // The panel is nearly black; its texts are grey to white, their edges dimmer.
        constexpr int BRIGHT = 64;
        int left = width, top = height, right = -1, bottom = -1;
        const auto *pixel = static_cast<const std::uint8_t *>(bits);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x, pixel += 4) {
                if ((114 * pixel[0] + 587 * pixel[1] + 299 * pixel[2]) / 1000 < BRIGHT)
                    continue;
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
        SelectObject(copy, before);
        DeleteObject(pixels);
        DeleteDC(copy);
        ReleaseDC(nullptr, screen);
        if (right < 0)
            std::printf("none\n");
        else
            std::printf("%d %d %d %d\n", left, top, right, bottom);
        return 0;
    }
    return 2;
}
