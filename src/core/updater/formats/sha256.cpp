#include "updater/formats/sha256.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <vector>

#include <QFile>

#include <openssl/evp.h>

#include "fs/path_text.h"

namespace updater {

std::optional<Sha256Digest> Sha256Digest::from_hex(QByteArrayView text)
{
    const bool written_form =
        text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    if (!written_form)
        return std::nullopt;
    const QByteArray raw = QByteArray::fromHex(text.toByteArray());
    std::array<unsigned char, 32> bytes{};
    std::copy(raw.cbegin(), raw.cend(), bytes.begin());
    return Sha256Digest(bytes);
}

QByteArray Sha256Digest::hex() const
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(bytes_.data()),
                                   static_cast<qsizetype>(bytes_.size()))
        .toHex();
}

Sha256Digest Sha256Digest::of(QByteArrayView bytes)
{
    Sha256 hash;
    hash.update(bytes);
    return hash.digest();
}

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

Sha256Digest Sha256::digest()
{
    std::array<unsigned char, 32> bytes{};
    static_assert(sizeof(bytes) <= EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), bytes.data(), &length);
    return Sha256Digest(bytes);
}

namespace {

// Not hashed yet: beyond it, the feeder waits.
constexpr qint64 QUEUE_LIMIT = 16 * 1024 * 1024;

} // namespace

Sha256OnThread::Sha256OnThread() : thread_([this] { run(); }) {}

Sha256OnThread::~Sha256OnThread()
{
    stop();
}

void Sha256OnThread::update(QByteArrayView bytes)
{
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_ < QUEUE_LIMIT; });
        pieces_.emplace_back(bytes.data(), bytes.size());
        queued_ += bytes.size();
    }
    ready_.notify_one();
}

Sha256Digest Sha256OnThread::digest()
{
    stop();
    return hash_.digest();
}

void Sha256OnThread::run()
{
    for (;;) {
        QByteArray piece;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !pieces_.empty() || done_; });
            if (pieces_.empty())
                return;
            piece = std::move(pieces_.front());
            pieces_.pop_front();
        }
        hash_.update(piece);
        {
            const std::lock_guard lock(mutex_);
            queued_ -= piece.size();
        }
        room_.notify_one();
    }
}

void Sha256OnThread::stop()
{
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

Sha256Digest sha256_of_file(const std::filesystem::path &path)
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
    return hash.digest();
}

} // namespace updater
