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

} // namespace updater
