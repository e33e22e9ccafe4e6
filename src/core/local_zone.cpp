#include "local_zone.h"

#include <QByteArray>

namespace local_zone {
namespace {

constexpr char SETTLED[] = ":/etc/localtime";

// Whether settle() named the zone, and so TZ is not the player's own.
bool settled = false;

} // namespace

void settle()
{
#ifdef Q_OS_LINUX
    if (qEnvironmentVariableIsSet("TZ"))
        return;
    qputenv("TZ", SETTLED);
    settled = true;
#endif
}

QProcessEnvironment started_environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (settled && qgetenv("TZ") == SETTLED)
        environment.remove(QStringLiteral("TZ"));
    return environment;
}

} // namespace local_zone
