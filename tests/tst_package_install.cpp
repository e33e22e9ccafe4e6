#include <memory>
#include <numeric>
#include <thread>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include "crafted_zip.h"
#include "fs/path_text.h"
#include "test_support.h"
#include "updater/formats/file_list.h"
#include "updater/install/arriving_package.h"
#include "updater/install/aside_files.h"
#include "updater/install/overlay_tree.h"
#include "updater/install/safe_extract.h"
#include "updater/update_error.h"

using namespace Qt::Literals::StringLiterals;
using fs::to_path;
using test_support::read_all;
using test_support::run;
using test_support::write_all;

namespace {

const QString DATA = QStringLiteral(LAUNCHER_TEST_DATA);

QByteArray payload(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2166136261u ^ static_cast<quint32>(seed);
    for (int i = 0; i < size; ++i) {
        state = state * 16777619u + 12345u;
        // Half predictable, half noise, so every method has something to compress.
        bytes[i] = static_cast<char>((i % 512 < 256) ? (i % 61) : (state >> 24));
    }
    return bytes;
}

const QString PYTHON_ZIP = uR"(
import sys, zipfile
method = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
          "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}[sys.argv[2]]
with zipfile.ZipFile(sys.argv[1], "w", method) as archive:
    for name in sys.argv[4:]:
        with open(name, "rb") as source, archive.open(name, "w", force_zip64=sys.argv[3] == "64") as target:
            target.write(source.read())
)"_s;

// One member "run.sh" whose central directory says it was made by `system` (3 Unix, 0 MS-DOS) with
// the mode `mode` (octal) in the high half of its external attributes.
const QString PYTHON_ZIP_WITH_MODE = uR"(
import sys, zipfile
info = zipfile.ZipInfo("run.sh")
info.create_system = int(sys.argv[2])
info.external_attr = int(sys.argv[3], 8) << 16
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    archive.writestr(info, b"#!/bin/sh\necho started\n")
)"_s;

} // namespace

class tst_PackageInstall : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void installs_archives_from_real_tools_data();
    void installs_archives_from_real_tools();
    void reads_crafted_archives_data();
    void reads_crafted_archives();
    void zstandard_members_of_block_sizes();
    void executable_members_keep_the_owners_bit_data();
    void executable_members_keep_the_owners_bit();
    void refuses_hostile_paths_data();
    void refuses_hostile_paths();
    void member_paths_data();
    void member_paths();
    void invalid_archives_data();
    void invalid_archives();
    void unreadable_members_data();
    void unreadable_members();
    void file_where_a_directory_must_go();
    void extraction_on_every_core_matches_one_by_one_data();
    void extraction_on_every_core_matches_one_by_one();
    void names_windows_cannot_hold_data();
    void names_windows_cannot_hold();
    void overlay_adds_and_replaces_but_never_deletes_data();
    void overlay_adds_and_replaces_but_never_deletes();
    void overlay_replaces_each_file_in_one_step();
    void overlay_failure_keeps_what_was_copied();
    void overlay_leaves_a_file_the_player_cannot_write();
    void overlay_into_a_folder_the_player_cannot_list();
    void file_moved_aside_is_removed_at_the_next_start();
    void aside_journal_removes_only_aside_names_data();
    void aside_journal_removes_only_aside_names();
    void aside_journal_keeps_what_it_could_not_remove();
    void an_arriving_package_writes_at_most_its_list_data();
    void an_arriving_package_writes_at_most_its_list();
    void an_abandoned_package_writes_nothing_more_data();
    void an_abandoned_package_writes_nothing_more();

private:
    QTemporaryDir work;
};

void tst_PackageInstall::installs_archives_from_real_tools_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    const QStringList members = {u"game/data/a.bin"_s, u"readme.txt"_s};
    QTest::newRow("Info-ZIP deflate")
        << u"zip"_s << (QStringList{u"-q"_s, u"-r"_s, u"out.zip"_s} + members);
    QTest::newRow("Info-ZIP bzip2")
        << u"zip"_s << (QStringList{u"-q"_s, u"-Z"_s, u"bzip2"_s, u"out.zip"_s} + members);
    QTest::newRow("7z LZMA")
        << u"7z"_s
        << (QStringList{u"a"_s, u"-bd"_s, u"-tzip"_s, u"-mm=LZMA"_s, u"out.zip"_s} + members);
    QTest::newRow("7z deflate") << u"7z"_s
                                << (QStringList{u"a"_s, u"-bd"_s, u"-tzip"_s, u"out.zip"_s}
                                    + members);
    QTest::newRow("zipfile stored")
        << u"python3"_s
        << (QStringList{u"-c"_s, PYTHON_ZIP, u"out.zip"_s, u"stored"_s, u"32"_s} + members);
    QTest::newRow("zipfile deflate")
        << u"python3"_s
        << (QStringList{u"-c"_s, PYTHON_ZIP, u"out.zip"_s, u"deflate"_s, u"32"_s} + members);
    QTest::newRow("zipfile bzip2")
        << u"python3"_s
        << (QStringList{u"-c"_s, PYTHON_ZIP, u"out.zip"_s, u"bzip2"_s, u"32"_s} + members);
    QTest::newRow("zipfile LZMA with end marker")
        << u"python3"_s
        << (QStringList{u"-c"_s, PYTHON_ZIP, u"out.zip"_s, u"lzma"_s, u"32"_s} + members);
    QTest::newRow("zipfile ZIP64")
        << u"python3"_s
        << (QStringList{u"-c"_s, PYTHON_ZIP, u"out.zip"_s, u"deflate"_s, u"64"_s} + members);
}

