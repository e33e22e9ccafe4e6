#include "update_error.h"

namespace updater {

UpdateError::UpdateError(const QString &code, const QString &technical_detail)
    : std::runtime_error(code.toStdString()), code_(code), technical_detail_(technical_detail)
{
}

HttpStatusError::HttpStatusError(int status, const QString &reason)
    : std::runtime_error(QString(QString::number(status) + u' ' + reason).trimmed().toStdString()),
      status_(status)
{
}

QString failure_hint(const QString &code)
{
    if (code == u"network_unavailable" || code == u"manifest_unavailable"
        || code == u"download_failed")
        return QStringLiteral("error_hint");
    if (code == u"package_corrupted")
        return QStringLiteral("package_hint");
    if (code == u"install_failed")
        return QStringLiteral("install_hint");
    return QStringLiteral("general_hint");
}

} // namespace updater
