// Proves the Windows layer on Windows itself (or Wine). Plain C++, no Qt.
//   win_platform_test hold NAME STOP_FILE  holds the mutex until STOP_FILE exists
//   win_platform_test probe NAME           prints "acquired" or "already exists"
//   win_platform_test checks DIR           locale, replace over an existing file, an error's
//                                          English text, double release, files made relative
//                                          to an open folder, room reserved and probed
//   win_platform_test trust DIR            adds DIR's test authority to the root store, after
//                                          checking that its certificates are refused before
//   win_platform_test certificates DIR     server certificates from DIR against the root store
//   win_platform_test taskbar              the taskbar button's calls, through a stand-in list
//   win_platform_test uninstall-entry DIR  listing and updating the entries of Installed apps
//   win_platform_test processes DIR        a copy of itself running from DIR found by its path,
//                                          and the file it holds open seen as held
//   win_platform_test stay-up              (started by `processes`) holds held.pak of its
//                                          working directory open until "stop" exists there
//   win_platform_test job DIR              a child of a process in the job that ends with it
//                                          ends when that process is killed, and lives on
//                                          without the job
//   win_platform_test job-parent[-alone] DIR  (started by `job`) starts a stay-up child, in
//                                          the job or not, and is killed
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include <shobjidl.h>
#include <wincrypt.h>

#include "win/taskbar_button.h"
#include "win/uninstall_entry.h"
#include "win/win_platform.h"

