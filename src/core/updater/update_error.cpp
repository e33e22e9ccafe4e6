#include "updater/update_error.h"

namespace updater {

QString failure_code_text(FailureCode code)
{
    switch (code) {
    case FailureCode::NetworkUnavailable:
        return QStringLiteral("network_unavailable");
    case FailureCode::ManifestUnavailable:
        return QStringLiteral("manifest_unavailable");
    case FailureCode::ManifestInvalid:
        return QStringLiteral("manifest_invalid");
    case FailureCode::DownloadFailed:
        return QStringLiteral("download_failed");
    case FailureCode::PackageCorrupted:
        return QStringLiteral("package_corrupted");
    case FailureCode::InstallFailed:
        return QStringLiteral("install_failed");
    case FailureCode::UpdateConfigurationError:
        return QStringLiteral("update_configuration_error");
    case FailureCode::UnexpectedError:
        break;
    }
    return QStringLiteral("unexpected_error");
}

const QStringList &failure_codes()
{
    static const QStringList codes = [] {
        QStringList texts;
        for (int code = 0; code <= static_cast<int>(FailureCode::UnexpectedError); ++code)
            texts.append(failure_code_text(static_cast<FailureCode>(code)));
        return texts;
    }();
    return codes;
}

UpdateError::UpdateError(FailureCode failure, const QString &technical_detail)
    : std::runtime_error(failure_code_text(failure).toStdString()), failure_(failure),
      technical_detail_(technical_detail)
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
