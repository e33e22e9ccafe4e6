#pragma once

#include <QImage>
#include <QWidget>

// Paints the launcher's picture over the whole window, or a dark diagonal gradient when the
// picture is missing, under a faint overlay. On a screen scaled above 100 % it paints the picture
// drawn at twice the size, so the logo stays sharp.
class BackgroundWidget : public QWidget {
    Q_OBJECT

public:
    explicit BackgroundWidget(QWidget *parent = nullptr);

    QImage background;
    QImage background_2x;

protected:
    void paintEvent(QPaintEvent *event) override;
};
