#include "update_directory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <QDateTime>
#include <QFile>

#include "engine_failure.h"
#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "key_census.h"
#include "signing_key.h"
#include "tree_cache.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/update_error.h"

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

// The keys that signed the folder's statements, oldest first, each once: kept beside the tool's
// other records (never served), so that a key a later one replaced is never taken up again.
std::filesystem::path signing_keys_record(const std::filesystem::path &update_dir)
{
    return update_dir / TREE_CACHE_FOLDER / "signing-keys.txt";
}

QList<QByteArray> read_signing_keys(const std::filesystem::path &update_dir)
{
    QFile file(fs::to_qstring(signing_keys_record(update_dir)));
    QList<QByteArray> keys;
    if (!file.open(QIODevice::ReadOnly))
        return keys;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QByteArray key = QByteArray::fromBase64(line.trimmed());
        if (key.size() == 32)
            keys.append(key);
    }
    return keys;
}

std::optional<QByteArray> read_optional(const std::filesystem::path &path)
{
    if (!std::filesystem::exists(path))
        return std::nullopt;
    QFile file(fs::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.string());
    return file.readAll();
}

QByteArray escaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

// An entry's elements for a file beside its package: NAME, NAME-sha256 and NAME-size.
QByteArray file_elements(const QByteArray &name, const QString &filename,
                         const updater::Sha256Digest &sha256, qint64 size)
{
    return "    <" + name + '>' + escaped(filename) + "</" + name + ">\n" + "    <" + name
           + "-sha256>" + sha256.hex() + "</" + name + "-sha256>\n" + "    <" + name + "-size>"
           + QByteArray::number(size) + "</" + name + "-size>\n";
}

void write_replacing(const std::filesystem::path &path, const QByteArray &bytes)
{
    fs::write_replacing(path, bytes);
}

QByteArray read_required(const std::filesystem::path &path)
{
    const std::optional<QByteArray> bytes = read_optional(path);
    if (!bytes)
        throw std::runtime_error(path.string() + " is missing");
    return *bytes;
}

} // namespace

std::optional<QByteArray> read_file(const std::filesystem::path &path)
{
    QFile file(fs::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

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
            throw std::runtime_error("Updates.xml cannot be used: "
                                     + failure_sentence(error).toStdString());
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
        if (entry.has_sha256())
            xml += "    <sha256>" + escaped(entry.sha256_text()) + "</sha256>\n";
        if (entry.size)
            xml += "    <size>" + QByteArray::number(*entry.size) + "</size>\n";
        if (entry.files)
            xml += file_elements("files", entry.files->filename, entry.files->sha256,
                                 entry.files->size);
        // Launchers that know no change lists skip the three elements.
        if (entry.changes)
            xml += file_elements("changes", entry.changes->filename, entry.changes->sha256,
                                 entry.changes->size);
        if (entry.patch) {
            xml += file_elements("patch", entry.patch->filename, entry.patch->sha256,
                                 entry.patch->size)
                   + "    <patch-from>" + QByteArray::number(entry.patch->from) + "</patch-from>\n";
        }
        if (entry.snapshot)
            xml += file_elements("snapshot", entry.snapshot->filename, entry.snapshot->sha256,
                                 entry.snapshot->size);
        xml += "  </update>\n";
    }
    return xml + "</updates>\n";
}

IndexWritten write_index(const std::filesystem::path &update_dir,
                         const QList<updater::UpdateEntry> &entries, int latest,
                         const std::optional<Signing> &signing)
{
    IndexWritten written{{u"Updates.xml"_s, u"version.txt"_s}, std::nullopt};
    write_replacing(update_dir / "Updates.xml", manifest_text(entries));
    write_replacing(update_dir / "version.txt", QByteArray::number(latest) + '\n');
    if (signing) {
        written.serial = write_publication(update_dir, *signing);
        written.files.append(QString::fromLatin1(updater::PUBLICATION_FILE));
    }
    return written;
}

