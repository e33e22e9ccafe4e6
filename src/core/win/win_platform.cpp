#include "win_platform.h"

#include <windows.h>

namespace win_platform {

NamedMutex create_named_mutex(const std::wstring &name)
{
    NamedMutex result;
    ::SetLastError(0);
    HANDLE handle = ::CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD last_error = ::GetLastError();
    result.handle = handle;
    result.already_exists = handle != nullptr && last_error == ERROR_ALREADY_EXISTS;
    return result;
}

void close_handle(void *handle)
{
    if (handle != nullptr)
        ::CloseHandle(static_cast<HANDLE>(handle));
}

std::wstring user_default_locale_name()
{
    wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
    const int length = ::GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH);
    if (length <= 1)
        return {};
    return std::wstring(buffer, static_cast<std::size_t>(length - 1));
}

unsigned long write_file_flushed(const std::wstring &path, const char *data, std::size_t size)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ::GetLastError();
    DWORD error = 0;
    while (size > 0 && error == 0) {
        const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, piece, &written, nullptr) || written == 0) {
            error = ::GetLastError();
            break;
        }
        data += written;
        size -= written;
    }
    if (error == 0 && !::FlushFileBuffers(file))
        error = ::GetLastError();
    if (!::CloseHandle(file) && error == 0)
        error = ::GetLastError();
    return error;
}

unsigned long replace_file(const std::wstring &from, const std::wstring &to)
{
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return ::GetLastError();
}

bool is_in_use_error(unsigned long code)
{
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

bool is_read_only(const std::wstring &path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool is_reparse_point(const std::wstring &path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES
           && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

unsigned long remove_link(const std::wstring &path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ::GetLastError();
    // A link to a folder is itself a folder entry: removing it as a folder leaves the target.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                             ? ::RemoveDirectoryW(path.c_str())
                             : ::DeleteFileW(path.c_str());
    return removed ? 0 : ::GetLastError();
}

} // namespace win_platform