void tst_PackageInstall::installs_archives_from_real_tools()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QByteArray data = payload(700000, 1);
    QVERIFY(write_all(dir.filePath(u"tree/game/data/a.bin"_s), data));
    QVERIFY(write_all(dir.filePath(u"tree/readme.txt"_s), "read me\n"));
    QVERIFY(run(program, arguments, dir.filePath(u"tree"_s)));
    QVERIFY(QDir().mkpath(dir.filePath(u"out"_s)));

    updater::_safe_extract(to_path(dir.filePath(u"tree/out.zip"_s)),
                           to_path(dir.filePath(u"out"_s)));

    QCOMPARE(read_all(dir.filePath(u"out/game/data/a.bin"_s)), data);
    QCOMPARE(read_all(dir.filePath(u"out/readme.txt"_s)), QByteArray("read me\n"));
}

void tst_PackageInstall::reads_crafted_archives_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("code page 437 name without the UTF-8 flag")
        << u"cp437_name.zip"_s << u"café.txt"_s << QByteArray("cp437");
    QTest::newRow("UTF-8 name with the flag")
        << u"utf8_name.zip"_s << u"café/ñ.txt"_s << QByteArray("utf8");
    QTest::newRow("backslashes are separators")
        << u"backslash_path.zip"_s << u"dir/file.txt"_s << QByteArray("inside");
    // Regression: libzip turns a NUL into a space, so "okay.txt\0junk" became "okay.txt junk"
    // and a name with "../" after its NUL failed the whole package.
    QTest::newRow("a name ends at its first NUL")
        << u"nul_in_names.zip"_s << u"okay.txt"_s << QByteArray("cut");
    QTest::newRow("what follows a NUL cannot climb out")
        << u"nul_in_names.zip"_s << u"second.txt"_s << QByteArray("no escape");
    QTest::newRow("a UTF-8 name ends at its first NUL")
        << u"nul_in_names.zip"_s << u"café.txt"_s << QByteArray("utf8 cut");
    // Regression: libzip's consistency check refuses duplicate names, which once failed the run.
    QTest::newRow("a later member of the same name overwrites the earlier")
        << u"duplicate_names.zip"_s << u"game/a.txt"_s << QByteArray("later");
}

void tst_PackageInstall::reads_crafted_archives()
{
    QFETCH(QString, archive);
    QFETCH(QString, member);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    updater::_safe_extract(to_path(DATA + u'/' + archive), to_path(dir.path()));
    QCOMPARE(read_all(dir.filePath(member)), content);
}

// libarchive fails Zstandard members whose size is a multiple of 128 KiB; these must not.
void tst_PackageInstall::zstandard_members_of_block_sizes()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    updater::_safe_extract(to_path(DATA + u"/zstd_sizes.zip"_s), to_path(dir.path()));
    QByteArray pattern(300000, Qt::Uninitialized);
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>((i * 7 + i / 255) % 251);
    QCOMPARE(read_all(dir.filePath(u"zstd/exact_128k.bin"_s)), pattern.first(131072));
    QCOMPARE(read_all(dir.filePath(u"zstd/two_blocks.bin"_s)), pattern.first(262144));
    QCOMPARE(read_all(dir.filePath(u"zstd/odd.bin"_s)), pattern);
    QCOMPARE(read_all(dir.filePath(u"zstd/one.bin"_s)), QByteArray("x"));
}

void tst_PackageInstall::executable_members_keep_the_owners_bit_data()
{
    QTest::addColumn<QString>("maker"); // "zip": Info-ZIP from a file of that mode
    QTest::addColumn<int>("system");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("executable");
    QTest::newRow("Info-ZIP from an executable file") << u"zip"_s << 3 << u"755"_s << true;
    QTest::newRow("Info-ZIP from an executable only its owner may read")
        << u"zip"_s << 3 << u"700"_s << true;
    QTest::newRow("Info-ZIP from a file without the bit") << u"zip"_s << 3 << u"644"_s << false;
    QTest::newRow("made by Unix, executable") << u"python"_s << 3 << u"100755"_s << true;
    QTest::newRow("made by Unix, a mode without a file type")
        << u"python"_s << 3 << u"755"_s << true;
    QTest::newRow("made by Unix, not executable") << u"python"_s << 3 << u"100644"_s << false;
    QTest::newRow("made by Unix, executable by others only")
        << u"python"_s << 3 << u"100655"_s << false;
    QTest::newRow("made by Unix, set-user-ID and writable by all: only the owner's bit")
        << u"python"_s << 3 << u"104777"_s << true;
    QTest::newRow("made by Unix, a link's mode") << u"python"_s << 3 << u"120777"_s << false;
    QTest::newRow("made by MS-DOS, whatever its high bits say")
        << u"python"_s << 0 << u"100755"_s << false;
}

