#include <algorithm>
#include <functional>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include "crafted_zip.h"
#include "published_trees.h"
#include "test_support.h"
#include "updater/formats/change_list.h"
#include "updater/formats/file_list.h"
#include "updater/formats/manifest.h"
#include "updater/formats/patch.h"
#include "updater/formats/sha256.h"
#include "updater/formats/zip_directory.h"

using namespace Qt::Literals::StringLiterals;
using published_trees::Tree;
using published_trees::tree_of;
using published_trees::write_tree;
using test_support::random_bytes;
using test_support::read_all;
using test_support::write_all;

namespace {

QString sha(const QByteArray &bytes)
{
    return updater::Sha256Digest::of(bytes).text();
}

// Unpacks the package `name` of the update directory `update_dir`, lets `change` alter the
// unpacked files, packs them again under the same name and writes the new digest and size into
// the index's `element` of that package (such as "patch"; empty: the entry's own package), as a
// careless operator's hand would.
bool repack(const QString &update_dir, const QString &name, const QString &element,
            const std::function<bool(const QString &unpacked)> &change)
{
    const QString tag = element.isEmpty() ? QString() : element + u'-';
    QTemporaryDir unpacked;
    const QString package = update_dir + u'/' + name;
    if (!test_support::run(u"unzip"_s, {u"-q"_s, package}, unpacked.path())
        || !change(unpacked.path()) || !QFile::remove(package)
        || !test_support::run(u"zip"_s, {u"-q"_s, u"-r"_s, package, u"."_s}, unpacked.path()))
        return false;
    const QByteArray bytes = read_all(package);
    QString manifest = QString::fromUtf8(read_all(update_dir + u"/Updates.xml"_s));
    // Only the elements that follow the package's own name.
    const QString named = element.isEmpty() ? u"file"_s : element;
    manifest.replace(
        QRegularExpression(
            u"(<%1>%2</%1>\\s*<%3sha256>)[0-9a-f]+(</%3sha256>\\s*<%3size>)[0-9]+"_s.arg(
                named, QRegularExpression::escape(name), tag)),
        u"\\1%1\\2%2"_s.arg(sha(bytes)).arg(bytes.size()));
    return write_all(update_dir + u"/Updates.xml"_s, manifest.toUtf8());
}

updater::ListedFile listed(const QString &path, const QByteArray &bytes)
{
    return {path, bytes.size(), updater::Sha256Digest::of(bytes)};
}

// Bytes Zstandard makes of `text` with its own tool, as another writer's would look.
QByteArray zstd_tool(const QByteArray &text, const QStringList &options)
{
    QProcess zstd;
    zstd.start(u"zstd"_s, options + QStringList{u"-q"_s, u"-c"_s});
    zstd.write(text);
    zstd.closeWriteChannel();
    zstd.waitForFinished();
    return zstd.readAllStandardOutput();
}

// What a hostile server answers the ranges of `package` with, as many bytes as it holds: the
// lie `forgery` tells of its member "small.txt" ("abc"); the package itself for none.
QByteArray forged_package(const QString &forgery, const QByteArray &package)
{
    using crafted_zip::Member;
    const qint64 size = package.size();
    // Deflated, 32 MiB of zeros take 32 KiB: four times the disk the repair has.
    const QByteArray zeros = crafted_zip::deflated(QByteArray(32 << 20, '\0'));
    Member small = crafted_zip::stored("small.txt", "abc");
    if (forgery == u"overlapping") {
        // Its bytes run over the next member's.
        small.compressed_size = 1000;
        return crafted_zip::archive({small, crafted_zip::stored("big.pak", "b")}, size);
    }
    if (forgery == u"larger") {
        small = {"small.txt", zeros, 8, 0, qint64(3) << 30};
        return crafted_zip::archive({small}, size);
    }
    if (forgery == u"inflating") {
        small = {"small.txt", zeros, 8, crafted_zip::crc_of("abc"), 3};
        return crafted_zip::archive({small}, size);
    }
    if (forgery == u"past") {
        // The directory, one record, lies right before the end record.
        small.local_offset = size - 22 - (46 + small.name.size()) + 50;
        return crafted_zip::archive({small}, size);
    }
    if (forgery == u"span")
        return crafted_zip::archive({small}, size, {.offset = 0, .size = size - 22});
    if (forgery == u"local") {
        // The package's own bytes, but the member's local header declares 3 GiB.
        QByteArray bytes = package;
        const qint64 tail = std::min(size, updater::ZIP_TAIL_SIZE);
        const std::optional<updater::ZipDirectoryPlace> place =
            updater::find_zip_directory(QByteArrayView(bytes).last(tail), size);
        const std::optional<QList<updater::ZipMember>> members = updater::parse_zip_directory(
            place ? QByteArrayView(bytes).sliced(place->offset, place->size) : QByteArrayView());
        for (const updater::ZipMember &member : members.value_or(QList<updater::ZipMember>())) {
            if (member.name == "small.txt")
                qToLittleEndian<quint32>(quint32(3) << 30, bytes.data() + member.local_offset + 22);
        }
        return bytes;
    }
    return package;
}

} // namespace

Q_DECLARE_METATYPE(Tree)
Q_DECLARE_METATYPE(updater::FileList)

class tst_FileLists : public QObject, private published_trees::Fixture {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void digest_reads_only_its_written_form_data();
    void digest_reads_only_its_written_form();
    void reads_only_the_written_form_data();
    void reads_only_the_written_form();
    void names_are_compared_as_the_platform_does();
    void changes_make_the_next_list_data();
    void changes_make_the_next_list();
    void change_list_reads_only_the_written_form_data();
    void change_list_reads_only_the_written_form();
    void changes_apply_only_to_the_list_they_start_from_data();
    void changes_apply_only_to_the_list_they_start_from();
    void compressed_changes_state_their_length_data();
    void compressed_changes_state_their_length();
    void a_run_across_versions_installs_once();
    void a_patch_between_that_makes_wrong_bytes_installs_nothing_wrong_data();
    void a_patch_between_that_makes_wrong_bytes_installs_nothing_wrong();
    void a_package_that_is_not_its_list_installs_nothing_data();
    void a_package_that_is_not_its_list_installs_nothing();
    void a_step_fetches_only_the_change_list_data();
    void a_step_fetches_only_the_change_list();
    void a_version_removes_what_it_dropped_data();
    void a_version_removes_what_it_dropped();
    void an_edit_of_a_file_no_version_changed_survives_every_road_data();
    void an_edit_of_a_file_no_version_changed_survives_every_road();
    void an_edit_of_a_file_a_version_changes_gives_way_to_the_new_file_data();
    void an_edit_of_a_file_a_version_changes_gives_way_to_the_new_file();
    void list_that_is_not_the_named_one_fails_the_source();
    void a_tampered_stored_list_removes_nothing_it_names();
    void killed_at_any_step_the_next_start_heals_data();
    void killed_at_any_step_the_next_start_heals();
    void a_run_cut_off_fetches_only_what_it_had_not_data();
    void a_run_cut_off_fetches_only_what_it_had_not();
    void the_flush_of_a_chain_finds_its_packages_gone();
    void repair_fetches_only_what_is_damaged_data();
    void repair_fetches_only_what_is_damaged();
    void a_start_restores_only_missing_files_data();
    void a_start_restores_only_missing_files();
    void a_range_broken_off_goes_on_from_the_next_source();
    void killed_during_a_repair_the_next_one_finishes();
    void a_repair_by_range_is_bounded_by_the_package_and_the_list_data();
    void a_repair_by_range_is_bounded_by_the_package_and_the_list();
    void revert_publishes_an_earlier_tree();
    void check_reports_what_a_run_changes();
    void patch_day_fetches_the_change_or_falls_back_data();
    void patch_day_fetches_the_change_or_falls_back();
    void patch_on_a_nearly_full_drive_ends_cleanly_not_by_sigbus_data();
    void patch_on_a_nearly_full_drive_ends_cleanly_not_by_sigbus();
    void check_proves_every_patch();
    void self_updated_launcher_keeps_its_executable_bit_data();
    void self_updated_launcher_keeps_its_executable_bit();
    void members_that_do_not_compress_are_stored();
    void check_proves_every_snapshot();
    void a_package_bringing_the_launchers_records_data();
    void a_package_bringing_the_launchers_records();
    void the_launchers_own_files_stay_when_a_version_drops_them_data();
    void the_launchers_own_files_stay_when_a_version_drops_them();
};

void tst_FileLists::init()
{
    start();
}

void tst_FileLists::digest_reads_only_its_written_form_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("of"); // bytes whose digest the text writes, when not null
    const QByteArray abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    QTest::newRow("the digest of nothing")
        << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << true
        << QByteArray("");
    QTest::newRow("the digest of abc") << abc << true << QByteArray("abc");
    QTest::newRow("upper case") << abc.toUpper() << false << QByteArray();
    QTest::newRow("a digit short") << abc.chopped(1) << false << QByteArray();
    QTest::newRow("a digit over") << abc + '0' << false << QByteArray();
    QTest::newRow("not hexadecimal") << "g" + abc.sliced(1) << false << QByteArray();
    QTest::newRow("a space") << " " + abc.sliced(1) << false << QByteArray();
    QTest::newRow("nothing") << QByteArray() << false << QByteArray();
}

// The one form every list, patch index and statement writes a digest in, and the one they read.
void tst_FileLists::digest_reads_only_its_written_form()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, of);
    const std::optional<updater::Sha256Digest> digest = updater::Sha256Digest::from_hex(text);
    QCOMPARE(digest.has_value(), valid);
    if (digest) {
        QCOMPARE(digest->hex(), text);
        QCOMPARE(digest->text(), QString::fromLatin1(text));
    }
    if (!of.isNull())
        QVERIFY(updater::Sha256Digest::of(of) == digest);
}

void tst_FileLists::reads_only_the_written_form_data()
{
    const QByteArray a = QByteArray(64, 'a');
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("the written form")
        << "brennoch-files 1\n" + a + " 5 a b/c d.txt\n" + a + " 0 z\n"
        << true;
    QTest::newRow("an empty tree") << QByteArray("brennoch-files 1\n") << true;
    QTest::newRow("out of order") << "brennoch-files 1\n" + a + " 0 z\n" + a + " 0 a\n" << false;
    QTest::newRow("listed twice") << "brennoch-files 1\n" + a + " 0 a\n" + a + " 1 a\n" << false;
    QTest::newRow("a climb out") << "brennoch-files 1\n" + a + " 0 ../a\n" << false;
    QTest::newRow("an absolute path") << "brennoch-files 1\n" + a + " 0 /etc/a\n" << false;
    QTest::newRow("a backslash") << "brennoch-files 1\n" + a + " 0 a\\b\n" << false;
    QTest::newRow("a size with a leading zero") << "brennoch-files 1\n" + a + " 05 a\n" << false;
    QTest::newRow("upper-case digest") << "brennoch-files 1\n" + QByteArray(64, 'A') + " 5 a\n"
                                       << false;
    QTest::newRow("the last line cut off") << "brennoch-files 1\n" + a + " 5 a" << false;
    QTest::newRow("a file that is also a folder")
        << "brennoch-files 1\n" + a + " 0 a\n" + a + " 0 a/b\n"
        << false;
    QTest::newRow("another header") << "brennoch-files 2\n" + a + " 0 a\n" << false;
}

// Launcher and tool read lists with this one reader: whatever it accepts has exactly one meaning.
void tst_FileLists::reads_only_the_written_form()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    try {
        const updater::FileList list = updater::parse_file_list(text);
        QVERIFY(valid);
        QCOMPARE(updater::file_list_text(list), text);
        QCOMPARE(updater::file_list_digest(list), updater::Sha256Digest::of(text));
    } catch (const updater::FileListError &) {
        QVERIFY(!valid);
    }
}

