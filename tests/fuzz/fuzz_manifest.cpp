// "Updates.xml" as any server could send it: the parser refuses or reads it, in bounded time and
// memory, whatever the bytes and the charset its header names.
#include <cstddef>
#include <cstdint>

#include "updater/fetch/update_sources.h"
#include "updater/formats/manifest.h"
#include "updater/update_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        updater::parse_updates(updater::_decode_response(bytes, std::nullopt));
    } catch (const updater::UpdateError &) {
    }
    return 0;
}
