#include "titlebar_icon_button.h"

#include <QPixmap>

#include "app_paths.h"

TitlebarIconButton::TitlebarIconButton(const QString &normal_asset, const QString &hover_asset,
                                       const QString &tooltip, QWidget *parent)
    : QPushButton(parent), normal_icon(app_paths::resource_path(normal_asset)),
      hover_icon(app_paths::resource_path(hover_asset))
{
    setIcon(normal_icon);
    // The normal picture's own size sets the icon size; a missing picture draws nothing.
    setIconSize(QPixmap(app_paths::resource_path(normal_asset)).size());
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    // Enter presses it like Space, as on the window's other buttons.
    setAutoDefault(true);
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;padding:0;}"
                                 "QPushButton:focus{border:2px solid #f1ba32;}"));
}

void TitlebarIconButton::enterEvent(QEnterEvent *event)
{
    setIcon(hover_icon);
    QPushButton::enterEvent(event);
}

void TitlebarIconButton::leaveEvent(QEvent *event)
{
    setIcon(normal_icon);
    QPushButton::leaveEvent(event);
}
