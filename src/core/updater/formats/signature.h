#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

namespace updater {

// The request header in which a keyed launcher names the keys it trusts, so that the operator's
// access log shows how many players already hold a new key before it signs.
inline constexpr char LAUNCHER_KEYS_HEADER[] = "X-Launcher-Keys";

// Ed25519 public keys from their build-time form: base64 of the 32 raw bytes, separated by ";".
// Throws UpdateError "update_configuration_error" for a key that is not one.
QList<QByteArray> parse_public_keys(const QString &text);

// Whether `signature_file` (base64 of a 64-byte Ed25519 signature, white space around it
// allowed) verifies `data` under any of `public_keys`.
bool verify_detached_signature(QByteArrayView data, QByteArrayView signature_file,
                               const QList<QByteArray> &public_keys);

// A public key as launchers name it and the tool reports it: the first 8 bytes of the SHA-256
// of its raw bytes, as 16 lower-case hexadecimal digits. Short enough for every request, and
// naming nothing an attacker could use.
QString key_id(const QByteArray &public_key);

// The value of LAUNCHER_KEYS_HEADER for `public_keys`: their ids in the order given (the order
// of rotation), separated by commas.
QByteArray launcher_keys_value(const QList<QByteArray> &public_keys);

// The key ids a header value names, in its order; nothing when it is not one (a request
// without the header is logged as "-").
std::optional<QStringList> parse_launcher_keys(QByteArrayView value);

} // namespace updater
