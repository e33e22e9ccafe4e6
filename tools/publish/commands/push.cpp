#include "commands/push.h"

#include <filesystem>
#include <stdexcept>

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include "commands/leftovers.h"
#include "commands/output.h"
#include "commands/prune.h"
#include "destination.h"
#include "fs/path_text.h"
#include "progress.h"
#include "update_directory.h"
#include "updater/formats/publication.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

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

// Whether the destination's copy of `name` is not the source's: missing, another size, or
// another time to the second (what rsync and rclone compare too).
bool needs_copy(const QHash<QString, Destination::Listed> &there, const QFileInfo &here)
{
    const auto it = there.constFind(here.fileName());
    if (it == there.cend())
        return true;
    const qint64 seconds_apart =
        std::abs(it->modified.toSecsSinceEpoch() - here.lastModified().toSecsSinceEpoch());
    return it->size != here.size() || seconds_apart > 1;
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
    const int hours = prune_grace_hours(arguments);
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
    }
    QStringList index_files{u"Updates.xml"_s, u"version.txt"_s};
    if (signed_folder)
        index_files.append(QString::fromLatin1(updater::PUBLICATION_FILE));
    for (const QString &name : index_files)
        if (!std::filesystem::is_regular_file(update_dir / to_path(name)))
            throw std::runtime_error(
                u"%1 is missing from %2"_s.arg(name, fs::to_qstring(update_dir)).toStdString());

    QHash<QString, Destination::Listed> there;
    for (const Destination::Listed &item : destination.list())
        there.insert(item.name, item);
    QStringList to_copy;
    qint64 bytes = 0;
    for (const NamedFile &file : named) {
        const QFileInfo info(fs::to_qstring(update_dir / to_path(file.filename)));
        if (needs_copy(there, info)) {
            to_copy.append(file.filename);
            bytes += info.size();
        }
    }
    // The index files keep their names and sizes from one publish to the next (a statement is
    // always as long), so only their content tells: the transport compares checksums.
    const QStringList changed = destination.differing(update_dir, index_files);
    QStringList to_replace;
    for (const QString &name : index_files)
        if (changed.contains(name))
            to_replace.append(name);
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
    json_set(u"copied"_s, QJsonArray::fromStringList(to_copy));
    json_set(u"copied_bytes"_s, bytes);
    json_set(u"index_replaced"_s, QJsonArray::fromStringList(to_replace));
    json_set(u"removed"_s, QJsonArray::fromStringList(to_remove));
    json_set(u"kept"_s, QJsonArray::fromStringList(kept));
    if (prune_wanted)
        json_set(u"older_than_hours"_s, hours);

    // The last line, for a dry run ("would copy") and for the push itself ("copied").
    const auto summary = [&](const QString &copy, const QString &replace, const QString &remove) {
        print(u"%1: %2 %3 file(s), %4 MiB, then %5 %6 of the index files%7"_s
                  .arg(destination.text(), copy)
                  .arg(to_copy.size())
                  .arg(static_cast<double>(bytes) / MEBIBYTE, 0, 'f', 1)
                  .arg(replace)
                  .arg(to_replace.size())
                  .arg(prune_wanted ? u", then %1 %2 file(s) no entry names"_s.arg(remove).arg(
                           to_remove.size())
                                    : QString()));
    };
    if (dry_run) {
        if (list) {
            for (const QString &name : to_copy)
                print(u"would copy "_s + name);
            for (const QString &name : to_replace)
                print(u"would then replace "_s + name);
            for (const QString &name : to_remove)
                print(u"would then remove "_s + name);
            for (const QString &name : kept)
                print(
                    u"would keep %1: no entry names it, but it is newer than %2 hour(s)"_s.arg(name)
                        .arg(hours));
        }
        summary(u"would copy"_s, u"replace"_s, u"remove"_s);
        return 0;
    }

    qint64 done_bytes = 0;
    int done_files = 0;
    Progress progress(u"pushing"_s, to_copy.size(), bytes);
    try {
        destination.copy(update_dir, to_copy, [&](const QString &name) {
            if (!to_copy.contains(name))
                return;
            done_bytes += QFileInfo(fs::to_qstring(update_dir / to_path(name))).size();
            ++done_files;
            progress.update(bytes > 0 ? static_cast<double>(done_bytes) / static_cast<double>(bytes)
                                      : static_cast<double>(done_files)
                                            / static_cast<double>(to_copy.size()));
        });
    } catch (const std::exception &error) {
        QStringList failed;
        try {
            failed = destination.differing(update_dir, to_copy);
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
    // Each copy is checked where it landed before anything names it there.
    QStringList bad = destination.differing(update_dir, to_copy);
    QHash<QString, qint64> sizes_there;
    for (const Destination::Listed &item : destination.list())
        sizes_there.insert(item.name, item.size);
    for (const NamedFile &file : named) {
        const qint64 size = QFileInfo(fs::to_qstring(update_dir / to_path(file.filename))).size();
        if (sizes_there.value(file.filename, -1) != size && !bad.contains(file.filename))
            bad.append(file.filename);
    }
    if (!bad.isEmpty())
        throw std::runtime_error(
            u"%1 did not arrive whole at %2 (its size or checksum there differs); nothing of the "
            "index was replaced, so players still get what was served before"_s
                .arg(bad.join(u", "_s), destination.text())
                .toStdString());
    destination.replace_in_order(update_dir, to_replace);
    const QStringList bad_index = destination.differing(update_dir, to_replace);
    if (!bad_index.isEmpty())
        throw std::runtime_error(u"%1 did not arrive whole at %2; push again"_s
                                     .arg(bad_index.join(u", "_s), destination.text())
                                     .toStdString());
    destination.remove(to_remove);
    for (const QString &name : to_remove)
        print(u"removed "_s + name);
    for (const QString &name : kept)
        print(u"keeping %1: no entry names it, but it is newer than %2 hour(s), and a launcher "
              "may still be fetching it"_s.arg(name)
                  .arg(hours));
    summary(u"copied and checked"_s, u"replaced"_s, u"removed"_s);
    return 0;
}

} // namespace publish::commands
