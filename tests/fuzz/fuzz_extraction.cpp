// A package as a hostile server could send it: extraction refuses it or writes below its
// destination only, whatever the archive holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <QFile>
#include <QTemporaryDir>

#include "fs/path_text.h"
#include "updater/install/safe_extract.h"
#include "updater/update_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static QTemporaryDir scratch;
    const std::filesystem::path root = fs::to_path(scratch.path());
    const std::filesystem::path package = root / "package.zip";
    const std::filesystem::path destination = root / "out" / "destination";
    std::error_code ignored;
    std::filesystem::remove_all(root / "out", ignored);
    std::filesystem::create_directories(destination);
    {
        QFile file(fs::to_qstring(package));
        if (!file.open(QIODevice::WriteOnly)
            || file.write(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size))
                   != static_cast<qint64>(size))
            return 0;
    }
    try {
        updater::_safe_extract(package, destination);
    } catch (const updater::UpdateError &) {
    } catch (const updater::InvalidArchiveError &) {
    } catch (const updater::UnreadableMemberError &) {
    } catch (const std::filesystem::filesystem_error &) {
    }
    // Nothing lands beside the destination.
    for (const auto &entry : std::filesystem::directory_iterator(root / "out"))
        if (entry.path() != destination)
            __builtin_trap();
    return 0;
}
