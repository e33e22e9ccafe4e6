#pragma once

#include <optional>

#include <QString>

namespace updater {

// One entry of the update manifest: immutable once parsed.
struct UpdateEntry {
    int version = 0;
    QString filename;
    std::optional<QString> sha256;

    friend bool operator==(const UpdateEntry &, const UpdateEntry &) = default;
};

} // namespace updater
