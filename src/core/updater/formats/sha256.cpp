#include "updater/formats/sha256.h"

#include <new>
#include <system_error>
#include <vector>

#include <QFile>

#include <openssl/evp.h>

#include "fs/path_text.h"

namespace updater {

void Sha256::Free::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(QByteArrayView bytes)
{
    EVP_DigestUpdate(context_.get(), bytes.data(), static_cast<std::size_t>(bytes.size()));
}

QString Sha256::hex_digest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(length)).toHex());
}

QString sha256_file_hex(const std::filesystem::path &path)
{
    QFile file(fs::to_qstring(path));
    auto fail = [&] {
        throw std::filesystem::filesystem_error(file.errorString().toStdString(), path,
                                                std::make_error_code(std::errc::io_error));
    };
    if (!file.open(QIODevice::ReadOnly))
        fail();
    Sha256 hash;
    std::vector<char> block(1 << 20);
    for (;;) {
        const qint64 got = file.read(block.data(), static_cast<qint64>(block.size()));
        if (got < 0)
            fail();
        if (got == 0)
            break;
        hash.update(QByteArrayView(block.data(), got));
    }
    return hash.hex_digest();
}

} // namespace updater