// Regression: every extracted file lost its executable bit, so a Linux launcher that updated
// itself could not start again.
void tst_PackageInstall::executable_members_keep_the_owners_bit()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no executable bit");
#else
    QFETCH(QString, maker);
    QFETCH(int, system);
    QFETCH(QString, mode);
    QFETCH(bool, executable);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString tree = dir.filePath(u"tree"_s);
    if (maker == u"zip") {
        QVERIFY(write_all(tree + u"/run.sh"_s, "#!/bin/sh\necho started\n"));
        QVERIFY(::chmod(qPrintable(tree + u"/run.sh"_s), mode.toUInt(nullptr, 8)) == 0);
        QVERIFY(run(u"zip"_s, {u"-q"_s, u"out.zip"_s, u"run.sh"_s}, tree));
    } else {
        QVERIFY(QDir().mkpath(tree));
        QVERIFY(run(u"python3"_s,
                    {u"-c"_s, PYTHON_ZIP_WITH_MODE, u"out.zip"_s, QString::number(system), mode},
                    tree));
    }
    QVERIFY(QDir().mkpath(dir.filePath(u"out"_s)));

    updater::_safe_extract(to_path(tree + u"/out.zip"_s), to_path(dir.filePath(u"out"_s)));

    const QString extracted = dir.filePath(u"out/run.sh"_s);
    QCOMPARE(read_all(extracted), QByteArray("#!/bin/sh\necho started\n"));
    struct stat status {};
    QVERIFY(::stat(qPrintable(extracted), &status) == 0);
    // As any new file under the test's umask, plus the owner's executable bit when it has one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QCOMPARE(status.st_mode & 07777, (0666 & ~mask) | (executable ? S_IXUSR : 0));
#endif
}

void tst_PackageInstall::refuses_hostile_paths_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("member");
    QTest::newRow("leading ..") << u"dotdot_first.zip"_s << u"../x.txt"_s;
    QTest::newRow(".. that would stay inside") << u"dotdot_inside.zip"_s << u"a/../b.txt"_s;
    QTest::newRow("absolute path") << u"absolute.zip"_s << u"/abs.txt"_s;
    QTest::newRow("drive letter") << u"drive_letter.zip"_s << u"C:\\x.txt"_s;
    QTest::newRow("UNC path") << u"unc_path.zip"_s << u"\\\\host\\share\\x.txt"_s;
}

void tst_PackageInstall::refuses_hostile_paths()
{
    QFETCH(QString, archive);
    QFETCH(QString, member);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString destination = dir.filePath(u"a/dest"_s);
    QVERIFY(QDir().mkpath(destination));
    try {
        updater::_safe_extract(to_path(DATA + u'/' + archive), to_path(destination));
        QFAIL("extracted a hostile member");
    } catch (const updater::UpdateError &error) {
        QCOMPARE(error.code(), u"package_corrupted"_s);
        QCOMPARE(error.technical_detail(), u"Caminho inseguro dentro do ZIP: "_s + member);
    }
    QCOMPARE(read_all(destination + u"/first.txt"_s), QByteArray("first"));
    QStringList everything;
    for (QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        everything.append(QDir(dir.path()).relativeFilePath(it.next()));
    everything.sort();
    QCOMPARE(everything, (QStringList{u"a"_s, u"a/dest"_s, u"a/dest/first.txt"_s}));
}

void tst_PackageInstall::member_paths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // empty: refused
    QTest::newRow("plain") << u"game/a.bin"_s << u"game/a.bin"_s;
    QTest::newRow("dot components") << u"./game/./a.bin"_s << u"game/a.bin"_s;
    QTest::newRow("backslashes") << u"game\\sub\\a.bin"_s << u"game/sub/a.bin"_s;
    QTest::newRow("colon inside a name is not a drive") << u"game/a:b"_s << u"game/a:b"_s;
    QTest::newRow("root without drive") << u"\\windows\\x"_s << QString();
    QTest::newRow("drive-relative") << u"d:x"_s << QString();
    QTest::newRow("trailing ..") << u"game/.."_s << QString();
}

void tst_PackageInstall::member_paths()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    try {
        const std::filesystem::path path = updater::safe_member_path(name);
        QCOMPARE(QString::fromStdString(path.generic_string()), expected);
    } catch (const updater::UpdateError &error) {
        QVERIFY2(expected.isEmpty(), qPrintable(error.technical_detail()));
        QCOMPARE(error.code(), u"package_corrupted"_s);
    }
}

void tst_PackageInstall::invalid_archives_data()
{
    QTest::addColumn<QString>("archive");
    QTest::newRow("bad local header") << DATA + u"/bad_local_header.zip"_s;
    QTest::newRow("bad local header beside duplicate names")
        << DATA + u"/duplicate_names_bad_local_header.zip"_s;
    QTest::newRow("CRC mismatch") << DATA + u"/crc_mismatch.zip"_s;
    QTest::newRow("truncated") << DATA + u"/truncated.zip"_s;
    QTest::newRow("text with a zip name") << DATA + u"/make_zip_fixtures.py"_s;
}

void tst_PackageInstall::invalid_archives()
{
    QFETCH(QString, archive);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY_THROWS_EXCEPTION(updater::InvalidArchiveError,
                             updater::_safe_extract(to_path(archive), to_path(dir.path())));
}

