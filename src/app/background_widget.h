#pragma once

#include <QImage>
#include <QWidget>

// Paints the launcher's picture over the whole window, or a dark diagonal gradient when the
// picture is missing, under a faint overlay.
class BackgroundWidget : public QWidget {
    Q_OBJECT

public:
    explicit BackgroundWidget(QWidget *parent = nullptr);

    QImage background;

protected:
    void paintEvent(QPaintEvent *event) override;
};
