#pragma once

#include <optional>

#include <QString>

#include "updater/formats/sha256.h"

namespace updater {

// Where a version's file list lies beside its package, and what it must be.
struct FileListReference {
    QString filename;
    Sha256Digest sha256;
    qint64 size = 0;

    friend bool operator==(const FileListReference &, const FileListReference &) = default;
};

// A patch package beside the version's full package: what turns the tree of version `from` into
// this version's, for fewer bytes.
struct PatchReference {
    QString filename;
    Sha256Digest sha256;
    qint64 size = 0;
    int from = 0;

    friend bool operator==(const PatchReference &, const PatchReference &) = default;
};

// One entry of the update manifest: immutable once parsed.
struct UpdateEntry {
    int version = 0;
    QString filename;
    // The package's SHA-256, which the index may write in either letter case.
    std::optional<Sha256Digest> sha256 = std::nullopt;
    // The index's own text for it when that is not the digest's one form: upper case, or no
    // digest at all, which still names one that no package matches. The tool writes it back as
    // it found it. So ask has_sha256() and package_matches() rather than `sha256` alone.
    QString sha256_spelling = {};
    // The package's length in bytes: no download may run past it.
    std::optional<qint64> size = std::nullopt;
    // The complete tree of this version, when the directory records it.
    std::optional<FileListReference> files = std::nullopt;
    // What changed from the tree of the entry before (formats/change_list), compressed: a
    // launcher holding that tree's list makes this one from it. Used only beside `files`, whose
    // digest the list it makes must have.
    std::optional<FileListReference> changes = std::nullopt;
    std::optional<PatchReference> patch = std::nullopt;
    // The version's whole tree in one package: the way for a fresh install or a player far
    // behind.
    std::optional<FileListReference> snapshot = std::nullopt;

    // Whether the index names the package's digest, readable or not.
    bool has_sha256() const { return sha256 || !sha256_spelling.isEmpty(); }
    // Whether a package of `digest` is the one the entry names: any is when it names none.
    bool package_matches(const Sha256Digest &digest) const
    {
        return !has_sha256() || sha256 == digest;
    }
    // The package's digest as the index writes it; empty when it names none.
    QString sha256_text() const
    {
        return sha256_spelling.isEmpty() && sha256 ? sha256->text() : sha256_spelling;
    }

    friend bool operator==(const UpdateEntry &, const UpdateEntry &) = default;
};

} // namespace updater
