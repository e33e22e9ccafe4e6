#include "updater/formats/patch.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>

#include <QSet>

// For ZSTD_d_stableOutBuffer: the decoder then writes straight into the result and keeps no
// window of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "updater/formats/file_list.h"
#include "updater/formats/manifest.h"

namespace updater {

namespace {

// Zstandard's bounds on 64-bit systems (its ZSTD_WINDOWLOG_MIN and ZSTD_WINDOWLOG_MAX_64).
constexpr int WINDOW_LOG_MIN = 10;
constexpr int WINDOW_LOG_MAX = 31;

struct CompressionContext {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ~CompressionContext() { ZSTD_freeCCtx(context); }
};

struct DecompressionContext {
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ~DecompressionContext() { ZSTD_freeDCtx(context); }
};

void check(size_t code, const char *what)
{
    if (ZSTD_isError(code))
        throw PatchError(std::string(what) + ": " + ZSTD_getErrorName(code));
}

} // namespace

QByteArray make_delta(QByteArrayView base, QByteArrayView result)
{
    const qint64 span = base.size() + result.size();
    if (span > DELTA_LIMIT)
        throw PatchError("a delta spans at most 2 GiB of base and result");
    CompressionContext compressor;
    // The window reaches from the end of the result back over the whole base.
    const int window_log = std::clamp(
        static_cast<int>(std::bit_width(static_cast<quint64>(std::max<qint64>(span, 1)))),
        WINDOW_LOG_MIN, WINDOW_LOG_MAX);
    check(ZSTD_CCtx_setParameter(compressor.context, ZSTD_c_compressionLevel, 3), "level");
    check(ZSTD_CCtx_setParameter(compressor.context, ZSTD_c_windowLog, window_log), "window");
    check(ZSTD_CCtx_setParameter(compressor.context, ZSTD_c_enableLongDistanceMatching, 1), "ldm");
    check(ZSTD_CCtx_setParameter(compressor.context, ZSTD_c_contentSizeFlag, 1), "size flag");
    check(ZSTD_CCtx_refPrefix(compressor.context, base.data(), static_cast<size_t>(base.size())),
          "base");
    QByteArray delta(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(result.size()))),
                     Qt::Uninitialized);
    const size_t written =
        ZSTD_compress2(compressor.context, delta.data(), static_cast<size_t>(delta.size()),
                       result.data(), static_cast<size_t>(result.size()));
    check(written, "compressing");
    delta.truncate(static_cast<qsizetype>(written));
    return delta;
}

void apply_delta(QByteArrayView base, QByteArrayView delta, char *result, qint64 result_size)
{
    qint64 offset = 0;
    apply_delta_in_pieces(
        base,
        [&](char *data, qint64 size) {
            const qint64 given = std::min(size, delta.size() - offset);
            std::copy_n(delta.data() + offset, given, data);
            offset += given;
            return given;
        },
        result, result_size, [](qint64) {});
}

