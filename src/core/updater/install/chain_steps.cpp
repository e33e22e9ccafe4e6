#include "updater/install/chain_steps.h"

#include <QHash>

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/install/overlay_tree.h"
#include "updater/update_error.h"

namespace updater {

using namespace Qt::Literals::StringLiterals;

void check_step(const std::filesystem::path &step, const FileList &list, int version,
                const std::optional<PatchIndex> &made_by)
{
    QHash<QString, PatchedFile> made;
    if (made_by) {
        for (const PatchedFile &file : made_by->files)
            made.insert(file.path, file);
    }
    fs::visit_tree(step, [&](const fs::TreeEntry &entry) {
        if (entry.kind == fs::TreeEntry::Kind::Folder)
            return;
        const QString path = fs::to_qstring(entry.relative.generic_u16string());
        const std::optional<ListedFile> listed = list.find(path);
        if (entry.kind == fs::TreeEntry::Kind::Link || !listed || listed->path != path)
            throw UpdateError(FailureCode::PackageCorrupted,
                              u"O pacote da versão "_s + QString::number(version)
                                  + u" traz um arquivo que a lista não registra: "_s + path);
        const auto record = made.constFind(path);
        if (record != made.constEnd()
            && (record->result_sha256 != listed->sha256 || record->result_size != listed->size))
            throw UpdateError(FailureCode::PackageCorrupted,
                              u"A correção da versão "_s + QString::number(version)
                                  + u" faz um arquivo que a lista não registra: "_s + path);
    });
}

void add_chain_step(const std::filesystem::path &chain, const std::filesystem::path &step,
                    const FileList &list)
{
    // Deepest first, so a folder is looked at once what it held is gone. The chain is the run's
    // own folder: nothing in it is anyone else's.
    std::vector<fs::TreeEntry> entries = fs::walk_tree(chain);
    for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry) {
        const std::filesystem::path path = chain / entry->relative;
        if (entry->kind == fs::TreeEntry::Kind::Folder) {
            std::error_code ignored;
            if (std::filesystem::is_empty(path, ignored))
                std::filesystem::remove(path);
        } else if (!list.find(fs::to_qstring(entry->relative.generic_u16string()))) {
            std::filesystem::remove(path);
        }
    }
    _overlay_tree(step, chain);
}

} // namespace updater
