#include "window_fit.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QByteArray>
#include <QScreen>

namespace window_fit {

namespace {

const char SCALE_FACTOR_VARIABLE[] = "QT_SCALE_FACTOR";

// One axis of placed_inside: the start of a span of `length` at `start`, kept inside the span
// from `low` of `room`.
int placed_on_axis(int start, int length, int low, int room)
{
    if (length >= room)
        return low;
    return std::clamp(start, low, low + room - length);
}

} // namespace

double shrink_factor(QSize window, QSize work_area)
{
    if (window.isEmpty() || work_area.isEmpty())
        return 1.0;
    const double factor = std::min(double(work_area.width()) / window.width(),
                                   double(work_area.height()) / window.height());
    if (factor >= 1.0)
        return 1.0;
    // Rounded down: the work area shown again at the lower factor is whole pixels too, and the
    // window must still fit it.
    return std::floor(factor * 1000.0) / 1000.0;
}

QPoint placed_inside(QRect frame, QRect work_area)
{
    return {placed_on_axis(frame.x(), frame.width(), work_area.x(), work_area.width()),
            placed_on_axis(frame.y(), frame.height(), work_area.y(), work_area.height())};
}

std::unique_ptr<QApplication> make_application(int &argc, char **argv, QSize window)
{
    auto application = std::make_unique<QApplication>(argc, argv);
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return application;
    const double shrink = shrink_factor(window, screen->availableGeometry().size());
    if (shrink >= 1.0)
        return application;
    // Qt reads its scale factor once, when the application object is made.
    const bool was_set = qEnvironmentVariableIsSet(SCALE_FACTOR_VARIABLE);
    const QByteArray before = qgetenv(SCALE_FACTOR_VARIABLE);
    bool given = false;
    const double factor = before.toDouble(&given);
    application.reset();
    qputenv(SCALE_FACTOR_VARIABLE,
            QByteArray::number((given && factor > 0 ? factor : 1.0) * shrink));
    application = std::make_unique<QApplication>(argc, argv);
    if (was_set)
        qputenv(SCALE_FACTOR_VARIABLE, before);
    else
        qunsetenv(SCALE_FACTOR_VARIABLE);
    return application;
}

} // namespace window_fit
