#pragma once

#include <optional>

#include <QString>

namespace updater {

// Where a version's file list lies beside its package, and what it must be.
struct FileListReference {
    QString filename;
    QString sha256;
    qint64 size = 0;

    friend bool operator==(const FileListReference &, const FileListReference &) = default;
};

// A patch package beside the version's full package: what turns the tree of version `from` into
// this version's, for fewer bytes.
struct PatchReference {
    QString filename;
    QString sha256;
    qint64 size = 0;
    int from = 0;

    friend bool operator==(const PatchReference &, const PatchReference &) = default;
};

// One entry of the update manifest: immutable once parsed.
struct UpdateEntry {
    int version = 0;
    QString filename;
    std::optional<QString> sha256 = std::nullopt;
    // The package's length in bytes: no download may run past it.
    std::optional<qint64> size = std::nullopt;
    // The complete tree of this version, when the directory records it.
    std::optional<FileListReference> files = std::nullopt;
    std::optional<PatchReference> patch = std::nullopt;
    // The version's whole tree in one package: the way for a fresh install or a player far
    // behind.
    std::optional<FileListReference> snapshot = std::nullopt;

    friend bool operator==(const UpdateEntry &, const UpdateEntry &) = default;
};

} // namespace updater
