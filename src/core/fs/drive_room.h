#pragma once

#include <filesystem>
#include <system_error>

#include <QByteArrayView>
#include <QFile>

namespace fs {

// Whether `error` says the drive has no room left for what was asked: ENOSPC or a full quota,
// and on Windows the system's own codes for those.
bool is_out_of_room(const std::error_code &error);

// Has the drive hold blocks for the first `size` bytes of `file`, open for writing at `path`. A
// file that was only resized holds none, and on a drive that runs out of room a write through a
// mapping of it ends the process (SIGBUS on Linux) instead of failing a call: such a file is
// reserved first. What the file then holds and its length are the caller's to write and set
// (on Linux a shorter file has grown to `size`). Throws std::filesystem::filesystem_error with
// the system's error, one is_out_of_room() tells, when the drive lacks the room.
void reserve_blocks(QFile &file, qint64 size, const std::filesystem::path &path);

// Whether the drive of `folder` has room for `size` more bytes now: they are reserved for a file
// nobody else sees there and let go at once. False when they cannot be reserved, whatever the
// reason.
bool has_room(const std::filesystem::path &folder, qint64 size);

// Writes all of `bytes` to `file`, open unbuffered for writing at `path`, through the system's
// own call, so that a failure keeps the system's error (a full drive says so, where QFile keeps
// only a text). Throws std::filesystem::filesystem_error.
void write_through(QFile &file, QByteArrayView bytes, const std::filesystem::path &path);

} // namespace fs
