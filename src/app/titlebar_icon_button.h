#pragma once

#include <QIcon>
#include <QPushButton>

// A flat title-bar button that swaps to its hover image while the pointer is over it.
class TitlebarIconButton : public QPushButton {
    Q_OBJECT

public:
    TitlebarIconButton(const QString &normal_asset, const QString &hover_asset,
                       const QString &tooltip, QWidget *parent = nullptr);

    QIcon normal_icon;
    QIcon hover_icon;

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
};
