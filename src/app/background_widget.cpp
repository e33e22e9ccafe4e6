#include "background_widget.h"

#include <QLinearGradient>
#include <QPainter>

#include "app_paths.h"

BackgroundWidget::BackgroundWidget(QWidget *parent)
    : QWidget(parent),
      background(app_paths::resource_path(QStringLiteral("assets/background.png"))),
      background_2x(app_paths::resource_path(QStringLiteral("assets/background@2x.png")))
{
}

void BackgroundWidget::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QImage &picture =
            devicePixelRatioF() > 1 && !background_2x.isNull() ? background_2x : background;
        if (!picture.isNull()) {
            painter.drawImage(rect(), picture);
        } else {
            QLinearGradient gradient(0, 0, width(), height());
            gradient.setColorAt(0, QColor(0x07, 0x14, 0x1c));
            gradient.setColorAt(1, QColor(0x0c, 0x34, 0x42));
            painter.fillRect(rect(), gradient);
        }
        painter.fillRect(rect(), QColor(2, 10, 15, 38));
    }
    QWidget::paintEvent(event);
}