void tst_PackageInstall::unreadable_members_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("encrypted") << u"zip"_s
                               << QStringList{u"-q"_s, u"-P"_s, u"secret"_s, u"out.zip"_s,
                                              u"a.bin"_s};
    QTest::newRow("PPMd method") << u"7z"_s << QStringList{u"a"_s,        u"-bd"_s,     u"-tzip"_s,
                                                           u"-mm=PPMd"_s, u"out.zip"_s, u"a.bin"_s};
    QTest::newRow("Zstandard data that does not decode")
        << u"cp"_s << QStringList{DATA + u"/zstd_corrupt.zip"_s, u"out.zip"_s};
    // Regression: the decoder allocated whatever dictionary the member's header claimed.
    QTest::newRow("LZMA claiming a dictionary past what any preset uses")
        << u"cp"_s << QStringList{DATA + u"/lzma_huge_dictionary.zip"_s, u"out.zip"_s};
}

void tst_PackageInstall::unreadable_members()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"a.bin"_s), payload(50000, 2)));
    QVERIFY(run(program, arguments, dir.path()));
    QVERIFY(QDir().mkpath(dir.filePath(u"out"_s)));
    QVERIFY_THROWS_EXCEPTION(updater::UnreadableMemberError,
                             updater::_safe_extract(to_path(dir.filePath(u"out.zip"_s)),
                                                    to_path(dir.filePath(u"out"_s))));
}

void tst_PackageInstall::file_where_a_directory_must_go()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"tree/game/a.bin"_s), "a"));
    QVERIFY(run(u"zip"_s, {u"-q"_s, u"-r"_s, u"out.zip"_s, u"game"_s}, dir.filePath(u"tree"_s)));
    QVERIFY(write_all(dir.filePath(u"out/game"_s), "a file in the way"));
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                             updater::_safe_extract(to_path(dir.filePath(u"tree/out.zip"_s)),
                                                    to_path(dir.filePath(u"out"_s))));
    // A file named "." is the destination folder itself: no escape, a file system failure.
    QVERIFY(QDir().mkpath(dir.filePath(u"dot"_s)));
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                             updater::_safe_extract(to_path(DATA + u"/dot_member.zip"_s),
                                                    to_path(dir.filePath(u"dot"_s))));
    QVERIFY(QDir(dir.filePath(u"dot"_s)).isEmpty());
}

namespace {

// How an extraction ended, in words that do not depend on where it wrote.
QString extraction_outcome(const QString &archive, const QString &destination, int workers)
{
    try {
        updater::extract_on_workers(to_path(archive), to_path(destination), workers);
        return u"installed"_s;
    } catch (const updater::UpdateError &e) {
        return u"UpdateError "_s + e.code() + u": "_s + e.technical_detail();
    } catch (const updater::InvalidArchiveError &e) {
        return u"InvalidArchiveError: "_s + QString::fromUtf8(e.what());
    } catch (const updater::UnreadableMemberError &e) {
        return u"UnreadableMemberError: "_s + QString::fromUtf8(e.what());
    } catch (const std::filesystem::filesystem_error &e) {
        const QString where = QDir(destination).relativeFilePath(fs::to_qstring(e.path1()));
        return u"filesystem_error %1: %2"_s.arg(QString::fromStdString(e.code().message()), where);
    }
}

// Every file and folder below `root`, with each file's bytes.
QMap<QString, QByteArray> tree_of(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(root).relativeFilePath(path),
                    it.fileInfo().isDir() ? QByteArray("<folder>") : read_all(path));
    }
    return tree;
}

} // namespace

void tst_PackageInstall::extraction_on_every_core_matches_one_by_one_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("outcome"); // how the outcome begins
    QTest::newRow("two members of one name") << u"duplicate_names.zip"_s << u"installed"_s;
    QTest::newRow("forty names five times each") << u"repeated_names.zip"_s << u"installed"_s;
    QTest::newRow("names cut at a NUL") << u"nul_in_names.zip"_s << u"installed"_s;
    QTest::newRow("CRC mismatch") << u"crc_mismatch.zip"_s << u"InvalidArchiveError"_s;
    QTest::newRow("truncated") << u"truncated.zip"_s << u"InvalidArchiveError"_s;
    QTest::newRow("bad local header") << u"bad_local_header.zip"_s << u"InvalidArchiveError"_s;
    QTest::newRow("duplicate names and a bad local header")
        << u"duplicate_names_bad_local_header.zip"_s << u"InvalidArchiveError"_s;
    QTest::newRow("corrupt Zstandard data") << u"zstd_corrupt.zip"_s << u"UnreadableMemberError"_s;
    QTest::newRow("LZMA dictionary beyond the limit")
        << u"lzma_huge_dictionary.zip"_s << u"UnreadableMemberError"_s;
    QTest::newRow("a leading ..")
        << u"dotdot_first.zip"_s
        << u"UpdateError package_corrupted: Caminho inseguro dentro do ZIP: ../x.txt"_s;
    QTest::newRow("a file named .")
        << u"dot_member.zip"_s << u"filesystem_error Is a directory: ."_s;
    QTest::newRow("a large member's CRC before a small member's corrupt data")
        << u"crc_before_corrupt_data.zip"_s << u"InvalidArchiveError: CRC error"_s;
    QTest::newRow("a large member's CRC before an unsafe path")
        << u"crc_before_unsafe_path.zip"_s << u"InvalidArchiveError: CRC error"_s;
    QTest::newRow("a file where a later member's folder goes")
        << u"file_then_folder.zip"_s << u"filesystem_error Not a directory: game"_s;
    QTest::newRow("a folder where a later member's file goes")
        << u"folder_then_file.zip"_s << u"filesystem_error Is a directory: game"_s;
}

