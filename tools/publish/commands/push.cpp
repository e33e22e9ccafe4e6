#include "commands/push.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include "commands/leftovers.h"
#include "commands/output.h"
#include "commands/prune.h"
#include "commands/served_check.h"
#include "destination.h"
#include "every_core.h"
#include "fs/path_text.h"
#include "launcher_config.h"
#include "progress.h"
#include "update_directory.h"
#include "updater/fetch/http_client.h"
#include "updater/fetch/source_fetcher.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/publication.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;
using Proof = Destination::Proof;
using Strength = Destination::Strength;

constexpr double MEBIBYTE = 1048576.0;

QString transport_name(Destination::Kind kind)
{
    switch (kind) {
    case Destination::Kind::Folder:
        return u"folder"_s;
    case Destination::Kind::Rsync:
        return u"rsync"_s;
    case Destination::Kind::Rclone:
        return u"rclone"_s;
    }
    return {};
}

// What a proof means, for the line that counts them.
QString proof_words(Proof proof)
{
    switch (proof) {
    case Proof::Sha256There:
        return u"by their SHA-256 there"_s;
    case Proof::Sha256ReadBack:
        return u"by the SHA-256 of their bytes read back"_s;
    case Proof::ChecksumThere:
        return u"by the transport's checksum there"_s;
    case Proof::ReadBack:
        return u"read back whole"_s;
    case Proof::Size:
        return u"by their size alone"_s;
    }
    return {};
}

// The SHA-256 each of `names` must have: the one the index names, else (a folder published
// before digests) that of the file in `update_dir`. Every copy in `update_dir` that is to leave
// is checked against the index first, so that push never sends what a launcher would refuse.
QHash<QString, updater::Sha256Digest> digests_to_send(const std::filesystem::path &update_dir,
                                                      const QList<NamedFile> &named,
                                                      const QStringList &leaving)
{
    QList<const NamedFile *> hashed;
    QHash<QString, updater::Sha256Digest> wanted;
    for (const NamedFile &file : named) {
        if (file.sha256)
            wanted.insert(file.filename, *file.sha256);
        if (!file.sha256 || leaving.contains(file.filename))
            hashed.append(&file);
    }
    std::vector<updater::Sha256Digest> here(hashed.size(), updater::Sha256Digest::of({}));
    on_every_core(hashed.size(), [&](qsizetype i) {
        here[i] = updater::sha256_of_file(update_dir / to_path(hashed[i]->filename));
    });
    for (qsizetype i = 0; i < hashed.size(); ++i) {
        const NamedFile &file = *hashed[i];
        if (file.sha256 && *file.sha256 != here[i])
            throw std::runtime_error(
                u"%1 in %2 is not what the index names (its SHA-256 differs), so players would "
                "refuse it; run brennoch-publish check"_s
                    .arg(file.filename, fs::to_qstring(update_dir))
                    .toStdString());
        wanted.insert(file.filename, here[i]);
    }
    return wanted;
}

QList<Destination::Wanted> wanted_of(const QStringList &names,
                                     const QHash<QString, updater::Sha256Digest> &digests)
{
    QList<Destination::Wanted> wanted;
    for (const QString &name : names)
        wanted.append({name, *digests.constFind(name)}); // every named file has its digest
    return wanted;
}

// The index files as `base` serves them, read as a launcher reads them; each that is not what
// `update_dir` holds is named, with what it most likely means.
QStringList served_otherwise(const QString &base, const std::filesystem::path &update_dir,
                             const QStringList &index_files)
{
    updater::HttpClient client(std::chrono::seconds(launcher_config::REQUEST_TIMEOUT_SECONDS));
    updater::SourceFetcher fetcher(client);
    QStringList wrong;
    for (const QString &name : index_files) {
        const QString url = updater::resolve_reference(base, name);
        const std::optional<QByteArray> pushed = read_file(update_dir / to_path(name));
        try {
            const updater::FetchedBody body = fetcher.read_bounded(
                url, updater::INDEX_FILE_LIMIT, updater::FailureCode::ManifestUnavailable,
                updater::ShortBody::Malformed);
            if (body.bytes != pushed)
                wrong.append(name);
        } catch (const std::exception &error) {
            wrong.append(name + u" (" + QString::fromUtf8(error.what()) + u')');
        }
    }
    return wrong;
}

} // namespace

