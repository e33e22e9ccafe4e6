#pragma once

// The progress a window's taskbar button shows (ITaskbarList3), over the Win32 API with no Qt.
// Compiled on Windows only.

#include <cstdint>

struct ITaskbarList3;

namespace win_platform {

class TaskbarButton {
public:
    // The taskbar button of the top-level window `window` (an HWND), through the shell's own
    // taskbar list. With no shell taskbar every call does nothing.
    explicit TaskbarButton(std::uintptr_t window);
    // The same through `taskbar_list`, whose reference the button takes over.
    TaskbarButton(std::uintptr_t window, ITaskbarList3 *taskbar_list);
    ~TaskbarButton();
    TaskbarButton(const TaskbarButton &) = delete;
    TaskbarButton &operator=(const TaskbarButton &) = delete;

    // The button's bar in its normal colour, `percent` (0 to 100) full.
    void show_progress(int percent);
    // The bar in the colour of a failure, as full as the run got; full when it got nowhere, so
    // that the failure shows at all.
    void show_failure();
    // No bar.
    void clear();

private:
    std::uintptr_t window_ = 0;
    ITaskbarList3 *list_ = nullptr;
    int percent_ = 0;
};

} // namespace win_platform
