#pragma once

#include <filesystem>

#include <QByteArray>
#include <QString>

namespace publish {

// Writes a new Ed25519 key pair to `key_file` (PEM, readable by its owner only) and returns the
// public key in the form LAUNCHER_UPDATE_PUBLIC_KEYS takes. Refuses to overwrite a file.
QString generate_key(const std::filesystem::path &key_file);

// The base64 public key of the private key in `key_file`.
QString public_key_of(const std::filesystem::path &key_file);

// The detached signature file for `data`: base64 of the 64-byte signature and a line feed.
QByteArray sign_detached(const std::filesystem::path &key_file, const QByteArray &data);

} // namespace publish