void tst_FileLists::names_are_compared_as_the_platform_does()
{
    const updater::FileList list(
        {{u"Data/Readme.txt"_s, 1, *updater::Sha256Digest::from_hex(QByteArray(64, 'a'))}});
    QVERIFY(list.find(u"Data/Readme.txt"_s));
    QVERIFY(list.has_folder(u"Data"_s));
#ifdef _WIN32
    QVERIFY(list.find(u"DATA/README.TXT"_s));
#else
    QVERIFY(!list.find(u"DATA/README.TXT"_s));
#endif
    const QByteArray installed = updater::installed_list_text({7, list});
    QCOMPARE(updater::parse_installed_list(installed)->version, 7);
    QVERIFY(!updater::parse_installed_list(installed.chopped(1)));
}

void tst_FileLists::changes_make_the_next_list_data()
{
    QTest::addColumn<updater::FileList>("base");
    QTest::addColumn<updater::FileList>("result");
    QTest::addColumn<int>("lines"); // changed files
    const updater::FileList base(
        {listed(u"a.txt"_s, "a"), listed(u"data/b.bin"_s, "b"), listed(u"data/c.bin"_s, "c")});
    QTest::newRow("nothing changed") << base << base << 0;
    QTest::newRow("one added, one replaced, one removed")
        << base
        << updater::FileList({listed(u"a.txt"_s, "a2"), listed(u"data/b.bin"_s, "b"),
                              listed(u"new/d.txt"_s, "d")})
        << 3;
    QTest::newRow("a rename that only changes letter case")
        << base
        << updater::FileList({listed(u"A.txt"_s, "a"), listed(u"data/b.bin"_s, "b"),
                              listed(u"data/c.bin"_s, "c")})
        << 2;
    QTest::newRow("a file becomes a folder")
        << base
        << updater::FileList({listed(u"a.txt/inner"_s, "a"), listed(u"data/b.bin"_s, "b"),
                              listed(u"data/c.bin"_s, "c")})
        << 2;
    QTest::newRow("from an empty tree") << updater::FileList() << base << 3;
    QTest::newRow("to an empty tree") << base << updater::FileList() << 3;
}

// What the tool writes of two lists, read back (compressed or not), makes exactly the second of
// the first.
void tst_FileLists::changes_make_the_next_list()
{
    QFETCH(updater::FileList, base);
    QFETCH(updater::FileList, result);
    QFETCH(int, lines);
    const updater::ChangeList changes = updater::changes_between(base, result);
    QCOMPARE(changes.added.size() + changes.replaced.size() + changes.removed.size(), lines);
    const QByteArray text = updater::change_list_text(changes);
    QCOMPARE(updater::change_list_text(updater::parse_change_list(text)), text);
    const updater::ChangeList read =
        updater::read_compressed_change_list(updater::compressed_change_list(changes), 1 << 20);
    QCOMPARE(updater::change_list_text(read), text);
    QCOMPARE(updater::apply_changes(base, read), result);
}

void tst_FileLists::change_list_reads_only_the_written_form_data()
{
    const QByteArray a = QByteArray(64, 'a');
    const QByteArray head = "brennoch-changes 1\nfrom " + a + "\nto " + QByteArray(64, 'b') + '\n';
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("the written form") << head + "add " + a + " 1 b\nadd " + a + " 2 c/d\nreplace "
                                             + a + " 3 a\nremove " + a + " 4 z\n"
                                      << true;
    QTest::newRow("no changes") << head << true;
    QTest::newRow("the digests missing") << QByteArray("brennoch-changes 1\n") << false;
    QTest::newRow("the digests swapped")
        << "brennoch-changes 1\nto " + a + "\nfrom " + QByteArray(64, 'b') + '\n'
        << false;
    QTest::newRow("adds out of order") << head + "add " + a + " 1 c\nadd " + a + " 1 b\n" << false;
    QTest::newRow("a remove before an add") << head + "remove " + a + " 1 b\nadd " + a + " 1 c\n"
                                            << false;
    QTest::newRow("a path changed twice") << head + "add " + a + " 1 b\nremove " + a + " 1 b\n"
                                          << false;
    QTest::newRow("a climb out") << head + "add " + a + " 1 ../b\n" << false;
    QTest::newRow("an unknown kind") << head + "rename " + a + " 1 b\n" << false;
    QTest::newRow("a size with a leading zero") << head + "add " + a + " 01 b\n" << false;
    QTest::newRow("the last line cut off") << head + "add " + a + " 1 b" << false;
    QTest::newRow("another header")
        << "brennoch-changes 2\nfrom " + a + "\nto " + QByteArray(64, 'b') + '\n'
        << false;
}

void tst_FileLists::change_list_reads_only_the_written_form()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    try {
        const updater::ChangeList changes = updater::parse_change_list(text);
        QVERIFY(valid);
        QCOMPARE(updater::change_list_text(changes), text);
    } catch (const updater::ChangeListError &) {
        QVERIFY(!valid);
    }
}

void tst_FileLists::changes_apply_only_to_the_list_they_start_from_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("another base") << u"base"_s;
    QTest::newRow("a removed file that is not the listed one") << u"removed"_s;
    QTest::newRow("a replaced file the list lacks") << u"replaced"_s;
    QTest::newRow("an added file the list has") << u"added"_s;
    QTest::newRow("a result that is not the list they end at") << u"result"_s;
}

// Changes that do not fit the list they are applied to make nothing, however the fault came
// about: the launcher then fetches the whole list.
void tst_FileLists::changes_apply_only_to_the_list_they_start_from()
{
    QFETCH(QString, fault);
    const updater::FileList base({listed(u"a.txt"_s, "a"), listed(u"b.txt"_s, "b")});
    const updater::FileList result({listed(u"a.txt"_s, "a2"), listed(u"c.txt"_s, "c")});
    updater::ChangeList changes = updater::changes_between(base, result);
    updater::FileList applied_to = base;
    if (fault == u"base")
        applied_to = updater::FileList({listed(u"a.txt"_s, "a"), listed(u"b.txt"_s, "b2")});
    // The faults below come with the digest of the list they are applied to, as a careless
    // writer would leave it.
    const updater::Sha256Digest base_digest = changes.from;
    if (fault == u"removed")
        changes.removed.first() = listed(u"b.txt"_s, "b2");
    if (fault == u"replaced")
        changes.replaced.first().path = u"d.txt"_s;
    if (fault == u"added")
        changes.added.append(listed(u"b.txt"_s, "b"));
    if (fault == u"result")
        changes.to = updater::Sha256Digest::of("another list");
    QCOMPARE(changes.from, base_digest);
    QVERIFY_THROWS_EXCEPTION(updater::ChangeListError, updater::apply_changes(applied_to, changes));
}

void tst_FileLists::compressed_changes_state_their_length_data()
{
    const QByteArray text = updater::change_list_text(updater::changes_between(
        updater::FileList(), updater::FileList({listed(u"a.txt"_s, "a")})));
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("valid");
    QTest::newRow("written by the tool")
        << updater::compressed_change_list(updater::parse_change_list(text)) << qint64(1 << 20)
        << true;
    QTest::newRow("a length beyond the bound")
        << updater::compressed_change_list(updater::parse_change_list(text))
        << qint64(text.size() - 1) << false;
    QTest::newRow("a stream that does not state its length")
        << zstd_tool(text, {u"--no-content-size"_s}) << qint64(1 << 20) << false;
    QTest::newRow("bytes after the frame")
        << updater::compressed_change_list(updater::parse_change_list(text)) + "x"
        << qint64(1 << 20) << false;
    QTest::newRow("not compressed") << text << qint64(1 << 20) << false;
}

// The launcher allocates for a change list only what its bound allows, before decompressing.
void tst_FileLists::compressed_changes_state_their_length()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, limit);
    QFETCH(bool, valid);
    QVERIFY(!bytes.isEmpty());
    try {
        updater::read_compressed_change_list(bytes, limit);
        QVERIFY(valid);
    } catch (const updater::ChangeListError &) {
        QVERIFY(!valid);
    }
}