namespace {

std::wstring widen(const char *text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    return out;
}

int fail(const char *what)
{
    std::printf("FAIL: %s\n", what);
    return 1;
}

std::string read_file(const std::wstring &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

int checks(const std::wstring &dir)
{
    if (win_platform::user_default_locale_name().empty())
        return fail("the user's default locale name is empty");

    const std::wstring target = dir + L"\\update.ini";
    const std::wstring temporary = dir + L"\\update.ini.tmp";
    std::ofstream(target.c_str(), std::ios::binary) << "old";
    if (win_platform::write_file_flushed(temporary, "12\r\n", 4) != 0)
        return fail("writing the temporary file failed");
    if (read_file(temporary) != "12\r\n")
        return fail("the temporary file does not hold what was written");
    if (win_platform::replace_file(temporary, target) != 0)
        return fail("replacing an existing file failed");
    if (read_file(target) != "12\r\n")
        return fail("the replaced file does not hold the new content");
    if (GetFileAttributesW(temporary.c_str()) != INVALID_FILE_ATTRIBUTES)
        return fail("the temporary file is still there");

    // A file made inside an open folder by its name alone; made again, it is emptied first.
    const std::wstring folder_path = dir + L"\\made";
    if (!CreateDirectoryW(folder_path.c_str(), nullptr)
        || !CreateDirectoryW((folder_path + L"\\sub").c_str(), nullptr))
        return fail("the folders for relative files could not be made");
    unsigned long error = 0;
    void *folder = win_platform::open_folder(folder_path, error);
    if (folder == nullptr)
        return fail("the folder could not be opened");
    for (const std::string content : {"first content", "second"}) {
        void *file = win_platform::create_file_in(folder, L"a.bin", error);
        if (file == nullptr)
            return fail("a file could not be made in the open folder");
        if (win_platform::write_to_handle(file, content.data(), content.size()) != 0
            || win_platform::flush_file_handle(file) != 0)
            return fail("writing the file made in the open folder failed");
        win_platform::close_handle(file);
        if (read_file(folder_path + L"\\a.bin") != content)
            return fail("the file made in the open folder does not hold what was written");
    }
    if (win_platform::create_file_in(folder, L"sub", error) != nullptr || error == 0)
        return fail("a file was made over a folder");

    // Clusters set aside for a file to be written through a mapping (Wine takes no such
    // request); room probed for more than the volume holds is refused as a full disk, and
    // nothing of the probe stays.
    void *reserved = win_platform::create_file_in(folder, L"reserved.bin", error);
    if (reserved == nullptr)
        return fail("the file to reserve room for could not be made");
    if (win_platform::reserve_allocation(reserved, 1 << 20) != 0)
        return fail("a mebibyte could not be reserved for an open file");
    win_platform::close_handle(reserved);
    if (win_platform::probe_room(folder_path, 1 << 20) != 0)
        return fail("a folder with room for a mebibyte was said to lack it");
    if (!win_platform::is_disk_full_error(win_platform::probe_room(folder_path, 1ull << 60)))
        return fail("probing for more than the volume holds was not refused as a full disk");
    std::vector<win_platform::FolderEntry> left;
    if (win_platform::list_folder(folder_path, left) != 0 || left.size() != 3)
        return fail("probing for room left a file behind");
    win_platform::close_handle(folder);
    if (win_platform::open_folder(dir + L"\\missing", error) != nullptr || error == 0)
        return fail("a missing folder was opened");
    // What support reads of a failure is English whatever the system's language ("Access is
    // denied." on Windows, "Access denied." under Wine); a code without a text gives none.
    if (win_platform::english_error_message(ERROR_ACCESS_DENIED).rfind(L"Access ", 0) != 0)
        return fail("the English text of ERROR_ACCESS_DENIED is not the system's");
    if (!win_platform::english_error_message(0x2FFFFFFF).empty())
        return fail("a code without a text got one");

    const win_platform::NamedMutex mutex =
        win_platform::create_named_mutex(L"Local\\LauncherChecks");
    if (mutex.handle == nullptr || mutex.already_exists)
        return fail("a fresh mutex was not created");
    win_platform::close_handle(mutex.handle);
    win_platform::close_handle(nullptr);
    std::printf("checks passed\n");
    return 0;
}

std::string der_from_pem(const std::wstring &file)
{
    const std::string pem = read_file(file);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return {};
    std::string der(size, '\0');
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE *>(der.data()), &size, nullptr, nullptr);
    return der;
}

const std::string LOOPBACK("\x7f\x00\x00\x01", 4);

unsigned long verify(const std::wstring &dir, const wchar_t *file, const wchar_t *host,
                     const std::string &address)
{
    return win_platform::verify_server_certificate({der_from_pem(dir + L"\\" + file)}, host,
                                                   address);
}

// DIR holds ca.pem (a test authority) and what it signed: address.pem for IP 127.0.0.1,
// other_address.pem for IP 10.0.0.1, name.pem for DNS localhost; stranger.pem comes from an
// authority the store never holds. A process sees the root store as it was when it first
// built a chain, so trusting and checking are two runs.
int trust(const std::wstring &dir)
{
    // Before the authority is trusted, its certificates end short of any root.
    if (verify(dir, L"address.pem", L"127.0.0.1", LOOPBACK) == 0)
        return fail("a certificate from an authority nobody trusts was accepted");

    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    const std::string ca = der_from_pem(dir + L"\\ca.pem");
    const BOOL added = root != nullptr
                       && CertAddEncodedCertificateToStore(
                           root, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(ca.data()),
                           static_cast<DWORD>(ca.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (root != nullptr)
        CertCloseStore(root, 0);
    if (!added)
        return fail("the test authority could not be added to the root store");
    std::printf("trusted\n");
    return 0;
}

int certificates(const std::wstring &dir)
{
    if (verify(dir, L"address.pem", L"127.0.0.1", LOOPBACK) != 0)
        return fail("a trusted certificate for 127.0.0.1 was refused");
    if (verify(dir, L"other_address.pem", L"127.0.0.1", LOOPBACK) == 0)
        return fail("a certificate for another address was accepted");
    if (verify(dir, L"name.pem", L"localhost", {}) != 0)
        return fail("a trusted certificate for localhost was refused");
    if (verify(dir, L"name.pem", L"updates.example.com", {}) == 0)
        return fail("a certificate for another name was accepted");
    if (verify(dir, L"stranger.pem", L"127.0.0.1", LOOPBACK) == 0)
        return fail("a certificate from an unknown authority was accepted");
    if (win_platform::verify_server_certificate({}, L"127.0.0.1", LOOPBACK) == 0)
        return fail("an empty chain was accepted");
    std::printf("certificates passed\n");
    return 0;
}

// The shell's taskbar list as the button sees it: every progress call written down, the other
// methods unused.
class RecordingTaskbarList : public ITaskbarList3 {
public:
    std::vector<std::string> calls;
    HWND window = nullptr;
    bool other_window = false;
    ULONG references = 1;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE HrInit() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetProgressValue(HWND hwnd, ULONGLONG done, ULONGLONG total) override
    {
        other_window = other_window || hwnd != window;
        calls.push_back("value " + std::to_string(done) + "/" + std::to_string(total));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetProgressState(HWND hwnd, TBPFLAG state) override
    {
        other_window = other_window || hwnd != window;
        calls.push_back(state == TBPF_NOPROGRESS      ? "none"
                        : state == TBPF_NORMAL        ? "normal"
                        : state == TBPF_ERROR         ? "error"
                        : state == TBPF_INDETERMINATE ? "indeterminate"
                                                      : "paused");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT *) override { return E_NOTIMPL; }
};

int taskbar()
{
    RecordingTaskbarList list;
    list.window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    {
        win_platform::TaskbarButton button(reinterpret_cast<std::uintptr_t>(list.window), &list);
        button.show_progress(0);
        button.show_progress(37);
        button.show_failure();
        button.clear();
        button.show_progress(140);
        button.clear();
        button.show_failure();
    }
    const std::vector<std::string> expected = {
        "normal", "value 0/100", "normal",        "value 37/100", "error", "value 37/100",
        "none",   "normal",      "value 100/100", "none",         "error", "value 100/100"};
    if (list.calls != expected) {
        std::string seen;
        for (const std::string &call : list.calls)
            seen += call + "; ";
        std::printf("FAIL: the taskbar list was called otherwise: %s\n", seen.c_str());
        return 1;
    }
    if (list.other_window)
        return fail("a call named another window");
    if (list.references != 0)
        return fail("the button did not release the taskbar list");
    // Without a window there is no button: nothing is called, nothing fails.
    win_platform::TaskbarButton nowhere(0, nullptr);
    nowhere.show_progress(50);
    nowhere.show_failure();
    nowhere.clear();
    std::printf("taskbar passed\n");
    return 0;
}

const wchar_t UNINSTALL[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

bool write_entry(const std::wstring &name, const std::wstring &location)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (UNINSTALL + name).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    const std::wstring version = L"1.0";
    const DWORD size = 5;
    const bool written =
        RegSetValueExW(key, L"InstallLocation", 0, REG_SZ,
                       reinterpret_cast<const BYTE *>(location.c_str()),
                       static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)))
            == ERROR_SUCCESS
        && RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ,
                          reinterpret_cast<const BYTE *>(version.c_str()),
                          static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)))
               == ERROR_SUCCESS
        && RegSetValueExW(key, L"EstimatedSize", 0, REG_DWORD,
                          reinterpret_cast<const BYTE *>(&size), sizeof(size))
               == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

