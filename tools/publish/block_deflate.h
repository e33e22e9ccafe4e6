#pragma once

#include <filesystem>
#include <functional>

#include <QtGlobal>

namespace publish {

// Members at least this large deflate in blocks on every core; below it, a member is one core's
// work among others.
inline constexpr qint64 BLOCK_DEFLATE_BYTES = 16 * 1024 * 1024;

// Deflates `file` on every core into `archive`, an archive of that one member, which a package
// then takes as its compressed bytes. The member is one deflate stream made of independent
// blocks, each primed with the 32 KiB before it and ended by a flush to a byte boundary, as
// parallel gzip tools make it: every deflate reader reads it as any other. `done` is told the
// fraction done now and then, on the calling thread. Throws std::runtime_error.
void block_deflate(const std::filesystem::path &file, const std::filesystem::path &archive,
                   int level, const std::function<void(double)> &done);

} // namespace publish
