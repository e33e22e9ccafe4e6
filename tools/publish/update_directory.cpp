#include "update_directory.h"

#include <algorithm>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include "app_paths.h"
#include "atomic_file.h"
#include "signing_key.h"
#include "updater/manifest.h"
#include "updater/publication.h"
#include "updater/update_error.h"
#include "updater/update_sources.h"

namespace publish {
namespace {

std::optional<QByteArray> read_optional(const std::filesystem::path &path)
{
    if (!std::filesystem::exists(path))
        return std::nullopt;
    QFile file(app_paths::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.string());
    return file.readAll();
}

QByteArray escaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

void write_replacing(const std::filesystem::path &path, const QByteArray &bytes)
{
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    atomic_file::write_replacing(path, temporary, bytes);
}

QByteArray read_required(const std::filesystem::path &path)
{
    const std::optional<QByteArray> bytes = read_optional(path);
    if (!bytes)
        throw std::runtime_error(path.string() + " is missing");
    return *bytes;
}

} // namespace

UpdateIndex read_index(const std::filesystem::path &update_dir)
{
    UpdateIndex index;
    const std::optional<QByteArray> manifest = read_optional(update_dir / "Updates.xml");
    const std::optional<QByteArray> version = read_optional(update_dir / "version.txt");
    if (manifest) {
        try {
            index.entries =
                updater::parse_updates(updater::_decode_response(*manifest, std::nullopt));
        } catch (const updater::UpdateError &error) {
            throw std::runtime_error("Updates.xml cannot be used (" + error.code().toStdString()
                                     + "): " + error.technical_detail().toStdString());
        }
    }
    if (version) {
        index.latest = updater::parse_version_text(
            updater::trim_text(updater::_decode_response(*version, std::nullopt)));
    }
    return index;
}

QByteArray manifest_text(const QList<updater::UpdateEntry> &entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n";
    for (const updater::UpdateEntry &entry : entries) {
        xml += "  <update>\n    <version>" + QByteArray::number(entry.version) + "</version>\n"
               + "    <file>" + escaped(entry.filename) + "</file>\n";
        if (entry.sha256)
            xml += "    <sha256>" + escaped(*entry.sha256) + "</sha256>\n";
        xml += "  </update>\n";
    }
    return xml + "</updates>\n";
}

void write_index(const std::filesystem::path &update_dir,
                 const QList<updater::UpdateEntry> &entries, int latest,
                 const std::optional<Signing> &signing)
{
    write_replacing(update_dir / "Updates.xml", manifest_text(entries));
    write_replacing(update_dir / "version.txt", QByteArray::number(latest) + '\n');
    if (signing)
        write_publication(update_dir, *signing);
}

void write_publication(const std::filesystem::path &update_dir, const Signing &signing)
{
    const QByteArray manifest = read_required(update_dir / "Updates.xml");
    const QByteArray version = read_required(update_dir / "version.txt");
    const std::filesystem::path statement_path = update_dir / updater::PUBLICATION_FILE;
    qint64 previous = 0;
    if (const std::optional<QByteArray> statement = read_optional(statement_path)) {
        try {
            previous = updater::parse_publication(*statement).serial;
        } catch (const updater::PublicationError &error) {
            throw std::runtime_error(statement_path.string() + " cannot be read (" + error.what()
                                     + "); move it away to start a new series");
        }
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    updater::Publication publication;
    // Above the last serial and never below the clock, so even a lost statement file cannot make
    // a new publication look older than one a launcher has seen.
    publication.serial = std::max(previous + 1, now.toSecsSinceEpoch());
    const std::optional<int> latest = updater::parse_version_text(
        updater::trim_text(updater::_decode_response(version, std::nullopt)));
    publication.version = latest.value_or(0);
    publication.updates_sha256 =
        QCryptographicHash::hash(manifest, QCryptographicHash::Sha256).toHex();
    publication.version_sha256 =
        QCryptographicHash::hash(version, QCryptographicHash::Sha256).toHex();
    if (signing.expires_in_days) {
        publication.expires = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC)
                                  .addDays(*signing.expires_in_days);
    }
    publication.key = QByteArray::fromBase64(public_key_of(signing.key_file).toLatin1());
    const QByteArray body = updater::publication_body(publication);
    write_replacing(statement_path, body + "signature: " + sign_detached(signing.key_file, body));
}

} // namespace publish
