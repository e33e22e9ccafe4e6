#include "updater/formats/publication.h"

#include <limits>

#include "updater/formats/signature.h"

namespace updater {
namespace {

constexpr QByteArrayView HEADER = "brennoch-publication 1";

qint64 whole_number(const QByteArray &text, const char *field)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0 || text.startsWith('+') || text.startsWith('-'))
        throw PublicationError(std::string("the ") + field + " is not a whole number");
    return value;
}

} // namespace

QByteArray publication_body(const Publication &publication)
{
    QByteArray body = HEADER.toByteArray() + '\n';
    body += "serial: " + QByteArray::number(publication.serial) + '\n';
    body += "version: " + QByteArray::number(publication.version) + '\n';
    body += "updates-sha256: " + publication.updates_sha256.hex() + '\n';
    body += "version-sha256: " + publication.version_sha256.hex() + '\n';
    if (publication.expires)
        body += "expires: " + publication.expires->toString(Qt::ISODate).toLatin1() + '\n';
    body += "key: " + publication.key.toBase64() + '\n';
    return body;
}

Publication parse_publication(QByteArrayView statement)
{
    const qsizetype signature_at = statement.lastIndexOf("\nsignature: ");
    if (signature_at < 0)
        throw PublicationError("no signature line");
    const QByteArrayView body = statement.first(signature_at + 1);
    const QList<QByteArray> lines = body.toByteArray().split('\n');
    if (lines.isEmpty() || lines.first() != HEADER)
        throw PublicationError("not a publication statement");

    qint64 serial = 0;
    int version = 0;
    std::optional<Sha256Digest> updates_sha256;
    std::optional<Sha256Digest> version_sha256;
    std::optional<QDateTime> expires;
    QByteArray key;
    QList<QByteArray> seen;
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(": ");
        if (colon <= 0)
            throw PublicationError("a line is not a field");
        const QByteArray name = line.first(colon);
        const QByteArray value = line.sliced(colon + 2);
        if (seen.contains(name))
            throw PublicationError("a field appears twice");
        seen.append(name);
        if (name == "serial") {
            serial = whole_number(value, "serial");
        } else if (name == "version") {
            const qint64 number = whole_number(value, "version");
            if (number > std::numeric_limits<int>::max())
                throw PublicationError("the version is out of range");
            version = static_cast<int>(number);
        } else if (name == "updates-sha256" || name == "version-sha256") {
            const std::optional<Sha256Digest> digest = Sha256Digest::from_hex(value);
            if (!digest)
                throw PublicationError("a digest is not 64 lower-case hexadecimal digits");
            (name == "updates-sha256" ? updates_sha256 : version_sha256) = digest;
        } else if (name == "expires") {
            const QDateTime time = QDateTime::fromString(QString::fromLatin1(value), Qt::ISODate);
            if (!time.isValid() || !value.endsWith('Z'))
                throw PublicationError("the expiry is not a UTC time");
            expires = time.toUTC();
        } else if (name == "key") {
            key = QByteArray::fromBase64(value);
        } else {
            throw PublicationError("an unknown field");
        }
    }
    for (const char *required : {"serial", "version", "updates-sha256", "version-sha256", "key"}) {
        if (!seen.contains(required))
            throw PublicationError(std::string("no ") + required + " field");
    }
    Publication publication{serial, version, *updates_sha256, *version_sha256, expires, key};
    // The body must be exactly what this form writes, so nothing unsigned can hide in it.
    if (publication_body(publication) != body)
        throw PublicationError("the statement is not in its one written form");
    return publication;
}

Publication verify_publication(QByteArrayView statement, const QList<QByteArray> &public_keys,
                               QByteArrayView updates_xml, QByteArrayView version_txt,
                               const QDateTime &now)
{
    const Publication publication = parse_publication(statement);
    if (!public_keys.contains(publication.key))
        throw SignatureRefusedError("signed by a key this launcher does not trust");
    const qsizetype signature_at = statement.lastIndexOf("\nsignature: ");
    const QByteArrayView signature =
        statement.sliced(signature_at + QByteArrayView("\nsignature: ").size());
    if (!verify_detached_signature(statement.first(signature_at + 1), signature, {publication.key}))
        throw SignatureRefusedError("the signature does not verify");
    if (Sha256Digest::of(updates_xml) != publication.updates_sha256)
        throw PublicationMismatchError("Updates.xml is not the one this publication covers");
    if (Sha256Digest::of(version_txt) != publication.version_sha256)
        throw PublicationMismatchError("version.txt is not the one this publication covers");
    if (publication.expires && now > publication.expires->addSecs(EXPIRY_GRACE_SECONDS)) {
        throw PublicationError("the publication expired on "
                               + publication.expires->toString(Qt::ISODate).toStdString());
    }
    if (publication.serial > now.toSecsSinceEpoch() + SERIAL_LEAD_LIMIT_SECONDS)
        throw PublicationError("the serial lies more than a year ahead of this clock");
    return publication;
}

bool is_retired_key(const QList<QByteArray> &public_keys, const QByteArray &key,
                    const QByteArray &newest_seen)
{
    const qsizetype seen_at = newest_seen.isEmpty() ? -1 : public_keys.indexOf(newest_seen);
    return seen_at >= 0 && public_keys.indexOf(key) < seen_at;
}

} // namespace updater