void tst_PackageInstall::extraction_on_every_core_matches_one_by_one()
{
    QFETCH(QString, archive);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir().mkpath(dir.filePath(u"one"_s)));
    const QString one_by_one = extraction_outcome(DATA + u'/' + archive, dir.filePath(u"one"_s), 1);
    QVERIFY2(one_by_one.startsWith(outcome), qPrintable(one_by_one));
    // Side by side, the members finish in another order from one run to the next.
    for (int run = 0; run < 3; ++run) {
        const QString destination = dir.filePath(u"every%1"_s.arg(run));
        QVERIFY(QDir().mkpath(destination));
        QCOMPARE(extraction_outcome(DATA + u'/' + archive, destination, 8), one_by_one);
        if (one_by_one == u"installed")
            QCOMPARE(tree_of(destination), tree_of(dir.filePath(u"one"_s)));
    }
}

void tst_PackageInstall::names_windows_cannot_hold_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("held");
    QTest::newRow("a plain name") << u"Readme.txt"_s << true;
    QTest::newRow("a device name's letters inside a name") << u"console.log"_s << true;
    QTest::newRow("COM0 is no device") << u"COM0"_s << true;
    QTest::newRow("a leading dot") << u".hidden"_s << true;
    for (const QString &name :
         {u"CON"_s, u"nul.txt"_s, u"Aux.tar.gz"_s, u"COM1.log"_s, u"lpt9"_s, u"prn"_s, u"q?.txt"_s,
          u"star*.txt"_s, u"pipe|.txt"_s, u"lt<gt>.txt"_s, u"quote\".txt"_s, u"co:lon.txt"_s,
          u"tab\t.txt"_s, u"trailing."_s, u"trailing "_s})
        QTest::addRow("%s", qPrintable(name)) << name << false;
}

void tst_PackageInstall::names_windows_cannot_hold()
{
    QFETCH(QString, name);
    QFETCH(bool, held);
    QCOMPARE(updater::windows_can_hold(name), held);
}

void tst_PackageInstall::overlay_adds_and_replaces_but_never_deletes_data()
{
    QTest::addColumn<QString>("source_parent"); // empty: beside the destination
    QTest::newRow("one file system, by rename") << QString();
    QTest::newRow("across file systems, by copy") << u"/dev/shm"_s;
}

void tst_PackageInstall::overlay_adds_and_replaces_but_never_deletes()
{
    QFETCH(QString, source_parent);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    std::unique_ptr<QTemporaryDir> elsewhere;
    QString src = dir.filePath(u"src"_s);
    if (!source_parent.isEmpty()) {
        elsewhere = std::make_unique<QTemporaryDir>(source_parent + u"/overlay-XXXXXX"_s);
        QVERIFY2(elsewhere->isValid(), qPrintable(elsewhere->errorString()));
        struct stat here {};
        struct stat there {};
        QVERIFY(::stat(qPrintable(dir.path()), &here) == 0);
        QVERIFY(::stat(qPrintable(elsewhere->path()), &there) == 0);
        if (here.st_dev == there.st_dev)
            QSKIP("the two folders share one file system here");
        src = elsewhere->filePath(u"src"_s);
    }
    QVERIFY(write_all(src + u"/game/data/a.bin"_s, "new a"));
    QVERIFY(write_all(src + u"/.hidden/cfg"_s, "hidden"));
    QVERIFY(write_all(src + u"/run.sh"_s, "#!/bin/sh\n"));
    QVERIFY(QDir().mkpath(src + u"/empty"_s));
    ::chmod(qPrintable(src + u"/run.sh"_s), 0755);
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1500000000);
    QFile source(src + u"/run.sh"_s);
    QVERIFY(source.open(QIODevice::ReadWrite));
    QVERIFY(source.setFileTime(stamp, QFileDevice::FileModificationTime));
    QVERIFY(source.setFileTime(stamp.addSecs(60), QFileDevice::FileAccessTime));
    source.close();
    QVERIFY(write_all(dir.filePath(u"dst/game/data/a.bin"_s), "old a"));
    QVERIFY(write_all(dir.filePath(u"dst/game/saves/slot1"_s), "keep me"));

    updater::_overlay_tree(to_path(src), to_path(dir.filePath(u"dst"_s)));

    QCOMPARE(read_all(dir.filePath(u"dst/game/data/a.bin"_s)), QByteArray("new a"));
    QCOMPARE(read_all(dir.filePath(u"dst/.hidden/cfg"_s)), QByteArray("hidden"));
    QCOMPARE(read_all(dir.filePath(u"dst/game/saves/slot1"_s)), QByteArray("keep me"));
    QVERIFY(QFileInfo(dir.filePath(u"dst/empty"_s)).isDir());
    const QFileInfo copied(dir.filePath(u"dst/run.sh"_s));
    QVERIFY(copied.isExecutable());
    QCOMPARE(copied.lastModified(), stamp);
    QCOMPARE(copied.lastRead(), stamp.addSecs(60));
}