// A player three versions behind takes the patch of each step, the later ones against what the
// earlier ones made, and then installs once: the version and the list are written once, and
// the install holds nothing of the versions between.
void tst_FileLists::a_run_across_versions_installs_once()
{
    QByteArray big = random_bytes(400000, 21);
    QVERIFY(publish({{u"data/big.pak"_s, big}, {u"a.txt"_s, "a1"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(publish({{u"data/big.pak"_s, QByteArray(big).replace(1000, 5, "two  ")},
                     {u"a.txt"_s, "a1"},
                     {u"passing.txt"_s, "2"}}));
    QVERIFY(publish({{u"data/big.pak"_s, QByteArray(big).replace(1000, 5, "three")},
                     {u"a.txt"_s, "a3"},
                     {u"passing.txt"_s, "3"}}));
    const Tree latest{{u"data/big.pak"_s, QByteArray(big).replace(1000, 4, "four")},
                      {u"a.txt"_s, "a3"}};
    QVERIFY(publish(latest));
    const QString trace = path(u"renames.txt"_s);
    QList<QByteArray> requests;
    // What the traced run prints is not relied on: under the sanitizers, LeakSanitizer ends a
    // traced program before its output.
    QVERIFY(run_update(install, false,
                       {u"-e"_s, u"trace=rename,renameat,renameat2"_s, u"-o"_s, trace}, &requests)
            != u"hung"_s);
    QCOMPARE(tree_of(install), latest);
    for (int version = 2; version <= 4; ++version) {
        QVERIFY(requests.contains(
            "/Launcher/game-%1-from-%2.zip"_ba.replace("%1", QByteArray::number(version))
                .replace("%2", QByteArray::number(version - 1))));
        QVERIFY(!requests.contains("/Launcher/game-" + QByteArray::number(version) + ".zip"));
    }
    const QByteArray renames = read_all(trace);
    QVERIFY(!renames.isEmpty());
    QCOMPARE(renames.count("/game/update.ini\""), 1);
    QCOMPARE(renames.count("/game/update.files\""), 1);
    QCOMPARE(read_all(install + u"/game/update.ini"_s).trimmed(), QByteArray("4"));
}

void tst_FileLists::a_patch_between_that_makes_wrong_bytes_installs_nothing_wrong_data()
{
    QTest::addColumn<bool>("changed_again"); // the last version changes the file once more
    QTest::newRow("the last version patches the file again") << true;
    QTest::newRow("the file stays as the version between made it") << false;
}

// Regression guard: in a run across versions only the chain's final files are read back, so a
// patch between whose index names the right bytes but whose delta makes others (a careless
// operator's hand) must still be caught before anything is installed and its version, or the
// one built on it, come from the full package.
void tst_FileLists::a_patch_between_that_makes_wrong_bytes_installs_nothing_wrong()
{
    QFETCH(bool, changed_again);
    const QByteArray big = test_support::random_bytes(400000, 33);
    // The last version's patch has a delta in either case.
    const QByteArray music = big.right(300000);
    QVERIFY(publish({{u"data/big.pak"_s, big}, {u"music.pak"_s, music}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    const QByteArray big2 = QByteArray(big).replace(1000, 5, "two  ");
    const QByteArray big3 = QByteArray(big2).replace(200000, 5, "three");
    QVERIFY(publish({{u"data/big.pak"_s, big2}, {u"music.pak"_s, music}}));
    QVERIFY(publish({{u"data/big.pak"_s, big3}, {u"music.pak"_s, music}}));
    const Tree latest{
        {u"data/big.pak"_s, changed_again ? QByteArray(big3).replace(300000, 4, "four") : big3},
        {u"music.pak"_s, QByteArray(music).replace(100, 4, "four")}};
    QVERIFY(publish(latest));
    QVERIFY(QFileInfo::exists(path(u"upd/game-3-from-2.zip"_s)));
    QVERIFY(QFileInfo::exists(path(u"upd/game-4-from-3.zip"_s)));
    QVERIFY(
        repack(path(u"upd"_s), u"game-3-from-2.zip"_s, u"patch"_s, [&](const QString &unpacked) {
            return write_all(unpacked + u"/data/big.pak"_s,
                             updater::make_delta(big2, QByteArray(big3).replace(7, 1, "!")));
        }));
    QList<QByteArray> requests;
    QCOMPARE(run_update(install, false, {}, &requests), u"finished 1 1  4"_s);
    QCOMPARE(tree_of(install), latest);
    QCOMPARE(read_all(install + u"/game/update.ini"_s).trimmed(), QByteArray("4"));
    QVERIFY(!QFileInfo::exists(install + u"/.launcher_cache"_s));
    // The version whose patch made the file last falls back to its full package, and only it.
    QCOMPARE(requests.contains("/Launcher/game-3.zip"), !changed_again);
    QCOMPARE(requests.contains("/Launcher/game-4.zip"), changed_again);
    QVERIFY(!requests.contains("/Launcher/game-2.zip"));
    // The second pass takes the patches the first one fetched from the download cache.
    for (const QByteArray &patch :
         {"/Launcher/game-2-from-1.zip"_ba, "/Launcher/game-3-from-2.zip"_ba,
          "/Launcher/game-4-from-3.zip"_ba})
        QCOMPARE(requests.count(patch), 1);
}

void tst_FileLists::a_package_that_is_not_its_list_installs_nothing_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a file the list lacks") << u"extra"_s;
    QTest::newRow("a file under another letter case than the list's") << u"case"_s;
}

// A package whose digest the index names but that brings a file the version's list does not name
// (made by other hands than the tool's) is refused before anything of it is installed: no list
// would ever remove that file.
void tst_FileLists::a_package_that_is_not_its_list_installs_nothing()
{
    QFETCH(QString, change);
    const Tree v1{{u"a.txt"_s, "a"}, {u"b.txt"_s, "b"}};
    QVERIFY(publish(v1));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(publish({{u"a.txt"_s, "a2"}, {u"b.txt"_s, "b"}}));
    QVERIFY(repack(path(u"upd"_s), u"game-2.zip"_s, QString(), [&](const QString &unpacked) {
        return change == u"case" ? QFile::rename(unpacked + u"/a.txt"_s, unpacked + u"/A.txt"_s)
                                 : write_all(unpacked + u"/extra.txt"_s, "unlisted");
    }));
    QCOMPARE(run_update(install), u"finished 0 0 package_corrupted 1"_s);
    QCOMPARE(tree_of(install), v1);
}

void tst_FileLists::a_step_fetches_only_the_change_list_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<bool>("repair");
    QTest::addColumn<bool>("first_list");  // version 1's whole list is fetched
    QTest::addColumn<bool>("changes");     // version 2's change list is fetched
    QTest::addColumn<bool>("second_list"); // version 2's whole list is fetched
    QTest::newRow("a player one version behind")
        << QString() << false << false << false << true << false;
    QTest::newRow("a corrupt change list falls back to the whole list")
        << u"corrupt"_s << false << false << false << true << true;
    QTest::newRow("a change list from another list falls back to the whole list")
        << u"other base"_s << false << false << false << true << true;
    QTest::newRow("a stored list that cannot be used is fetched, then changed")
        << u"stored list damaged"_s << false << false << true << true << false;
    QTest::newRow("an older index without change lists")
        << u"no changes"_s << false << false << false << false << true;
    QTest::newRow("a fresh install starts from the whole list")
        << QString() << true << false << true << true << false;
    QTest::newRow("a repair checks against the whole list")
        << QString() << false << true << false << false << true;
}

// Version 2 changes a file, adds one and drops one: a player who holds version 1's list fetches
// what changed, a few hundred bytes, instead of version 2's whole list; whatever way it goes,
// the install ends at version 2's tree.
void tst_FileLists::a_step_fetches_only_the_change_list()
{
    QFETCH(QString, state);
    QFETCH(bool, fresh);
    QFETCH(bool, repair);
    QFETCH(bool, first_list);
    QFETCH(bool, changes);
    QFETCH(bool, second_list);
    const Tree v1{{u"a.txt"_s, "a"}, {u"b.txt"_s, "b"}};
    const Tree v2{{u"a.txt"_s, "a2"}, {u"c.txt"_s, "c"}};
    QVERIFY(publish(v1));
    const QString install = path(u"install"_s);
    if (!fresh)
        QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(publish(v2));
    const QString manifest_file = path(u"upd/Updates.xml"_s);
    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(manifest_file)));
    QCOMPARE(entries.size(), 2);
    QVERIFY(!entries[0].changes);
    QVERIFY(entries[1].changes && entries[1].files);
    const QString change_file = path(u"upd/"_s + entries[1].changes->filename);
    if (state == u"corrupt") {
        QByteArray bytes = read_all(change_file);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        QVERIFY(write_all(change_file, bytes));
    }
    if (state == u"other base") {
        // A valid change list, named by the index, that starts from another tree.
        const QByteArray other = updater::compressed_change_list(updater::changes_between(
            updater::FileList(),
            updater::parse_file_list(read_all(path(u"upd/"_s + entries[1].files->filename)))));
        QVERIFY(write_all(change_file, other));
        QString manifest = QString::fromUtf8(read_all(manifest_file));
        manifest.replace(entries[1].changes->sha256.text(), sha(other));
        manifest.replace(u"<changes-size>%1<"_s.arg(entries[1].changes->size),
                         u"<changes-size>%1<"_s.arg(other.size()));
        QVERIFY(write_all(manifest_file, manifest.toUtf8()));
    }
    if (state == u"stored list damaged")
        QVERIFY(write_all(install + u"/game/update.files"_s, "brennoch-installed 1\nnot a list\n"));
    if (state == u"no changes") {
        QString manifest = QString::fromUtf8(read_all(manifest_file));
        manifest.remove(QRegularExpression(u"\\s*<changes(-sha256|-size)?>[^<]*</[^>]+>"_s));
        QVERIFY(write_all(manifest_file, manifest.toUtf8()));
    }
    QList<QByteArray> requests;
    QCOMPARE(run_update(install, repair, {}, &requests), u"finished 1 1  2"_s);
    QCOMPARE(tree_of(install), v2);
    const auto asked = [&](const QString &name) {
        return requests.contains("/Launcher/" + name.toUtf8());
    };
    QCOMPARE(asked(entries[0].files->filename), first_list);
    QCOMPARE(asked(entries[1].changes->filename), changes);
    QCOMPARE(asked(entries[1].files->filename), second_list);
    // The list kept is version 2's, exactly as its index names it.
    const std::optional<updater::InstalledList> stored =
        updater::parse_installed_list(read_all(install + u"/game/update.files"_s));
    QVERIFY(stored);
    QCOMPARE(stored->version, 2);
    QCOMPARE(updater::Sha256Digest::of(updater::file_list_text(stored->list)),
             entries[1].files->sha256);
}

void tst_FileLists::a_version_removes_what_it_dropped_data()
{
    QTest::addColumn<Tree>("first");
    QTest::addColumn<Tree>("second");
    QTest::addColumn<QString>("player"); // what the player did between the two versions
    QTest::addColumn<Tree>("expected");
    QTest::addColumn<QString>("reported"); // what the run's closing line says it kept
    const Tree kept{{u"game.exe"_s, "exe"}};
    auto with = [&](Tree tree) {
        tree.insert(kept);
        return tree;
    };
    QTest::newRow("deleted file") << with({{u"data/old.pak"_s, "old"}, {u"data/new.pak"_s, "1"}})
                                  << with({{u"data/new.pak"_s, "2"}}) << QString()
                                  << with({{u"data/new.pak"_s, "2"}}) << QString();
    QTest::newRow("deleted folder holding a player's file")
        << with({{u"mods/a.lua"_s, "a"}, {u"mods/b/c.lua"_s, "c"}}) << kept << u"save"_s
        << with({{u"mods/my.sav"_s, "mine"}}) << QString();
    QTest::newRow("file becomes a folder")
        << with({{u"data/Config"_s, "flat"}}) << with({{u"data/Config/main.ini"_s, "nested"}})
        << QString() << with({{u"data/Config/main.ini"_s, "nested"}}) << QString();
    QTest::newRow("folder becomes a file")
        << with({{u"data/Config/main.ini"_s, "nested"}, {u"data/Config/deep/x.ini"_s, "x"}})
        << with({{u"data/Config"_s, "flat"}}) << QString() << with({{u"data/Config"_s, "flat"}})
        << QString();
    QTest::newRow("a rename that only changes letter case")
        << with({{u"Readme.txt"_s, "r"}}) << with({{u"README.TXT"_s, "r"}}) << QString()
        << with({{u"README.TXT"_s, "r"}}) << QString();
    // The launcher never makes a link: one where a dropped file was is the player's.
    QTest::newRow("a link where a dropped file was stays, and so does its target")
        << with({{u"data/old.pak"_s, "old"}}) << kept << u"link file"_s << kept
        << u"kept 1 dropped file(s) the player changed (data/old.pak)"_s;
    QTest::newRow("a dropped file the player changed stays")
        << with({{u"saves/profile.cfg"_s, "default"}}) << kept << u"write saves/profile.cfg"_s
        << with({{u"saves/profile.cfg"_s, "mine"}})
        << u"kept 1 dropped file(s) the player changed (saves/profile.cfg)"_s;
    QTest::newRow("a folder that becomes a file keeps the player's file aside")
        << with({{u"data/extra/a.txt"_s, "a"}}) << with({{u"data/extra"_s, "flat"}})
        << u"write data/extra/my.sav"_s
        << with(
               {{u"data/extra"_s, "flat"}, {u"data/extra (kept by the launcher)/my.sav"_s, "mine"}})
        << u"; moved 1 aside (data/extra (kept by the launcher))"_s;
    QTest::newRow("a file the player changed that becomes a folder goes aside")
        << with({{u"data/Config"_s, "flat"}}) << with({{u"data/Config/main.ini"_s, "nested"}})
        << u"write data/Config"_s
        << with({{u"data/Config/main.ini"_s, "nested"},
                 {u"data/Config (kept by the launcher)"_s, "mine"}})
        << u"; moved 1 aside (data/Config (kept by the launcher))"_s;
    // Each folder of the install is read once: every conflict in it, and those of the folders
    // below it, must still be cleared.
    QTest::newRow("conflicts side by side and deeper in one folder are all cleared")
        << with({{u"data/Config"_s, "flat"},
                 {u"data/Layout"_s, "flat"},
                 {u"data/deep/sub/Key"_s, "flat"}})
        << with({{u"data/Config/main.ini"_s, "nested"},
                 {u"data/Layout/x.ini"_s, "x"},
                 {u"data/deep/sub/Key/k.ini"_s, "k"}})
        << u"write data/Layout"_s
        << with({{u"data/Config/main.ini"_s, "nested"},
                 {u"data/Layout/x.ini"_s, "x"},
                 {u"data/Layout (kept by the launcher)"_s, "mine"},
                 {u"data/deep/sub/Key/k.ini"_s, "k"}})
        << u"; moved 1 aside (data/Layout (kept by the launcher))"_s;
    QTest::newRow("a dropped file behind a linked folder stays where it is")
        << with({{u"mods/a.lua"_s, "a"}}) << kept << u"link folder"_s
        << with({{u"mods"_s, "-> outside"}}) << QString();
}

// What the operator publishes is a tree: the player ends with exactly it, plus their own files.
void tst_FileLists::a_version_removes_what_it_dropped()
{
    QFETCH(Tree, first);
    QFETCH(Tree, second);
    QFETCH(QString, player);
    QFETCH(Tree, expected);
    QFETCH(QString, reported);
    QVERIFY(publish(first));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QCOMPARE(tree_of(install), first);

    const QString outside = path(u"outside"_s);
    QVERIFY(write_all(outside + u"/a.lua"_s, "outside"));
    QVERIFY(write_all(outside + u"/target.pak"_s, "target"));
    if (player == u"save")
        QVERIFY(write_all(install + u"/mods/my.sav"_s, "mine"));
    if (player.startsWith(u"write "_s)) {
        const QString file = install + u'/' + player.sliced(6);
        QVERIFY(QFile::remove(file) || !QFileInfo::exists(file));
        QVERIFY(write_all(file, "mine"));
    }
    if (player == u"link file") {
        QVERIFY(QFile::remove(install + u"/data/old.pak"_s));
        QVERIFY(QFile::link(outside + u"/target.pak"_s, install + u"/data/old.pak"_s));
        expected[u"data/old.pak"_s] = "-> " + outside.toUtf8() + "/target.pak";
    }
    if (player == u"link folder") {
        QVERIFY(QDir(install + u"/mods"_s).removeRecursively());
        QVERIFY(QFile::link(outside, install + u"/mods"_s));
        expected[u"mods"_s] = "-> " + outside.toUtf8();
    }
    QVERIFY(publish(second));
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    QCOMPARE(tree_of(install), expected);
    if (reported.isEmpty())
        QVERIFY2(!last_diagnostics.contains(u"; kept"_s)
                     && !last_diagnostics.contains(u"; moved"_s),
                 qPrintable(last_diagnostics));
    else
        QVERIFY2(last_diagnostics.contains(reported), qPrintable(last_diagnostics));
    // Nothing outside the install is touched, whatever stood in it.
    QCOMPARE(tree_of(outside), (Tree{{u"a.lua"_s, "outside"}, {u"target.pak"_s, "target"}}));
}

void tst_FileLists::an_edit_of_a_file_no_version_changed_survives_every_road_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("removed"); // the player removed the file rather than edit it
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("a single step") << u"step"_s << false << QByteArray("my keys");
    QTest::newRow("a chain across a version that changed the file and one that changed it back")
        << u"chain"_s << false << QByteArray("my keys");
    QTest::newRow("a snapshot") << u"snapshot"_s << false << QByteArray("my keys");
    QTest::newRow("a snapshot puts back a file the player removed")
        << u"snapshot"_s << true << QByteArray("default keys");
    // The index no longer names the installed version: what the launcher recorded of it still
    // tells the files the player has that no version changed.
    QTest::newRow("a snapshot once the installed version left the index")
        << u"snapshot --drop-older"_s << false << QByteArray("my keys");
    QTest::newRow("a repair restores the published file")
        << u"repair"_s << false << QByteArray("default keys");
}

// Regression: a run through a snapshot (or a chain whose versions changed a file and changed it
// back) laid its copy of every file over the install, resetting a player's edit of a file that
// the installed version's list and the latest one record alike, which the steps leave alone.
void tst_FileLists::an_edit_of_a_file_no_version_changed_survives_every_road()
{
    QFETCH(QString, road);
    QFETCH(bool, removed);
    QFETCH(QByteArray, expected);
    const QString keybinds = u"config/keybinds.cfg"_s;
    Tree tree{{keybinds, "default keys"},
              {u"data/big.pak"_s, random_bytes(300000, 41)},
              {u"readme.txt"_s, "1"}};
    QVERIFY(publish(tree));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    if (removed)
        QVERIFY(QFile::remove(install + u'/' + keybinds));
    else
        QVERIFY(write_all(install + u'/' + keybinds, "my keys"));

    if (road == u"chain") {
        tree[keybinds] = "new keys";
        QVERIFY(publish(tree));
        tree[keybinds] = "default keys";
        QVERIFY(publish(tree));
    } else if (road.startsWith(u"snapshot"_s)) {
        // Two versions that each replace the large file cost more than one snapshot of the tree.
        for (const quint32 seed : {42u, 43u}) {
            tree[u"data/big.pak"_s] = random_bytes(300000, seed);
            QVERIFY(publish(tree));
        }
        QStringList squash{u"squash"_s, path(u"upd"_s)};
        if (road.endsWith(u"--drop-older"_s))
            squash.append(u"--drop-older"_s);
        QVERIFY(test_support::run(QStringLiteral(PUBLISH_TOOL), squash));
    } else {
        tree[u"readme.txt"_s] = "2";
        QVERIFY(publish(tree));
    }
    QList<QByteArray> requests;
    QCOMPARE(run_update(install, road == u"repair", {}, &requests),
             u"finished 1 1  %1"_s.arg(trees));
    if (road.startsWith(u"snapshot"_s))
        QVERIFY2(std::any_of(requests.cbegin(), requests.cend(),
                             [](const QByteArray &request) { return request.contains("-full-"); })
                     && !requests.contains("/Launcher/game-3.zip"),
                 requests.join(' ').constData());
    QCOMPARE(read_all(install + u'/' + keybinds), expected);
    tree[keybinds] = expected;
    QCOMPARE(tree_of(install), tree);
}

void tst_FileLists::an_edit_of_a_file_a_version_changes_gives_way_to_the_new_file_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("a small file, in the version's package") << u"config/keybinds.cfg"_s;
    // Its patch's base is no longer the published file: the full package brings it.
    QTest::newRow("a large file, its patch made for the published bytes") << u"data/big.pak"_s;
}

// The rule the operator's guide states: a player's edit of a shipped file lasts until a version
// changes that file, which the game then needs as published.
void tst_FileLists::an_edit_of_a_file_a_version_changes_gives_way_to_the_new_file()
{
    QFETCH(QString, file);
    QByteArray big = random_bytes(300000, 44);
    Tree tree{{u"config/keybinds.cfg"_s, "default keys"}, {u"data/big.pak"_s, big}};
    QVERIFY(publish(tree));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(write_all(install + u'/' + file, "the player's own"));
    big[5000] = static_cast<char>(big[5000] ^ 1);
    tree[u"config/keybinds.cfg"_s] = "new keys";
    tree[u"data/big.pak"_s] = big;
    QVERIFY(publish(tree));
    QVERIFY(QDir(path(u"upd"_s)).entryList({u"game-2-from-1.zip"_s}).size() == 1);
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    QCOMPARE(tree_of(install), tree);
}

// A list that is not exactly the one the index names could remove the wrong files.
void tst_FileLists::list_that_is_not_the_named_one_fails_the_source()
{
    QVERIFY(publish({{u"a.txt"_s, "a"}, {u"b.txt"_s, "b"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(publish({{u"a.txt"_s, "a2"}}));
    const QString manifest = QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s)));
    QString named;
    for (const QRegularExpressionMatch &match :
         QRegularExpression(u"<files>([^<]+)</files>"_s).globalMatch(manifest))
        named = match.captured(1);
    QVERIFY(!named.isEmpty());
    const QString list = path(u"upd/"_s + named);
    QByteArray tampered = read_all(list);
    tampered.replace(tampered.indexOf(" a.txt"), 6, " z.txt");
    QVERIFY(write_all(list, tampered));
    // Without the change list the launcher takes the whole list.
    for (const QString &changes : QDir(path(u"upd"_s)).entryList({u"changes-*"_s}))
        QVERIFY(QFile::remove(path(u"upd/"_s + changes)));
    QCOMPARE(run_update(install), u"finished 0 0 download_failed 1"_s);
    QCOMPARE(tree_of(install), (Tree{{u"a.txt"_s, "a"}, {u"b.txt"_s, "b"}}));
}

// Regression: the stored list was trusted as it stood, so a line added to it made the next
// update delete whatever it named. Only the list the index names for the version counts.
void tst_FileLists::a_tampered_stored_list_removes_nothing_it_names()
{
    QVERIFY(publish({{u"game.exe"_s, "exe"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(write_all(install + u"/saves/slot"_s, "mine"));
    const QString stored = install + u"/game/update.files"_s;
    std::optional<updater::InstalledList> installed =
        updater::parse_installed_list(read_all(stored));
    QVERIFY(installed);
    QList<updater::ListedFile> files = installed->list.files().to_list();
    files.append({u"saves/slot"_s, 4, updater::Sha256Digest::of("mine")});
    installed->list = updater::FileList(files);
    QVERIFY(write_all(stored, updater::installed_list_text(*installed)));

    QVERIFY(publish({{u"game.exe"_s, "exe 2"}}));
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    QCOMPARE(read_all(install + u"/saves/slot"_s), QByteArray("mine"));
}

void tst_FileLists::killed_at_any_step_the_next_start_heals_data()
{
    QTest::addColumn<QString>("calls"); // the system calls to kill at, as strace names them
    QTest::addColumn<int>("least");     // how many of them the run makes at least
    QTest::addColumn<int>("most");      // and at most, when that is the point (else -1)
    QTest::addColumn<bool>("patched");  // the version comes as a patch package
    QTest::addColumn<bool>("chain");    // the run crosses a version between the two
    // The package's rename, the overlay's four (three files, and the folder data/Config, new
    // where a file was, whole), the list's and the version's own.
    QTest::newRow("each rename") << u"rename,renameat,renameat2"_s << 7 << -1 << false << false;
    // The removals of two dropped files, an emptied folder and the clearing of a file where a
    // folder goes, with the cache's own clean-up around them.
    QTest::newRow("each removal") << u"unlink,unlinkat,rmdir"_s << 4 << -1 << false << false;
    QTest::newRow("the flush of the installed files") << u"syncfs"_s << 1 << 1 << false << false;
    // The patch package's rename, the made file's, then as above with one more file.
    QTest::newRow("each rename of a patched version")
        << u"rename,renameat,renameat2"_s << 9 << -1 << true << false;
    QTest::newRow("each removal of a patched version")
        << u"unlink,unlinkat,rmdir"_s << 4 << -1 << true << false;
    // Two packages and the moves of the second step into the first, then one install.
    QTest::newRow("each rename of a run across two versions")
        << u"rename,renameat,renameat2"_s << 12 << -1 << false << true;
    QTest::newRow("each removal of a run across two versions")
        << u"unlink,unlinkat,rmdir"_s << 5 << -1 << false << true;
    // One flush however many versions the run crosses.
    QTest::newRow("the one flush of a run across two versions")
        << u"syncfs"_s << 1 << 1 << false << true;
    // The second patch applies to what the first made.
    QTest::newRow("each rename of a run across two patched versions")
        << u"rename,renameat,renameat2"_s << 14 << -1 << true << true;
    QTest::newRow("the one flush of a run across two patched versions")
        << u"syncfs"_s << 1 << 1 << true << true;
}

// Killed at any moment of a version that replaces, adds, removes and turns a file into a
// folder, the next start ends with exactly that version's tree; so it does when the run crosses
// a version between, which adds a file the last one drops again and changes what the last one
// changes once more.
void tst_FileLists::killed_at_any_step_the_next_start_heals()
{
    QFETCH(QString, calls);
    QFETCH(int, least);
    QFETCH(int, most);
    QFETCH(bool, patched);
    QFETCH(bool, chain);
    Tree first{{u"a.txt"_s, "a1"}, {u"gone/x.txt"_s, "x"}, {u"data/Config"_s, "flat"}};
    Tree between{{u"a.txt"_s, "a-between"},
                 {u"gone/x.txt"_s, "x"},
                 {u"data/Config"_s, "flat"},
                 {u"passing.txt"_s, "only in the version between"}};
    Tree second{{u"a.txt"_s, "a2"},
                {u"b.txt"_s, "b"},
                {u"data/Config/main.ini"_s, "nested"},
                {u"data/Config/more.ini"_s, "more"},
                {u"c.txt"_s, "c"}};
    if (patched) {
        QByteArray big = random_bytes(300000, 14);
        first.insert(u"big.pak"_s, big);
        between.insert(u"big.pak"_s, QByteArray(big).replace(1000, 7, "between"));
        second.insert(u"big.pak"_s, QByteArray(between[u"big.pak"_s]).replace(5000, 7, "patched"));
    }
    QVERIFY(publish(first));
    const QString installed = path(u"installed"_s);
    QCOMPARE(run_update(installed), u"finished 1 1  1"_s);
    if (chain)
        QVERIFY(publish(between));
    QVERIFY(publish(second));
    const int last = chain ? 3 : 2;
    QCOMPARE(QFileInfo::exists(path(u"upd/game-%1-from-%2.zip"_s.arg(last).arg(last - 1))),
             patched);
    // Killed at the first such call, then at the second, and so on until a run gets through.
    int killed = 0;
    for (int at = 1;; ++at) {
        QVERIFY(at < 1000);
        const QString install = path(u"install-%1"_s.arg(at));
        QVERIFY(test_support::run(u"cp"_s, {u"-a"_s, installed, install}));
        const QString outcome = run_update(install, false,
                                           {u"-e"_s, u"trace="_s + calls, u"-e"_s,
                                            u"inject=%1:signal=KILL:when=%2"_s.arg(calls).arg(at)});
        QVERIFY2(outcome != u"hung", qPrintable(u"the run killed at call %1 hung"_s.arg(at)));
        QCOMPARE(run_update(install).section(u' ', 0, 1), u"finished 1"_s);
        QCOMPARE(tree_of(install), second);
        QCOMPARE(read_all(install + u"/game/update.ini"_s).trimmed(), QByteArray::number(last));
        if (outcome != u"killed")
            break;
        ++killed;
    }
    QVERIFY2(killed >= least, qPrintable(QString::number(killed)));
    if (most >= 0)
        QVERIFY2(killed <= most, qPrintable(QString::number(killed)));
}

void tst_FileLists::a_run_cut_off_fetches_only_what_it_had_not_data()
{
    QTest::addColumn<QString>("cut");     // "killed" as step 3 starts to download, or its package
                                          // "fails its digest"
    QTest::addColumn<bool>("patched");    // the steps come as patch packages
    QTest::addColumn<QString>("damage");  // what befalls a package kept in the cache before the
                                          // next run: "flipped" (a byte) or "cut short"
    QTest::addColumn<QString>("damaged"); // the package it befalls
    QTest::addColumn<QStringList>("fetched_again"); // the packages the next run fetches
    QTest::newRow("killed as the third package starts")
        << u"killed"_s << false << QString() << QString()
        << QStringList{u"game-4.zip"_s, u"game-5.zip"_s};
    QTest::newRow("killed as the third patch starts")
        << u"killed"_s << true << QString() << QString()
        << QStringList{u"game-4-from-3.zip"_s, u"game-5-from-4.zip"_s};
    QTest::newRow("the third package fails its digest")
        << u"fails its digest"_s << false << QString() << QString()
        << QStringList{u"game-4.zip"_s, u"game-5.zip"_s};
    QTest::newRow("a kept package whose bytes changed since is fetched again")
        << u"fails its digest"_s << false << u"flipped"_s << u"game-2.zip"_s
        << QStringList{u"game-2.zip"_s, u"game-4.zip"_s, u"game-5.zip"_s};
    QTest::newRow("a kept package cut short since is fetched again")
        << u"killed"_s << false << u"cut short"_s << u"game-3.zip"_s
        << QStringList{u"game-3.zip"_s, u"game-4.zip"_s, u"game-5.zip"_s};
    QTest::newRow("a kept patch whose bytes changed since is fetched again")
        << u"killed"_s << true << u"flipped"_s << u"game-2-from-1.zip"_s
        << QStringList{u"game-2-from-1.zip"_s, u"game-4-from-3.zip"_s, u"game-5-from-4.zip"_s};
}

// A run across four versions that ends at its third step leaves the two packages it finished in
// the download cache, and nothing else of it or of earlier runs; the next run fetches only the
// steps it lacks, and a kept package that is no longer exactly the one the index names is
// fetched again. Once the chain is installed the cache is gone.
void tst_FileLists::a_run_cut_off_fetches_only_what_it_had_not()
{
    QFETCH(QString, cut);
    QFETCH(bool, patched);
    QFETCH(QString, damage);
    QFETCH(QString, damaged);
    QFETCH(QStringList, fetched_again);
    QByteArray big = random_bytes(300000, 27);
    Tree tree{{u"a.txt"_s, "a1"}};
    if (patched)
        tree.insert(u"big.pak"_s, big);
    QVERIFY(publish(tree));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    for (int version = 2; version <= 5; ++version) {
        tree[u"a.txt"_s] = "a" + QByteArray::number(version);
        tree.insert(u"v%1.txt"_s.arg(version), "only from version " + QByteArray::number(version));
        if (patched)
            tree[u"big.pak"_s].replace(
                1000 * version, 9,
                QByteArray("version %1").replace("%1", QByteArray::number(version)));
        QVERIFY(publish(tree));
    }
    const QString third = patched ? u"game-4-from-3.zip"_s : u"game-4.zip"_s;
    QVERIFY(QFileInfo::exists(path(u"upd/"_s + third)));
    // What an earlier run of other versions left in the cache.
    const QString cache = install + u"/.launcher_cache"_s;
    QVERIFY(write_all(cache + u"/game-0.zip"_s, "an old package"));
    QVERIFY(write_all(cache + u"/launcher_extract_old/a.txt"_s, "an old extraction"));

    if (cut == u"killed") {
        const QString part = cache + u'/' + third + u".part"_s;
        QCOMPARE(run_update(install, false,
                            {u"-P"_s, part, u"-e"_s, u"trace=openat"_s, u"-e"_s,
                             u"inject=openat:signal=KILL:when=1"_s}),
                 u"killed"_s);
    } else {
        const QByteArray served = read_all(path(u"upd/"_s + third));
        QByteArray broken = served;
        broken[broken.size() / 2] = static_cast<char>(broken[broken.size() / 2] ^ 0x5a);
        QVERIFY(write_all(path(u"upd/"_s + third), broken));
        QCOMPARE(run_update(install), u"finished 0 0 package_corrupted 1"_s);
        QVERIFY(write_all(path(u"upd/"_s + third), served));
    }
    const QStringList finished = patched
                                     ? QStringList{u"game-2-from-1.zip"_s, u"game-3-from-2.zip"_s}
                                     : QStringList{u"game-2.zip"_s, u"game-3.zip"_s};
    QCOMPARE(QDir(cache).entryList({u"*.zip*"_s}, QDir::Files, QDir::Name), finished);
    QVERIFY(!QFileInfo::exists(cache + u"/launcher_extract_old"_s));
    QCOMPARE(read_all(install + u"/game/update.ini"_s).trimmed(), QByteArray("1"));

    if (damage == u"flipped") {
        QByteArray bytes = read_all(cache + u'/' + damaged);
        bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x21);
        QVERIFY(write_all(cache + u'/' + damaged, bytes));
    } else if (damage == u"cut short") {
        QVERIFY(
            QFile::resize(cache + u'/' + damaged, QFileInfo(cache + u'/' + damaged).size() / 2));
    }
    QList<QByteArray> requests;
    QCOMPARE(run_update(install, false, {}, &requests), u"finished 1 1  5"_s);
    QStringList packages;
    for (const QByteArray &request : std::as_const(requests)) {
        if (request.endsWith(".zip"))
            packages.append(QString::fromUtf8(request.mid(request.lastIndexOf('/') + 1)));
    }
    packages.sort();
    QCOMPARE(packages, fetched_again);
    QCOMPARE(tree_of(install), tree);
    QCOMPARE(read_all(install + u"/game/update.ini"_s).trimmed(), QByteArray("5"));
    QVERIFY(!QFileInfo::exists(cache));
}

// The packages a chain keeps serve a run cut off before the chain is made. Once it is made and
// checked they go, so the flush that makes the install durable writes the game's files only,
// not every package again beside them.
void tst_FileLists::the_flush_of_a_chain_finds_its_packages_gone()
{
    Tree tree{{u"a.txt"_s, "a1"}};
    QVERIFY(publish(tree));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    for (int version = 2; version <= 3; ++version) {
        tree[u"a.txt"_s] = "a" + QByteArray::number(version);
        QVERIFY(publish(tree));
    }
    QCOMPARE(
        run_update(install, false,
                   {u"-e"_s, u"trace=syncfs"_s, u"-e"_s, u"inject=syncfs:signal=KILL:when=1"_s}),
        u"killed"_s);
    QCOMPARE(QDir(install + u"/.launcher_cache"_s).entryList({u"*.zip*"_s}, QDir::Files),
             QStringList());
    QCOMPARE(run_update(install), u"finished 1 1  3"_s);
    QCOMPARE(tree_of(install), tree);
}

void tst_FileLists::repair_fetches_only_what_is_damaged_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("ranges"); // the server answers ranges
    QTest::addColumn<int>("restored");
    QTest::newRow("a damaged file, from the version that last changed it")
        << u"damage big.pak"_s << true << 1;
    QTest::newRow("a missing file") << u"remove a.txt"_s << true << 1;
    QTest::newRow("a player's file at a path only an older version shipped")
        << u"write old/b.txt"_s << true << 0;
    QTest::newRow("a server that ignores ranges sends the package whole")
        << u"damage big.pak"_s << false << 1;
}

// A repair checks every file of the latest list and fetches only what is missing or damaged;
// what the list does not name is not the launcher's to touch.
void tst_FileLists::repair_fetches_only_what_is_damaged()
{
    QFETCH(QString, damage);
    QFETCH(bool, ranges);
    QFETCH(int, restored);
    QByteArray big = random_bytes(300000, 5);
    QVERIFY(publish({{u"big.pak"_s, big}, {u"a.txt"_s, "a"}, {u"old/b.txt"_s, "b"}}));
    const Tree latest{{u"big.pak"_s, big}, {u"a.txt"_s, "a2"}};
    QVERIFY(publish(latest));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    Tree expected = latest;
    if (damage == u"damage big.pak") {
        QByteArray damaged = big;
        damaged[1000] = static_cast<char>(~damaged[1000]);
        QVERIFY(write_all(install + u"/big.pak"_s, damaged));
    } else if (damage == u"remove a.txt") {
        QVERIFY(QFile::remove(install + u"/a.txt"_s));
    } else {
        QVERIFY(write_all(install + u"/old/b.txt"_s, "mine"));
        expected.insert(u"old/b.txt"_s, "mine");
    }
    ignores_ranges = !ranges;
    QList<QByteArray> requests;
    QCOMPARE(run_update(install, true, {}, &requests), u"finished 1 1  2"_s);
    QCOMPARE(tree_of(install), expected);
    QVERIFY2(last_diagnostics.contains(u"; checked 2 file(s), restored %1"_s.arg(restored)),
             qPrintable(last_diagnostics));
    const QRegularExpressionMatch figures =
        QRegularExpression(u"(\\d+) of them packages"_s).match(last_diagnostics);
    QVERIFY(figures.hasMatch());
    const qint64 fetched = figures.captured(1).toLongLong();
    const qint64 first_package = QFileInfo(path(u"upd/game-1.zip"_s)).size();
    if (restored == 0)
        QVERIFY(!requests.contains("/Launcher/game-1.zip"));
    else if (!ranges)
        QVERIFY(fetched >= first_package);
    else if (damage == u"damage big.pak")
        // The member itself, and the two packages' directories found at their ends.
        QVERIFY2(fetched < big.size() + 2 * updater::ZIP_TAIL_SIZE, qPrintable(last_diagnostics));
    else
        QVERIFY2(fetched < 2 * updater::ZIP_TAIL_SIZE, qPrintable(last_diagnostics));
}

void tst_FileLists::a_start_restores_only_missing_files_data()
{
    QTest::addColumn<QString>("change"); // what the player did to the install
    QTest::addColumn<bool>("listed");    // the directory lists its versions' files
    QTest::addColumn<int>("missing");    // files the start restores
    QTest::newRow("a deleted file, from the version that last changed it")
        << u"remove a.txt"_s << true << 1;
    QTest::newRow("a deleted folder, from the version before") << u"remove maps"_s << true << 2;
    QTest::newRow("a file edited to another size is the player's") << u"edit a.txt"_s << true << 0;
    QTest::newRow("a plain directory checks nothing") << u"remove a.txt"_s << false << 0;
}

// A game at the latest version is up to date only with every listed file in place: a start
// finds what went missing by its metadata alone and fetches only that, by range. A file there
// at another size may be the player's edit and waits for a repair the player asks for.
void tst_FileLists::a_start_restores_only_missing_files()
{
    QFETCH(QString, change);
    QFETCH(bool, listed);
    QFETCH(int, missing);
    const QByteArray big = random_bytes(300000, 11);
    const QByteArray map = random_bytes(2000, 12);
    QVERIFY(publish({{u"big.pak"_s, big},
                     {u"a.txt"_s, "a"},
                     {u"maps/world.map"_s, map},
                     {u"maps/x.map"_s, "x"}}));
    const Tree latest{{u"big.pak"_s, big},
                      {u"a.txt"_s, "a2"},
                      {u"maps/world.map"_s, map},
                      {u"maps/x.map"_s, "x"}};
    QVERIFY(publish(latest));
    if (!listed) {
        QString manifest = QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s)));
        manifest.remove(QRegularExpression(u" *<files(-sha256|-size)?>[^<]*</files[^>]*>\n"_s));
        QVERIFY(!manifest.contains(u"<files"_s));
        QVERIFY(write_all(path(u"upd/Updates.xml"_s), manifest.toUtf8()));
    }
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    QCOMPARE(tree_of(install), latest);
    Tree expected = latest;
    if (change == u"remove a.txt") {
        QVERIFY(QFile::remove(install + u"/a.txt"_s));
        if (!listed)
            expected.remove(u"a.txt"_s);
    } else if (change == u"remove maps") {
        QVERIFY(QDir(install + u"/maps"_s).removeRecursively());
    } else {
        QVERIFY(write_all(install + u"/a.txt"_s, "my own a"));
        expected.insert(u"a.txt"_s, "my own a");
    }

    QList<QByteArray> requests;
    QCOMPARE(run_update(install, false, {}, &requests), u"finished 1 0  2"_s);
    QCOMPARE(tree_of(install), expected);
    QVERIFY2(last_diagnostics.contains(u"latest 2, up to date;"_s), qPrintable(last_diagnostics));
    QCOMPARE(last_diagnostics.contains(u"; restored %1 missing file(s)"_s.arg(missing)),
             missing > 0);
    QCOMPARE(last_diagnostics.contains(u"notice restoring_missing_files"_s), missing > 0);
    const bool packages_asked =
        std::any_of(requests.cbegin(), requests.cend(),
                    [](const QByteArray &request) { return request.endsWith(".zip"); });
    QCOMPARE(packages_asked, missing > 0);
    // Every package byte came by range, and only the missing members' and the directories':
    // never big.pak, which is larger than both packages' ends together.
    for (const QByteArray &head : std::as_const(last_request_heads)) {
        if (head.contains(".zip "))
            QVERIFY2(head.toLower().contains("\r\nrange: bytes="), head.constData());
    }
    const QRegularExpressionMatch figures =
        QRegularExpression(u"(\\d+) of them packages"_s).match(last_diagnostics);
    QVERIFY(figures.hasMatch());
    QVERIFY2(figures.captured(1).toLongLong() < 2 * updater::ZIP_TAIL_SIZE + map.size(),
             qPrintable(last_diagnostics));
    // The walk back reads the newest package's end first and goes on to the one before only
    // for what the newest does not carry.
    QCOMPARE(requests.contains("/Launcher/game-1.zip"), change == u"remove maps");
}

// Regression: when a source broke off in the middle of a range, the next source's answer was
// appended whole to what had arrived, so the member held its first bytes twice and the repair
// failed although a healthy source served it.
void tst_FileLists::a_range_broken_off_goes_on_from_the_next_source()
{
    const QByteArray big = random_bytes(300000, 9);
    const Tree tree{{u"big.pak"_s, big}, {u"a.txt"_s, "a"}};
    QVERIFY(publish(tree));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QByteArray damaged = big;
    damaged[1000] = static_cast<char>(~damaged[1000]);
    QVERIFY(write_all(install + u"/big.pak"_s, damaged));
    // The member's range is the one answer longer than a package's end.
    break_off_range_over = 2 * updater::ZIP_TAIL_SIZE;
    sources = 2;
    const QString outcome = run_update(install, true);
    QVERIFY2(outcome == u"finished 1 1  1"_s, qPrintable(outcome + u'\n' + last_diagnostics));
    QCOMPARE(tree_of(install), tree);
}

// Killed at any rename of a repair, the next repair ends with the latest tree.
void tst_FileLists::killed_during_a_repair_the_next_one_finishes()
{
    const Tree latest{{u"a.txt"_s, "a2"}, {u"data/b.txt"_s, "b"}, {u"c.txt"_s, "c"}};
    QVERIFY(publish({{u"a.txt"_s, "a"}, {u"data/b.txt"_s, "b"}}));
    QVERIFY(publish(latest));
    const QString installed = path(u"installed"_s);
    QCOMPARE(run_update(installed), u"finished 1 1  2"_s);
    QVERIFY(write_all(installed + u"/a.txt"_s, "damaged"));
    QVERIFY(QFile::remove(installed + u"/data/b.txt"_s));
    int killed = 0;
    for (int at = 1;; ++at) {
        QVERIFY(at < 100);
        const QString install = path(u"install-%1"_s.arg(at));
        QVERIFY(test_support::run(u"cp"_s, {u"-a"_s, installed, install}));
        const QString calls = u"rename,renameat,renameat2"_s;
        const QString outcome = run_update(install, true,
                                           {u"-e"_s, u"trace="_s + calls, u"-e"_s,
                                            u"inject=%1:signal=KILL:when=%2"_s.arg(calls).arg(at)});
        QVERIFY2(outcome != u"hung", qPrintable(u"the run killed at call %1 hung"_s.arg(at)));
        QCOMPARE(run_update(install, true), u"finished 1 1  2"_s);
        QCOMPARE(tree_of(install), latest);
        if (outcome != u"killed")
            break;
        ++killed;
    }
    // The two restored files' renames and the records'.
    QVERIFY2(killed >= 3, qPrintable(QString::number(killed)));
}

void tst_FileLists::a_repair_by_range_is_bounded_by_the_package_and_the_list_data()
{
    QTest::addColumn<QString>("forgery"); // what the range answers say of the damaged member
    QTest::addColumn<bool>("endless");    // every range answer goes on past what was asked
    QTest::addColumn<bool>("repaired");   // else refused, the package damaged
    QTest::addColumn<bool>("whole");      // the package was fetched whole
    QTest::newRow("members overlapping") << u"overlapping"_s << false << true << true;
    QTest::newRow("a member declared larger than listed") << u"larger"_s << false << true << true;
    QTest::newRow("a member of its listed size that inflates past it")
        << u"inflating"_s << false << false << false;
    QTest::newRow("regression: a record past the directory made a range end past the list of "
                  "starts")
        << u"past"_s << true << true << true;
    QTest::newRow("a directory span the size of the package") << u"span"_s << false << true << true;
    QTest::newRow("a local header that declares another size than its record")
        << u"local"_s << false << false << false;
    QTest::newRow("an endless range answer") << QString() << true << true << false;
}

// Range answers are not signed: whatever they say, a repair takes no more than the package's
// signed size and the list's sizes allow, on a disk of a few MiB, and asks for no byte past the
// package. A directory that cannot stand makes the package come whole, verified; a member that
// is not what its directory says is refused.
void tst_FileLists::a_repair_by_range_is_bounded_by_the_package_and_the_list()
{
    QFETCH(QString, forgery);
    QFETCH(bool, endless);
    QFETCH(bool, repaired);
    QFETCH(bool, whole);
    const QByteArray big = random_bytes(300000, 9);
    const Tree tree{{u"big.pak"_s, big}, {u"small.txt"_s, "abc"}};
    QVERIFY(publish(tree));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(QFile::remove(install + u"/small.txt"_s));
    const QByteArray package = read_all(path(u"upd/game-1.zip"_s));
    range_bodies.insert("/Launcher/game-1.zip", forged_package(forgery, package));
    endless_ranges = endless;
    disk_mib = 8;
    QCOMPARE(run_update(install, true),
             repaired ? u"finished 1 1  1"_s : u"finished 0 0 package_corrupted 1"_s);
    Tree expected = tree;
    if (!repaired)
        expected.remove(u"small.txt"_s);
    QCOMPARE(tree_of(install), expected);
    QVERIFY(!QFileInfo::exists(install + u"/.launcher_cache/game-1.zip.repair.zip"_s));

    bool fetched_whole = false;
    for (const QByteArray &head : last_request_heads) {
        if (!head.startsWith("GET /Launcher/game-1.zip "))
            continue;
        const QRegularExpressionMatch range =
            QRegularExpression(u"\r\nRange: bytes=(\\d+)-(\\d+)\r\n"_s)
                .match(QString::fromLatin1(head));
        fetched_whole = fetched_whole || !range.hasMatch();
        if (range.hasMatch())
            QVERIFY2(range.captured(2).toLongLong() < package.size(), head.constData());
    }
    QCOMPARE(fetched_whole, whole);
    // The package's end, the member and, when it came whole, the package.
    const QRegularExpressionMatch figures =
        QRegularExpression(u"(\\d+) of them packages"_s).match(last_diagnostics);
    QVERIFY2(figures.hasMatch(), qPrintable(last_diagnostics));
    QVERIFY2(figures.captured(1).toLongLong()
                 < (whole ? package.size() : 0) + 2 * updater::ZIP_TAIL_SIZE,
             qPrintable(last_diagnostics));
}

void tst_FileLists::revert_publishes_an_earlier_tree()
{
    const Tree good{{u"a.txt"_s, "a"}, {u"keep/b.txt"_s, "b"}};
    QVERIFY(publish(good));
    QVERIFY(publish({{u"a.txt"_s, "broken"}, {u"new.txt"_s, "n"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    QByteArray output;
    QVERIFY(test_support::run(QStringLiteral(PUBLISH_TOOL),
                              {u"revert"_s, path(u"upd"_s), u"--to"_s, u"1"_s}, {}, &output));
    QVERIFY2(output.contains("Version 3 has the tree of version 1"), output.constData());
    QVERIFY2(output.contains("2 file(s) packed, 1 removed"), output.constData());
    QCOMPARE(run_update(install), u"finished 1 1  3"_s);
    QCOMPARE(tree_of(install), good);
    QVERIFY(test_support::run(QStringLiteral(PUBLISH_TOOL), {u"check"_s, path(u"upd"_s)}));
    QVERIFY(!test_support::run(QStringLiteral(PUBLISH_TOOL),
                               {u"revert"_s, path(u"upd"_s), u"--to"_s, u"9"_s}));
}

void tst_FileLists::check_reports_what_a_run_changes()
{
    QVERIFY(publish({{u"a.txt"_s, "a"}, {u"b.txt"_s, "b"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(publish({{u"a.txt"_s, "a2"}, {u"c.txt"_s, "c"}}));
    QByteArray output;
    QVERIFY(test_support::run(QStringLiteral(PUBLISH_TOOL),
                              {u"check"_s, path(u"upd"_s), u"--simulate"_s, install}, {}, &output));
    QVERIFY2(output.contains("simulate: 1 file(s) added, 1 replaced, 1 removed"),
             output.constData());

    // A list that installing the history does not bear out is a problem.
    const QString manifest = QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s)));
    const QString first_list =
        QRegularExpression(u"<files>([^<]+)</files>"_s).match(manifest).captured(1);
    QByteArray text = read_all(path(u"upd/"_s + first_list));
    const QString lie = sha("not a");
    text.replace(sha("a").toLatin1(), lie.toLatin1());
    QVERIFY(write_all(path(u"upd/"_s + first_list), text));
    QString patched = manifest;
    const QString digest = QRegularExpression(u"<files-sha256>([0-9a-f]+)</files-sha256>"_s)
                               .match(manifest)
                               .captured(1);
    patched.replace(digest, sha(text));
    QVERIFY(write_all(path(u"upd/Updates.xml"_s), patched.toUtf8()));
    QVERIFY(!test_support::run(QStringLiteral(PUBLISH_TOOL), {u"check"_s, path(u"upd"_s)}, {},
                               &output));
    QVERIFY2(output.contains("version 1: its file list names a.txt, which installing the history "
                             "does not leave as listed"),
             output.constData());
}

void tst_FileLists::patch_day_fetches_the_change_or_falls_back_data()
{
    QTest::addColumn<QString>("install_state");
    QTest::addColumn<bool>("repair");
    QTest::addColumn<bool>("patched"); // the patch package served the version, the full one not
    QTest::newRow("the installed version") << QString() << false << true;
    QTest::newRow("a base the player changed") << u"changed"_s << false << false;
    QTest::newRow("a base missing") << u"missing"_s << false << false;
    QTest::newRow("a base cut short") << u"cut"_s << false << false;
    QTest::newRow("a repair takes only the package that has what differs")
        << QString() << true << false;
}

// Version 2 changes a few bytes inside a large file, adds one and drops one: a player at version
// 1 fetches the patch package, a few hundred bytes; whatever way it goes, the install ends at
// version 2's tree.
void tst_FileLists::patch_day_fetches_the_change_or_falls_back()
{
    QFETCH(QString, install_state);
    QFETCH(bool, repair);
    QFETCH(bool, patched);
    // Game data that does not compress, as most large game files.
    QByteArray big = random_bytes(400000, 11);
    const Tree v1{{u"data/big.pak"_s, big}, {u"a.txt"_s, "a"}, {u"gone.txt"_s, "g"}};
    QByteArray big2 = big;
    big2.replace(250000, 16, "sixteen new byte");
    const Tree v2{{u"data/big.pak"_s, big2}, {u"a.txt"_s, "a"}, {u"new.txt"_s, "n"}};
    QVERIFY(publish(v1));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(publish(v2));
    QVERIFY(QFileInfo::exists(path(u"upd/game-2-from-1.zip"_s)));
    QVERIFY(QFileInfo(path(u"upd/game-2-from-1.zip"_s)).size() < 4096);
    if (install_state == u"changed")
        QVERIFY(write_all(install + u"/data/big.pak"_s, "a mod of the player's"));
    if (install_state == u"missing")
        QVERIFY(QFile::remove(install + u"/data/big.pak"_s));
    if (install_state == u"cut")
        QVERIFY(QFile::resize(install + u"/data/big.pak"_s, big.size() / 2));
    QList<QByteArray> requests;
    QCOMPARE(run_update(install, repair, {}, &requests), u"finished 1 1  2"_s);
    QCOMPARE(tree_of(install), v2);
    QCOMPARE(requests.contains("/Launcher/game-2.zip"), !patched);
    QCOMPARE(requests.contains("/Launcher/game-2-from-1.zip"), patched || !install_state.isEmpty());
    QVERIFY(!QFileInfo::exists(install + u"/.launcher_cache"_s));

    // The closing figures: what the run fetched, beside the full packages of the same versions.
    const QRegularExpressionMatch figures =
        QRegularExpression(u"update run: version 1, latest 2, installed 2; fetched (\\d+) bytes, "
                           "(\\d+) of them packages; full packages (\\d+) bytes"_s)
            .match(last_diagnostics);
    QVERIFY2(figures.hasMatch(), qPrintable(last_diagnostics));
    qint64 packages = 0;
    for (const QByteArray &request : requests) {
        if (request.endsWith(".zip"))
            packages += QFileInfo(path(u"upd/"_s + QString::fromUtf8(request.mid(10)))).size();
    }
    const qint64 full = QFileInfo(path(u"upd/game-2.zip"_s)).size()
                        + (repair ? QFileInfo(path(u"upd/game-1.zip"_s)).size() : 0);
    // A repair takes the few members it needs by range.
    if (repair)
        QVERIFY(figures.captured(2).toLongLong()
                < QFileInfo(path(u"upd/game-2.zip"_s)).size() + updater::ZIP_TAIL_SIZE);
    else
        QCOMPARE(figures.captured(2).toLongLong(), packages);
    // Besides the packages, the index, the lists and the heads.
    QVERIFY(figures.captured(1).toLongLong() > figures.captured(2).toLongLong());
    QCOMPARE(figures.captured(3).toLongLong(), full);
    // A repair fetches only the files that differ, here from version 2's package.
    QCOMPARE(figures.captured(2).toLongLong() < full, patched || repair);
}

void tst_FileLists::self_updated_launcher_keeps_its_executable_bit_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("a fresh install from the full package") << u"fresh"_s;
    QTest::newRow("an update that carries the launcher as a delta") << u"delta"_s;
    QTest::newRow("a delta over a launcher that an older launcher left without the bit")
        << u"delta over a lost bit"_s;
}

// Regression: packed files lost their executable bit, so a Linux launcher that updated itself
// could not start again.
void tst_FileLists::self_updated_launcher_keeps_its_executable_bit()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no executable bit");
#else
    QFETCH(QString, way);
    // Bytes that do not compress after the script's end, so that a small change travels as a
    // delta.
    QByteArray noise = random_bytes(300000, 14);
    const QByteArray world = noise.right(200000);
    auto launcher = [&](const QByteArray &says) -> QByteArray {
        return "#!/bin/sh\necho " + says + "\nexit 0\n" + noise;
    };
    // The operator's own permissions, of which only the owner's executable bit travels.
    const QMap<QString, QFile::Permissions> permissions{
        {u"brennoch-launcher"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner},
        {u"data/world.pak"_s, QFile::ReadOwner | QFile::WriteOwner}};
    QVERIFY(publish({{u"brennoch-launcher"_s, launcher("one")}, {u"data/world.pak"_s, world}}, {},
                    permissions));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QString package = u"game-1.zip"_s;
    QByteArray says = "one";
    if (way != u"fresh") {
        QByteArray world_2 = world;
        world_2.replace(1000, 8, "changed!");
        says = "two";
        QVERIFY(publish({{u"brennoch-launcher"_s, launcher(says)}, {u"data/world.pak"_s, world_2}},
                        {}, permissions));
        if (way == u"delta over a lost bit")
            QVERIFY(QFile::setPermissions(install + u"/brennoch-launcher"_s,
                                          QFile::ReadOwner | QFile::WriteOwner));
        QList<QByteArray> requests;
        QCOMPARE(run_update(install, false, {}, &requests), u"finished 1 1  2"_s);
        package = u"game-2-from-1.zip"_s;
        QVERIFY(requests.contains("/Launcher/" + package.toUtf8()));
        QVERIFY(!requests.contains("/Launcher/game-2.zip"));
    }
    // The package says it in the Unix form unzip reads.
    QByteArray listing;
    QVERIFY(test_support::run(u"zipinfo"_s, {path(u"upd/"_s + package)}, {}, &listing));
    QVERIFY2(QRegularExpression(u"^-rwxr-xr-x .* brennoch-launcher$"_s,
                                QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(listing))
                 .hasMatch(),
             listing.constData());
    QVERIFY2(
        QRegularExpression(u"^-rw-r--r-- .* data/world.pak$"_s, QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(listing))
            .hasMatch(),
        listing.constData());
    // Installed as any new file under the player's umask, the launcher with its owner's bit.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat status {};
    QVERIFY(::stat(qPrintable(install + u"/brennoch-launcher"_s), &status) == 0);
    QCOMPARE(status.st_mode & 07777, (0666 & ~mask) | S_IXUSR);
    QVERIFY(::stat(qPrintable(install + u"/data/world.pak"_s), &status) == 0);
    QCOMPARE(status.st_mode & 07777, 0666 & ~mask);
    // And it starts.
    QByteArray output;
    QVERIFY(test_support::run(install + u"/brennoch-launcher"_s, {}, install, &output));
    QCOMPARE(output, says + '\n');
#endif
}

// A patch whose delta does not make the file is a problem of the folder, found before a player
// meets it.
void tst_FileLists::patch_on_a_nearly_full_drive_ends_cleanly_not_by_sigbus_data()
{
    QTest::addColumn<bool>("compressible"); // the full package is then a fraction of the file
    QTest::addColumn<QString>("outcome");
    QTest::newRow("no room for the full package either: the run fails for want of room")
        << false << u"finished 0 0 install_failed 1"_s;
    QTest::newRow("room for the full package: it installs the version instead")
        << true << u"finished 1 1  2"_s;
}

// Regression guard: the patched file was written through a mapping of a file that was only
// resized, so a drive with room for the base's private copy but not for the result beside it
// ended the launcher by SIGBUS, without a word or a record, and again at every start.
void tst_FileLists::patch_on_a_nearly_full_drive_ends_cleanly_not_by_sigbus()
{
    QFETCH(bool, compressible);
    QFETCH(QString, outcome);
    constexpr qsizetype SIZE = 4 << 20;
    QByteArray world;
    if (compressible) {
        for (int region = 0; world.size() < SIZE; ++region)
            world += "region " + QByteArray::number(region) + " of the world\n";
        world.truncate(SIZE);
    } else {
        world = random_bytes(SIZE, 44);
    }
    const Tree first{{u"data/world.pak"_s, world}, {u"game.exe"_s, "exe"}};
    QVERIFY(publish(first));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    const Tree second{{u"data/world.pak"_s, QByteArray(world).replace(1000, 3, "two")},
                      {u"game.exe"_s, "exe"}};
    QVERIFY(publish(second));
    QVERIFY(QFileInfo::exists(path(u"upd/game-2-from-1.zip"_s)));

    // The next start runs on a drive of its own with 7 MiB free: room for the base's private
    // copy, not for the result beside it; room for the full package of the compressible file
    // and its files, not for those of the other. What the run leaves is copied out.
    const QString script = uR"sh(#!/bin/sh
if [ -z "$OWN_DRIVE" ]; then
  OWN_DRIVE=1 unshare --user --map-root-user --mount "$0" "$@" || echo "no drive of its own"
  exit 0
fi
install=$1
cp -a "$install" "$install.before"
used=$(du -sk "$install.before" | cut -f1)
mount -t tmpfs -o size=$((used + 7168))k tmpfs "$install" || { echo "no drive of its own"; exit 0; }
cp -a "$install.before/." "$install/"
"%1" --last-run-file "$install" "$2" || echo "ended by signal $(($? - 128))"
cat "$install/game/last-update.txt"
mkdir "$install.after" && cp -a "$install/." "$install.after/"
)sh"_s.arg(QStringLiteral(UPDATE_RUN_HELPER));
    launcher = path(u"on_a_small_drive.sh"_s);
    QVERIFY(write_all(launcher, script.toUtf8()));
    QVERIFY(QFile::setPermissions(launcher, QFile::permissions(launcher) | QFile::ExeOwner));
    QList<QByteArray> requests;
    const QString said = run_update(install, false, {}, &requests);
    if (said.contains(u"no drive of its own"_s))
        QSKIP("no file system of its own can be mounted here");
    const QStringList lines = said.split(u'\n');
    QVERIFY2(lines.first() == outcome, qPrintable(said + u'\n' + last_diagnostics));
    Tree left = tree_of(install + u".after"_s);
    QVERIFY(left.remove(u"game/last-update.txt"_s) == 1);
    QCOMPARE(left, compressible ? second : first);
    QCOMPARE(requests.contains("/Launcher/game-2.zip"), compressible);
    if (!compressible) {
        // What support reads of it: the file the patch was making, and the system's own words.
        QVERIFY2(lines.contains(u"code: install_failed"_s), qPrintable(said));
        QVERIFY2(lines.contains(u"file: data/world.pak"_s), qPrintable(said));
        QVERIFY2(lines.contains(u"system error: No space left on device (error 28)"_s),
                 qPrintable(said));
    }
}

void tst_FileLists::check_proves_every_patch()
{
    QByteArray big = random_bytes(300000, 12);
    QVERIFY(publish({{u"big.pak"_s, big}}));
    big.replace(1000, 8, "changed!");
    QVERIFY(publish({{u"big.pak"_s, big}}));
    QByteArray paths;
    QVERIFY(
        test_support::run(QStringLiteral(PUBLISH_TOOL), {u"check"_s, path(u"upd"_s)}, {}, &paths));
    // What launchers fetch, by the sizes they choose by.
    const qint64 full_1 = QFileInfo(path(u"upd/game-1.zip"_s)).size();
    const qint64 full_2 = QFileInfo(path(u"upd/game-2.zip"_s)).size();
    const qint64 patch = QFileInfo(path(u"upd/game-2-from-1.zip"_s)).size();
    for (const QString &line :
         {u"  from nothing: %1 bytes in 1 patch(es), 1 package(s); the full packages: %2 bytes"_s
              .arg(full_1 + patch)
              .arg(full_1 + full_2),
          u"  from version 1: %1 bytes in 1 patch(es); the full packages: %2 bytes"_s.arg(patch)
              .arg(full_2)})
        QVERIFY2(paths.contains(line.toUtf8()), paths.constData());

    // The index names the new bytes, so only the patch itself is wrong.
    QVERIFY(repack(path(u"upd"_s), u"game-2-from-1.zip"_s, u"patch"_s, [](const QString &unpacked) {
        QByteArray delta = read_all(unpacked + u"/big.pak"_s);
        delta[delta.size() / 2] = static_cast<char>(delta[delta.size() / 2] ^ 0x55);
        return write_all(unpacked + u"/big.pak"_s, delta);
    }));
    QByteArray output;
    QVERIFY(!test_support::run(QStringLiteral(PUBLISH_TOOL), {u"check"_s, path(u"upd"_s)}, {},
                               &output));
    QVERIFY2(output.contains("version 2: its patch game-2-from-1.zip"), output.constData());
}

// Members that do not compress are stored; enough to deflate is deflated on every core, and the
// launcher installs it all as it was.
void tst_FileLists::members_that_do_not_compress_are_stored()
{
    QByteArray noise(200000, Qt::Uninitialized);
    QRandomGenerator random(13);
    for (char &c : noise)
        c = static_cast<char>(random.bounded(256));
    Tree tree{{u"noise.pak"_s, noise}, {u"text.txt"_s, QByteArray(200000, 'x')}};
    // Text that deflates, 12 MiB of it in four files: more than one core's share.
    const QStringList words{u"grass"_s, u"water"_s, u"stone"_s, u"ember"_s, u"frost"_s};
    for (int file = 0; file < 4; ++file) {
        QByteArray text;
        while (text.size() < 3 * 1024 * 1024)
            text += words[random.bounded(words.size())].toLatin1() + ' ';
        tree.insert(u"config/part%1.txt"_s.arg(file), text);
    }
    QVERIFY(publish(tree));
    QByteArray listing;
    QVERIFY(test_support::run(u"unzip"_s, {u"-v"_s, path(u"upd/game-1.zip"_s)}, {}, &listing));
    const QString text = QString::fromUtf8(listing);
    QVERIFY2(QRegularExpression(u"Stored +200000 .*noise\\.pak"_s).match(text).hasMatch(),
             listing.constData());
    QVERIFY2(QRegularExpression(u"Defl:X .*text\\.txt"_s).match(text).hasMatch(),
             listing.constData());
    QCOMPARE(text.count(QRegularExpression(u"Defl:X .*config/part"_s)), 4);
    QVERIFY(test_support::run(u"unzip"_s, {u"-tq"_s, path(u"upd/game-1.zip"_s)}));
    // The side archives of the other cores are gone.
    QVERIFY(QDir(path(u"upd"_s)).entryList({u"*.partial"_s}, QDir::Files | QDir::Hidden).isEmpty());
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QCOMPARE(tree_of(install), tree);
}

// A snapshot that is not the version's tree would give new players another game than the
// history gives everyone else.
void tst_FileLists::check_proves_every_snapshot()
{
    QVERIFY(publish({{u"a.txt"_s, "a"}, {u"b.txt"_s, "b"}}));
    QVERIFY(publish({{u"a.txt"_s, "a2"}, {u"b.txt"_s, "b"}}));
    QVERIFY(test_support::run(QStringLiteral(PUBLISH_TOOL), {u"squash"_s, path(u"upd"_s)}));
    QByteArray paths;
    QVERIFY(
        test_support::run(QStringLiteral(PUBLISH_TOOL), {u"check"_s, path(u"upd"_s)}, {}, &paths));
    QVERIFY2(paths.contains("  from nothing: ") && paths.contains(" bytes in 1 snapshot; "),
             paths.constData());
    // A fresh install takes the snapshot and ends at the version's tree.
    const QString install = path(u"install"_s);
    QList<QByteArray> requests;
    QCOMPARE(run_update(install, false, {}, &requests), u"finished 1 1  2"_s);
    QCOMPARE(tree_of(install), (Tree{{u"a.txt"_s, "a2"}, {u"b.txt"_s, "b"}}));
    QVERIFY(!requests.contains("/Launcher/game-1.zip")
            && !requests.contains("/Launcher/game-2.zip"));

    const QString manifest = QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s)));
    const QString snapshot =
        QRegularExpression(u"<snapshot>([^<]+)</snapshot>"_s).match(manifest).captured(1);
    QVERIFY(!snapshot.isEmpty());
    QVERIFY(repack(path(u"upd"_s), snapshot, u"snapshot"_s,
                   [](const QString &unpacked) { return QFile::remove(unpacked + u"/b.txt"_s); }));
    QByteArray output;
    QVERIFY(!test_support::run(QStringLiteral(PUBLISH_TOOL), {u"check"_s, path(u"upd"_s)}, {},
                               &output));
    const QByteArray expected =
        QByteArray("version 2: its snapshot ") + snapshot.toUtf8() + " is not the version's tree";
    QVERIFY2(output.contains(expected), output.constData());
}

