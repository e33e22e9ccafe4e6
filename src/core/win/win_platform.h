#pragma once

// The launcher's only Windows-specific code: plain C++ over the Win32 API, wide-character texts
// at its edge, no Qt. Compiled on Windows only; the Qt-facing classes call it under Q_OS_WIN.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win_platform {

struct NamedMutex {
    void *handle = nullptr; // null when the mutex could not be created
    bool already_exists = false;
};

// Creates (or opens) the named mutex unowned, with the last-error value cleared before the call
// and read right after it: ERROR_ALREADY_EXISTS means another process holds the name.
NamedMutex create_named_mutex(const std::wstring &name);

// Closes a handle from create_named_mutex; a null handle is ignored, failures too.
void close_handle(void *handle);

// The user's default locale identifier, such as "pt-BR"; empty when it cannot be obtained.
std::wstring user_default_locale_name();

// The system's text of error `code` in English (United States), for readers other than the
// player; empty when the system has none in English.
std::wstring english_error_message(unsigned long code);

// Creates or empties `path`, writes `size` bytes and forces them to the disk before closing.
// Returns 0 on success, else the system's error code.
unsigned long write_file_flushed(const std::wstring &path, const char *data, std::size_t size);

// Takes the pages of `size` bytes at `data` out of the process's working set (VirtualUnlock of
// pages that are not locked does just that); a mapped file's pages come back from it when touched.
void release_from_working_set(const void *data, std::size_t size);

// Opens the folder `path` (absolute) for making files in it with create_file_in. Null with
// `error` set to the system's error code when it cannot.
void *open_folder(const std::wstring &path, unsigned long &error);

// Creates or empties the file `name`, one component, inside the open folder `folder`, for
// writing: the system looks up that name alone, relative to the folder, and does not follow a
// link or junction standing there. Null with `error` set to the system's error code when it
// cannot.
void *create_file_in(void *folder, const std::wstring &name, unsigned long &error);

// Writes all of `data` through the open file `handle`. Returns 0 on success, else the system's
// error code.
unsigned long write_to_handle(void *handle, const char *data, std::size_t size);

// Has the file system set aside clusters for `size` bytes of the open file `handle` (opened for
// writing), FileAllocationInfo, before the file is written through a mapping; the file's length
// is the caller's to set (a larger file is cut to `size`). Returns 0 on success, and also where
// the file system takes no such request (growing a file then allocates its clusters, as NTFS
// does); else the system's error code, ERROR_DISK_FULL when the volume lacks the room.
unsigned long reserve_allocation(void *handle, std::uint64_t size);

// Whether the volume of the folder `path` (absolute) has room for `size` more bytes now: a new
// file of this process's own there, which the system deletes once it is closed, has them set
// aside and is closed at once; where the file system takes no such request, the free space it
// reports is compared. Returns 0 when it has, else the system's error code (ERROR_DISK_FULL when
// it lacks the room).
unsigned long probe_room(const std::wstring &folder, std::uint64_t size);

// Whether an error code says the volume is full.
bool is_disk_full_error(unsigned long code);

// The process's standard output as the program that started it gave it (a pipe, a file); null
// when there is none.
void *standard_output();

// Forces what was written through the open file `handle` to the disk. Returns 0 on success,
// else the system's error code.
unsigned long flush_file_handle(void *handle);

// Moves `from` over `to`, replacing an existing file, in one rename. Returns 0 on success, else
// the system's error code.
unsigned long replace_file(const std::wstring &from, const std::wstring &to);

// The error code of replace_file when the two paths lie on different volumes.
inline constexpr unsigned long ERROR_CODE_NOT_SAME_DEVICE = 17;

// Whether an error code of replace_file means that the target is in use: Windows refuses to
// replace a running program or a library a process has loaded, but lets it be renamed.
bool is_in_use_error(unsigned long code);

// Whether `path` carries the read-only attribute; false when it cannot be read.
bool is_read_only(const std::wstring &path);

// Whether `path` itself is a reparse point: a symbolic link or a junction, which the standard
// library of MinGW-w64 takes for the file or folder it leads to. False when it cannot be read.
bool is_reparse_point(const std::wstring &path);

// One entry of a folder as the system lists it.
struct FolderEntry {
    std::wstring name;
    bool directory = false;
    bool reparse_point = false; // a link or junction: never entered
};

// The entries of the folder `path` (absolute), "." and ".." left out, through the
// extended-length form ("\\?\"), so also below paths longer than 260 characters, which the
// MinGW runtime's own directory listing cannot open. Returns 0 on success, else the system's
// error code.
unsigned long list_folder(const std::wstring &path, std::vector<FolderEntry> &entries);

// Removes the link `path` itself, never what it leads to. Returns 0 on success, else the
// system's error code.
unsigned long remove_link(const std::wstring &path);

// Opens (creating it if need be) `path` and takes an exclusive lock on it, which the system
// releases when the handle is closed or the process ends. Null when it cannot be had; `busy`
// then says whether another process holds it.
void *lock_file_exclusive(const std::wstring &path, bool &busy);

// Puts this process into a job of its own that the system closes when the process ends, however
// it ends, and has the job end every process still in it then: the children this process starts
// from here on belong to it, so none outlives this process. False when the system refuses.
bool end_children_with_this_process();

// The identifiers of the running processes whose program is the file `path` (absolute), compared
// case-insensitively with the full path the system reports for each process of that file name.
// Processes that cannot be looked into are passed over.
std::vector<unsigned long> processes_with_image(const std::wstring &path);

// Whether another program holds `path` open in a way that forbids renaming or deleting it (a
// handle opened without FILE_SHARE_DELETE): Windows then refuses to replace the file, and to move
// it aside, until that program lets it go. A running program is not held this way.
bool is_held_open(const std::wstring &path);

// How many bytes the TCP connection of `socket` has received so far, headers of every layer
// included; false where the system cannot tell.
bool socket_bytes_received(std::uintptr_t socket, unsigned long long &bytes);

// Gives the top-level window `window` (an HWND) the minimise box and the system menu beside its
// own frameless look: the taskbar button then minimises and restores it, Alt+Space opens the
// menu with Minimize and Close, Win+Down minimises it.
void add_minimize_and_system_menu(std::uintptr_t window);

// Brings forward the window of another process titled `title` that no other window owns (a
// launcher's own window, never one of its message boxes): restored when minimised, then made the
// foreground window, or the box it shows in front of it when it shows one. False when no such
// window exists. Windows lets a process do this while it had the player's last input.
bool bring_forward_window_of_another_process(const std::wstring &title);

// Ends the process with `code` at once, without the libraries' own clean-up. For the very end of
// the program, once everything is saved and every thread has ended.
[[noreturn]] void end_process(int code);

// Verifies a TLS server's certificate chain (DER, the server's own certificate first) against
// the system's trusted roots, by Windows' own SSL policy, and against the server's identity:
// `host` by that policy when it is a name; when `address` holds an IP address (4 or 16 bytes,
// `host` its text), the certificate must name exactly that address, which not every SSL
// policy checks (Wine's matches only names). Returns 0 when trusted, else an error code such as
// CERT_E_UNTRUSTEDROOT or CERT_E_CN_NO_MATCH.
unsigned long verify_server_certificate(const std::vector<std::string> &chain,
                                        const std::wstring &host, const std::string &address);

} // namespace win_platform
