#include "commands/leftovers.h"

#include <algorithm>

#include <QRegularExpression>

#include "commands/output.h"
#include "fs/atomic_file.h"
#include "fs/path_text.h"

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;

QList<NamedFile> named_files(const QList<updater::UpdateEntry> &entries)
{
    QList<NamedFile> named;
    QStringList seen;
    const auto add = [&](NamedFile file) {
        // Names compare as on Windows, where the players are.
        if (seen.contains(file.filename.toLower()))
            return;
        seen.append(file.filename.toLower());
        named.append(std::move(file));
    };
    for (const updater::UpdateEntry &entry : entries) {
        add({entry.filename, NamedKind::Package, entry.version, entry.sha256, entry.size});
        if (entry.files)
            add({entry.files->filename, NamedKind::List, entry.version, entry.files->sha256,
                 entry.files->size});
        if (entry.patch)
            add({entry.patch->filename, NamedKind::Patch, entry.version, entry.patch->sha256,
                 entry.patch->size});
        if (entry.snapshot)
            add({entry.snapshot->filename, NamedKind::Snapshot, entry.version,
                 entry.snapshot->sha256, entry.snapshot->size});
    }
    return named;
}

QString kind_name(NamedKind kind)
{
    switch (kind) {
    case NamedKind::Package:
        return u"package"_s;
    case NamedKind::List:
        return u"file list"_s;
    case NamedKind::Patch:
        return u"patch"_s;
    case NamedKind::Snapshot:
        return u"snapshot"_s;
    }
    return {};
}

QList<std::pair<QString, Leftover>> leftovers_among(const QStringList &names,
                                                    const QList<updater::UpdateEntry> &entries)
{
    QStringList referenced;
    for (const NamedFile &file : named_files(entries))
        referenced.append(file.filename.toLower());
    static const QRegularExpression package(
        u"^[A-Za-z0-9][A-Za-z0-9._-]*-[0-9]+(-full-[0-9]+|-from-[0-9]+)?\\.zip$"_s);
    static const QRegularExpression list(u"^files-[0-9a-f]{24}\\.txt$"_s);
    // The temporary names of replacing writes come from the one place that makes them; libzip
    // writes an archive under its name and six random characters before its own rename.
    static const QRegularExpression unfinished(
        u"^(\\..+\\.partial(\\.[A-Za-z0-9]{6})?|(Updates\\.xml|version\\.txt|publication\\.txt|"
        u"files-[0-9a-f]{24}"
        "\\.txt)"_s
        + QRegularExpression::escape(QString::fromLatin1(fs::TEMPORARY_SUFFIX)) + u")$"_s);
    QList<std::pair<QString, Leftover>> found;
    for (const QString &name : names) {
        if (unfinished.match(name).hasMatch())
            found.append({name, Leftover::Unfinished});
        else if ((package.match(name).hasMatch() || list.match(name).hasMatch())
                 && !referenced.contains(name.toLower()))
            found.append({name, Leftover::Unlisted});
    }
    std::sort(found.begin(), found.end());
    return found;
}

QList<std::pair<QString, Leftover>> leftovers(const std::filesystem::path &update_dir,
                                              const QList<updater::UpdateEntry> &entries)
{
    QStringList names;
    for (const std::filesystem::directory_entry &item :
         std::filesystem::directory_iterator(update_dir)) {
        if (item.is_regular_file() && !item.is_symlink())
            names.append(fs::to_qstring(item.path().filename()));
    }
    return leftovers_among(names, entries);
}

void remove_unfinished(const std::filesystem::path &update_dir)
{
    for (const auto &[name, kind] : leftovers(update_dir, {})) {
        if (kind != Leftover::Unfinished)
            continue;
        std::filesystem::remove(update_dir / fs::to_path(name));
        print(u"removed %1, left by a run that did not finish"_s.arg(name));
    }
}

} // namespace publish::commands
