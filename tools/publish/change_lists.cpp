#include "change_lists.h"

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "update_directory.h"
#include "updater/fetch/source_fetcher.h"
#include "updater/formats/change_list.h"
#include "updater/formats/sha256.h"

namespace publish {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

WrittenChanges write_changes(const std::filesystem::path &update_dir, const updater::FileList &base,
                             const updater::FileList &result)
{
    const QByteArray bytes =
        updater::compressed_change_list(updater::changes_between(base, result));
    const updater::Sha256Digest digest = updater::Sha256Digest::of(bytes);
    WrittenChanges written{{u"changes-%1.zst"_s.arg(digest.text().first(24)), digest, bytes.size()},
                           false};
    const std::filesystem::path path = update_dir / to_path(written.reference.filename);
    if (read_file(path) != bytes) {
        fs::write_replacing(path, bytes);
        written.new_file = true;
    }
    return written;
}

QString change_list_fault(const std::filesystem::path &update_dir,
                          const updater::UpdateEntry &entry,
                          const std::optional<updater::FileList> &before,
                          const updater::FileList &list)
{
    const updater::FileListReference &reference = *entry.changes;
    const std::optional<QByteArray> bytes = read_file(update_dir / to_path(reference.filename));
    if (!bytes)
        return u"is missing"_s;
    if (bytes->size() != reference.size || updater::Sha256Digest::of(*bytes) != reference.sha256)
        return u"is not the file the index names (its size or sha256 differs)"_s;
    if (!before)
        return u"has no list before it to change"_s;
    try {
        const updater::FileList made = updater::apply_changes(
            *before, updater::read_compressed_change_list(*bytes, updater::FILE_LIST_LIMIT));
        if (made != list)
            return u"does not make the version's list"_s;
    } catch (const updater::ChangeListError &error) {
        return u"cannot be used: "_s + QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace publish
