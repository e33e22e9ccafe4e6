// "version.txt" as any server could send it, under each charset a header may name.
#include <cstddef>
#include <cstdint>

#include "updater/fetch/update_sources.h"
#include "updater/formats/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    for (const char *type :
         {"text/plain", "text/plain; charset=utf-16", "text/plain; charset=latin1"}) {
        const QString text = updater::_decode_response(bytes, QString::fromLatin1(type));
        updater::parse_version_text(updater::trim_text(text));
        updater::parse_whole_number(text);
    }
    return 0;
}
