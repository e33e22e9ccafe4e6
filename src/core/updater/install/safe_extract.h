#pragma once

#include <filesystem>

#include <QString>

class QThread;

namespace updater {

class ArrivingPackage;
class FileList;

// Unpacks the package `zip_path` below the existing, empty directory `destination`, refusing any
// member whose path would leave it (UpdateError "package_corrupted"). Files are made as the
// player's umask says; on Linux a member made by Unix whose mode has the owner's executable bit
// gets that bit too, and no other bit of its mode is applied. An archive that is not a
// valid ZIP throws InvalidArchiveError, a member that cannot be read UnreadableMemberError, and
// disk failures std::filesystem::filesystem_error (DestinationError for a file or folder it
// cannot make or write). Members are written on every core, with the results of writing them one
// by one in archive order: the later of two members of one name wins it, and of several failures
// the one of the member first in the archive is thrown.
void _safe_extract(const std::filesystem::path &zip_path, const std::filesystem::path &destination);

// _safe_extract on at most `workers` threads, the calling one among them; 1 writes the members
// one by one on the calling thread.
void extract_on_workers(const std::filesystem::path &zip_path,
                        const std::filesystem::path &destination, int workers);

// _safe_extract of a package while it downloads into `zip_path`: each member is written as its
// bytes arrive. Nothing of it is trusted yet, so what is written is bounded by `list`, the
// version's signed list: a directory with a member that is not a listed file of its listed size,
// or names one twice, throws InvalidArchiveError before anything is written, and no file grows past
// its listed size, whatever its data decodes to (InvalidArchiveError). Only the central
// directory's own checks are made; the caller runs check_archive() once the package is complete
// and its digest verified, before anything of it is used. The interruption of `caller`, or the
// package abandoned, cancels (RunCancelled); a file or folder that cannot be written throws
// DestinationError.
void extract_arriving(ArrivingPackage &package, const std::filesystem::path &zip_path,
                      const std::filesystem::path &destination, const FileList &list,
                      QThread *caller);

// Throws as _safe_extract would for the archive `zip_path` as a whole (every local header
// against the central directory) without unpacking anything.
void check_archive(const std::filesystem::path &zip_path);

// The member path as it will be installed ("dir\\file" becomes "dir/file"); throws the
// "package_corrupted" UpdateError for a path that is absolute in any platform's sense or holds a
// ".." component, and on Windows for one with a component Windows cannot hold.
std::filesystem::path safe_member_path(const QString &member_name);

// Whether Windows can hold a file or folder of this name: not a device name (CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9, with any extension, in any letter case), none of < > : " | ? * or
// a control character, and no trailing dot or space.
bool windows_can_hold(QStringView component);

} // namespace updater
