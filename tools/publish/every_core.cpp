#include "every_core.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace publish {

int core_count()
{
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

void on_every_core(qsizetype count, const std::function<void(qsizetype)> &work)
{
    std::atomic<qsizetype> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto run = [&] {
        for (qsizetype i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(failure_lock);
                if (!failure)
                    failure = std::current_exception();
                next = count;
            }
        }
    };
    std::vector<std::thread> workers;
    for (qsizetype c = 1; c < std::min<qsizetype>(core_count(), count); ++c)
        workers.emplace_back(run);
    run();
    for (std::thread &worker : workers)
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace publish
