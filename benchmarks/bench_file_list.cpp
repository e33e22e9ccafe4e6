// What a file list of many files costs in memory once read, and the peak while it is read and
// its digest taken, as the launcher does with a version's list. Usage: bench_file_list [COUNT]
// (200000 by default): prints the files, the text's size, the heap the parsed list holds and the
// peak resident set size of the whole program (the text, the list and the reading), in MiB.
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <sys/resource.h>

#include "updater/formats/file_list.h"
#include "updater/formats/sha256.h"

namespace {

double heap_mib()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

} // namespace

int main(int argc, char *argv[])
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    // Paths as a game's assets are named, written straight in the list's form and order.
    QByteArray text = "brennoch-files 1\n";
    for (int set = 0; set < 1000; ++set) {
        for (int i = set; i < count; i += 1000) {
            const QByteArray path = QStringLiteral("game/assets/set%1/item%2.txt")
                                        .arg(set, 3, 10, QLatin1Char('0'))
                                        .arg(i, 6, 10, QLatin1Char('0'))
                                        .toUtf8();
            text += updater::Sha256Digest::of(path).hex() + ' ' + QByteArray::number(40 + i % 100)
                    + ' ' + path + '\n';
        }
    }
    const double before = heap_mib();
    const updater::FileList list = updater::parse_file_list(text);
    const double held = heap_mib() - before;
    const updater::Sha256Digest digest = updater::file_list_digest(list);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%lld files, text %.1f MiB, list held %.1f MiB, peak RSS %ld MiB (%s)\n",
                static_cast<long long>(list.size()), static_cast<double>(text.size()) / 1048576.0,
                held, usage.ru_maxrss / 1024, digest.hex().first(8).constData());
    return 0;
}
