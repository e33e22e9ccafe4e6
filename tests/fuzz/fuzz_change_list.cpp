// A version's change list as a server could send it, compressed: refused, or read in its one
// written form, and then applied to a small list, which it fits or is refused by.
#include <cstddef>
#include <cstdint>

#include "updater/formats/change_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const updater::FileList base(
        {{QStringLiteral("a.txt"), 1, updater::Sha256Digest::of("a")},
         {QStringLiteral("data/b.bin"), 1, updater::Sha256Digest::of("b")}});
    for (const bool compressed : {true, false}) {
        try {
            const updater::ChangeList changes =
                compressed ? updater::read_compressed_change_list(bytes, 1 << 20)
                           : updater::parse_change_list(bytes);
            if (!compressed && updater::change_list_text(changes) != bytes)
                __builtin_trap();
            updater::apply_changes(base, changes);
        } catch (const updater::ChangeListError &) {
        }
    }
    return 0;
}