void tst_FileLists::a_package_bringing_the_launchers_records_data()
{
    QTest::addColumn<QString>("member"); // added to the package by hand
    QTest::addColumn<bool>("listed");    // the directory lists its versions' files
    const QList<std::pair<const char *, QString>> members{
        {"the installed version", u"game/update.ini"_s},
        {"the installed version's list", u"game/update.files"_s},
        {"the newest publication seen", u"game/publication.ini"_s},
        {"the download cache", u".launcher_cache/game-1.zip"_s},
        {"a .launcher_ name in a folder", u"data/.launcher_aside"_s}};
    for (const auto &[what, member] : members) {
        QTest::addRow("%s, in a directory with lists, is refused", what) << member << true;
        QTest::addRow("%s, in a plain directory, installs as before", what) << member << false;
    }
}

// The tool packs none of the launcher's records, so a package of a listed directory that brings
// one was made by other hands: nothing of the version is installed. A plain directory's package
// installs as it always has, and the version is recorded right after.
void tst_FileLists::a_package_bringing_the_launchers_records()
{
    QFETCH(QString, member);
    QFETCH(bool, listed);
    const Tree tree{{u"game.exe"_s, "exe"}, {u"data/a.pak"_s, "a"}};
    QVERIFY(publish(tree));
    QVERIFY(repack(path(u"upd"_s), u"game-1.zip"_s, QString(), [&](const QString &unpacked) {
        return write_all(unpacked + u'/' + member, "7\n");
    }));
    if (!listed) {
        QString manifest = QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s)));
        manifest.remove(QRegularExpression(u" *<files(-sha256|-size)?>[^<]*</files[^>]*>\n"_s));
        QVERIFY(!manifest.contains(u"<files"_s));
        QVERIFY(write_all(path(u"upd/Updates.xml"_s), manifest.toUtf8()));
    }
    const QString install = path(u"install"_s);
    if (listed) {
        QCOMPARE(run_update(install), u"finished 0 0 package_corrupted 0"_s);
        QCOMPARE(tree_of(install), Tree());
        QVERIFY(!QFileInfo::exists(install + u"/game/update.ini"_s));
        // A run across versions keeps its own checked download in the cache for the next
        // start, under the very name this member took: what stands there is the package.
        if (member.startsWith(u".launcher_cache/"_s))
            QCOMPARE(read_all(install + u'/' + member), read_all(path(u"upd/game-1.zip"_s)));
        else
            QVERIFY(!QFileInfo::exists(install + u'/' + member));
        return;
    }
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QCOMPARE(read_all(install + u"/game.exe"_s), QByteArray("exe"));
    QCOMPARE(read_all(install + u"/data/a.pak"_s), QByteArray("a"));
    QCOMPARE(read_all(install + u"/game/update.ini"_s).trimmed(), QByteArray("1"));
}

