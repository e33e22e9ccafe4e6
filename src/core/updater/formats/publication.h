#pragma once

#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>

#include "updater/formats/sha256.h"

namespace updater {

inline constexpr const char PUBLICATION_FILE[] = "publication.txt";

// The signed statement of one publication of an update directory: it binds "Updates.xml" and
// "version.txt" together by their digests, orders publications by a serial number that every
// publication raises, and may end on a date. It lives beside the index files as text:
//
//   brennoch-publication 1
//   serial: 12
//   version: 7
//   updates-sha256: <64 hexadecimal digits>
//   version-sha256: <64 hexadecimal digits>
//   expires: 2027-01-23T05:40:00Z          (only when it expires)
//   key: <the signing key's public half, base64>
//   signature: <base64 of the Ed25519 signature over every line above, line feeds included>
struct Publication {
    qint64 serial = 0;
    int version = 0;
    Sha256Digest updates_sha256;
    Sha256Digest version_sha256;
    std::optional<QDateTime> expires; // UTC
    QByteArray key;                   // raw 32 bytes
};

// Why a statement cannot be used; the message names what is wrong, for diagnostics.
class PublicationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A valid, signed statement that covers other index files than those served beside it: the
// directory is being published, or a cache keeps an older copy of one of them.
class PublicationMismatchError : public PublicationError {
public:
    using PublicationError::PublicationError;
};

// A statement whose signature does not verify under any key this launcher trusts.
class SignatureRefusedError : public PublicationError {
public:
    using PublicationError::PublicationError;
};

// A player's clock may be wrong by this much before an expired publication is refused.
inline constexpr qint64 EXPIRY_GRACE_SECONDS = 24 * 60 * 60;

// How far ahead of a player's clock a serial may lie. Serials count seconds, so one far ahead
// comes from a publisher's wrong clock; recorded, it would make the player refuse every later
// publication until then. A player's clock some months off still updates.
inline constexpr qint64 SERIAL_LEAD_LIMIT_SECONDS = 366LL * 24 * 60 * 60;

// The lines that the signature covers.
QByteArray publication_body(const Publication &publication);

// Reads a statement without checking its signature; throws PublicationError when it is not one.
Publication parse_publication(QByteArrayView statement);

// Reads a statement and checks it: signed by the key it names, which is one of `public_keys`,
// covering exactly `updates_xml` and `version_txt`, not expired at `now` (allowing the grace),
// and with a serial no further ahead of `now` than the lead limit. Throws PublicationError.
Publication verify_publication(QByteArrayView statement, const QList<QByteArray> &public_keys,
                               QByteArrayView updates_xml, QByteArrayView version_txt,
                               const QDateTime &now);

// Whether `key` is retired: `public_keys` are the build's keys in the order they were rotated in,
// and `newest_seen`, the key of the newest publication an install has accepted, comes after it.
// Nothing seen, or a key this build does not hold, retires nothing.
bool is_retired_key(const QList<QByteArray> &public_keys, const QByteArray &key,
                    const QByteArray &newest_seen);

} // namespace updater
