#include "settings_store.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "i18n.h"
#ifdef Q_OS_WIN
#include "win/win_platform.h"
#endif

namespace settings_store {
namespace {

using namespace Qt::Literals::StringLiterals;

std::optional<QString> environment_value(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

std::filesystem::path documents_folder()
{
    const QString base = environment_value("USERPROFILE").value_or(QDir::homePath());
    return fs::to_path(base) / "Documents";
}

// Qt's JSON reader is more lenient than the file format: it skips a byte-order mark and takes raw
// control characters inside strings. Both make a file unusable here.
bool has_raw_control_in_string(const QByteArray &bytes)
{
    bool in_string = false;
    bool escaped = false;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c < 0x20)
            return true;
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"')
            in_string = false;
    }
    return false;
}

// A valid JSON number outside the range of a double, as the one it rounds to: "1e400" becomes
// the largest double with its sign, "1e-400" zero. Qt's reader refuses such numbers outright,
// which would lose the whole file.
QByteArray in_range_number(QByteArrayView token)
{
    double value = 0;
    const auto [end, error] = std::from_chars(token.begin(), token.end(), value);
    if (error != std::errc::result_out_of_range || end != token.end())
        return token.toByteArray();
    const bool negative = token.startsWith('-');
    const qsizetype exponent_at = std::max(token.indexOf('e'), token.indexOf('E'));
    const QByteArrayView mantissa = exponent_at < 0 ? token : token.first(exponent_at);
    // An exponent of more digits than any mantissa can outweigh decides by its sign alone, and
    // is never parsed into a number it would overflow.
    QByteArrayView exponent_digits =
        exponent_at < 0 ? QByteArrayView() : token.sliced(exponent_at + 1);
    const bool exponent_negative = exponent_digits.startsWith('-');
    if (exponent_digits.startsWith('-') || exponent_digits.startsWith('+'))
        exponent_digits = exponent_digits.sliced(1);
    while (exponent_digits.startsWith('0'))
        exponent_digits = exponent_digits.sliced(1);
    if (exponent_digits.size() > 15) {
        if (exponent_negative)
            return negative ? "-0" : "0";
        return negative ? "-1.7976931348623157e308" : "1.7976931348623157e308";
    }
    const long long exponent =
        (exponent_negative ? -1 : 1)
        * (exponent_digits.isEmpty() ? 0LL : exponent_digits.toByteArray().toLongLong());
    // The decimal magnitude of the first significant digit decides which end was passed.
    const qsizetype point = mantissa.indexOf('.');
    const QByteArrayView whole = point < 0 ? mantissa : mantissa.first(point);
    const qsizetype whole_digits = whole.size() - (negative ? 1 : 0);
    long long magnitude = exponent;
    if (whole_digits > 1 || (whole_digits == 1 && whole.back() != '0')) {
        magnitude += whole_digits;
    } else if (point >= 0) {
        qsizetype zeros = 0;
        while (point + 1 + zeros < mantissa.size() && mantissa[point + 1 + zeros] == '0')
            ++zeros;
        magnitude -= zeros;
    }
    if (magnitude > 0)
        return negative ? "-1.7976931348623157e308" : "1.7976931348623157e308";
    return negative ? "-0" : "0";
}

// Qt's reader refuses a document nested deeper than this, which would lose both choices at the
// top level; anything that deep is no concern of the launcher's.
constexpr int DEEPEST_KEPT = 512;

// The file as Qt's reader can take it, meaning the same at the top level: numbers beyond a
// double's range as the ones they round to, and each value nested deeper than DEEPEST_KEPT as a
// 0, which keeps the container around it as empty or not as it was.
QByteArray readable_by_qt(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    bool in_string = false;
    bool escaped = false;
    int depth = 0;
    int skipped_from = -1; // the depth at which the skipped value began
    for (qsizetype at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (in_string) {
            if (skipped_from < 0)
                out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '[' || c == '{') {
            if (depth == DEEPEST_KEPT && skipped_from < 0) {
                skipped_from = depth;
                out += '0';
            }
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
            if (depth == skipped_from) {
                skipped_from = -1;
                continue;
            }
        }
        if (skipped_from >= 0) {
            in_string = c == '"';
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            qsizetype end = at;
            while (end < bytes.size() && QByteArrayView("0123456789+-.eE").contains(bytes[end]))
                ++end;
            out += in_range_number(QByteArrayView(bytes).sliced(at, end - at));
            at = end - 1;
            continue;
        }
        in_string = c == '"';
        out += c;
    }
    return out;
}

bool is_truthy(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Null:
        return false;
    case QJsonValue::Double:
        return value.toDouble() != 0.0;
    case QJsonValue::String:
        return !value.toString().isEmpty();
    case QJsonValue::Array:
        return !value.toArray().isEmpty();
    case QJsonValue::Object:
        return !value.toObject().isEmpty();
    case QJsonValue::Undefined:
        break;
    }
    return true;
}

