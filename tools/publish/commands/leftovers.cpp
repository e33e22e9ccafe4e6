#include "commands/leftovers.h"

#include <algorithm>

#include <QRegularExpression>

#include "commands/output.h"
#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "updater/formats/manifest.h"

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;

QList<std::pair<QString, Leftover>> leftovers(const std::filesystem::path &update_dir,
                                              const QList<updater::UpdateEntry> &entries)
{
    QStringList referenced;
    for (const updater::UpdateEntry &entry : entries) {
        for (const QString &name : updater::named_files(entry))
            referenced.append(name.toLower());
    }
    static const QRegularExpression package(
        u"^[A-Za-z0-9][A-Za-z0-9._-]*-[0-9]+(-full-[0-9]+|-from-[0-9]+)?\\.zip$"_s);
    static const QRegularExpression list(
        u"^(files-[0-9a-f]{24}\\.txt|changes-[0-9a-f]{24}\\.zst)$"_s);
    // The temporary names of replacing writes come from the one place that makes them; libzip
    // writes an archive under its name and six random characters before its own rename.
    static const QRegularExpression unfinished(
        u"^(\\..+\\.partial(\\.[A-Za-z0-9]{6})?|(Updates\\.xml|version\\.txt|publication\\.txt|"
        u"files-[0-9a-f]{24}\\.txt|changes-[0-9a-f]{24}\\.zst)"_s
        + QRegularExpression::escape(QString::fromLatin1(fs::TEMPORARY_SUFFIX)) + u")$"_s);
    QList<std::pair<QString, Leftover>> found;
    for (const std::filesystem::directory_entry &item :
         std::filesystem::directory_iterator(update_dir)) {
        const QString name = fs::to_qstring(item.path().filename());
        if (!item.is_regular_file() || item.is_symlink())
            continue;
        if (unfinished.match(name).hasMatch())
            found.append({name, Leftover::Unfinished});
        else if ((package.match(name).hasMatch() || list.match(name).hasMatch())
                 && !referenced.contains(name.toLower()))
            found.append({name, Leftover::Unlisted});
    }
    std::sort(found.begin(), found.end());
    return found;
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