void tst_FileLists::the_launchers_own_files_stay_when_a_version_drops_them_data()
{
    QTest::addColumn<QString>("dropped"); // in version 1, not in version 2
    QTest::addColumn<bool>("stays");
    // The launcher runs as "my-launcher" in the install, as a player may have renamed it.
    QTest::newRow("the executable that runs") << u"my-launcher"_s << true;
    QTest::newRow("the launcher its build ships beside it") << u"brennoch-launcher"_s << true;
    QTest::newRow("a game file beside them goes") << u"tools/editor"_s << false;
}

// A version may replace the launcher's files, but no list removes them: the launcher would be
// gone at the next start.
void tst_FileLists::the_launchers_own_files_stay_when_a_version_drops_them()
{
    QFETCH(QString, dropped);
    QFETCH(bool, stays);
    const QString running = u"my-launcher"_s;
    // The running launcher's bytes, so the file is the one the list records and would go.
    const QByteArray program = read_all(QStringLiteral(UPDATE_RUN_HELPER));
    QVERIFY(!program.isEmpty());
    Tree first{{u"game.exe"_s, "exe"}, {running, program}};
    first.insert(dropped, dropped == running ? program : "a launcher's bytes");
    QVERIFY(publish(first));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QCOMPARE(tree_of(install), first);
    // Packages carry no permission bits.
    launcher = install + u'/' + running;
    QVERIFY(QFile::setPermissions(launcher, QFile::permissions(launcher) | QFile::ExeOwner));

    Tree second{{u"game.exe"_s, "exe 2"}};
    if (dropped != running)
        second.insert(running, program);
    QVERIFY(publish(second));
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    Tree expected = second;
    if (stays)
        expected.insert(dropped, first.value(dropped));
    QCOMPARE(tree_of(install), expected);
}

QTEST_GUILESS_MAIN(tst_FileLists)
#include "tst_file_lists.moc"