QByteArray json_quoted(const QString &text)
{
    QByteArray out = "\"";
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QChar(u'0')).toLatin1();
            else
                out += QString(c).toUtf8();
        }
    }
    return out + '"';
}

// "pt_BR.UTF-8@euro" -> "pt_BR"
QString without_encoding(QString locale_name)
{
    const qsizetype cut = locale_name.indexOf(QRegularExpression(u"[.@]"_s));
    if (cut >= 0)
        locale_name.truncate(cut);
    return locale_name;
}

std::optional<QString> user_default_locale()
{
#ifdef Q_OS_WIN
    QString name = QString::fromStdWString(win_platform::user_default_locale_name());
#else
    // The POSIX equivalent of the user's default locale: the locale environment, in the order
    // the C library consults it.
    QString name;
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        name = qEnvironmentVariable(variable).section(u':', 0, 0);
        if (!name.isEmpty())
            break;
    }
#endif
    name = without_encoding(name);
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

std::optional<QString> character_type_locale()
{
    const char *current = std::setlocale(LC_CTYPE, nullptr);
    if (current == nullptr)
        return std::nullopt;
    const QString name = without_encoding(QString::fromLocal8Bit(current));
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

} // namespace

std::filesystem::path settings_path()
{
    const std::filesystem::path folder = documents_folder() / "Kestrovar" / "Launcher";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "settings.json";
    std::error_code error;
    if (!std::filesystem::exists(file, error) && !error) {
        if (const std::optional<QString> local = environment_value("LOCALAPPDATA")) {
            const std::filesystem::path legacy =
                fs::to_path(*local) / "CorvathGameLauncher" / "settings.json";
            if (std::filesystem::is_regular_file(legacy, error))
                std::filesystem::copy_file(legacy, file, error);
        }
    }
    return file;
}

void remove_settings()
{
    const std::filesystem::path company = documents_folder() / "Kestrovar";
    const std::filesystem::path folder = company / "Launcher";
    std::error_code ignored;
    std::filesystem::remove(folder / "settings.json", ignored);
    std::filesystem::remove(folder / "settings.tmp", ignored);
    // remove() takes a folder only when it is empty.
    std::filesystem::remove(folder, ignored);
    std::filesystem::remove(company, ignored);
}

Settings parse_settings(const QByteArray &bytes, const QString &detected_language)
{
    const Settings defaults{detected_language, true};
    if (bytes.startsWith("\xEF\xBB\xBF") || has_raw_control_in_string(bytes))
        return defaults;
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Only the check matters; Qt's reader takes the bytes themselves.
    (void)strict.decode(bytes);
    if (strict.hasError())
        return defaults;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(readable_by_qt(bytes), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return defaults;
    const QJsonObject object = document.object();
    Settings settings = defaults;
    const QJsonValue language = object.value("language"_L1);
    if (language.isString() && i18n::is_language_code(language.toString()))
        settings.language = language.toString();
    settings.auto_launch = is_truthy(object.value("auto_launch"_L1));
    return settings;
}

Settings load_settings()
{
    const QString detected = detect_windows_language();
    try {
        QFile file(fs::to_qstring(settings_path()));
        if (!file.open(QIODevice::ReadOnly))
            return {detected, true};
        return parse_settings(file.readAll(), detected);
    } catch (const std::exception &) {
        return {detected, true};
    }
}

QByteArray serialise_settings(const Settings &settings)
{
#ifdef Q_OS_WIN
    const QByteArray separator = "\r\n";
#else
    const QByteArray separator = "\n";
#endif
    return "{" + separator + "  \"language\": " + json_quoted(settings.language) + "," + separator
           + "  \"auto_launch\": " + (settings.auto_launch ? "true" : "false") + separator + "}";
}

void save_settings(const Settings &settings)
{
    const std::filesystem::path file = settings_path();
    fs::write_replacing(file, std::filesystem::path(file).replace_extension(".tmp"),
                        serialise_settings(settings));
}

QString detect_language_from(const QList<std::optional<QString>> &candidates)
{
    for (const std::optional<QString> &candidate : candidates) {
        if (!candidate)
            continue;
        const QString normalised = candidate->toLower().replace(u'-', u'_');
        if (normalised.startsWith("pt"_L1))
            return u"pt_BR"_s;
        if (normalised.startsWith("en"_L1))
            return u"en"_s;
        if (normalised.startsWith("zh"_L1) || normalised.startsWith("cn"_L1))
            return u"zh_CN"_s;
    }
    return u"en"_s;
}

QList<std::optional<QString>> system_language_candidates()
{
    return {QLocale::system().name(), user_default_locale(), character_type_locale()};
}

QString detect_windows_language()
{
    return detect_language_from(system_language_candidates());
}

} // namespace settings_store
