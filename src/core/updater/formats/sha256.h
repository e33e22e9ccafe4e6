#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct evp_md_ctx_st;

namespace updater {

// A SHA-256, held as its 32 bytes (a list of 200,000 files holds as many) and written in its one
// form, 64 lower-case hexadecimal digits, so two digests are equal when their texts are. There is
// no empty digest: a field that may lack one is a std::optional.
class Sha256Digest {
public:
    // The digest `text` writes, or nothing when it is not exactly 64 lower-case hexadecimal
    // digits. A reader whose format allows upper case folds it first.
    static std::optional<Sha256Digest> from_hex(QByteArrayView text);
    // The digest of `bytes`.
    static Sha256Digest of(QByteArrayView bytes);

    // Its 32 bytes, as a digest is compared and carried in binary forms.
    static Sha256Digest from_bytes(const std::array<unsigned char, 32> &bytes)
    {
        return Sha256Digest(bytes);
    }
    const std::array<unsigned char, 32> &bytes() const { return bytes_; }

    QByteArray hex() const;
    QString text() const { return QString::fromLatin1(hex()); }

    friend bool operator==(const Sha256Digest &, const Sha256Digest &) = default;

private:
    friend class Sha256;
    explicit Sha256Digest(const std::array<unsigned char, 32> &bytes) : bytes_(bytes) {}

    std::array<unsigned char, 32> bytes_{};
};

// SHA-256 fed piece by piece, so a download is hashed while it is written.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(QByteArrayView bytes);
    // The digest of everything fed so far; ends the hash.
    Sha256Digest digest();

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// Sha256 computed on a thread of its own: the caller's thread only copies each piece, and waits
// only while more than a few MiB are not yet hashed.
class Sha256OnThread {
public:
    Sha256OnThread();
    ~Sha256OnThread();
    Sha256OnThread(const Sha256OnThread &) = delete;
    Sha256OnThread &operator=(const Sha256OnThread &) = delete;

    void update(QByteArrayView bytes);
    // The digest of everything fed so far, once it is all hashed; ends the hash.
    Sha256Digest digest();

private:
    void run();
    void stop();

    Sha256 hash_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<QByteArray> pieces_;
    qint64 queued_ = 0;
    bool done_ = false;
    std::thread thread_; // last: it starts once everything it uses is there
};

// The SHA-256 of a file, read in 1 MiB blocks. Read failures throw
// std::filesystem::filesystem_error.
Sha256Digest sha256_of_file(const std::filesystem::path &path);

} // namespace updater