// A game file is replaced in one step: a reader that had the old file open keeps reading the old
// bytes whole, and nobody ever sees a half-written file.
void tst_PackageInstall::overlay_replaces_each_file_in_one_step()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QByteArray old_bytes(300000, 'o');
    QVERIFY(write_all(dir.filePath(u"dst/game/big.pak"_s), old_bytes));
    QVERIFY(write_all(dir.filePath(u"src/game/big.pak"_s), QByteArray(1000, 'n')));
    QFile reader(dir.filePath(u"dst/game/big.pak"_s));
    QVERIFY(reader.open(QIODevice::ReadOnly));

    updater::_overlay_tree(to_path(dir.filePath(u"src"_s)), to_path(dir.filePath(u"dst"_s)));

    QCOMPARE(reader.readAll(), old_bytes);
    QCOMPARE(read_all(dir.filePath(u"dst/game/big.pak"_s)), QByteArray(1000, 'n'));
}

void tst_PackageInstall::overlay_failure_keeps_what_was_copied()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"src/a.txt"_s), "new"));
    QVERIFY(write_all(dir.filePath(u"src/sub/b.txt"_s), "new"));
    QVERIFY(write_all(dir.filePath(u"dst/a.txt"_s), "old"));
    // A file where the package needs a directory.
    QVERIFY(write_all(dir.filePath(u"dst/sub"_s), "in the way"));
    QVERIFY_THROWS_EXCEPTION(
        std::filesystem::filesystem_error,
        updater::_overlay_tree(to_path(dir.filePath(u"src"_s)), to_path(dir.filePath(u"dst"_s))));
    QCOMPARE(read_all(dir.filePath(u"dst/sub"_s)), QByteArray("in the way"));
}

// A rename needs only the folder's permission: the overlay itself must refuse to replace a file
// the player made read-only, while it still puts new files beside it.
void tst_PackageInstall::overlay_leaves_a_file_the_player_cannot_write()
{
    if (::geteuid() == 0)
        QSKIP("root may write any file");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"src/game/a.new"_s), "new"));
    QVERIFY(write_all(dir.filePath(u"src/game/locked.cfg"_s), "new"));
    QVERIFY(write_all(dir.filePath(u"dst/game/locked.cfg"_s), "mine"));
    QVERIFY(::chmod(qPrintable(dir.filePath(u"dst/game/locked.cfg"_s)), 0444) == 0);

    QVERIFY_THROWS_EXCEPTION(
        std::filesystem::filesystem_error,
        updater::_overlay_tree(to_path(dir.filePath(u"src"_s)), to_path(dir.filePath(u"dst"_s))));
    QCOMPARE(read_all(dir.filePath(u"dst/game/locked.cfg"_s)), QByteArray("mine"));
    QCOMPARE(read_all(dir.filePath(u"src/game/locked.cfg"_s)), QByteArray("new"));
}

// Replacing and adding files needs no permission to list their folder, only to change it.
void tst_PackageInstall::overlay_into_a_folder_the_player_cannot_list()
{
    if (::geteuid() == 0)
        QSKIP("root may list any folder");
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"src/game/a.txt"_s), "new a"));
    QVERIFY(write_all(dir.filePath(u"src/game/b.txt"_s), "new b"));
    QVERIFY(write_all(dir.filePath(u"dst/game/a.txt"_s), "old a"));
    const QString folder = dir.filePath(u"dst/game"_s);
    QVERIFY(::chmod(qPrintable(folder), 0300) == 0);

    updater::_overlay_tree(to_path(dir.filePath(u"src"_s)), to_path(dir.filePath(u"dst"_s)));
    QVERIFY(::chmod(qPrintable(folder), 0700) == 0);
    QCOMPARE(read_all(dir.filePath(u"dst/game/a.txt"_s)), QByteArray("new a"));
    QCOMPARE(read_all(dir.filePath(u"dst/game/b.txt"_s)), QByteArray("new b"));
}

// The path a Windows update takes for a launcher file in use, run on the real file system.
void tst_PackageInstall::file_moved_aside_is_removed_at_the_next_start()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"platforms/qwindows.dll"_s), "old"));
    QFile running(dir.filePath(u"platforms/qwindows.dll"_s));
    QVERIFY(running.open(QIODevice::ReadOnly));

    const std::filesystem::path aside =
        updater::_move_aside(to_path(running.fileName()), to_path(dir.path()));
    QVERIFY(write_all(running.fileName(), "new"));
    QCOMPARE(aside.parent_path(), to_path(dir.filePath(u"platforms"_s)));
    QVERIFY(fs::to_qstring(aside.filename()).endsWith(u".launcher_old"_s));
    QCOMPARE(running.readAll(), QByteArray("old"));
    QCOMPARE(read_all(fs::to_qstring(aside)), QByteArray("old"));

    updater::remove_aside_files(to_path(dir.path()));
    QVERIFY(!std::filesystem::exists(aside));
    QVERIFY(!QFile::exists(dir.filePath(u".launcher_aside"_s)));
    QCOMPARE(read_all(running.fileName()), QByteArray("new"));
    // Nothing to do at the start after that.
    updater::remove_aside_files(to_path(dir.path()));
    QCOMPARE(read_all(running.fileName()), QByteArray("new"));
}

