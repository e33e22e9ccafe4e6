#include "updater/install/arriving_package.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <zip.h>

#include "fs/path_text.h"
#include "updater/formats/zip_directory.h"

namespace updater {

ArrivingPackage::ArrivingPackage(const std::filesystem::path &file, qint64 size, qint64 end_offset,
                                 QByteArray end)
    : file_(fs::to_qstring(file)), size_(size), end_offset_(end_offset), end_(std::move(end))
{
    // Unbuffered: a buffer filled before the bytes arrived would hand out what the file held
    // then.
    if (!file_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw std::filesystem::filesystem_error(file_.errorString().toStdString(), file,
                                                std::make_error_code(std::errc::io_error));
    if (const std::optional<QList<ZipMember>> members = zip_end_members(end_, size_)) {
        for (const ZipMember &member : *members)
            local_offsets_.append(member.local_offset);
    }
}

bool ArrivingPackage::wait_for_member(std::uint64_t index, std::uint64_t raw_bytes)
{
    if (index >= static_cast<std::uint64_t>(local_offsets_.size()))
        return true;
    // The local header's fixed part says how long its name and extra field are.
    const qint64 header = local_offsets_[static_cast<qsizetype>(index)];
    constexpr qint64 FIXED = 30;
    char lengths[4];
    if (header > size_ - FIXED || !read(header + FIXED - 4, lengths, 4))
        return false;
    const auto field = [&](int at) {
        return static_cast<qint64>(static_cast<unsigned char>(lengths[at]))
               | static_cast<qint64>(static_cast<unsigned char>(lengths[at + 1])) << 8;
    };
    const qint64 data = header + FIXED + field(0) + field(2);
    return wait_for(std::min(size_, data
                                        + static_cast<qint64>(std::min<std::uint64_t>(
                                            raw_bytes, static_cast<std::uint64_t>(size_)))));
}

void ArrivingPackage::arrived(qint64 bytes)
{
    {
        const std::lock_guard lock(mutex_);
        // After close() the file may be written again from its start: nothing more counts.
        if (!closed_)
            arrived_ = bytes;
    }
    changed_.notify_all();
}

void ArrivingPackage::close()
{
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool ArrivingPackage::closed()
{
    const std::lock_guard lock(mutex_);
    return closed_;
}

void ArrivingPackage::abandon()
{
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        abandoned_.store(true);
    }
    changed_.notify_all();
}

bool ArrivingPackage::wait_until_closed()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
    return abandoned_.load();
}

bool ArrivingPackage::wait_for(qint64 bytes)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= bytes || closed_; });
    return arrived_ >= bytes && !abandoned_.load();
}

bool ArrivingPackage::read(qint64 offset, char *data, qint64 size)
{
    if (abandoned() || offset < 0 || size < 0 || offset > size_ || size > size_ - offset)
        return false;
    // What lies in the end comes from the copy read ahead.
    const qint64 from_file = std::clamp<qint64>(end_offset_ - offset, 0, size);
    if (from_file < size)
        std::copy_n(end_.constData() + (offset + from_file - end_offset_), size - from_file,
                    data + from_file);
    if (from_file == 0)
        return true;
    if (!wait_for(offset + from_file))
        return false;
    // Workers read member headers while another reads under libzip's handle: one at a time.
    const std::lock_guard lock(file_mutex_);
    if (!file_.seek(offset))
        return false;
    for (qint64 got = 0; got < from_file;) {
        const qint64 read = file_.read(data + got, from_file - got);
        if (read <= 0)
            return false;
        got += read;
    }
    return true;
}

bool ArrivingPackage::end_matches()
{
    QByteArray written(end_.size(), Qt::Uninitialized);
    if (!wait_for(size_))
        return false;
    const std::lock_guard lock(file_mutex_);
    if (!file_.seek(end_offset_))
        return false;
    for (qint64 got = 0; got < written.size();) {
        const qint64 read = file_.read(written.data() + got, written.size() - got);
        if (read <= 0)
            return false;
        got += read;
    }
    return written == end_;
}

namespace {

// A read-only, seekable libzip source over an arriving package.
struct SourceState {
    ArrivingPackage *package = nullptr;
    zip_uint64_t position = 0;
    zip_error_t error{};
};

zip_int64_t source_callback(void *user, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto *state = static_cast<SourceState *>(user);
    const auto size = static_cast<zip_uint64_t>(state->package->size());
    switch (command) {
    case ZIP_SOURCE_OPEN:
        state->position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_uint64_t count = std::min(length, size - std::min(size, state->position));
        if (count > 0
            && !state->package->read(static_cast<qint64>(state->position),
                                     static_cast<char *>(data), static_cast<qint64>(count))) {
            zip_error_set(&state->error, ZIP_ER_READ, EIO);
            return -1;
        }
        state->position += count;
        return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *stat = static_cast<zip_stat_t *>(data);
        zip_stat_init(stat);
        stat->size = size;
        stat->valid |= ZIP_STAT_SIZE;
        return 0;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&state->error);
        delete state;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t position =
            zip_source_seek_compute_offset(state->position, size, data, length, &state->error);
        if (position < 0)
            return -1;
        state->position = static_cast<zip_uint64_t>(position);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(state->position);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

zip_source *ArrivingPackage::zip_source_of(zip_error_t *error)
{
    auto *state = new SourceState{.package = this};
    zip_error_init(&state->error);
    zip_source_t *source = zip_source_function_create(source_callback, state, error);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
    }
    return source;
}

} // namespace updater
