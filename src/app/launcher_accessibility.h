#pragma once

class QLabel;

namespace launcher_accessibility {

// Teaches Qt's accessibility what the launcher's own widgets are: the frameless main window is
// a window (not an anonymous pane), and a label marked with `mark_status_line` is a status bar
// that reads as its text. Idempotent; call before the first window is shown.
void install();

// Makes `label` the window's status line for assistive technology.
void mark_status_line(QLabel *label);

} // namespace launcher_accessibility