std::wstring read_version(const std::wstring &name)
{
    wchar_t text[64] = {};
    DWORD bytes = sizeof(text);
    if (RegGetValueW(HKEY_CURRENT_USER, (UNINSTALL + name).c_str(), L"DisplayVersion",
                     RRF_RT_REG_SZ, nullptr, text, &bytes)
        != ERROR_SUCCESS)
        return L"(none)";
    return text;
}

DWORD read_size(const std::wstring &name)
{
    DWORD size = 0;
    DWORD bytes = sizeof(size);
    if (RegGetValueW(HKEY_CURRENT_USER, (UNINSTALL + name).c_str(), L"EstimatedSize",
                     RRF_RT_REG_DWORD, nullptr, &size, &bytes)
        != ERROR_SUCCESS)
        return 0;
    return size;
}

// The location `entries` lists for the entry `name`; "(not listed)" when it is not there.
std::wstring listed_location(const std::vector<win_platform::UninstallEntry> &entries,
                             const std::wstring &name)
{
    for (const win_platform::UninstallEntry &entry : entries) {
        if (entry.name == name)
            return entry.install_location;
    }
    return L"(not listed)";
}

// The installer's entry, a second install's (its folder spelled otherwise), another program's
// naming the same folder and an entry with no folder: all listed, each folder as written; then
// only the entry named is updated, and one nobody wrote is not made.
int uninstall_entry(const std::wstring &dir)
{
    const std::wstring first = dir + L"\\Brennoch";
    const std::wstring second = dir + L"/GAMES/Brennoch/";
    if (!write_entry(L"Kestrovar Brennoch", first)
        || !write_entry(L"Kestrovar Brennoch (2)", second) || !write_entry(L"Other Game", first))
        return fail("the test entries could not be written");
    HKEY bare = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(UNINSTALL) + L"No Folder").c_str(), 0,
                        nullptr, 0, KEY_SET_VALUE, nullptr, &bare, nullptr)
        != ERROR_SUCCESS)
        return fail("the entry with no folder could not be written");
    RegCloseKey(bare);
    const std::vector<win_platform::UninstallEntry> entries =
        win_platform::list_uninstall_entries();
    if (listed_location(entries, L"Kestrovar Brennoch") != first)
        return fail("the installer's entry is not listed with its folder");
    if (listed_location(entries, L"Kestrovar Brennoch (2)") != second)
        return fail("the second install's entry is not listed with its folder as written");
    if (listed_location(entries, L"Other Game") != first)
        return fail("another program's entry is not listed with its folder");
    if (!listed_location(entries, L"No Folder").empty())
        return fail("the entry with no folder is not listed, or listed with one");

    if (win_platform::update_uninstall_entry(L"Kestrovar Brennoch (2)", L"7", 123456) != 0)
        return fail("the second install's entry could not be updated");
    if (read_version(L"Kestrovar Brennoch (2)") != L"7"
        || read_size(L"Kestrovar Brennoch (2)") != 123456)
        return fail("the updated entry does not show version 7 and 123456 KiB");
    if (read_version(L"Kestrovar Brennoch") != L"1.0" || read_size(L"Kestrovar Brennoch") != 5
        || read_version(L"Other Game") != L"1.0")
        return fail("an entry that was not updated changed");
    if (win_platform::update_uninstall_entry(L"Kestrovar Brennoch 9", L"7", 1) == 0)
        return fail("an entry nobody wrote was updated");
    HKEY missing = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER,
                      (std::wstring(UNINSTALL) + L"Kestrovar Brennoch 9").c_str(), 0, KEY_READ,
                      &missing)
        == ERROR_SUCCESS) {
        RegCloseKey(missing);
        return fail("updating an entry nobody wrote created it");
    }
    std::printf("uninstall entry passed\n");
    return 0;
}

bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// As a game holds its data: readable by others, but neither writable nor removable.
int stay_up()
{
    const HANDLE held = CreateFileW(L"held.pak", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return fail("the file to hold could not be opened");
    std::ofstream("up") << "up";
    while (!exists(L"stop"))
        Sleep(20);
    CloseHandle(held);
    return 0;
}

int processes(const std::wstring &dir)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The install's game in a folder with a space and a non-ASCII letter, and a program of the
    // same name elsewhere.
    const std::wstring install = dir + L"\\Jogos S\u00e3o";
    const std::wstring other = dir + L"\\Other";
    const std::wstring game = install + L"\\game.exe";
    const std::wstring other_game = other + L"\\game.exe";
    CreateDirectoryW(install.c_str(), nullptr);
    CreateDirectoryW(other.c_str(), nullptr);
    if (!CopyFileW(self, game.c_str(), FALSE) || !CopyFileW(self, other_game.c_str(), FALSE))
        return fail("the program could not be copied");
    std::ofstream((install + L"\\held.pak").c_str()) << "data";
    if (!win_platform::processes_with_image(game).empty())
        return fail("a program that does not run was found running");
    if (win_platform::is_held_open(install + L"\\held.pak"))
        return fail("a file nobody holds was seen as held");

    // Its working directory is the install: a non-ASCII name would not survive its narrow argv.
    std::wstring command = L"\"" + game + L"\" stay-up";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(game.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        install.c_str(), &startup, &started))
        return fail("the copy could not be started");
    for (int i = 0; i < 1500 && !exists(install + L"\\up"); ++i)
        Sleep(20);
    const char *failure = nullptr;
    std::wstring shouted = game;
    for (wchar_t &c : shouted)
        c = static_cast<wchar_t>(towupper(c));
    if (!exists(install + L"\\up"))
        failure = "the copy did not come up";
    else if (win_platform::processes_with_image(game)
             != std::vector<unsigned long>{started.dwProcessId})
        failure = "the running copy was not found by its path";
    else if (win_platform::processes_with_image(shouted)
             != std::vector<unsigned long>{started.dwProcessId})
        failure = "the running copy was not found by its path in other letter case";
    else if (!win_platform::processes_with_image(other_game).empty())
        failure = "a program of the same name in another folder was found running";
    else if (!win_platform::is_held_open(install + L"\\held.pak"))
        failure = "the file the copy holds open was not seen as held";
    else if (win_platform::is_held_open(game))
        failure = "a running program was seen as held, though it can be moved aside";
    std::ofstream((install + L"\\stop").c_str()) << "stop";
    WaitForSingleObject(started.hProcess, 30000);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    if (failure != nullptr)
        return fail(failure);
    if (!win_platform::processes_with_image(game).empty())
        return fail("a program that has ended was found running");
    if (win_platform::is_held_open(install + L"\\held.pak"))
        return fail("a file let go of was still seen as held");
    std::printf("processes passed\n");
    return 0;
}

// Starts a copy of this program as `mode` in `dir`, its working directory; false when it cannot.
bool start_self(const std::wstring &mode, const std::wstring &dir, PROCESS_INFORMATION &started)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + mode + L" \"" + dir + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(),
                          &startup, &started)
           != 0;
}

