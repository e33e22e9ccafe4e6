#include "updater/formats/signature.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "updater/formats/sha256.h"
#include "updater/update_error.h"

namespace updater {
namespace {

constexpr qsizetype PUBLIC_KEY_SIZE = 32;
constexpr qsizetype SIGNATURE_SIZE = 64;
constexpr qsizetype KEY_ID_BYTES = 8;

bool verify_with(QByteArrayView data, const QByteArray &signature, const QByteArray &key)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(key.constData()),
                                    static_cast<std::size_t>(key.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!public_key || !context
        || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char *>(signature.constData()),
                            static_cast<std::size_t>(signature.size()),
                            reinterpret_cast<const unsigned char *>(data.data()),
                            static_cast<std::size_t>(data.size()))
           == 1;
}

} // namespace

QList<QByteArray> parse_public_keys(const QString &text)
{
    QList<QByteArray> keys;
    for (const QString &part : text.split(u';', Qt::SkipEmptyParts)) {
        const auto decoded = QByteArray::fromBase64Encoding(
            part.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.size() != PUBLIC_KEY_SIZE) {
            throw UpdateError(FailureCode::UpdateConfigurationError,
                              QStringLiteral("Chave pública de atualização inválida: ") + part);
        }
        keys.append(decoded.decoded);
    }
    return keys;
}

bool verify_detached_signature(QByteArrayView data, QByteArrayView signature_file,
                               const QList<QByteArray> &public_keys)
{
    const auto decoded = QByteArray::fromBase64Encoding(signature_file.toByteArray().trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != SIGNATURE_SIZE)
        return false;
    for (const QByteArray &key : public_keys) {
        if (verify_with(data, decoded.decoded, key))
            return true;
    }
    return false;
}

QString key_id(const QByteArray &public_key)
{
    return QString::fromLatin1(Sha256Digest::of(public_key).hex().first(2 * KEY_ID_BYTES));
}

QByteArray launcher_keys_value(const QList<QByteArray> &public_keys)
{
    QStringList ids;
    for (const QByteArray &key : public_keys)
        ids.append(key_id(key));
    return ids.join(u',').toLatin1();
}

std::optional<QStringList> parse_launcher_keys(QByteArrayView value)
{
    QStringList ids;
    for (const QByteArray &part : value.toByteArray().split(',')) {
        if (part.size() != 2 * KEY_ID_BYTES || !std::all_of(part.cbegin(), part.cend(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return std::nullopt;
        ids.append(QString::fromLatin1(part));
    }
    return ids;
}

} // namespace updater
