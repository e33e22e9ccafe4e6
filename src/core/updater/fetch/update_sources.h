#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace updater {

inline const QString USER_AGENT = QStringLiteral("GameLauncher/1.2.6");
inline constexpr qint64 DOWNLOAD_CHUNK_SIZE = 262144;

// The update sources for an address ("host[:port]/path", a scheme prefix allowed) and the
// protocols to try, in order and without duplicates. Throws UpdateError
// "update_configuration_error" when no source can be formed.
QStringList build_update_base_urls(const QString &address, const QStringList &protocols);

// The sources of several addresses in their order (a CDN, then the origin), each address with
// every protocol in turn, without duplicates. Throws as the form above for an empty list or an
// address that forms no source.
QStringList build_update_base_urls(const QStringList &addresses, const QStringList &protocols);

// One request of the update engine: a GET of `url` carrying exactly `headers` ("Name: value")
// beside what HTTP itself needs (Host, connection handling).
struct HttpRequest {
    QString url;
    QList<QByteArray> headers;
};

// The one request form of the update engine: the launcher's three headers and the explicit ask
// for the body as stored; a keyed launcher adds the keys it trusts (`launcher_keys`, the value
// of LAUNCHER_KEYS_HEADER), an unkeyed one gives none.
HttpRequest _request(const QString &url, const QByteArray &launcher_keys = {});

// Same scheme (in any letter case) and the same authority, character for character.
bool _same_origin(const QString &base_url, const QString &resolved_url);

// Decodes a text response under the charset its Content-Type names (UTF-8 by default); an
// unknown charset or invalid bytes fall back to UTF-8 with replacement characters.
QString _decode_response(const QByteArray &data, const std::optional<QString> &content_type);

// The one normal form URLs are compared in once they have been parsed (host in lower case, port
// as a number, path percent-encoded).
QString normal_url(const QString &url);

// `name` resolved against `base_url` as a relative reference; a name that starts with the base's
// own scheme and a colon still counts as relative.
QString resolve_reference(const QString &base_url, const QString &name);

} // namespace updater