void tst_PackageInstall::aside_journal_removes_only_aside_names_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("linked"); // "root/linked" leads to the folder beside the root
    QTest::newRow("an aside name")
        << u"bin/a.dll.1f.launcher_old"_s << u"bin/a.dll.1f.launcher_old"_s << true << false;
    QTest::newRow("a game file") << u"game/data.pak"_s << u"game/data.pak"_s << false << false;
    QTest::newRow("the bare suffix")
        << u"game/.launcher_old"_s << u"game/.launcher_old"_s << false << false;
    QTest::newRow("a climb out of the root")
        << u"../outside/x.launcher_old"_s << u"../outside/x.launcher_old"_s << false << false;
    QTest::newRow("through a linked folder out of the root")
        << u"linked/deep/x.launcher_old"_s << u"../outside/deep/x.launcher_old"_s << false << true;
}

// The journal is a file below the install root that anyone able to write there could edit:
// it never makes the launcher delete a game file or anything outside the root.
void tst_PackageInstall::aside_journal_removes_only_aside_names()
{
    QFETCH(QString, entry);
    QFETCH(QString, file);
    QFETCH(bool, removed);
    QFETCH(bool, linked);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString root = dir.filePath(u"root"_s);
    QVERIFY(QDir().mkpath(root));
    QVERIFY(write_all(root + u'/' + file, "x"));
    if (linked)
        QVERIFY(QFile::link(dir.filePath(u"outside"_s), root + u"/linked"_s));
    QVERIFY(write_all(root + u"/.launcher_aside"_s, entry.toUtf8() + '\n'));

    updater::remove_aside_files(to_path(root));
    QCOMPARE(!QFile::exists(root + u'/' + file), removed);
    QVERIFY(!QFile::exists(root + u"/.launcher_aside"_s));
}

// An aside file that cannot be removed yet (here a folder that is not empty, on Windows a file
// still in use) stays listed for the next start.
void tst_PackageInstall::aside_journal_keeps_what_it_could_not_remove()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"busy.launcher_old/inside"_s), "x"));
    QVERIFY(write_all(dir.filePath(u"gone.exe.2a.launcher_old"_s), "x"));
    QVERIFY(write_all(dir.filePath(u".launcher_aside"_s),
                      "busy.launcher_old\ngone.exe.2a.launcher_old\n"));

    updater::remove_aside_files(to_path(dir.path()));
    QVERIFY(!QFile::exists(dir.filePath(u"gone.exe.2a.launcher_old"_s)));
    QCOMPARE(read_all(dir.filePath(u".launcher_aside"_s)), QByteArray("busy.launcher_old\n"));
    QVERIFY(!QFile::exists(dir.filePath(u".launcher_aside.tmp"_s)));
}

namespace {

// The two files of the version the arriving packages below claim to be.
const QByteArray LISTED_BIN = payload(200000, 3);
const QByteArray LISTED_TEXT = "version 5";

updater::FileList two_file_list()
{
    return updater::FileList(
        {{u"game/a.bin"_s, LISTED_BIN.size(), updater::Sha256Digest::of(LISTED_BIN)},
         {u"game/v.txt"_s, LISTED_TEXT.size(), updater::Sha256Digest::of(LISTED_TEXT)}});
}

// The package of `bytes` as it would arrive: written to `path`, its end read ahead as a download
// reads it (its last ZIP_TAIL_SIZE bytes, or all of it), and the first `arrived` bytes there.
std::unique_ptr<updater::ArrivingPackage> arriving(const QString &path, const QByteArray &bytes,
                                                   qint64 arrived)
{
    if (!write_all(path, bytes))
        return nullptr;
    const qint64 end_offset = std::max<qint64>(0, bytes.size() - updater::ZIP_TAIL_SIZE);
    auto package = std::make_unique<updater::ArrivingPackage>(to_path(path), bytes.size(),
                                                              end_offset, bytes.mid(end_offset));
    package->arrived(arrived);
    return package;
}

// Every file below `root` by its path there, with its size.
QMap<QString, qint64> written_sizes(const QString &root)
{
    QMap<QString, qint64> sizes;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        sizes.insert(QDir(root).relativeFilePath(path), it.fileInfo().size());
    }
    return sizes;
}

} // namespace

