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

} // namespace win_platform
