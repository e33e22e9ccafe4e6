#include "taskbar_button.h"

#include <algorithm>

#include <windows.h>

#include <shobjidl.h>

namespace win_platform {

namespace {

HWND as_window(std::uintptr_t window)
{
    return reinterpret_cast<HWND>(window);
}

} // namespace

TaskbarButton::TaskbarButton(std::uintptr_t window) : window_(window)
{
    // COM is already set up on the window's thread by Qt's platform plugin; without a taskbar
    // (another shell, a server core) the list cannot be had and the button shows nothing.
    ITaskbarList3 *list = nullptr;
    if (CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                         reinterpret_cast<void **>(&list))
            != S_OK
        || list == nullptr)
        return;
    if (list->HrInit() != S_OK) {
        list->Release();
        return;
    }
    list_ = list;
}

TaskbarButton::TaskbarButton(std::uintptr_t window, ITaskbarList3 *taskbar_list)
    : window_(window), list_(taskbar_list)
{
}

TaskbarButton::~TaskbarButton()
{
    if (list_ != nullptr)
        list_->Release();
}

void TaskbarButton::show_progress(int percent)
{
    if (list_ == nullptr)
        return;
    percent_ = std::clamp(percent, 0, 100);
    list_->SetProgressState(as_window(window_), TBPF_NORMAL);
    list_->SetProgressValue(as_window(window_), static_cast<ULONGLONG>(percent_), 100);
}

void TaskbarButton::show_failure()
{
    if (list_ == nullptr)
        return;
    list_->SetProgressState(as_window(window_), TBPF_ERROR);
    list_->SetProgressValue(as_window(window_),
                            static_cast<ULONGLONG>(percent_ > 0 ? percent_ : 100), 100);
}

void TaskbarButton::clear()
{
    if (list_ == nullptr)
        return;
    percent_ = 0;
    list_->SetProgressState(as_window(window_), TBPF_NOPROGRESS);
}

} // namespace win_platform
