#include "block_deflate.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>

#include <zlib.h>

#include "every_core.h"
#include "fs/mapped_file.h"
#include "fs/path_text.h"
#include "updater/formats/zip_directory.h"

namespace publish {
namespace {

// A block is large against the dictionary it is primed with, so the stream is hardly larger than
// one made on one core.
constexpr qint64 BLOCK = 1024 * 1024;
constexpr qint64 DICTIONARY = 32 * 1024;
constexpr quint16 DEFLATE = 8;

struct Block {
    QByteArray deflated;
    uLong crc = 0;
    qint64 size = 0;
    bool failed = false;
};

// Raw deflate of `input`, primed with `dictionary`; the last block of the stream finishes it,
// every other ends at a byte boundary with an empty stored block, so that the next one's bits
// follow on.
void deflate_block(QByteArrayView dictionary, QByteArrayView input, bool last, int level,
                   Block &block)
{
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        block.failed = true;
        return;
    }
    if (!dictionary.isEmpty())
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    block.deflated.resize(
        static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(input.size())) + 16));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef *>(block.deflated.data());
    stream.avail_out = static_cast<uInt>(block.deflated.size());
    const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    block.failed = last ? result != Z_STREAM_END : (result != Z_OK || stream.avail_in != 0);
    block.deflated.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    block.crc =
        crc32(0, reinterpret_cast<const Bytef *>(input.data()), static_cast<uInt>(input.size()));
    block.size = input.size();
}

} // namespace

void block_deflate(const std::filesystem::path &file, const std::filesystem::path &archive,
                   int level, const std::function<void(double)> &done)
{
    const fs::MappedFile input(file);
    if (!input.ok())
        throw std::runtime_error("cannot read " + file.string());
    const QByteArrayView bytes = input.bytes();
    const qint64 blocks = std::max<qint64>(1, (bytes.size() + BLOCK - 1) / BLOCK);
    QFile output(fs::to_qstring(archive));
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot create " + archive.string());
    // The sizes are known at the end, the header's length before the first byte: the form that
    // the largest stream these bytes can deflate to needs.
    updater::CompressedMember member{QByteArrayLiteral("member"), DEFLATE, 0, 0, bytes.size()};
    member.zip64 = bytes.size() + bytes.size() / 64 + BLOCK >= qint64(0xffffffff);
    const qsizetype header_size = updater::zip_member_headers(member).first.size();
    if (output.write(QByteArray(header_size, '\0')) != header_size)
        throw std::runtime_error("cannot write " + archive.string());
    // Blocks are deflated a round at a time and written in order, so memory holds a round.
    const qint64 round = 2 * core_count();
    uLong crc = crc32(0, nullptr, 0);
    qint64 compressed = 0;
    std::vector<Block> results(static_cast<size_t>(round));
    for (qint64 first = 0; first < blocks; first += round) {
        const qint64 count = std::min(round, blocks - first);
        on_every_core(count, [&](qsizetype i) {
            const qint64 at = (first + i) * BLOCK;
            const qint64 size = std::min(BLOCK, bytes.size() - at);
            const qint64 primed = std::min(DICTIONARY, at);
            deflate_block(bytes.sliced(at - primed, primed), bytes.sliced(at, size),
                          first + i == blocks - 1, level, results[static_cast<size_t>(i)]);
        });
        for (qint64 i = 0; i < count; ++i) {
            Block &block = results[static_cast<size_t>(i)];
            if (block.failed)
                throw std::runtime_error("cannot deflate " + file.string());
            if (output.write(block.deflated) != block.deflated.size())
                throw std::runtime_error("cannot write " + archive.string());
            crc = crc32_combine(crc, block.crc, static_cast<z_off_t>(block.size));
            compressed += block.deflated.size();
            block = Block();
        }
        if (done)
            done(static_cast<double>(first + count) / static_cast<double>(blocks));
    }
    member.crc32 = static_cast<quint32>(crc);
    member.compressed_size = compressed;
    const auto [local, central] = updater::zip_member_headers(member);
    const std::optional<QByteArray> end =
        updater::zip_end_of_members({central}, {0}, header_size + compressed);
    if (local.size() != header_size || !end || output.write(*end) != end->size() || !output.seek(0)
        || output.write(local) != local.size() || !output.flush())
        throw std::runtime_error("cannot write " + archive.string());
}

} // namespace publish
