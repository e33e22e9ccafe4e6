#include "updater/install/zip_decoders.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "updater/update_error.h"

namespace updater::zip_decoders {
namespace {

constexpr int METHOD_STORE = 0;
constexpr int METHOD_DEFLATE = 8;
constexpr int METHOD_LZMA = 14;
constexpr int METHOD_ZSTD = 93;
constexpr std::size_t PIECE = 1 << 20;

// Reads the next piece of raw member data; an empty result is the end of the data.
std::size_t read_raw(const Source &raw, std::vector<char> &buffer)
{
    return raw(buffer.data(), buffer.size());
}

// Counts what the decoder produced and checks it against the central directory at the end.
class CheckedSink {
public:
    CheckedSink(const Sink &sink, std::uint64_t size, std::uint32_t crc)
        : sink_(sink), expected_size_(size), expected_crc_(crc)
    {
    }
    void operator()(const char *data, std::size_t size)
    {
        if (size == 0)
            return;
        size_ += size;
        if (size_ > expected_size_)
            throw InvalidArchiveError("member data is longer than its recorded size");
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef *>(data), size);
        sink_(data, size);
    }
    void finish() const
    {
        if (size_ != expected_size_)
            throw InvalidArchiveError("member data is shorter than its recorded size");
        if (crc_ != expected_crc_)
            throw InvalidArchiveError("CRC error");
    }

private:
    const Sink &sink_;
    std::uint64_t expected_size_;
    std::uint32_t expected_crc_;
    std::uint64_t size_ = 0;
    uLong crc_ = crc32_z(0, nullptr, 0);
};

// A member's header names the memory its decoder needs; no real package needs more than the
// largest presets use (LZMA's tops out at a 64 MiB dictionary, zstd's at a 128 MiB window), and a
// claim beyond it makes the member undecodable rather than the launcher allocate gigabytes.
constexpr std::uint64_t LZMA_MEMORY_LIMIT = 80 * 1024 * 1024;
constexpr int ZSTD_WINDOW_LOG_LIMIT = 27;

void decode_zstd(const Source &raw, std::uint64_t raw_size, std::uint64_t expected_size,
                 CheckedSink &out)
{
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                      &ZSTD_freeDStream);
    if (!stream
        || ZSTD_isError(
            ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_LIMIT)))
        throw std::bad_alloc();
    std::vector<char> input(piece_size(raw_size));
    std::vector<char> output(piece_size(expected_size));
    // zstd keeps the last byte of a frame until all of its output has been handed out, so the
    // loop ends with the frame exactly when the input is used up.
    std::size_t last_result = 1;
    bool any_input = false;
    while (const std::size_t got = read_raw(raw, input)) {
        any_input = true;
        ZSTD_inBuffer in{input.data(), got, 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer piece{output.data(), output.size(), 0};
            last_result = ZSTD_decompressStream(stream.get(), &piece, &in);
            if (ZSTD_isError(last_result))
                throw UnreadableMemberError(ZSTD_getErrorName(last_result));
            out(output.data(), piece.pos);
        }
    }
    if (!any_input || last_result != 0)
        throw UnreadableMemberError("Zstandard data ends inside a frame");
}

