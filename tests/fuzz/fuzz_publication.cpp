// "publication.txt" as someone on the player's path could send it: read and verified against a
// key, it is refused or accepted, never anything else.
#include <cstddef>
#include <cstdint>

#include <QDateTime>

#include "updater/formats/publication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView statement(reinterpret_cast<const char *>(data),
                                   static_cast<qsizetype>(size));
    static const QList<QByteArray> keys{QByteArray(32, 'k')};
    try {
        updater::verify_publication(statement, keys, "manifest", "version",
                                    QDateTime::fromSecsSinceEpoch(1798000000, Qt::UTC));
    } catch (const updater::PublicationError &) {
    }
    return 0;
}
