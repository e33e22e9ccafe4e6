// What a start costs in a directory with file lists before it can say the game is up to date:
// the installed list read back and its digest taken, then whether each listed file is there, by
// its metadata alone, on every core. Usage: bench_presence_check [COUNT [FOLDER]] (200000 files
// by default, in a temporary folder unless FOLDER is given, where the files are made once and
// kept for the next run): prints the best of five of each, warm page cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QTemporaryDir>

#include "fs/path_text.h"
#include "updater/formats/file_list.h"
#include "updater/install/install_records.h"
#include "updater/install/tree_check.h"

namespace {

template <typename Step> double best_ms(Step step)
{
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        step();
        best = std::min(best, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    }
    return best;
}

} // namespace

int main(int argc, char *argv[])
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    QTemporaryDir temporary;
    const std::filesystem::path root =
        argc > 2 ? std::filesystem::path(argv[2]) : fs::to_path(temporary.path());
    // A game's assets: a hundred files to a folder, a hundred folders to a set.
    QList<updater::ListedFile> files;
    const updater::Sha256Digest digest = updater::Sha256Digest::of("x");
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("game/set%1/folder%2/item%3.dat")
                                 .arg(i / 10000)
                                 .arg(i / 100 % 100)
                                 .arg(i);
        const std::filesystem::path file = root / fs::to_path(path);
        if (!std::filesystem::exists(file)) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << 'x';
        }
        files.append({path, 1, digest});
    }
    const std::filesystem::path list_file = root / "update.files";
    updater::write_installed_list(list_file, {1, updater::FileList(files)});

    updater::FileList list;
    const double reading = best_ms([&] {
        list = updater::read_installed_list(list_file)->list;
        (void)updater::file_list_digest(list);
    });
    qsizetype missing = 0;
    const double checking = best_ms([&] {
        missing = updater::damaged_files(
                      root, list, [](int, int) {}, updater::CheckDepth::Presence)
                      .size();
    });
    std::printf("%d files: list read and digest %.1f ms, presence check %.1f ms (%lld missing)\n",
                count, reading, checking, static_cast<long long>(missing));
    return 0;
}
