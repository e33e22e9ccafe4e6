#include "signing_key.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "fs/path_text.h"

namespace publish {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key load_key(const std::filesystem::path &key_file)
{
    QFile file(fs::to_qstring(key_file));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the key file " + key_file.string());
    const QByteArray pem = file.readAll();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error(key_file.string() + " holds no Ed25519 private key");
    return key;
}

QString public_base64(EVP_PKEY *key)
{
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw)
        throw std::runtime_error("cannot read the public key");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(raw), 32).toBase64());
}

} // namespace

QString generate_key(const std::filesystem::path &key_file)
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("cannot generate an Ed25519 key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot encode the private key");
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
#ifdef _WIN32
    QFile file(fs::to_qstring(key_file));
    if (file.exists()
        || !file.open(QIODevice::NewOnly | QIODevice::WriteOnly,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(data, size) != size)
        throw std::runtime_error("cannot create the key file " + key_file.string());
#else
    // Created with owner-only permissions from the start, never readable by others.
    const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int reason = errno;
        throw std::runtime_error("cannot create the key file " + key_file.string() + ": "
                                 + (reason == EEXIST ? std::string("it exists already, and a key "
                                                                   "is never overwritten")
                                                     : std::strerror(reason)));
    }
    const bool written =
        ::write(fd, data, static_cast<std::size_t>(size)) == size && ::fsync(fd) == 0;
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write the key file " + key_file.string());
#endif
    return public_base64(key.get());
}

QString public_key_of(const std::filesystem::path &key_file)
{
    return public_base64(load_key(key_file).get());
}

QByteArray sign_detached(const std::filesystem::path &key_file, const QByteArray &data)
{
    const Key key = load_key(key_file);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), signature, &length,
                          reinterpret_cast<const unsigned char *>(data.constData()),
                          static_cast<std::size_t>(data.size()))
               != 1)
        throw std::runtime_error("cannot sign with " + key_file.string());
    return QByteArray(reinterpret_cast<const char *>(signature), static_cast<qsizetype>(length))
               .toBase64()
           + '\n';
}

} // namespace publish
