#include "win_platform.h"

#include <algorithm>

#include <windows.h>

#include <tlhelp32.h>
#include <wincrypt.h>
#include <winternl.h>

namespace win_platform {

namespace {

// The extended-length form ("\\?\") of an absolute path, which also reaches past 260 characters.
std::wstring extended_length(const std::wstring &path)
{
    std::wstring extended = path;
    std::replace(extended.begin(), extended.end(), L'/', L'\\');
    if (extended.starts_with(L"\\\\") && !extended.starts_with(L"\\\\?\\"))
        return L"\\\\?\\UNC\\" + extended.substr(2);
    if (!extended.starts_with(L"\\\\?\\"))
        return L"\\\\?\\" + extended;
    return extended;
}

} // namespace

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

std::wstring english_error_message(unsigned long code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr)
        return {};
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    return text;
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

void *lock_file_exclusive(const std::wstring &path, bool &busy)
{
    busy = false;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    OVERLAPPED whole{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole))
        return file;
    busy = ::GetLastError() == ERROR_LOCK_VIOLATION;
    ::CloseHandle(file);
    return nullptr;
}

bool end_children_with_this_process()
{
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)
        || !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        ::CloseHandle(job);
        return false;
    }
    // Never closed here: the system closes it as this process ends, and that ends the job.
    return true;
}

void *open_folder(const std::wstring &path, unsigned long &error)
{
    const HANDLE folder = ::CreateFileW(
        extended_length(path).c_str(), FILE_TRAVERSE | FILE_ADD_FILE | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return nullptr;
    }
    return folder;
}

void *create_file_in(void *folder, const std::wstring &name, unsigned long &error)
{
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t *>(name.c_str());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    // Names are matched as Win32 matches them, without regard to letter case.
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE,
                               static_cast<HANDLE>(folder), nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE file = nullptr;
    const NTSTATUS result = ::NtCreateFile(
        &file, FILE_GENERIC_WRITE | SYNCHRONIZE, &attributes, &status, nullptr,
        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OVERWRITE_IF,
        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr,
        0);
    if (!NT_SUCCESS(result)) {
        error = ::RtlNtStatusToDosError(result);
        return nullptr;
    }
    return file;
}

void *standard_output()
{
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return output == INVALID_HANDLE_VALUE ? nullptr : output;
}

unsigned long write_to_handle(void *handle, const char *data, std::size_t size)
{
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(static_cast<HANDLE>(handle), data, piece, &written, nullptr))
            return ::GetLastError();
        if (written == 0)
            return ERROR_DISK_FULL;
        data += written;
        size -= written;
    }
    return 0;
}

namespace {

unsigned long set_allocation(HANDLE file, std::uint64_t size)
{
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)
               ? 0
               : ::GetLastError();
}

// Wine answers ERROR_CALL_NOT_IMPLEMENTED; a file system without the request, one of the others.
bool is_not_taken(unsigned long error)
{
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED
           || error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER;
}

} // namespace

unsigned long reserve_allocation(void *handle, std::uint64_t size)
{
    const unsigned long error = set_allocation(static_cast<HANDLE>(handle), size);
    return is_not_taken(error) ? 0 : error;
}

unsigned long probe_room(const std::wstring &folder, std::uint64_t size)
{
    // With its trailing backslash, as the free space of a share is asked for.
    std::wstring where = extended_length(folder);
    if (!where.ends_with(L'\\'))
        where += L'\\';
    const std::wstring base =
        where + L"launcher_room_" + std::to_wstring(::GetCurrentProcessId()) + L'_';
    // A name another thread of this process holds is passed over.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const HANDLE file = ::CreateFileW(
            (base + std::to_wstring(attempt)).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
            CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS)
                continue;
            return error;
        }
        const unsigned long error = set_allocation(file, size);
        ::CloseHandle(file);
        if (!is_not_taken(error))
            return error;
        ULARGE_INTEGER available{};
        if (!::GetDiskFreeSpaceExW(where.c_str(), &available, nullptr, nullptr))
            return ::GetLastError();
        return available.QuadPart < size ? ERROR_DISK_FULL : 0;
    }
    return ERROR_FILE_EXISTS;
}

bool is_disk_full_error(unsigned long code)
{
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

void release_from_working_set(const void *data, std::size_t size)
{
    ::VirtualUnlock(const_cast<void *>(data), size);
}

unsigned long flush_file_handle(void *handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    return ::FlushFileBuffers(handle) ? 0 : ::GetLastError();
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

unsigned long list_folder(const std::wstring &path, std::vector<FolderEntry> &entries)
{
    std::wstring pattern = extended_length(path);
    if (!pattern.ends_with(L'\\'))
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : error;
    }
    DWORD error = 0;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                           (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    } while (::FindNextFileW(search, &found));
    error = ::GetLastError();
    ::FindClose(search);
    return error == ERROR_NO_MORE_FILES ? 0 : error;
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

namespace {

bool same_path(const std::wstring &a, const std::wstring &b)
{
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE)
           == CSTR_EQUAL;
}

// `path` with its short (8.3) components written out, as the system reports a process's program.
std::wstring long_form(const std::wstring &path)
{
    const DWORD size = ::GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0)
        return path;
    std::wstring result(size, L'\0');
    const DWORD length = ::GetLongPathNameW(path.c_str(), result.data(), size);
    if (length == 0 || length >= size)
        return path;
    result.resize(length);
    return result;
}

} // namespace

