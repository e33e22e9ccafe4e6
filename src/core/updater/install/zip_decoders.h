#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct zip_file;

namespace updater::zip_decoders {

// Debian's libzip 1.7 reads stored, deflate and bzip2 members but not LZMA (14) or Zstandard
// (93). For those the member's raw compressed bytes are decoded here. The switch asks libzip
// first, so a libzip that decodes a method itself takes it over without a change here.
bool decodes_itself(int method);

// The buffer size for one member: its size, at least 4 KiB and at most 1 MiB. Small members are
// the many, and a full 1 MiB buffer for each of them costs more than their data.
std::size_t piece_size(std::uint64_t member_size);

using Sink = std::function<void(const char *data, std::size_t size)>;

// Decodes the raw bytes of a member opened with ZIP_FL_COMPRESSED, hands the output to `sink`
// in pieces of at most 1 MiB, and checks its size and CRC-32 against the central directory.
// Throws InvalidArchiveError on a CRC or size mismatch, UnreadableMemberError when the data does
// not decode.
void decode_raw_member(zip_file *raw, int method, std::uint64_t expected_size,
                       std::uint32_t expected_crc, const Sink &sink);

} // namespace updater::zip_decoders
