#include "updater/fetch/update_sources.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include "updater/formats/manifest.h"
#include "updater/formats/signature.h"
#include "updater/update_error.h"

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

struct UrlParts {
    QString scheme;
    QString authority;
    bool has_authority = false;
};

// Splits a URL text the way the origin rule reads it, without any normalisation.
UrlParts split_url(const QString &url)
{
    UrlParts parts;
    static const QRegularExpression scheme_pattern(u"^([A-Za-z][A-Za-z0-9+.-]*):"_s);
    const QRegularExpressionMatch match = scheme_pattern.match(url);
    qsizetype rest = 0;
    if (match.hasMatch()) {
        parts.scheme = match.captured(1);
        rest = match.capturedEnd();
    }
    if (QStringView(url).sliced(rest).startsWith(u"//")) {
        rest += 2;
        qsizetype end = rest;
        while (end < url.size() && url.at(end) != u'/' && url.at(end) != u'?'
               && url.at(end) != u'#')
            ++end;
        parts.authority = url.mid(rest, end - rest);
        parts.has_authority = true;
    }
    return parts;
}

} // namespace

QStringList build_update_base_urls(const QString &address, const QStringList &protocols)
{
    QString text = trim_text(address);
    text.replace(u'\\', u'/');
    static const QRegularExpression scheme_prefix(u"^https?://"_s,
                                                  QRegularExpression::CaseInsensitiveOption);
    text.remove(scheme_prefix);
    qsizetype first = 0;
    while (first < text.size() && text.at(first) == u'/')
        ++first;
    qsizetype last = text.size();
    while (last > first && text.at(last - 1) == u'/')
        --last;
    text = text.mid(first, last - first);
    if (text.isEmpty())
        throw UpdateError(FailureCode::UpdateConfigurationError,
                          u"UPDATE_ADDRESS não configurado."_s);

    qsizetype authority_end = 0;
    while (authority_end < text.size() && text.at(authority_end) != u'/'
           && text.at(authority_end) != u'?' && text.at(authority_end) != u'#')
        ++authority_end;
    const QString authority = text.first(authority_end);
    qsizetype path_end = authority_end;
    while (path_end < text.size() && text.at(path_end) != u'?' && text.at(path_end) != u'#')
        ++path_end;
    QString path = text.mid(authority_end, path_end - authority_end);
    // A parameter part of the last segment is dropped, as URL parsing does.
    const qsizetype last_slash = path.lastIndexOf(u'/');
    const qsizetype parameters = path.indexOf(u';', last_slash < 0 ? 0 : last_slash);
    if (parameters >= 0)
        path.truncate(parameters);
    if (authority.isEmpty()) {
        throw UpdateError(FailureCode::UpdateConfigurationError,
                          u"Endereço de atualização inválido: '"_s + address + u"'"_s);
    }
    while (path.endsWith(u'/'))
        path.chop(1);
    path += u'/';

    QStringList urls;
    for (const QString &protocol : protocols) {
        const QString scheme = trim_text(protocol).toLower();
        if (scheme != u"http" && scheme != u"https")
            continue;
        const QString url = scheme + u"://"_s + authority + path;
        if (!urls.contains(url))
            urls.append(url);
    }
    if (urls.isEmpty()) {
        throw UpdateError(FailureCode::UpdateConfigurationError,
                          u"Nenhum protocolo HTTP/HTTPS válido foi configurado."_s);
    }
    return urls;
}

QStringList build_update_base_urls(const QStringList &addresses, const QStringList &protocols)
{
    if (addresses.isEmpty())
        throw UpdateError(FailureCode::UpdateConfigurationError,
                          u"UPDATE_ADDRESS não configurado."_s);
    QStringList urls;
    for (const QString &address : addresses) {
        for (const QString &url : build_update_base_urls(address, protocols)) {
            if (!urls.contains(url))
                urls.append(url);
        }
    }
    return urls;
}

HttpRequest _request(const QString &url, const QByteArray &launcher_keys)
{
    // Without any Accept-Encoding a server may pick a coding; "identity" asks for the file as
    // stored, and the body is used exactly as it arrives.
    HttpRequest request{url,
                        {"User-Agent: " + USER_AGENT.toUtf8(), "Accept: */*",
                         "Cache-Control: no-cache", "Accept-Encoding: identity"}};
    if (!launcher_keys.isEmpty())
        request.headers.append(QByteArray(LAUNCHER_KEYS_HEADER) + ": " + launcher_keys);
    return request;
}

bool _same_origin(const QString &base_url, const QString &resolved_url)
{
    const UrlParts base = split_url(base_url);
    const UrlParts resolved = split_url(resolved_url);
    return base.scheme.compare(resolved.scheme, Qt::CaseInsensitive) == 0
           && base.has_authority == resolved.has_authority && base.authority == resolved.authority;
}

QString _decode_response(const QByteArray &data, const std::optional<QString> &content_type)
{
    QString charset = u"utf-8"_s;
    if (content_type && !content_type->isEmpty()) {
        const qsizetype at = content_type->indexOf("charset="_L1, 0, Qt::CaseInsensitive);
        if (at >= 0) {
            qsizetype end = at + 8;
            while (end < content_type->size() && content_type->at(end) != u';'
                   && !content_type->at(end).isSpace())
                ++end;
            charset = content_type->mid(at + 8, end - at - 8);
            while (!charset.isEmpty() && (charset.front() == u'"' || charset.front() == u'\''))
                charset.remove(0, 1);
            while (!charset.isEmpty() && (charset.back() == u'"' || charset.back() == u'\''))
                charset.chop(1);
        }
    }
    const QString lowered = charset.toLower();
    if (lowered == u"us-ascii" || lowered == u"ascii") {
        if (std::all_of(data.cbegin(), data.cend(), [](char c) { return (c & 0x80) == 0; }))
            return QString::fromLatin1(data);
    } else if (const std::optional<QStringConverter::Encoding> encoding =
                   QStringConverter::encodingForName(charset.toLatin1().constData());
               encoding && *encoding != QStringConverter::System) {
        // Under UTF-8 a leading U+FEFF is text the reader judges; in UTF-16 and UTF-32 the mark
        // only chooses the byte order.
        const bool mark_is_text = *encoding == QStringConverter::Utf8;
        QStringDecoder strict(*encoding, mark_is_text
                                             ? QStringDecoder::Flag::Stateless
                                                   | QStringDecoder::Flag::ConvertInitialBom
                                             : QStringDecoder::Flag::Stateless);
        const QString text = strict.decode(data);
        if (!strict.hasError())
            return text;
    }
    QStringDecoder lenient(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return lenient.decode(data);
}

QString normal_url(const QString &url)
{
    return QUrl(url, QUrl::TolerantMode).toString(QUrl::FullyEncoded);
}

QString resolve_reference(const QString &base_url, const QString &name)
{
    const UrlParts base = split_url(base_url);
    QString reference = name;
    // Non-strict reading: "http:pack.zip" against an http base is the relative "pack.zip".
    const UrlParts own = split_url(name);
    if (!own.scheme.isEmpty() && !own.has_authority
        && own.scheme.compare(base.scheme, Qt::CaseInsensitive) == 0)
        reference = name.mid(own.scheme.size() + 1);
    const QUrl resolved = QUrl(base_url).resolved(QUrl(reference, QUrl::TolerantMode));
    return resolved.toString(QUrl::FullyEncoded);
}

} // namespace updater
