#include "commands/tree_change.h"

#include "history.h"

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;

QString first_difference(const updater::FileList &published, const updater::FileList &other)
{
    for (const updater::ListedFile &file : published.files()) {
        const updater::ListedFile *there = other.find(file.path);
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

TreeChange change_of(const std::filesystem::path &tree, const QStringList &members,
                     const std::optional<updater::FileList> &latest)
{
    TreeChange change{publish::list_of_tree(tree, members), {}, {}};
    for (const updater::ListedFile &file : change.list.files()) {
        const updater::ListedFile *before = latest ? latest->find(file.path) : nullptr;
        if (!before || *before != file || before->path != file.path)
            change.packed.append(file);
    }
    for (const updater::ListedFile &file :
         latest ? latest->files() : QList<updater::ListedFile>()) {
        if (!change.list.find(file.path))
            change.removed.append(file.path);
    }
    return change;
}

} // namespace publish::commands
