#include "taskbar_indicator.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#ifdef Q_OS_WIN
#include "win/taskbar_button.h"
#endif

namespace {

class SystemTaskbarIndicator : public TaskbarIndicator {
public:
    explicit SystemTaskbarIndicator(QWidget *window)
        : window_(window)
#ifdef Q_OS_WIN
          ,
          button_(static_cast<std::uintptr_t>(window->winId()))
#endif
    {
    }

    void show_progress(int percent) override
    {
#ifdef Q_OS_WIN
        button_.show_progress(percent);
#else
        (void)percent;
#endif
    }

    void show_failure() override
    {
#ifdef Q_OS_WIN
        button_.show_failure();
#endif
    }

    void clear() override
    {
#ifdef Q_OS_WIN
        button_.clear();
#endif
    }

    // Qt flashes the button (FlashWindowEx on Windows, the window manager's urgency elsewhere)
    // until the window is active.
    void ask_for_attention() override
    {
        if (window_)
            QApplication::alert(window_);
    }

private:
    QPointer<QWidget> window_;
#ifdef Q_OS_WIN
    win_platform::TaskbarButton button_;
#endif
};

} // namespace

std::unique_ptr<TaskbarIndicator> TaskbarIndicator::for_window(QWidget *window)
{
    return std::make_unique<SystemTaskbarIndicator>(window);
}
