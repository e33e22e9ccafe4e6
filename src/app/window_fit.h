#pragma once

#include <memory>

#include <QPoint>
#include <QRect>
#include <QSize>

class QApplication;

// The launcher's window on screens too small for it: a work area (the screen less its taskbars
// and docks) smaller than the window, as a 1280 x 800 screen at 150 % leaves.
namespace window_fit {

// By how much a window of `window` logical pixels must shrink, with its whole layout, to fit a
// work area of `work_area` logical pixels: 1 when it fits as it is, else the largest factor
// below 1, to a thousandth, at which it does.
double shrink_factor(QSize window, QSize work_area);

// Where a window whose frame is `frame` goes so that it lies inside `work_area`: where it is when
// it does already, else moved as little as it takes; the area's top-left corner where the window
// is the larger.
QPoint placed_inside(QRect frame, QRect work_area);

// The launcher's application object. When a window of `window` logical pixels would not fit the
// work area of the primary screen, the object is made once more with Qt's scale factor lowered
// by `shrink_factor`, so that everything Qt draws shrinks alike; programs the launcher starts do
// not inherit that factor.
std::unique_ptr<QApplication> make_application(int &argc, char **argv, QSize window);

} // namespace window_fit
