#pragma once

#include <filesystem>
#include <memory>

#include <QByteArrayView>
#include <QString>

struct evp_md_ctx_st;

namespace updater {

// SHA-256 fed piece by piece, so a download is hashed while it is written.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(QByteArrayView bytes);
    // The digest of everything fed so far as lower-case hexadecimal; ends the hash.
    QString hex_digest();

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The SHA-256 of a file as lower-case hexadecimal, read in 1 MiB blocks. Read failures throw
// std::filesystem::filesystem_error.
QString sha256_file_hex(const std::filesystem::path &path);

} // namespace updater
