#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace updater::zip_decoders {

// The methods whose raw bytes are decoded here rather than by libzip: stored and deflate, so that
// members decode on several threads while one libzip handle only hands out their raw bytes, and
// LZMA (14) and Zstandard (93), which Debian's libzip 1.7 cannot decode at all. Others (bzip2)
// are libzip's.
bool decodes_raw(int method);

// Whether the method's decoder may claim a large window (LZMA, Zstandard): few of them run at once.
bool has_large_window(int method);

// The buffer size for one member: its size, at least 4 KiB and at most 1 MiB. Small members are
// the many, and a full 1 MiB buffer for each of them costs more than their data.
std::size_t piece_size(std::uint64_t member_size);

using Sink = std::function<void(const char *data, std::size_t size)>;
// Fills `data` with up to `size` raw bytes of the member; 0 at the end of its data.
using Source = std::function<std::size_t(char *data, std::size_t size)>;

// Decodes the raw bytes of a member (as libzip gives them with ZIP_FL_COMPRESSED) of `raw_size`
// bytes, hands the output to `sink` in pieces of at most 1 MiB, and checks its size and CRC-32
// against the central directory. Throws InvalidArchiveError on a CRC or size mismatch,
// UnreadableMemberError when the data does not decode.
void decode_raw_member(const Source &raw, std::uint64_t raw_size, int method,
                       std::uint64_t expected_size, std::uint32_t expected_crc, const Sink &sink);

} // namespace updater::zip_decoders
