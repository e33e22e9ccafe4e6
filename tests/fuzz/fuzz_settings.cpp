// "settings.json" as anything could have left it: both choices come back, defaults or read.
#include <cstddef>
#include <cstdint>

#include "settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const settings_store::Settings settings =
        settings_store::parse_settings(bytes, QStringLiteral("en"));
    // Whatever was read can be written and read back the same.
    const settings_store::Settings again = settings_store::parse_settings(
        settings_store::serialise_settings(settings), QStringLiteral("en"));
    if (again.language != settings.language || again.auto_launch != settings.auto_launch)
        __builtin_trap();
    return 0;
}
