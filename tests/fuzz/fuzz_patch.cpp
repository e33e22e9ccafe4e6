// A patch package's index and deltas as a server could send them: an index is refused or read
// in its one written form; a delta against a known base is refused or makes exactly the
// recorded number of bytes, never more.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "updater/formats/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (const std::optional<updater::PatchIndex> index = updater::parse_patch_index(bytes)) {
        if (updater::patch_index_text(*index) != bytes)
            __builtin_trap();
    }
    static const QByteArray base = [] {
        QByteArray pattern(4096, '\0');
        for (qsizetype i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<char>(i * 131 % 251);
        return pattern;
    }();
    // Room past the result, which must stay untouched.
    QByteArray result(4096 + 64, '\x5a');
    try {
        updater::apply_delta(base, bytes, result.data(), 4096);
    } catch (const updater::PatchError &) {
    }
    for (qsizetype i = 4096; i < result.size(); ++i) {
        if (result[i] != '\x5a')
            __builtin_trap();
    }
    return 0;
}