// A ZIP LZMA member starts with a 4-byte version and size prefix and the 5 property bytes; the
// ".lzma" format wants the properties followed by the uncompressed size.
void decode_lzma(const Source &raw, std::uint64_t raw_size, std::uint64_t expected_size,
                 CheckedSink &out)
{
    std::vector<char> input(piece_size(raw_size));
    std::vector<char> output(piece_size(expected_size));
    std::size_t got = read_raw(raw, input);
    std::size_t offset = 0;
    if (got < 9)
        throw UnreadableMemberError("LZMA data too short for its header");
    const std::size_t properties_size =
        static_cast<unsigned char>(input[2]) | (static_cast<unsigned char>(input[3]) << 8);
    if (properties_size != 5 || got < 4 + properties_size)
        throw UnreadableMemberError("unsupported LZMA properties");
    std::array<std::uint8_t, 13> header{};
    for (std::size_t i = 0; i < 5; ++i)
        header[i] = static_cast<std::uint8_t>(input[4 + i]);
    for (std::size_t i = 0; i < 8; ++i)
        header[5 + i] = static_cast<std::uint8_t>(expected_size >> (8 * i));
    offset = 4 + properties_size;

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, LZMA_MEMORY_LIMIT) != LZMA_OK)
        throw std::bad_alloc();
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&stream, &lzma_end);

    auto feed = [&](const std::uint8_t *data, std::size_t size, lzma_action action) {
        stream.next_in = data;
        stream.avail_in = size;
        for (;;) {
            stream.next_out = reinterpret_cast<std::uint8_t *>(output.data());
            stream.avail_out = output.size();
            const lzma_ret result = lzma_code(&stream, action);
            out(output.data(), output.size() - stream.avail_out);
            if (result == LZMA_STREAM_END)
                return true;
            if (result == LZMA_MEMLIMIT_ERROR)
                throw UnreadableMemberError("LZMA data claims a dictionary beyond the limit");
            if (result != LZMA_OK)
                throw UnreadableMemberError("LZMA data does not decode");
            if (stream.avail_in == 0 && stream.avail_out != 0)
                return false;
        }
    };
    bool ended = feed(header.data(), header.size(), LZMA_RUN);
    while (!ended && got > 0) {
        ended = feed(reinterpret_cast<const std::uint8_t *>(input.data()) + offset, got - offset,
                     LZMA_RUN);
        offset = 0;
        if (!ended)
            got = read_raw(raw, input);
    }
    if (!ended)
        ended = feed(nullptr, 0, LZMA_FINISH);
    if (!ended)
        throw UnreadableMemberError("LZMA data ends too soon");
}

void copy_stored(const Source &raw, std::uint64_t raw_size, CheckedSink &out)
{
    std::vector<char> buffer(piece_size(raw_size));
    while (const std::size_t got = read_raw(raw, buffer))
        out(buffer.data(), got);
}

void decode_deflate(const Source &raw, std::uint64_t raw_size, std::uint64_t expected_size,
                    CheckedSink &out)
{
    z_stream stream{};
    // Raw deflate, as ZIP stores it: no zlib header, a window of 32 KiB.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        throw std::bad_alloc();
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, &inflateEnd);
    std::vector<char> input(piece_size(raw_size));
    std::vector<char> output(piece_size(expected_size));
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        const std::size_t got = read_raw(raw, input);
        if (got == 0)
            throw UnreadableMemberError("deflate data ends too soon");
        stream.next_in = reinterpret_cast<Bytef *>(input.data());
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = reinterpret_cast<Bytef *>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            result = inflate(&stream, Z_NO_FLUSH);
            if (result == Z_MEM_ERROR)
                throw std::bad_alloc();
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                throw UnreadableMemberError(stream.msg != nullptr ? stream.msg
                                                                  : "deflate data does not decode");
            out(output.data(), output.size() - stream.avail_out);
        } while (result != Z_STREAM_END && stream.avail_out == 0);
    }
}

} // namespace

std::size_t piece_size(std::uint64_t member_size)
{
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(member_size, 4096, static_cast<std::uint64_t>(PIECE)));
}

bool decodes_raw(int method)
{
    return method == METHOD_STORE || method == METHOD_DEFLATE || has_large_window(method);
}

bool has_large_window(int method)
{
    return method == METHOD_LZMA || method == METHOD_ZSTD;
}

void decode_raw_member(const Source &raw, std::uint64_t raw_size, int method,
                       std::uint64_t expected_size, std::uint32_t expected_crc, const Sink &sink)
{
    CheckedSink out(sink, expected_size, expected_crc);
    if (method == METHOD_STORE)
        copy_stored(raw, raw_size, out);
    else if (method == METHOD_DEFLATE)
        decode_deflate(raw, raw_size, expected_size, out);
    else if (method == METHOD_ZSTD)
        decode_zstd(raw, raw_size, expected_size, out);
    else if (method == METHOD_LZMA)
        decode_lzma(raw, raw_size, expected_size, out);
    else
        throw UnreadableMemberError("compression method not supported");
    out.finish();
}

} // namespace updater::zip_decoders
