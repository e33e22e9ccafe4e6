#pragma once

#include <optional>

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>

namespace updater {

inline const QString USER_AGENT = QStringLiteral("GameLauncher/1.2.6");
inline constexpr qint64 DOWNLOAD_CHUNK_SIZE = 262144;

// The update sources for an address ("host[:port]/path", a scheme prefix allowed) and the
// protocols to try, in order and without duplicates. Throws UpdateError
// "update_configuration_error" when no source can be formed.
QStringList build_update_base_urls(const QString &address, const QStringList &protocols);

// The one request form of the update engine: a GET with the launcher's headers and nothing that
// asks for a compressed or language-specific answer.
QNetworkRequest _request(const QString &url);

// Same scheme (in any letter case) and the same authority, character for character.
bool _same_origin(const QString &base_url, const QString &resolved_url);

// Decodes a text response under the charset its Content-Type names (UTF-8 by default); an
// unknown charset or invalid bytes fall back to UTF-8 with replacement characters.
QString _decode_response(const QByteArray &data, const std::optional<QString> &content_type);

// `name` resolved against `base_url` as a relative reference; a name that starts with the base's
// own scheme and a colon still counts as relative.
QString resolve_reference(const QString &base_url, const QString &name);

} // namespace updater
