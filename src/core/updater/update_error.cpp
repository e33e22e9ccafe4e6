#include "updater/update_error.h"

#include <cstring>

#include "fs/path_text.h"

#ifdef Q_OS_WIN
#include "win/win_platform.h"
#else
#include <locale.h>
#endif

namespace updater {
namespace {

// The C library's text for an errno value in its own untranslated words, whatever locale the
// application set.
QString english_errno_text(int value)
{
#ifdef Q_OS_WIN
    // The Microsoft C library's texts are not translated.
    return QString::fromLocal8Bit(std::strerror(value));
#else
    static const locale_t plain = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (plain == static_cast<locale_t>(nullptr))
        return QString::fromStdString(std::generic_category().message(value));
    return QString::fromLocal8Bit(::strerror_l(value, plain));
#endif
}

} // namespace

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

UpdateError::UpdateError(FailureCode failure, const QString &technical_detail, const QString &file,
                         const QString &system_error)
    : std::runtime_error(failure_code_text(failure).toStdString()), failure_(failure),
      technical_detail_(technical_detail), file_(file), system_error_(system_error)
{
}

QString system_error_text(const std::error_code &error)
{
    const QString number = QStringLiteral("error ") + QString::number(error.value());
#ifdef Q_OS_WIN
    // Windows' own codes, where its English texts may not be installed.
    QString text =
        error.category() == std::system_category() ? QString::fromStdWString(
            win_platform::english_error_message(static_cast<unsigned long>(error.value())))
                                                   : english_errno_text(error.value());
#else
    QString text = english_errno_text(error.value());
#endif
    text = text.trimmed();
    while (text.endsWith(u'.'))
        text.chop(1);
    return text.isEmpty() ? number : text + QStringLiteral(" (") + number + u')';
}

QString path_for_support(const std::filesystem::path &path,
                         const std::filesystem::path &install_root)
{
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(install_root.lexically_normal());
    if (path.is_absolute() != install_root.is_absolute() || relative.empty()
        || *relative.begin() == "..")
        return fs::to_qstring(path.filename().generic_u16string());
    return fs::to_qstring(relative.generic_u16string());
}

UpdateError file_system_failure(FailureCode code, const QString &technical_detail,
                                const std::filesystem::filesystem_error &error,
                                const std::filesystem::path &install_root)
{
    return UpdateError(code, technical_detail,
                       error.path1().empty() ? QString()
                                             : path_for_support(error.path1(), install_root),
                       system_error_text(error.code()));
}

QString http_status_phrase(int status)
{
    struct Phrase {
        int status;
        const char *text;
    };
    // The statuses a web server, a CDN or a proxy on the way answers with.
    static constexpr Phrase PHRASES[] = {
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    for (const Phrase &phrase : PHRASES) {
        if (phrase.status == status)
            return QString::fromLatin1(phrase.text);
    }
    switch (status / 100) {
    case 1:
        return QStringLiteral("Informational");
    case 2:
        return QStringLiteral("Success");
    case 3:
        return QStringLiteral("Redirection");
    case 4:
        return QStringLiteral("Client Error");
    case 5:
        return QStringLiteral("Server Error");
    default:
        break;
    }
    return QStringLiteral("Unknown Status");
}

HttpStatusError::HttpStatusError(int status)
    : std::runtime_error(
        QString(QString::number(status) + u' ' + http_status_phrase(status)).toStdString()),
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