void settle_signing(const std::filesystem::path &update_dir, Signing &signing, bool expiry_given,
                    bool new_key)
{
    std::error_code error;
    const std::filesystem::path key = std::filesystem::weakly_canonical(signing.key_file, error);
    const std::filesystem::path folder = std::filesystem::weakly_canonical(update_dir, error);
    const std::filesystem::path inside = key.lexically_relative(folder);
    if (!inside.empty() && *inside.begin() != "..")
        throw std::runtime_error("the signing key " + signing.key_file.string()
                                 + " lies inside the update directory, which is served to "
                                   "everyone: move it out, and make a new key if it was ever "
                                   "served");
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther
                                            | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    if (QFile::permissions(fs::to_qstring(signing.key_file)) & others) {
        std::fprintf(stdout,
                     "warning: the signing key %s can be read or written by others than "
                     "its owner (chmod 600 it)\n",
                     signing.key_file.string().c_str());
    }

    const std::optional<QByteArray> statement =
        read_optional(update_dir / updater::PUBLICATION_FILE);
    if (!statement)
        return;
    std::optional<updater::Publication> current;
    try {
        current = updater::parse_publication(*statement);
    } catch (const updater::PublicationError &) {
        return; // next_serial says what is wrong with it
    }
    const QByteArray given = QByteArray::fromBase64(public_key_of(signing.key_file).toLatin1());
    QList<QByteArray> keys = read_signing_keys(update_dir);
    if (keys.isEmpty() || keys.last() != current->key)
        keys.append(current->key);
    // A launcher that has accepted a publication by the later key refuses the earlier one for
    // good: going back to it would leave those players without updates, --new-key or not.
    if (const qsizetype at = keys.lastIndexOf(given); at >= 0 && at + 1 < keys.size()) {
        throw std::runtime_error(
            "the key " + given.toBase64().toStdString() + " (" + signing.key_file.string()
            + ") signed this folder before the key " + keys[at + 1].toBase64().toStdString()
            + " replaced it: every launcher that has accepted a publication signed by the later "
              "key refuses this one. Sign with the key the folder is signed with now");
    }
    if (current->key != given && !new_key) {
        throw std::runtime_error(
            "the folder is signed with the key " + current->key.toBase64().toStdString()
            + ", not with " + signing.key_file.string() + " (" + given.toBase64().toStdString()
            + "); launchers that know only the first would refuse the folder. Sign with that "
              "key, or give --new-key to rotate to this one once few players lack it (see "
              "keys-report)");
    }
    // A rotation leaves behind every player whose launcher lacks the new key: the last
    // keys-report says how many that is.
    if (current->key != given)
        std::fprintf(stdout, "%s\n", qPrintable(rotation_reach(update_dir, given)));
    if (!expiry_given && current->expires) {
        const double days =
            static_cast<double>(current->expires->toSecsSinceEpoch() - current->serial) / 86400.0;
        if (days >= 0.5 && days <= 3650.5)
            signing.expires_in_days = static_cast<int>(std::lround(days));
    }
}

QList<updater::UpdateEntry> with_sizes(const std::filesystem::path &update_dir,
                                       QList<updater::UpdateEntry> entries)
{
    for (updater::UpdateEntry &entry : entries) {
        if (entry.size)
            continue;
        const std::filesystem::path package = update_dir / fs::to_path(entry.filename);
        const std::string label = "the package of version " + std::to_string(entry.version);
        if (!std::filesystem::is_regular_file(package))
            throw std::runtime_error(label + " is missing: " + package.string());
        // A size is only signed for the bytes the digest already names.
        if (entry.has_sha256() && !entry.package_matches(updater::sha256_of_file(package)))
            throw std::runtime_error(label + " no longer matches its sha256: " + package.string());
        entry.size = static_cast<qint64>(std::filesystem::file_size(package));
    }
    return entries;
}

