#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace updater {

// Ed25519 public keys from their build-time form: base64 of the 32 raw bytes, separated by ";".
// Throws UpdateError "update_configuration_error" for a key that is not one.
QList<QByteArray> parse_public_keys(const QString &text);

// Whether `signature_file` (base64 of a 64-byte Ed25519 signature, white space around it
// allowed) verifies `data` under any of `public_keys`.
bool verify_detached_signature(QByteArrayView data, QByteArrayView signature_file,
                               const QList<QByteArray> &public_keys);

} // namespace updater