void apply_delta_in_pieces(QByteArrayView base,
                           const std::function<qint64(char *, qint64)> &read_delta, char *result,
                           qint64 result_size, const std::function<void(qint64)> &made)
{
    constexpr qint64 PIECE = 1 << 20;
    // At most about 10 MiB of result per slice: a block of 128 KiB of matches takes ~13 bytes.
    constexpr qint64 SLICE = 1024;
    QByteArray piece(PIECE, Qt::Uninitialized);
    qint64 got = read_delta(piece.data(), PIECE);
    const unsigned long long stated =
        ZSTD_getFrameContentSize(piece.data(), static_cast<size_t>(std::max<qint64>(got, 0)));
    if (stated != static_cast<unsigned long long>(result_size))
        throw PatchError("the delta does not make a file of the recorded size");
    DecompressionContext decompressor;
    check(ZSTD_DCtx_setParameter(decompressor.context, ZSTD_d_windowLogMax, WINDOW_LOG_MAX),
          "window");
    check(ZSTD_DCtx_setParameter(decompressor.context, ZSTD_d_stableOutBuffer, 1), "output");
    check(ZSTD_DCtx_refPrefix(decompressor.context, base.data(), static_cast<size_t>(base.size())),
          "base");
    // Result and delta may be empty: a valid pointer all the same.
    char empty = 0;
    ZSTD_outBuffer out{result_size > 0 ? result : &empty, static_cast<size_t>(result_size), 0};
    size_t left = 1; // what the frame still wants; 0 once it has ended
    while (got > 0) {
        // A few bytes of a delta can stand for megabytes of the base, and one call decodes all
        // the blocks its input completes: small slices keep `made` told often.
        for (qint64 at = 0; at < got && left != 0;) {
            ZSTD_inBuffer in{piece.constData() + at,
                             static_cast<size_t>(std::min<qint64>(SLICE, got - at)), 0};
            while (in.pos < in.size && left != 0) {
                left = ZSTD_decompressStream(decompressor.context, &out, &in);
                check(left, "decoding");
                made(static_cast<qint64>(out.pos));
            }
            at += static_cast<qint64>(in.pos);
            if (left == 0 && (at < got || read_delta(piece.data(), PIECE) > 0))
                throw PatchError("the delta holds more than its frame");
        }
        if (left == 0)
            break; // one frame and nothing after it, as make_delta writes
        got = read_delta(piece.data(), PIECE);
    }
    // A frame whose last block ends in its last byte is done only once zstd has said so.
    while (left != 0 && out.pos < out.size) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        const size_t before = out.pos;
        left = ZSTD_decompressStream(decompressor.context, &out, &none);
        check(left, "decoding");
        made(static_cast<qint64>(out.pos));
        if (out.pos == before)
            break;
    }
    if (left != 0)
        throw PatchError("the delta ends inside its frame");
    if (out.pos != static_cast<size_t>(result_size))
        throw PatchError("the delta made a file of another size");
}

QByteArray patch_index_text(const PatchIndex &index)
{
    QByteArray text = "brennoch-patch 1\nfrom " + QByteArray::number(index.from) + '\n';
    for (const PatchedFile &file : index.files) {
        text += (file.delta ? "delta " + file.base_sha256->hex() : QByteArray("whole -")) + ' '
                + QByteArray::number(file.delta ? file.base_size : 0) + ' '
                + file.result_sha256.hex() + ' ' + QByteArray::number(file.result_size) + ' '
                + file.path.toUtf8() + '\n';
    }
    return text;
}

std::optional<PatchIndex> parse_patch_index(QByteArrayView text)
{
    if (!text.endsWith('\n'))
        return std::nullopt;
    const QList<QByteArray> lines = text.chopped(1).toByteArray().split('\n');
    if (lines.size() < 2 || lines[0] != "brennoch-patch 1" || !lines[1].startsWith("from "))
        return std::nullopt;
    PatchIndex index;
    const std::optional<qint64> from = parse_whole_number(QString::fromLatin1(lines[1].mid(5)));
    if (!from || *from < 0 || *from > std::numeric_limits<int>::max())
        return std::nullopt;
    index.from = static_cast<int>(*from);
    QSet<QString> seen;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        if (fields.size() < 6)
            return std::nullopt;
        const bool delta = fields[0] == "delta";
        if (!delta && (fields[0] != "whole" || fields[1] != "-" || fields[2] != "0"))
            return std::nullopt;
        const std::optional<qint64> base_size = parse_whole_number(QString::fromLatin1(fields[2]));
        const std::optional<qint64> result_size =
            parse_whole_number(QString::fromLatin1(fields[4]));
        const std::optional<Sha256Digest> base_sha256 =
            delta ? Sha256Digest::from_hex(fields[1]) : std::nullopt;
        const std::optional<Sha256Digest> result_sha256 = Sha256Digest::from_hex(fields[3]);
        if ((delta && !base_sha256) || !result_sha256 || !base_size || !result_size)
            return std::nullopt;
        // A path may hold spaces: it is the rest of the line.
        const qsizetype start = fields[0].size() + fields[1].size() + fields[2].size()
                                + fields[3].size() + fields[4].size() + 5;
        const QString path = QString::fromUtf8(lines[i].mid(start));
        if (!is_safe_path(path) || seen.contains(name_key(path)))
            return std::nullopt;
        seen.insert(name_key(path));
        index.files.append({path, delta, base_sha256, *base_size, *result_sha256, *result_size});
    }
    // Anything but the one written form (a path that is not UTF-8, "007") could be read in two
    // ways.
    if (patch_index_text(index) != text)
        return std::nullopt;
    return index;
}

} // namespace updater