std::vector<unsigned long> processes_with_image(const std::wstring &path)
{
    std::wstring wanted = long_form(path);
    std::replace(wanted.begin(), wanted.end(), L'/', L'\\');
    const std::wstring::size_type slash = wanted.find_last_of(L'\\');
    const std::wstring file_name = slash == std::wstring::npos ? wanted : wanted.substr(slash + 1);
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return {};
    std::vector<unsigned long> found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        // Only a process of the same file name can be this program; the others stay unopened.
        if (!same_path(entry.szExeFile, file_name))
            continue;
        const HANDLE process =
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr)
            continue;
        std::wstring image(32768, L'\0');
        DWORD length = static_cast<DWORD>(image.size());
        if (::QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
            image.resize(length);
            if (same_path(long_form(image), wanted))
                found.push_back(entry.th32ProcessID);
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return found;
}

bool is_held_open(const std::wstring &path)
{
    const HANDLE file =
        ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
        return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

void add_minimize_and_system_menu(std::uintptr_t window)
{
    const auto hwnd = reinterpret_cast<HWND>(window);
    const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    ::SetWindowLongPtrW(hwnd, GWL_STYLE, style | WS_MINIMIZEBOX | WS_SYSMENU);
    ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {

struct WindowSearch {
    const std::wstring *title = nullptr;
    HWND found = nullptr;
};

BOOL CALLBACK take_window_titled(HWND window, LPARAM search_address)
{
    auto *search = reinterpret_cast<WindowSearch *>(search_address);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == ::GetCurrentProcessId() || ::GetWindow(window, GW_OWNER) != nullptr)
        return TRUE;
    const int length = ::GetWindowTextLengthW(window);
    if (length != static_cast<int>(search->title->size()))
        return TRUE;
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), length + 1)));
    if (text != *search->title)
        return TRUE;
    search->found = window;
    return FALSE;
}

} // namespace

bool bring_forward_window_of_another_process(const std::wstring &title)
{
    WindowSearch search{&title, nullptr};
    ::EnumWindows(take_window_titled, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr)
        return false;
    if (::IsIconic(search.found))
        ::ShowWindow(search.found, SW_RESTORE);
    // A message box the window shows goes in front, so the player can answer it.
    const HWND front = ::GetLastActivePopup(search.found);
    ::SetForegroundWindow(front != nullptr ? front : search.found);
    return true;
}

void end_process(int code)
{
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code)); // not reached
}

namespace {

// Whether the certificate's subject alternative names hold the IP address `address`.
bool names_address(PCCERT_CONTEXT certificate, const std::string &address)
{
    const CERT_INFO *info = certificate->pCertInfo;
    const CERT_EXTENSION *names =
        ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (names == nullptr)
        return false;
    CERT_ALT_NAME_INFO *decoded = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData,
                               names->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                               &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < decoded->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = decoded->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS
                && entry.IPAddress.cbData == address.size()
                && std::equal(address.begin(), address.end(),
                              reinterpret_cast<const char *>(entry.IPAddress.pbData));
    }
    ::LocalFree(decoded);
    return found;
}

} // namespace

unsigned long verify_server_certificate(const std::vector<std::string> &chain,
                                        const std::wstring &host, const std::string &address)
{
    if (chain.empty())
        return static_cast<unsigned long>(CERT_E_CHAINING);
    HCERTSTORE presented =
        ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (presented == nullptr)
        return ::GetLastError();
    unsigned long result = 0;
    PCCERT_CONTEXT leaf = nullptr;
    for (std::size_t i = 0; i < chain.size() && result == 0; ++i) {
        const auto *der = reinterpret_cast<const BYTE *>(chain[i].data());
        if (!::CertAddEncodedCertificateToStore(presented, X509_ASN_ENCODING, der,
                                                static_cast<DWORD>(chain[i].size()),
                                                CERT_STORE_ADD_ALWAYS, i == 0 ? &leaf : nullptr))
            result = ::GetLastError();
    }
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (result == 0) {
        char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
        LPSTR usages[] = {server_auth};
        CERT_CHAIN_PARA parameters{};
        parameters.cbSize = sizeof parameters;
        parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
        parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        // The presented intermediates help build the chain; trust comes from the system's roots.
        if (!::CertGetCertificateChain(nullptr, leaf, nullptr, presented, &parameters, 0, nullptr,
                                       &built))
            result = ::GetLastError();
    }
    if (result == 0) {
        std::wstring name = host;
        HTTPSPolicyCallbackData https{};
        https.cbStruct = sizeof https;
        https.dwAuthType = AUTHTYPE_SERVER;
        // An address is matched below; the policy then checks the chain and its purpose only.
        https.pwszServerName = address.empty() ? name.data() : nullptr;
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &https;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
            result = ::GetLastError();
        else
            result = status.dwError;
    }
    // Wine's SSL policy lets a chain that ends short of any root pass; Windows' does not.
    if (result == 0
        && (built->TrustStatus.dwErrorStatus
            & ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN
                                  | CERT_TRUST_IS_OFFLINE_REVOCATION))
               != CERT_TRUST_NO_ERROR)
        result = static_cast<unsigned long>(CERT_E_CHAINING);
    if (result == 0 && !address.empty() && !names_address(leaf, address))
        result = static_cast<unsigned long>(CERT_E_CN_NO_MATCH);
    if (built != nullptr)
        ::CertFreeCertificateChain(built);
    if (leaf != nullptr)
        ::CertFreeCertificateContext(leaf);
    ::CertCloseStore(presented, 0);
    return result;
}

} // namespace win_platform
