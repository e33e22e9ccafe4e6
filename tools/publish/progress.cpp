#include "progress.h"

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define launcher_isatty _isatty
#define launcher_fileno _fileno
#else
#include <unistd.h>
#define launcher_isatty isatty
#define launcher_fileno fileno
#endif

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr double MEBIBYTE = 1048576.0;
constexpr qint64 TERMINAL_INTERVAL_MS = 200;
constexpr qint64 PLAIN_INTERVAL_MS = 5000;

} // namespace

Progress::Progress(QString what, qint64 files, qint64 bytes)
    : what_(std::move(what)), files_(files), bytes_(bytes),
      terminal_(launcher_isatty(launcher_fileno(stdout)) != 0)
{
    clock_.start();
}

QString Progress::line(qint64 files, double bytes) const
{
    const double seconds = std::max(static_cast<double>(clock_.elapsed()) / 1000.0, 0.001);
    return u"%1: %2/%3 files, %4/%5 MiB, %6 MiB/s"_s.arg(what_)
        .arg(files)
        .arg(files_)
        .arg(bytes / MEBIBYTE, 0, 'f', 1)
        .arg(static_cast<double>(bytes_) / MEBIBYTE, 0, 'f', 1)
        .arg(bytes / MEBIBYTE / seconds, 0, 'f', 1);
}

void Progress::update(double fraction)
{
    fraction = std::clamp(fraction, 0.0, 1.0);
    show(static_cast<qint64>(fraction * static_cast<double>(files_)),
         fraction * static_cast<double>(bytes_));
}

void Progress::update(qint64 files, qint64 bytes)
{
    show(std::clamp<qint64>(files, 0, files_),
         static_cast<double>(std::clamp<qint64>(bytes, 0, bytes_)));
}

void Progress::show(qint64 files, double bytes)
{
    const qint64 now = clock_.elapsed();
    const qint64 interval = terminal_ ? TERMINAL_INTERVAL_MS : PLAIN_INTERVAL_MS;
    if (last_report_ms_ >= 0 && now - last_report_ms_ < interval)
        return;
    if (last_report_ms_ < 0 && now < interval)
        return; // short work needs no report until its end
    last_report_ms_ = now;
    const QString text = line(files, bytes);
    const QString shown = terminal_ ? QString(u"\r"_s + text + u"\x1b[K"_s) : QString(text + u'\n');
    std::fputs(qPrintable(shown), stdout);
    std::fflush(stdout);
}

void Progress::finish()
{
    const QString text = line(files_, static_cast<double>(bytes_))
                         + u" in %1 s"_s.arg(clock_.elapsed() / 1000.0, 0, 'f', 1);
    const QString shown =
        terminal_ ? QString(u"\r"_s + text + u"\x1b[K\n"_s) : QString(text + u'\n');
    std::fputs(qPrintable(shown), stdout);
    std::fflush(stdout);
}

} // namespace publish
