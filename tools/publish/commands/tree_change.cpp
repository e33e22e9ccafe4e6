#include "commands/tree_change.h"

#include "commands/output.h"
#include "updater/install/launcher_files.h"

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;

QString first_difference(const updater::FileList &published, const updater::FileList &other)
{
    for (const updater::ListedFile &file : published.files()) {
        const std::optional<updater::ListedFile> there = other.find(file.path);
        if (!there)
            return file.path + u" is published but missing from it"_s;
        if (*there != file)
            return file.path + u" differs"_s;
    }
    for (const updater::ListedFile &file : other.files()) {
        if (!published.find(file.path))
            return file.path + u" is in it but not published"_s;
    }
    return {};
}

TreeChange change_of(const updater::FileList &list, const std::optional<updater::FileList> &latest)
{
    TreeChange change{list, {}, {}};
    for (const updater::ListedFile &file : change.list.files()) {
        const std::optional<updater::ListedFile> before =
            latest ? latest->find(file.path) : std::nullopt;
        if (!before || *before != file || before->path != file.path)
            change.packed.append(file);
    }
    if (latest)
        change.removed = dropped_between(*latest, change.list);
    return change;
}

QStringList dropped_between(const updater::FileList &before, const updater::FileList &after)
{
    QStringList dropped;
    for (const updater::ListedFile &file : before.files()) {
        if (!after.find(file.path))
            dropped.append(file.path);
    }
    return dropped;
}

void warn_of_dropped_launcher_files(const QStringList &dropped, int version)
{
    for (const QString &path : dropped) {
        if (updater::is_launcher_file(path))
            print(u"warning: version %1 drops %2, one of the launcher's own files; launchers "
                  "never remove their own files, so players keep the copy they have (keep it "
                  "in the tree to go on shipping it)"_s.arg(version)
                      .arg(path));
    }
}

} // namespace publish::commands
