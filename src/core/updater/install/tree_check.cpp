#include "updater/install/tree_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <QThread>

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/formats/sha256.h"
#include "updater/update_error.h"

namespace updater {
namespace {

constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
// How soon the end of the check is noticed.
constexpr std::chrono::milliseconds POLL_INTERVAL{5};

bool is_intact(const std::filesystem::path &install_root, const ListedFile &file, CheckDepth depth)
{
    const std::filesystem::path path = install_root / fs::to_path(file.path);
    std::error_code error;
    // One metadata read: what it says of a link is the link's own, which is no regular file.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)))
        return false;
#ifdef _WIN32
    // There the library may take a reparse point for what it points to.
    if (fs::is_link(path))
        return false;
#endif
    if (depth == CheckDepth::Presence)
        return true;
    if (std::filesystem::file_size(path, error) != static_cast<std::uintmax_t>(file.size) || error)
        return false;
    try {
        return sha256_of_file(path) == file.sha256;
    } catch (const std::filesystem::filesystem_error &) {
        return false;
    }
}

} // namespace

QList<ListedFile> damaged_files(const std::filesystem::path &install_root, const FileList &list,
                                const CheckProgress &progress, CheckDepth depth)
{
    const FileList::Files files = list.files();
    const int count = static_cast<int>(files.size());
    std::vector<char> damaged(files.size(), 0);
    std::atomic<qsizetype> next{0};
    std::atomic<int> checked{0};
    std::atomic<bool> stop{false};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned core = 0; core < std::min<unsigned>(cores, std::max(1, count)); ++core) {
        threads.emplace_back([&] {
            for (qsizetype i = next++; i < files.size() && !stop; i = next++) {
                damaged[static_cast<std::size_t>(i)] =
                    is_intact(install_root, files[i], depth) ? 0 : 1;
                ++checked;
            }
        });
    }
    // This thread reports and listens for the run's end while the others read.
    std::exception_ptr failure;
    auto last_report = std::chrono::steady_clock::time_point();
    while (checked < count) {
        if (QThread::currentThread()->isInterruptionRequested()) {
            stop = true;
            failure = std::make_exception_ptr(RunCancelled());
            break;
        }
        if (const auto now = std::chrono::steady_clock::now();
            now - last_report >= PROGRESS_INTERVAL) {
            progress(checked, count);
            last_report = now;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    for (std::thread &thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
    progress(count, count);
    QList<ListedFile> result;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (damaged[static_cast<std::size_t>(i)])
            result.append(files[i]);
    }
    return result;
}

} // namespace updater