// (started by `job`) Starts a stay-up child, in the job that ends with this process unless
// `joined` is false, writes its process identifier to child.pid and ends at once, killed.
int job_parent(const std::wstring &dir, bool joined)
{
    if (joined && !win_platform::end_children_with_this_process())
        return fail("the process could not join a job that ends with it");
    std::ofstream((dir + L"\\held.pak").c_str()) << "data";
    PROCESS_INFORMATION child{};
    if (!start_self(L"stay-up", dir, child))
        return fail("the child could not be started");
    std::ofstream((dir + L"\\child.pid").c_str()) << child.dwProcessId;
    for (int i = 0; i < 1500 && !exists(dir + L"\\up"); ++i)
        Sleep(20);
    TerminateProcess(GetCurrentProcess(), 9);
    return 1;
}

// Whether the stay-up child that a job-parent in `dir` left still runs once that parent has been
// killed; nothing when it could not be found.
std::optional<bool> child_outlives_its_parent(const std::wstring &dir, const std::wstring &mode)
{
    CreateDirectoryW(dir.c_str(), nullptr);
    PROCESS_INFORMATION parent{};
    if (!start_self(mode, dir, parent))
        return std::nullopt;
    WaitForSingleObject(parent.hProcess, 60000);
    CloseHandle(parent.hThread);
    CloseHandle(parent.hProcess);
    unsigned long pid = 0;
    std::ifstream((dir + L"\\child.pid").c_str()) >> pid;
    if (pid == 0)
        return std::nullopt;
    // Gone already: nothing is left to open.
    const HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (child == nullptr)
        return false;
    const bool lives = WaitForSingleObject(child, 10000) == WAIT_TIMEOUT;
    std::ofstream((dir + L"\\stop").c_str()) << "stop";
    if (WaitForSingleObject(child, 10000) == WAIT_TIMEOUT)
        TerminateProcess(child, 1);
    CloseHandle(child);
    return lives;
}

// A child of a process that joined its own job ends when that process is killed; without the
// job, the same child lives on.
int job(const std::wstring &dir)
{
    const std::optional<bool> alone =
        child_outlives_its_parent(dir + L"\\alone", L"job-parent-alone");
    if (!alone)
        return fail("the child of a process without a job could not be followed");
    if (!*alone)
        return fail("without a job, the child ended with its parent: the case proves nothing");
    const std::optional<bool> joined = child_outlives_its_parent(dir + L"\\joined", L"job-parent");
    if (!joined)
        return fail("the child of a process in its job could not be followed");
    if (*joined)
        return fail("the child of a process in its job lived on after the process was killed");
    std::printf("job passed\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "checks" && argc == 3)
        return checks(widen(argv[2]));
    if (mode == "trust" && argc == 3)
        return trust(widen(argv[2]));
    if (mode == "certificates" && argc == 3)
        return certificates(widen(argv[2]));
    if (mode == "taskbar" && argc == 2)
        return taskbar();
    if (mode == "uninstall-entry" && argc == 3)
        return uninstall_entry(widen(argv[2]));
    if (mode == "processes" && argc == 3)
        return processes(widen(argv[2]));
    if (mode == "stay-up" && argc <= 3)
        return stay_up();
    if (mode == "job" && argc == 3)
        return job(widen(argv[2]));
    if ((mode == "job-parent" || mode == "job-parent-alone") && argc == 3)
        return job_parent(widen(argv[2]), mode == "job-parent");
    if (mode == "probe" && argc == 3) {
        const win_platform::NamedMutex mutex = win_platform::create_named_mutex(widen(argv[2]));
        std::printf("%s\n", mutex.already_exists ? "already exists" : "acquired");
        std::fflush(stdout);
        win_platform::close_handle(mutex.handle);
        return 0;
    }
    if (mode == "hold" && argc == 4) {
        const win_platform::NamedMutex mutex = win_platform::create_named_mutex(widen(argv[2]));
        std::printf("%s\n", mutex.already_exists ? "already exists" : "acquired");
        std::fflush(stdout);
        const std::wstring stop = widen(argv[3]);
        while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES)
            Sleep(50);
        win_platform::close_handle(mutex.handle);
        return 0;
    }
    std::printf("usage: win_platform_test checks DIR | trust DIR | certificates DIR | probe NAME | "
                "hold NAME STOP_FILE | processes DIR | job DIR | taskbar | uninstall-entry DIR\n");
    return 2;
}
