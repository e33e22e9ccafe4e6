#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <QByteArray>
#include <QFile>
#include <QList>

struct zip_source;
struct zip_error;

namespace updater {

// A package that is unpacked while it downloads into its file. Its end (the central directory
// and the end records, from `end_offset` to the last byte) was read ahead by range, so the
// archive can be opened at once; every other byte is read from the file once the download has
// written it, and a reader waits for it until then. The end is never read from the file: the
// download writes it there too, and only end_matches() tells whether it wrote the same bytes.
class ArrivingPackage {
public:
    // Throws std::filesystem::filesystem_error when `file` cannot be opened.
    ArrivingPackage(const std::filesystem::path &file, qint64 size, qint64 end_offset,
                    QByteArray end);
    ArrivingPackage(const ArrivingPackage &) = delete;
    ArrivingPackage &operator=(const ArrivingPackage &) = delete;

    qint64 size() const { return size_; }

    // The download's side: the first `bytes` bytes are in the file, readable by others.
    void arrived(qint64 bytes);
    // The download ended, complete or not: a read of what has not arrived fails from now on,
    // and what arrives after counts for nothing.
    void close();
    bool closed();
    // Closes it for good: nothing read from it can stand (an attempt failed, the digest did, or
    // the end written is not the one read ahead), so every read fails from now on, even of what
    // arrived, and the reader stops at its next step.
    void abandon();
    bool abandoned() const { return abandoned_.load(); }
    // Blocks until the download has ended, closed or abandoned; whether it was abandoned.
    bool wait_until_closed();

    // The reader's side: it cannot go on (the disk refuses what it writes), so the download has
    // no reason to either.
    void give_up() { given_up_.store(true); }
    bool given_up() const { return given_up_.load(); }

    // Copies the `size` bytes at `offset` into `data`, waiting for them to arrive; false when
    // they never will or the file cannot give them.
    bool read(qint64 offset, char *data, qint64 size);

    // Waits until the first `raw_bytes` bytes of the data of the member numbered `index` (in the
    // order of the central directory) have arrived, so that reading them does not wait; false
    // when they never will. A member the directory read ahead does not list waits for nothing.
    bool wait_for_member(std::uint64_t index, std::uint64_t raw_bytes);

    // Whether the file's end, once the download is complete, holds the bytes read ahead.
    bool end_matches();

    // A libzip source over read(), for zip_open_from_source; nothing, with `error` set, when
    // libzip cannot make one.
    zip_source *zip_source_of(zip_error *error);

private:
    // Blocks until the first `bytes` bytes have arrived; false when they never will.
    bool wait_for(qint64 bytes);

    QFile file_;
    std::mutex file_mutex_; // its position is shared
    qint64 size_ = 0;
    qint64 end_offset_ = 0;
    QByteArray end_;
    QList<qint64> local_offsets_; // of each member's local header, as the directory says
    std::mutex mutex_;
    std::condition_variable changed_;
    qint64 arrived_ = 0;
    bool closed_ = false;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> given_up_{false};
};

} // namespace updater
