// "Updates.xml" as any server could send it: the parser refuses or reads it, in bounded time and
// memory, whatever the bytes and the charset its header names, read whole and as an unsigned
// launcher reads it.
#include <cstddef>
#include <cstdint>

#include "updater/fetch/update_sources.h"
#include "updater/formats/manifest.h"
#include "updater/update_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString text = updater::_decode_response(bytes, std::nullopt);
    for (const updater::IndexReading reading :
         {updater::IndexReading::Whole, updater::IndexReading::PlainUnlessListed}) {
        try {
            updater::parse_updates(text, reading);
        } catch (const updater::UpdateError &) {
        }
    }
    return 0;
}
