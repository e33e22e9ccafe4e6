#pragma once

#include <memory>

class QWidget;

// What a window's taskbar button says of an update run: its progress while it lasts, a failure,
// and the player's attention asked for when the run ends out of sight.
class TaskbarIndicator {
public:
    virtual ~TaskbarIndicator() = default;

    // The run's progress, 0 to 100.
    virtual void show_progress(int percent) = 0;
    // The run failed.
    virtual void show_failure() = 0;
    // No run to show.
    virtual void clear() = 0;
    // The button flashes until the window is brought forward.
    virtual void ask_for_attention() = 0;

    // The taskbar button of the top-level `window`: on Windows the progress bar of the shell's
    // taskbar; elsewhere there is no standard bar and only the attention is asked for.
    static std::unique_ptr<TaskbarIndicator> for_window(QWidget *window);
};