int push(const Arguments &arguments)
{
    if (arguments.positional.size() != 2)
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    const Destination destination = Destination::parse(arguments.positional[1]);
    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    const bool list = lists_every_file(arguments);
    const bool prune_wanted = arguments.flags.contains(u"prune"_s);
    const bool verify = arguments.flags.contains(u"verify"_s);
    const int hours = prune_grace_hours(arguments);
    QString url = arguments.options.value(u"url"_s);
    if (arguments.options.contains(u"url"_s) && !is_served_url(url))
        throw UsageError("--url takes the http:// or https:// address that players read the "
                         "folder at, such as https://updates.example.com/Launcher/");
    if (!url.isEmpty() && !url.endsWith(u'/'))
        url += u'/';
    if (!std::filesystem::is_regular_file(update_dir / "Updates.xml"))
        throw std::runtime_error("nothing to push: " + update_dir.string()
                                 + " holds no Updates.xml");

    // Only a folder a launcher would accept leaves: what is pushed is what players get.
    const UpdateIndex index = read_index(update_dir);
    const bool signed_folder = std::filesystem::exists(update_dir / updater::PUBLICATION_FILE);
    if (signed_folder && !publication_covers_index(update_dir))
        throw std::runtime_error("publication.txt does not cover Updates.xml and version.txt in "
                                 + update_dir.string()
                                 + ": a publish was cut off; sign it again with brennoch-publish "
                                   "resign, then push");
    const QList<NamedFile> named = named_files(index.entries);
    QHash<QString, qint64> sizes;
    for (const NamedFile &file : named) {
        const QFileInfo info(fs::to_qstring(update_dir / to_path(file.filename)));
        if (!info.isFile())
            throw std::runtime_error(
                u"%1 (%2 of version %3) is named by the index but missing from %4; run "
                "brennoch-publish check"_s.arg(file.filename, kind_name(file.kind))
                    .arg(file.version)
                    .arg(fs::to_qstring(update_dir))
                    .toStdString());
        if (file.size && *file.size != info.size())
            throw std::runtime_error(u"%1 is not the size the index names; run brennoch-publish "
                                     "check"_s.arg(file.filename)
                                         .toStdString());
        sizes.insert(file.filename, info.size());
    }
    QStringList index_files{u"Updates.xml"_s, u"version.txt"_s};
    if (signed_folder)
        index_files.append(QString::fromLatin1(updater::PUBLICATION_FILE));
    for (const QString &name : index_files)
        if (!std::filesystem::is_regular_file(update_dir / to_path(name)))
            throw std::runtime_error(
                u"%1 is missing from %2"_s.arg(name, fs::to_qstring(update_dir)).toStdString());

    // What is there of the right size is compared, by the destination's own checksum where it
    // keeps one (with --verify, by every byte): a copy of the right name and size may hold
    // other bytes, and is sent again.
    QHash<QString, Destination::Listed> there;
    for (const Destination::Listed &item : destination.list())
        there.insert(item.name, item);
    QStringList to_copy;
    QStringList present;
    for (const NamedFile &file : named) {
        const auto it = there.constFind(file.filename);
        (it != there.cend() && it->size == sizes[file.filename] ? present : to_copy)
            .append(file.filename);
    }
    QHash<QString, updater::Sha256Digest> digests = digests_to_send(update_dir, named, {});
    QHash<QString, Destination::Proven> proofs = destination.prove(
        update_dir, wanted_of(present, digests), verify ? Strength::Whole : Strength::Usual);
    QStringList damaged;
    for (const QString &name : present) {
        if (proofs[name].matches)
            continue;
        damaged.append(name);
        to_copy.append(name);
        proofs.remove(name);
    }
    // The copies leave only once they are what the index names.
    digests = digests_to_send(update_dir, named, to_copy);
    qint64 bytes = 0;
    for (const QString &name : to_copy)
        bytes += sizes[name];
    const int by_size = static_cast<int>(std::count_if(
        proofs.cbegin(), proofs.cend(), [](const auto &p) { return p.proof == Proof::Size; }));

    // What no entry names goes after the new index is in place, and only once launchers that
    // read the old one have had the grace prune gives them.
    QStringList to_remove;
    QStringList kept;
    if (prune_wanted) {
        for (const auto &[name, kind] : leftovers_among(there.keys(), index.entries)) {
            if (kind != Leftover::Unlisted)
                continue;
            (past_grace(there[name].modified, hours) ? to_remove : kept).append(name);
        }
    }
    json_set(u"destination"_s, destination.text());
    json_set(u"transport"_s, transport_name(destination.kind()));
    json_set(u"dry_run"_s, dry_run);
    json_set(u"verify"_s, verify);
    json_set(u"copied"_s, QJsonArray::fromStringList(to_copy));
    json_set(u"copied_bytes"_s, bytes);
    json_set(u"damaged"_s, QJsonArray::fromStringList(damaged));
    json_set(u"index_replaced"_s, QJsonArray::fromStringList(index_files));
    json_set(u"removed"_s, QJsonArray::fromStringList(to_remove));
    json_set(u"kept"_s, QJsonArray::fromStringList(kept));
    if (prune_wanted)
        json_set(u"older_than_hours"_s, hours);
    if (!url.isEmpty())
        json_set(u"url"_s, url);

    for (const QString &name : damaged)
        print(u"%1 holds another %2 than the one published (same name and size, other bytes): "
              "it is sent again"_s.arg(destination.text(), name));
    // The last line, for a dry run ("would copy") and for the push itself ("copied").
    const auto summary = [&](const QString &copy, const QString &replace, const QString &remove) {
        print(u"%1: %2 %3 file(s), %4 MiB, then %5 %6 of the index files%7"_s
                  .arg(destination.text(), copy)
                  .arg(to_copy.size())
                  .arg(static_cast<double>(bytes) / MEBIBYTE, 0, 'f', 1)
                  .arg(replace)
                  .arg(index_files.size())
                  .arg(prune_wanted ? u", then %1 %2 file(s) no entry names"_s.arg(remove).arg(
                           to_remove.size())
                                    : QString()));
    };
    // A remote without checksums proves what it holds by size alone: say so, and how to do more.
    const auto size_note = [&] {
        if (by_size > 0)
            print(u"note: %1 keeps no checksums, so %2 file(s) already there were compared by "
                  "their size alone; push --verify reads every file back whole"_s
                      .arg(destination.text())
                      .arg(by_size));
    };
    if (dry_run) {
        if (list) {
            for (const QString &name : to_copy)
                print(u"would copy "_s + name);
            for (const QString &name : index_files)
                print(u"would then replace "_s + name);
            for (const QString &name : to_remove)
                print(u"would then remove "_s + name);
            for (const QString &name : kept)
                print(
                    u"would keep %1: no entry names it, but it is newer than %2 hour(s)"_s.arg(name)
                        .arg(hours));
        }
        size_note();
        summary(u"would copy"_s, u"replace"_s, u"remove"_s);
        return 0;
    }

    Progress progress(u"pushing"_s, to_copy.size(), bytes);
    try {
        destination.copy(update_dir, to_copy,
                         [&](qint64 files, qint64 moved) { progress.update(files, moved); });
    } catch (const std::exception &error) {
        // Named by what the listing shows missing or short; what it shows whole is proven
        // at the next push.
        QStringList failed;
        try {
            QHash<QString, qint64> landed;
            for (const Destination::Listed &item : destination.list())
                landed.insert(item.name, item.size);
            for (const QString &name : to_copy)
                if (landed.value(name, -1) != sizes[name])
                    failed.append(name);
        } catch (const std::exception &) {
            failed = to_copy;
        }
        throw std::runtime_error(
            u"could not copy %1 to %2 (%3); nothing of the index was replaced, so players still "
            "get what was served before"_s
                .arg(failed.isEmpty() ? to_copy.join(u", "_s) : failed.join(u", "_s),
                     destination.text(), QString::fromUtf8(error.what()))
                .toStdString());
    }
    if (!to_copy.isEmpty())
        progress.finish();
    // Each copy is proven by its SHA-256 where it landed before anything names it there.
    const QHash<QString, Destination::Proven> landed = destination.prove(
        update_dir, wanted_of(to_copy, digests), verify ? Strength::Whole : Strength::Sha256);
    QStringList bad;
    for (const QString &name : to_copy) {
        proofs.insert(name, landed.value(name));
        if (!landed.value(name).matches)
            bad.append(name);
    }
    if (!bad.isEmpty())
        throw std::runtime_error(
            u"%1 did not arrive whole at %2 (its size or checksum there differs); nothing of the "
            "index was replaced, so players still get what was served before"_s
                .arg(bad.join(u", "_s), destination.text())
                .toStdString());

    // The index files go every time, whatever stands there: they keep their names and sizes
    // from one publish to the next, and a remote without checksums could not tell them apart.
    destination.replace_in_order(update_dir, index_files);
    // Then read back as the destination holds them now, and as players read them.
    const QTemporaryDir read_back;
    if (!read_back.isValid())
        throw std::runtime_error("cannot create a scratch folder to read back the index files");
    destination.fetch(index_files, to_path(read_back.path()));
    QStringList unlike;
    for (const QString &name : index_files)
        if (read_file(to_path(read_back.path()) / to_path(name))
            != read_file(update_dir / to_path(name)))
            unlike.append(name);
    if (!unlike.isEmpty())
        throw std::runtime_error(
            u"%1 read back from %2 after the rename is not what push wrote there; push again"_s
                .arg(unlike.join(u", "_s), destination.text())
                .toStdString());
    QStringList served_wrong;
    if (!url.isEmpty())
        served_wrong = served_otherwise(url, update_dir, index_files);

    QJsonArray rows;
    for (const NamedFile &file : named)
        rows.append(QJsonObject{{u"path"_s, file.filename},
                                {u"copied"_s, to_copy.contains(file.filename)},
                                {u"proof"_s, proof_name(proofs[file.filename].proof)}});
    for (const QString &name : index_files) {
        QJsonObject row{
            {u"path"_s, name}, {u"copied"_s, true}, {u"proof"_s, proof_name(Proof::ReadBack)}};
        if (!url.isEmpty())
            row.insert(u"served"_s, !served_wrong.contains(name));
        rows.append(row);
    }
    json_set(u"files"_s, rows);
    if (!served_wrong.isEmpty())
        throw std::runtime_error(
            u"%1 now holds the new index files, but %2 serves another %3: a cache in front most "
            "likely keeps an older copy (one that ignores Cache-Control: see the caching rules), "
            "or that address is not served from %1; players behind it get the old publication "
            "until it lets go"_s.arg(destination.text(), url, served_wrong.join(u", "_s))
                .toStdString());

    destination.remove(to_remove);
    for (const QString &name : to_remove)
        print(u"removed "_s + name);
    for (const QString &name : kept)
        print(u"keeping %1: no entry names it, but it is newer than %2 hour(s), and a launcher "
              "may still be fetching it"_s.arg(name)
                  .arg(hours));
    QMap<Proof, int> counts;
    for (const Destination::Proven &proven : proofs)
        ++counts[proven.proof];
    QStringList said;
    for (const Proof proof : {Proof::Sha256There, Proof::Sha256ReadBack, Proof::ReadBack,
                              Proof::ChecksumThere, Proof::Size})
        if (counts.value(proof) > 0)
            said.append(u"%1 %2"_s.arg(counts.value(proof)).arg(proof_words(proof)));
    print(u"proven at %1: %2; the index files read back after the rename%3"_s.arg(
        destination.text(), said.isEmpty() ? u"no named file"_s : said.join(u", "_s),
        url.isEmpty() ? QString() : u" and through "_s + url));
    size_note();
    summary(u"copied and checked"_s, u"replaced"_s, u"removed"_s);
    return 0;
}

} // namespace publish::commands
