// Reads and answers the windows a player would: what every visible window says, a button pressed
// by its label, a folder typed into an edit field. For installer pages and message boxes, whose
// texts the window server cannot read.
// Usage: dialog.exe text            every visible window's title, then its controls' texts
//        dialog.exe press LABEL     clicks the enabled button labelled LABEL (without its '&')
//        dialog.exe type TEXT       sets the text of the first edit field
//        dialog.exe layout          what the wizard's page shows as drawn: the gaps between
//                                   Back, Next and Cancel, the width of a box in the tree of
//                                   components, the picture's size and its colour at points
// Exits with 0 when it did so, 1 when no such control is shown.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Asked with a time limit: a window whose thread is busy never holds the reader up.
std::wstring text_of(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length))
        return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, 2000, &copied))
        return {};
    text.resize(copied);
    return text;
}

std::wstring class_of(HWND window)
{
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

std::wstring without_ampersands(std::wstring text)
{
    std::wstring out;
    for (wchar_t c : text)
        if (c != L'&')
            out += c;
    return out;
}

void print(const std::wstring &text)
{
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    std::fputs(utf8.c_str(), stdout);
    std::fputs("\n", stdout);
}

// Every visible control of every visible top-level window, in order.
std::vector<HWND> shown_controls()
{
    std::vector<HWND> tops;
    EnumWindows(
        [](HWND window, LPARAM list) -> BOOL {
            if (IsWindowVisible(window))
                reinterpret_cast<std::vector<HWND> *>(list)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&tops));
    std::vector<HWND> all;
    for (HWND top : tops) {
        all.push_back(top);
        EnumChildWindows(
            top,
            [](HWND window, LPARAM list) -> BOOL {
                if (IsWindowVisible(window))
                    reinterpret_cast<std::vector<HWND> *>(list)->push_back(window);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&all));
    }
    return all;
}

// What the screen shows at `x`, `y` of `window`'s client area: read from the screen, as another
// process's window cannot be read through its own device context.
COLORREF pixel(HDC screen, HWND window, int x, int y)
{
    POINT at{x, y};
    ClientToScreen(window, &at);
    return GetPixel(screen, at.x, at.y);
}

// The colour shown at `x`, `y` of `window`'s client area, as RRGGBB.
std::wstring colour_at(HWND window, int x, int y)
{
    HDC screen = GetDC(nullptr);
    const COLORREF colour = pixel(screen, window, x, y);
    ReleaseDC(nullptr, screen);
    wchar_t text[8] = {};
    swprintf(text, 8, L"%02x%02x%02x", GetRValue(colour), GetGValue(colour), GetBValue(colour));
    return text;
}

// The widest run, along any row near the top of `tree`, of the pixels of the boxes' outline:
// the box of the first component as drawn.
int box_width(HWND tree, COLORREF outline)
{
    RECT area = {};
    GetClientRect(tree, &area);
    HDC screen = GetDC(nullptr);
    int widest = 0;
    for (int y = 0; y < std::min<LONG>(area.bottom, 64); ++y) {
        int first = -1;
        int last = -1;
        for (int x = 0; x < std::min<LONG>(area.right, 96); ++x) {
            if (pixel(screen, tree, x, y) != outline)
                continue;
            if (first < 0)
                first = x;
            last = x;
        }
        if (first >= 0)
            widest = std::max(widest, last - first + 1);
    }
    ReleaseDC(nullptr, screen);
    return widest;
}

void print_layout()
{
    for (HWND window : shown_controls()) {
        if (GetParent(window) != nullptr)
            continue;
        HWND back = GetDlgItem(window, 3);
        HWND next = GetDlgItem(window, 1);
        HWND cancel = GetDlgItem(window, 2);
        if (back && next && cancel && IsWindowVisible(back)) {
            RECT b = {};
            RECT n = {};
            RECT c = {};
            GetWindowRect(back, &b);
            GetWindowRect(next, &n);
            GetWindowRect(cancel, &c);
            print(L"back gap " + std::to_wstring(n.left - b.right));
            print(L"cancel gap " + std::to_wstring(c.left - n.right));
        }
    }
    for (HWND window : shown_controls()) {
        if (class_of(window) == L"SysTreeView32") {
            // The outline of the installer's boxes.
            print(L"box " + std::to_wstring(box_width(window, RGB(0x0b, 0x33, 0x40))));
        } else if (class_of(window) == L"Static"
                   && (GetWindowLongW(window, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {
            RECT area = {};
            GetClientRect(window, &area);
            print(L"picture " + std::to_wstring(area.right) + L"x" + std::to_wstring(area.bottom));
            // Its top corner and the gold line below the game's name (at 164 x 314: 82, 165).
            print(L"picture corner " + colour_at(window, 2, 2));
            print(L"picture line " + colour_at(window, area.right / 2, area.bottom * 165 / 314));
        }
    }
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"text" && argc == 2) {
        for (HWND window : shown_controls()) {
            const std::wstring text = text_of(window);
            if (GetParent(window) == nullptr)
                print(L"window: " + text);
            else if (!text.empty())
                print(L"  " + text);
        }
        return 0;
    }
    if (command == L"press" && argc == 3) {
        for (HWND window : shown_controls()) {
            if (GetParent(window) != nullptr && class_of(window) == L"Button"
                && IsWindowEnabled(window) && without_ampersands(text_of(window)) == argv[2]) {
                // Posted: the click may open a modal box, which would hold a sent message.
                PostMessageW(window, BM_CLICK, 0, 0);
                return 0;
            }
        }
        return 1;
    }
    if (command == L"type" && argc == 3) {
        for (HWND window : shown_controls()) {
            if (class_of(window) == L"Edit") {
                DWORD_PTR result = 0;
                return SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[2]),
                                           SMTO_ABORTIFHUNG, 5000, &result)
                           ? 0
                           : 1;
            }
        }
        return 1;
    }
    if (command == L"layout" && argc == 2) {
        print_layout();
        return 0;
    }
    std::fputs("usage: dialog text | press LABEL | type TEXT | layout\n", stderr);
    return 2;
}
