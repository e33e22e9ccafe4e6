#include "updater/sha256.h"

#include <memory>
#include <system_error>
#include <vector>

#include <QFile>

#include <openssl/evp.h>

#include "app_paths.h"

namespace updater {

QString sha256_file_hex(const std::filesystem::path &path)
{
    QFile file(app_paths::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::filesystem::filesystem_error(file.errorString().toStdString(), path,
                                                std::make_error_code(std::errc::io_error));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    std::vector<char> block(1 << 20);
    for (;;) {
        const qint64 got = file.read(block.data(), static_cast<qint64>(block.size()));
        if (got < 0) {
            throw std::filesystem::filesystem_error(file.errorString().toStdString(), path,
                                                    std::make_error_code(std::errc::io_error));
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length)).toHex());
}

} // namespace updater
