#pragma once

#include <filesystem>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QSet>

#include "updater/formats/file_list.h"
#include "updater/formats/update_entry.h"

namespace publish {

// What `check` has proven of an update directory, kept in the tool's cache folder, so that each
// version is proven once: a claim names the digests of every file it was proven from, so a file
// that changes makes a claim nobody asks for any more, and the proof is made again.
class ProofRecord {
public:
    // The record of `update_dir`; none is an empty record.
    explicit ProofRecord(const std::filesystem::path &update_dir);

    // That the package of `sha256` unpacks with the launcher's extraction and brings nothing
    // that only the launcher writes.
    static QByteArray package_claim(const updater::Sha256Digest &sha256);
    // That installing the history through a version leaves its list: `before`, the claim of the
    // version before it (empty for the first), its package's digest and its list (if any), so a
    // version's claim stands for every earlier package and list too.
    static QByteArray version_claim(const QByteArray &before, const updater::Sha256Digest &package,
                                    const std::optional<updater::FileListReference> &list);
    // That the patch of `sha256`, applied to the tree `base` claims, makes `list`.
    static QByteArray patch_claim(const updater::Sha256Digest &sha256, const QByteArray &base,
                                  const std::optional<updater::FileListReference> &list);
    // That the change list of `sha256` makes `list` of `before`, the list of the version before.
    static QByteArray changes_claim(const updater::Sha256Digest &sha256,
                                    const updater::FileListReference &before,
                                    const updater::FileListReference &list);
    // That the snapshot of `sha256` holds exactly `list`.
    static QByteArray snapshot_claim(const updater::Sha256Digest &sha256,
                                     const updater::FileListReference &list);

    bool holds(const QByteArray &claim) const { return claims_.contains(claim); }
    // The version claim and list of the tree whose files the cache keeps for the next check.
    const std::optional<std::pair<QByteArray, updater::FileListReference>> &tree() const
    {
        return tree_;
    }

    // Replaces the record with `claims` and the tree the cache keeps for the next check.
    void write(const QSet<QByteArray> &claims,
               const std::optional<std::pair<QByteArray, updater::FileListReference>> &tree);

private:
    std::filesystem::path path_;
    QSet<QByteArray> claims_;
    std::optional<std::pair<QByteArray, updater::FileListReference>> tree_;
};

} // namespace publish
