#pragma once

#include <optional>

#include <QString>

namespace updater {

// One entry of the update manifest: immutable once parsed.
struct UpdateEntry {
    int version = 0;
    QString filename;
    std::optional<QString> sha256;
    // The package's length in bytes: no download may run past it.
    std::optional<qint64> size;

    friend bool operator==(const UpdateEntry &, const UpdateEntry &) = default;
};

} // namespace updater
