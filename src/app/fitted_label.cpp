#include "fitted_label.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QToolTip>

namespace {

// `whole` up to `length`, without the spaces it ends in, and "…".
QString shortened(const QString &whole, qsizetype length)
{
    QString start = whole.left(length);
    while (!start.isEmpty() && start.back().isSpace())
        start.chop(1);
    return start + u'\u2026';
}

} // namespace

FittedLabel::FittedLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

// Measured whole, not as QFontMetrics::elidedText measures its pieces: that may come out a pixel
// or two wider than the room it was given. The last pixel stays clear, so that a letter's edge
// drawn between two pixels is never clipped.
QString FittedLabel::shown_text() const
{
    const QFontMetricsF metrics(font());
    const qreal room = contentsRect().width() - 1;
    const QString whole = text();
    if (metrics.horizontalAdvance(whole) <= room)
        return whole;
    // Cut only between letters as the reader sees them, never inside one.
    QList<qsizetype> cuts;
    QTextBoundaryFinder letters(QTextBoundaryFinder::Grapheme, whole);
    for (qsizetype at = letters.toNextBoundary(); at > 0 && at < whole.size();
         at = letters.toNextBoundary())
        cuts.append(at);
    const auto too_long = std::partition_point(cuts.begin(), cuts.end(), [&](qsizetype cut) {
        return metrics.horizontalAdvance(shortened(whole, cut)) <= room;
    });
    return shortened(whole, too_long == cuts.begin() ? 0 : *(too_long - 1));
}

void FittedLabel::paintEvent(QPaintEvent *event)
{
    // The frame and the style sheet's box as a label draws them, then the text that fits.
    QFrame::paintEvent(event);
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(),
                          QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

bool FittedLabel::event(QEvent *event)
{
    // Hovering a shortened text shows it whole; a whole text needs no tooltip.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        if (shown_text() != text())
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}
