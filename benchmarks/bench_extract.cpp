// Times the launcher's safe extraction of one archive. Usage: bench_extract ZIP DESTINATION
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <sys/resource.h>

#include "updater/install/safe_extract.h"

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("usage: bench_extract ZIP DESTINATION\n", stderr);
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    updater::_safe_extract(argv[1], argv[2]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", elapsed.count(), usage.ru_maxrss);
    return 0;
}
