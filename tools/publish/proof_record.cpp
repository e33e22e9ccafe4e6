#include "proof_record.h"

#include <algorithm>

#include <QFile>

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "tree_cache.h"

namespace publish {
namespace {

constexpr char HEADER[] = "brennoch-proofs 1";
constexpr char TREE[] = "tree ";

QByteArray list_text(const std::optional<updater::FileListReference> &list)
{
    return list ? list->sha256.hex() + ' ' + QByteArray::number(list->size) : QByteArray("-");
}

} // namespace

ProofRecord::ProofRecord(const std::filesystem::path &update_dir)
    : path_(update_dir / TREE_CACHE_FOLDER / "proven.txt")
{
    QFile file(fs::to_qstring(path_));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.value(0) != HEADER)
        return;
    for (const QByteArray &line : lines.sliced(1)) {
        if (!line.startsWith(TREE)) {
            if (!line.isEmpty())
                claims_.insert(line);
            continue;
        }
        // "tree CLAIM FILENAME SHA256 SIZE", the claim itself being "version DIGEST".
        const QList<QByteArray> fields = line.split(' ');
        const std::optional<updater::Sha256Digest> sha256 =
            updater::Sha256Digest::from_hex(fields.value(4));
        bool size_ok = false;
        const qint64 size = fields.value(5).toLongLong(&size_ok);
        if (fields.size() == 6 && sha256 && size_ok)
            tree_ = {{fields[1] + ' ' + fields[2],
                      updater::FileListReference{QString::fromUtf8(fields[3]), *sha256, size}}};
    }
}

QByteArray ProofRecord::package_claim(const updater::Sha256Digest &sha256)
{
    return "package " + sha256.hex();
}

QByteArray ProofRecord::version_claim(const QByteArray &before,
                                      const updater::Sha256Digest &package,
                                      const std::optional<updater::FileListReference> &list)
{
    return "version "
           + updater::Sha256Digest::of(
                 QByteArray(before + '\n' + package.hex() + '\n' + list_text(list)))
                 .hex();
}

QByteArray ProofRecord::patch_claim(const updater::Sha256Digest &sha256, const QByteArray &base,
                                    const std::optional<updater::FileListReference> &list)
{
    return "patch " + sha256.hex() + ' '
           + updater::Sha256Digest::of(QByteArray(base + '\n' + list_text(list))).hex();
}

QByteArray ProofRecord::changes_claim(const updater::Sha256Digest &sha256,
                                      const updater::FileListReference &before,
                                      const updater::FileListReference &list)
{
    return "changes " + sha256.hex() + ' ' + before.sha256.hex() + ' ' + list.sha256.hex();
}

QByteArray ProofRecord::snapshot_claim(const updater::Sha256Digest &sha256,
                                       const updater::FileListReference &list)
{
    return "snapshot " + sha256.hex() + ' ' + list.sha256.hex();
}

void ProofRecord::write(
    const QSet<QByteArray> &claims,
    const std::optional<std::pair<QByteArray, updater::FileListReference>> &tree)
{
    QList<QByteArray> sorted(claims.cbegin(), claims.cend());
    std::sort(sorted.begin(), sorted.end());
    QByteArray text = QByteArray(HEADER) + '\n';
    for (const QByteArray &claim : sorted)
        text += claim + '\n';
    if (tree)
        text += TREE + tree->first + ' ' + tree->second.filename.toUtf8() + ' '
                + tree->second.sha256.hex() + ' ' + QByteArray::number(tree->second.size) + '\n';
    std::filesystem::create_directories(path_.parent_path());
    fs::write_replacing(path_, text);
    claims_ = claims;
    tree_ = tree;
}

} // namespace publish