qint64 next_serial(const std::filesystem::path &update_dir, const Signing &signing)
{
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
    const qint64 clock = QDateTime::currentSecsSinceEpoch();
    // Launchers refuse and never record a serial further ahead of their clock than the lead limit,
    // so one beyond it cannot have locked anyone out; one below it has, for those who saw it.
    const auto when = [](qint64 serial) {
        return serial > 253402300799 // the last second that has an ISO date
                   ? std::string("the end of the range")
                   : QDateTime::fromSecsSinceEpoch(serial, Qt::UTC)
                         .toString(Qt::ISODate)
                         .toStdString();
    };
    const std::string ahead = statement_path.string() + " carries serial "
                              + std::to_string(previous) + " (" + when(previous)
                              + "), ahead of this machine's clock (" + when(clock) + ")";
    if (previous >= clock + updater::SERIAL_LEAD_LIMIT_SECONDS) {
        throw std::runtime_error(ahead
                                 + ". No launcher accepts a serial that far ahead, so none "
                                   "recorded it: move "
                                 + statement_path.string()
                                 + " aside and run this again to start a new series from this "
                                   "clock.");
    }
    if (previous > clock + 24 * 60 * 60 && !signing.continue_serial) {
        throw std::runtime_error(
            ahead
            + ". If this clock is wrong, set it right and run this again. If the serial came "
              "from a clock that ran ahead, launchers that saw it refuse every lower serial until "
              "then: run this again with --continue-serial to sign above it.");
    }
    // Above the last serial and never below the clock, so even a lost statement file cannot make
    // a new publication look older than one a launcher has seen.
    return std::max(previous + 1, clock);
}

bool publication_covers_index(const std::filesystem::path &update_dir)
{
    const std::optional<QByteArray> statement =
        read_optional(update_dir / updater::PUBLICATION_FILE);
    if (!statement)
        return false;
    try {
        const updater::Publication publication = updater::parse_publication(*statement);
        const auto digest = [&](const char *name) {
            return updater::Sha256Digest::of(read_required(update_dir / name));
        };
        return digest("Updates.xml") == publication.updates_sha256
               && digest("version.txt") == publication.version_sha256;
    } catch (const std::exception &) {
        return false;
    }
}

qint64 write_publication(const std::filesystem::path &update_dir, const Signing &signing)
{
    const QByteArray manifest = read_required(update_dir / "Updates.xml");
    const QByteArray version = read_required(update_dir / "version.txt");
    const std::filesystem::path statement_path = update_dir / updater::PUBLICATION_FILE;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::optional<int> latest = updater::parse_version_text(
        updater::trim_text(updater::_decode_response(version, std::nullopt)));
    updater::Publication publication{
        .serial = next_serial(update_dir, signing),
        .version = latest.value_or(0),
        .updates_sha256 = updater::Sha256Digest::of(manifest),
        .version_sha256 = updater::Sha256Digest::of(version),
        .expires = std::nullopt,
        .key = QByteArray::fromBase64(public_key_of(signing.key_file).toLatin1())};
    if (signing.expires_in_days) {
        publication.expires = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC)
                                  .addDays(*signing.expires_in_days);
    }
    std::optional<QByteArray> replaced_key;
    if (const std::optional<QByteArray> statement = read_optional(statement_path)) {
        try {
            replaced_key = updater::parse_publication(*statement).key;
        } catch (const updater::PublicationError &) {
        }
    }
    const QByteArray body = updater::publication_body(publication);
    write_replacing(statement_path, body + "signature: " + sign_detached(signing.key_file, body));
    QList<QByteArray> keys = read_signing_keys(update_dir);
    if (keys.isEmpty() && replaced_key)
        keys.append(*replaced_key);
    if (keys.isEmpty() || keys.last() != publication.key) {
        keys.append(publication.key);
        QByteArray record;
        for (const QByteArray &key : keys)
            record += key.toBase64() + '\n';
        std::filesystem::create_directories(signing_keys_record(update_dir).parent_path());
        write_replacing(signing_keys_record(update_dir), record);
    }
    return publication.serial;
}

} // namespace publish
