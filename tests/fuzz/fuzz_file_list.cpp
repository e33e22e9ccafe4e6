// A version's file list as a server could send it: refused, or read in its one written form.
#include <cstddef>
#include <cstdint>

#include "updater/formats/file_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const updater::FileList list = updater::parse_file_list(text);
        if (updater::file_list_text(list) != text)
            __builtin_trap();
    } catch (const updater::FileListError &) {
    }
    updater::parse_installed_list(text);
    return 0;
}
