#include "running_program.h"

#include <string>
#include <system_error>

#ifdef _WIN32
#include "win/win_platform.h"
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace running_program {

#ifdef _WIN32

std::vector<long long> running_copies(const std::filesystem::path &executable)
{
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(executable, error);
    if (error || !std::filesystem::is_regular_file(full, error))
        return {};
    std::vector<long long> copies;
    for (const unsigned long process : win_platform::processes_with_image(full.wstring()))
        copies.push_back(static_cast<long long>(process));
    return copies;
}

#else

namespace {

// What /proc/PID/exe names; empty when it cannot be read (another user's process, one that has
// just ended, a kernel thread).
std::string program_of(const std::string &process)
{
    const std::string link = "/proc/" + process + "/exe";
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

bool is_process_number(const char *name)
{
    if (*name == '\0')
        return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

} // namespace

std::vector<long long> running_copies(const std::filesystem::path &executable)
{
    // The kernel reports the program with every link resolved.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(executable, error);
    if (error || !std::filesystem::is_regular_file(resolved, error))
        return {};
    const std::string wanted = resolved.native();
    // A program replaced while it runs (an update renames the new file over it) still runs
    // from this install: the kernel then adds this mark to the name.
    const std::string replaced = wanted + " (deleted)";
    DIR *processes = ::opendir("/proc");
    if (processes == nullptr)
        return {};
    std::vector<long long> copies;
    while (const dirent *entry = ::readdir(processes)) {
        if (!is_process_number(entry->d_name))
            continue;
        const std::string program = program_of(entry->d_name);
        if (program == wanted || program == replaced)
            copies.push_back(std::stoll(entry->d_name));
    }
    ::closedir(processes);
    return copies;
}

#endif

bool is_running(const std::filesystem::path &executable)
{
    return !running_copies(executable).empty();
}

} // namespace running_program
