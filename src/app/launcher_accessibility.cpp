#include "launcher_accessibility.h"

#include <QAccessibleWidget>
#include <QLabel>

namespace launcher_accessibility {

namespace {

constexpr char STATUS_LINE_PROPERTY[] = "launcher_status_line";

// The status line as a status bar whose name is what it says, so a screen reader finds it by
// its role and reads it, and hears its changes as changes of that name.
class StatusLineAccessible : public QAccessibleWidget {
public:
    explicit StatusLineAccessible(QLabel *label) : QAccessibleWidget(label, QAccessible::StatusBar)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? static_cast<const QLabel *>(widget())->text() : name;
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *launcher_interface(const QString &class_name, QObject *object)
{
    if (class_name == QLatin1String("LauncherWindow") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    if (class_name == QLatin1String("QLabel") && object->property(STATUS_LINE_PROPERTY).toBool())
        return new StatusLineAccessible(static_cast<QLabel *>(object));
    return nullptr;
}

} // namespace

void install()
{
    static const bool installed = [] {
        QAccessible::installFactory(launcher_interface);
        return true;
    }();
    Q_UNUSED(installed);
}

void mark_status_line(QLabel *label)
{
    label->setProperty(STATUS_LINE_PROPERTY, true);
}

} // namespace launcher_accessibility