void tst_PackageInstall::an_arriving_package_writes_at_most_its_list_data()
{
    using namespace crafted_zip;
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("outcome"); // how it begins
    QTest::addColumn<bool>("writes");     // whether any byte may be written
    const Member bin = member("game/a.bin", LISTED_BIN);
    const Member text = member("game/v.txt", LISTED_TEXT);
    QTest::newRow("a directory that is its list")
        << zip_bytes({bin, text}) << u"installed"_s << true;
    QTest::newRow("a deflated member decoding past its listed size") << zip_bytes(
        {claiming("game/a.bin", LISTED_BIN.size(), deflated(QByteArray(4 << 20, '\0')), DEFLATED),
         text}) << u"InvalidArchiveError: member data is longer than its recorded size"_s
                                                                     << true;
    // libzip decodes bzip2 itself and checks the size only at the end: the list's bound is what
    // stops it.
    QTest::newRow("a bzip2 member decoding past its listed size")
        << zip_bytes(
               {claiming("game/a.bin", LISTED_BIN.size(), bzip2_zeros(64 << 20), BZIP2), text})
        << u"InvalidArchiveError: member data is longer than its listed size"_s << true;
    const Member bomb = claiming("game/a.bin", LISTED_BIN.size(), bzip2_zeros(64 << 20), BZIP2);
    Member also_bomb = bomb;
    also_bomb.name = "game/v.txt";
    also_bomb.size = LISTED_TEXT.size();
    QTest::newRow("both members on one run of zeros")
        << zip_bytes({bomb}, {{bomb, 0}, {also_bomb, 0}})
        << u"InvalidArchiveError: member data is longer than its listed size"_s << true;
    QTest::newRow("a member larger than listed")
        << zip_bytes({claiming("game/a.bin", qint64(1) << 30, bzip2_zeros(1 << 20), BZIP2), text})
        << u"InvalidArchiveError: the package's directory is not its file list"_s << false;
    QTest::newRow("a member the list lacks")
        << zip_bytes({bin, text, member("game/b.bin", "more")})
        << u"InvalidArchiveError: the package's directory is not its file list"_s << false;
    QTest::newRow("a listed file twice")
        << zip_bytes({bin, text, bin})
        << u"InvalidArchiveError: the package's directory is not its file list"_s << false;
    // Regression: a version's package holds only what changed, and was refused for lacking the
    // rest of its list, so no such package was ever unpacked while it arrived.
    QTest::newRow("some of the listed files, as a version's package holds what changed")
        << zip_bytes({bin}) << u"installed"_s << true;
}

// A package unpacked while it downloads is not verified yet: whatever its directory says, no
// file grows past its listed size, and a directory that is not the list writes nothing.
void tst_PackageInstall::an_arriving_package_writes_at_most_its_list()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, outcome);
    QFETCH(bool, writes);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(u"package.zip"_s);
    const std::unique_ptr<updater::ArrivingPackage> package =
        arriving(path, archive, archive.size());
    QVERIFY(package);
    package->close();
    QVERIFY(QDir().mkpath(dir.filePath(u"out"_s)));
    const updater::FileList list = two_file_list();
    QString result = u"installed"_s;
    try {
        updater::extract_arriving(*package, to_path(path), to_path(dir.filePath(u"out"_s)), list,
                                  QThread::currentThread());
    } catch (const updater::InvalidArchiveError &e) {
        result = u"InvalidArchiveError: "_s + QString::fromUtf8(e.what());
    }
    const QMap<QString, qint64> written = written_sizes(dir.filePath(u"out"_s));
    qint64 total = 0;
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        const std::optional<updater::ListedFile> listed = list.find(it.key());
        QVERIFY2(listed, qPrintable(it.key()));
        QVERIFY2(it.value() <= listed->size, qPrintable(it.key()));
        total += it.value();
    }
    if (!writes)
        QCOMPARE(total, 0);
    QVERIFY2(result.startsWith(outcome), qPrintable(result));
    if (result == u"installed") {
        QCOMPARE(read_all(dir.filePath(u"out/game/a.bin"_s)), LISTED_BIN);
        if (written.contains(u"game/v.txt"_s))
            QCOMPARE(read_all(dir.filePath(u"out/game/v.txt"_s)), LISTED_TEXT);
    }
}

void tst_PackageInstall::an_abandoned_package_writes_nothing_more_data()
{
    QTest::addColumn<bool>("all_arrived");
    // As when the download fails: the extraction waits for bytes that never come.
    QTest::newRow("abandoned while it waits for its bytes") << false;
    // As when its digest fails: every byte is there, and none may be written from now on.
    QTest::newRow("abandoned once every byte arrived") << true;
}

// The extraction stops where it is the moment its package is abandoned, not at its end.
void tst_PackageInstall::an_abandoned_package_writes_nothing_more()
{
    QFETCH(bool, all_arrived);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QByteArray archive =
        crafted_zip::zip_bytes({crafted_zip::member("game/a.bin", LISTED_BIN),
                                crafted_zip::member("game/v.txt", LISTED_TEXT)});
    const QString path = dir.filePath(u"package.zip"_s);
    const std::unique_ptr<updater::ArrivingPackage> package =
        arriving(path, archive, all_arrived ? archive.size() : 0);
    QVERIFY(package);
    QVERIFY(QDir().mkpath(dir.filePath(u"out"_s)));
    const updater::FileList list = two_file_list();
    if (all_arrived)
        package->abandon();
    bool threw = false;
    QThread *const caller = QThread::currentThread();
    std::thread extraction([&] {
        try {
            updater::extract_arriving(*package, to_path(path), to_path(dir.filePath(u"out"_s)),
                                      list, caller);
        } catch (...) {
            threw = true;
        }
    });
    if (!all_arrived) {
        package->abandon();
        // What the download writes after counts for nothing.
        package->arrived(archive.size());
    }
    extraction.join();
    QVERIFY(threw);
    const QMap<QString, qint64> written = written_sizes(dir.filePath(u"out"_s));
    QCOMPARE(std::accumulate(written.cbegin(), written.cend(), qint64(0)), qint64(0));
}

QTEST_GUILESS_MAIN(tst_PackageInstall)
#include "tst_package_install.moc"
