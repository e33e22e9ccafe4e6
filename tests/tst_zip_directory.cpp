#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include "crafted_zip.h"
#include "fs/path_text.h"
#include "test_support.h"
#include "updater/formats/file_list.h"
#include "updater/formats/repair_ranges.h"
#include "updater/formats/zip_directory.h"
#include "updater/install/safe_extract.h"

using namespace Qt::Literals::StringLiterals;
using test_support::read_all;
using test_support::run;
using test_support::write_all;

class tst_ZipDirectory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void one_member_is_an_archive_of_its_own_data();
    void one_member_is_an_archive_of_its_own();
    void compressed_bytes_with_their_headers_are_an_archive_data();
    void compressed_bytes_with_their_headers_are_an_archive();
    void end_records_that_are_not_there_are_nothing_data();
    void end_records_that_are_not_there_are_nothing();
    void a_directory_that_cannot_stand_gives_no_ranges_data();
    void a_directory_that_cannot_stand_gives_no_ranges();
    void a_member_is_its_own_local_header_and_compressed_bytes_data();
    void a_member_is_its_own_local_header_and_compressed_bytes();
    void the_directory_read_by_range_is_bounded_by_the_list();
    void a_directory_holds_only_its_list_data();
    void a_directory_holds_only_its_list();
};

Q_DECLARE_METATYPE(QList<crafted_zip::Member>)

void tst_ZipDirectory::one_member_is_an_archive_of_its_own_data()
{
    QTest::addColumn<QString>("command"); // how Info-ZIP writes the archive
    QTest::newRow("seekable output") << u"zip -q -r out.zip ."_s;
    QTest::newRow("the best compression") << u"zip -q -9 -r out.zip ."_s;
    QTest::newRow("stored members") << u"zip -q -0 -r out.zip ."_s;
}

// The repair takes single members of a published package by range: an archive made of one
// member's bytes and its central record must unpack to exactly that file.
void tst_ZipDirectory::one_member_is_an_archive_of_its_own()
{
    QFETCH(QString, command);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QByteArray big(100000, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) % 251);
    QVERIFY(write_all(dir.filePath(u"tree/a.txt"_s), "first"));
    QVERIFY(write_all(dir.filePath(u"tree/data/b.bin"_s), big));
    QVERIFY(write_all(dir.filePath(u"tree/c.txt"_s), "last"));
    QVERIFY(run(u"sh"_s, {u"-c"_s, command}, dir.filePath(u"tree"_s)));
    const QByteArray archive = read_all(dir.filePath(u"tree/out.zip"_s));
    QVERIFY(!archive.isEmpty());
    QVERIFY(QDir(dir.path()).mkdir(u"whole"_s));
    QVERIFY_THROWS_NO_EXCEPTION(updater::_safe_extract(fs::to_path(dir.filePath(u"tree/out.zip"_s)),
                                                       fs::to_path(dir.filePath(u"whole"_s))));

    const QByteArray tail = archive.right(std::min<qint64>(archive.size(), updater::ZIP_TAIL_SIZE));
    const std::optional<updater::ZipDirectoryPlace> place =
        updater::find_zip_directory(tail, archive.size());
    QVERIFY(place);
    const std::optional<QList<updater::ZipMember>> members =
        updater::parse_zip_directory(QByteArrayView(archive).sliced(place->offset, place->size));
    QVERIFY(members);
    QCOMPARE(members->size(), place->entries);
    const std::optional<QList<updater::MemberRange>> ranges = updater::repair_ranges(
        *members, place->offset, archive.size(), {{"data/b.bin", big.size()}});
    QVERIFY(ranges);
    QCOMPARE(ranges->size(), 1);
    const updater::MemberRange &range = ranges->first();
    const std::optional<qint64> length = updater::member_length(
        QByteArrayView(archive).sliced(range.first, updater::ZIP_LOCAL_HEADER_SIZE), range);
    QVERIFY(length);
    QVERIFY(range.first + *length <= range.limit);
    const QByteArray span = archive.mid(range.first, *length);
    const std::optional<QByteArray> directory =
        updater::zip_end_of_members({range.member}, {0}, span.size());
    QVERIFY(directory);
    const QByteArray single = span + *directory;
    QVERIFY(write_all(dir.filePath(u"single.zip"_s), single));
    QVERIFY(QDir(dir.path()).mkdir(u"out"_s));
    QVERIFY_THROWS_NO_EXCEPTION(updater::_safe_extract(fs::to_path(dir.filePath(u"single.zip"_s)),
                                                       fs::to_path(dir.filePath(u"out"_s))));
    QCOMPARE(read_all(dir.filePath(u"out/data/b.bin"_s)), big);
    QVERIFY(!QFile::exists(dir.filePath(u"out/a.txt"_s)));
}

void tst_ZipDirectory::compressed_bytes_with_their_headers_are_an_archive_data()
{
    QTest::addColumn<bool>("zip64");
    QTest::newRow("plain headers") << false;
    QTest::newRow("ZIP64 headers, asked for") << true;
}

// Packing writes a member it deflated itself between the headers made for it: the archive must
// unpack through the launcher's extraction and through unzip to the bytes deflated.
void tst_ZipDirectory::compressed_bytes_with_their_headers_are_an_archive()
{
    QFETCH(bool, zip64);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QByteArray text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + QByteArray::number(i * 31 % 977) + "\n";
    QByteArray deflated(static_cast<qsizetype>(compressBound(static_cast<uLong>(text.size()))),
                        Qt::Uninitialized);
    z_stream stream{};
    QCOMPARE(deflateInit2(&stream, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = reinterpret_cast<Bytef *>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(deflated.data());
    stream.avail_out = static_cast<uInt>(deflated.size());
    QCOMPARE(deflate(&stream, Z_FINISH), Z_STREAM_END);
    deflated.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);

    updater::CompressedMember member{
        "data/text.txt",
        8,
        static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef *>(text.constData()),
                                   static_cast<uInt>(text.size()))),
        deflated.size(),
        text.size(),
        zip64};
    const auto [local, central] = updater::zip_member_headers(member);
    const std::optional<QByteArray> end =
        updater::zip_end_of_members({central}, {0}, local.size() + deflated.size());
    QVERIFY(end);
    // The directory written declares the sizes it was given, read back as they were.
    const std::optional<updater::ZipDirectoryPlace> place =
        updater::find_zip_directory(*end, local.size() + deflated.size() + end->size());
    QVERIFY(place);
    const std::optional<QList<updater::ZipMember>> listed =
        updater::parse_zip_directory(QByteArrayView(*end).first(place->size));
    QVERIFY(listed && listed->size() == 1);
    QCOMPARE(listed->first().size, text.size());
    QCOMPARE(listed->first().compressed_size, deflated.size());
    QVERIFY(write_all(dir.filePath(u"one.zip"_s), local + deflated + *end));
    QVERIFY(QDir(dir.path()).mkdir(u"out"_s));
    QVERIFY_THROWS_NO_EXCEPTION(updater::_safe_extract(fs::to_path(dir.filePath(u"one.zip"_s)),
                                                       fs::to_path(dir.filePath(u"out"_s))));
    QCOMPARE(read_all(dir.filePath(u"out/data/text.txt"_s)), text);
    QProcess unzip;
    unzip.setProcessChannelMode(QProcess::MergedChannels);
    unzip.start(u"unzip"_s, {u"-t"_s, dir.filePath(u"one.zip"_s)});
    QVERIFY(unzip.waitForFinished(30000));
    const QString said = QString::fromUtf8(unzip.readAll());
    QVERIFY2(unzip.exitCode() == 0 && said.contains(u"No errors detected"_s), qPrintable(said));
}

void tst_ZipDirectory::end_records_that_are_not_there_are_nothing_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::newRow("no end record") << QByteArray(100, 'x');
    // An end record whose directory would lie past the archive's end.
    QByteArray beyond("PK\x05\x06", 4);
    beyond += QByteArray(6, '\0') + QByteArray("\x10\x00\x00\x00", 4)
              + QByteArray("\xff\xff\x00\x00", 4) + QByteArray(2, '\0');
    QTest::newRow("a directory past the end") << beyond;
    QTest::newRow("a zip64 end without its locator")
        << QByteArray("PK\x05\x06\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\0\0", 22);
    // Regression, found by fuzzing: their sum overflowed and the directory was taken to lie
    // inside the archive, far past its end.
    QTest::newRow("a zip64 end whose directory offset and size overflow when added") << read_all(
        QStringLiteral(LAUNCHER_TEST_DATA)
        + u"/fuzz/zip_directory/regression_zip64_end_whose_offset_and_size_overflow.zip"_s);
}

void tst_ZipDirectory::end_records_that_are_not_there_are_nothing()
{
    QFETCH(QByteArray, tail);
    QVERIFY(!tail.isEmpty());
    QVERIFY(!updater::find_zip_directory(tail, tail.size()));
}

void tst_ZipDirectory::a_directory_that_cannot_stand_gives_no_ranges_data()
{
    using crafted_zip::Member;
    using crafted_zip::stored;
    QTest::addColumn<QList<Member>>("members");
    QTest::addColumn<qint64>("package_size"); // the signed size; 0: the archive's own
    QTest::addColumn<qint64>("length");       // of the range of "small.txt"; 0: none
    QTest::addColumn<qint64>("limit");
    const Member small = stored("small.txt", "abc");
    const Member other = stored("other.txt", "other");
    // 30 + 9 + 3 bytes, then the other member's 30 + 9 + 5 and the directory.
    QTest::newRow("members one after the other")
        << QList<Member>{small, other} << qint64(0) << qint64(42) << qint64(42);
    QTest::newRow("a member not listed may declare any size")
        << QList<Member>{small, {"other.txt", "other", 0, 0, qint64(3) << 30}} << qint64(0)
        << qint64(42) << qint64(42);
    Member at_directory = other;
    at_directory.local_offset = 86;
    QTest::newRow("a member at the directory")
        << QList<Member>{small, at_directory} << qint64(0) << qint64(0) << qint64(0);
    Member past = small;
    past.local_offset = 86 + 50;
    QTest::newRow("a record past the directory")
        << QList<Member>{past, other} << qint64(0) << qint64(0) << qint64(0);
    Member same_start = other;
    same_start.local_offset = 0;
    QTest::newRow("two members at one start")
        << QList<Member>{small, same_start} << qint64(0) << qint64(0) << qint64(0);
    Member running_over = other;
    running_over.compressed_size = 6;
    QTest::newRow("a member whose bytes run into the directory")
        << QList<Member>{small, running_over} << qint64(0) << qint64(0) << qint64(0);
    Member longer = small;
    longer.compressed_size = 4;
    QTest::newRow("a member whose bytes run into the next")
        << QList<Member>{longer, other} << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("a listed member declared larger than listed")
        << QList<Member>{{"small.txt", "abc", 0, 0, qint64(3) << 30}, other} << qint64(0)
        << qint64(0) << qint64(0);
    QTest::newRow("a listed name twice")
        << QList<Member>{small, stored("small.txt", "abc")} << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("a directory past the signed size")
        << QList<Member>{small, other} << qint64(80) << qint64(0) << qint64(0);
}

// Which bytes a repair asks for is decided by the unsigned directory alone: every member must lie
// apart from the others and below the directory, and those it takes must be their listed size.
void tst_ZipDirectory::a_directory_that_cannot_stand_gives_no_ranges()
{
    using crafted_zip::Member;
    QFETCH(QList<Member>, members);
    QFETCH(qint64, package_size);
    QFETCH(qint64, length);
    QFETCH(qint64, limit);
    const QByteArray archive = crafted_zip::archive(members);
    const std::optional<updater::ZipDirectoryPlace> place =
        updater::find_zip_directory(archive, archive.size());
    QVERIFY(place);
    const std::optional<QList<updater::ZipMember>> listed =
        updater::parse_zip_directory(QByteArrayView(archive).sliced(place->offset, place->size));
    QVERIFY(listed);
    const std::optional<QList<updater::MemberRange>> ranges = updater::repair_ranges(
        *listed, place->offset, package_size ? package_size : archive.size(), {{"small.txt", 3}});
    QCOMPARE(ranges.has_value(), length > 0);
    if (!ranges)
        return;
    QCOMPARE(ranges->size(), 1);
    QCOMPARE(ranges->first().member.name, QByteArray("small.txt"));
    QCOMPARE(ranges->first().first, 0);
    QCOMPARE(ranges->first().length, length);
    QCOMPARE(ranges->first().limit, limit);
}

void tst_ZipDirectory::a_member_is_its_own_local_header_and_compressed_bytes_data()
{
    QTest::addColumn<QByteArray>("local"); // the member's local header as served
    QTest::addColumn<qint64>("length");    // of the member; 0: refused
    const QByteArray archive = crafted_zip::archive({crafted_zip::stored("small.txt", "abc")});
    const QByteArray header = archive.first(30 + 9);
    const auto with = [&](qsizetype at, QByteArray bytes) {
        return QByteArray(header).replace(at, bytes.size(), bytes);
    };
    QTest::newRow("its own") << header << qint64(42);
    QTest::newRow("not a local header") << with(0, "PK\x01\x02") << qint64(0);
    QTest::newRow("another name's length") << with(26, QByteArray("\x0a\x00", 2)) << qint64(0);
    QTest::newRow("another size") << with(22, QByteArray("\x00\x00\x00\xc0", 4)) << qint64(0);
    QTest::newRow("another compressed size")
        << with(18, QByteArray("\x04\x00\x00\x00", 4)) << qint64(0);
    QTest::newRow("sizes left to a data descriptor")
        << with(6, QByteArray("\x08\x00", 2)).replace(14, 12, QByteArray(12, '\0')) << qint64(42);
    // A longer extra field than its central record's: the bytes after the range asked for.
    QTest::newRow("an extra field of its own") << with(28, QByteArray("\x04\x00", 2)) << qint64(46);
    QTest::newRow("an extra field that runs into the next member")
        << with(28, QByteArray("\x20\x00", 2)) << qint64(0);
}

// The local header comes from the server too: what it says of the member must be what the
// directory said, and the member ends before the next one whatever it says.
void tst_ZipDirectory::a_member_is_its_own_local_header_and_compressed_bytes()
{
    QFETCH(QByteArray, local);
    QFETCH(qint64, length);
    const QByteArray archive = crafted_zip::archive(
        {crafted_zip::stored("small.txt", "abc"), crafted_zip::stored("other.txt", "other")});
    const std::optional<updater::ZipDirectoryPlace> place =
        updater::find_zip_directory(archive, archive.size());
    QVERIFY(place);
    const std::optional<QList<updater::ZipMember>> members =
        updater::parse_zip_directory(QByteArrayView(archive).sliced(place->offset, place->size));
    QVERIFY(members);
    // The next member starts 20 bytes later than it does in the archive.
    const std::optional<QList<updater::MemberRange>> ranges =
        updater::repair_ranges(*members, place->offset, archive.size(), {{"small.txt", 3}});
    QVERIFY(ranges && ranges->size() == 1);
    updater::MemberRange range = ranges->first();
    range.limit += 20;
    const std::optional<qint64> taken =
        updater::member_length(QByteArrayView(local).first(updater::ZIP_LOCAL_HEADER_SIZE), range);
    QCOMPARE(taken.value_or(0), length);
}

// A forged end that claims the directory covers the whole package is not read: the bound comes
// from the signed list's length.
void tst_ZipDirectory::the_directory_read_by_range_is_bounded_by_the_list()
{
    QCOMPARE(updater::repair_directory_limit(3), 3 * updater::REPAIR_DIRECTORY_BYTES_PER_FILE);
    QCOMPARE(updater::repair_directory_limit(10'000'000), updater::REPAIR_DIRECTORY_LIMIT);
    QCOMPARE(updater::repair_directory_limit(0), 0);
}

void tst_ZipDirectory::a_directory_holds_only_its_list_data()
{
    // Each member "NAME:SIZE", as its central record declares it; "!NAME:SIZE" without the flag
    // that says its name is UTF-8.
    QTest::addColumn<QByteArrayList>("members");
    QTest::addColumn<bool>("zip64"); // sizes in the ZIP64 field
    QTest::addColumn<bool>("listed");
    const QByteArray a = "game/a.bin:5";
    const QByteArray b = "game/data/b.txt:3";
    const QByteArray u = "game/\xc3\xbc.txt:2"; // "ü" in UTF-8
    QTest::newRow("each listed file once") << QByteArrayList{a, b, u} << false << true;
    QTest::newRow("in another order") << QByteArrayList{u, b, a} << false << true;
    QTest::newRow("with the folders that hold them")
        << QByteArrayList{"game/:0", "game/data/:0", a, b, u} << false << true;
    QTest::newRow("sizes in ZIP64 fields") << QByteArrayList{a, b, u} << true << true;
    QTest::newRow("ASCII names without the flag")
        << QByteArrayList{"!" + a, "!" + b, u} << false << true;
    // A version's package holds only what changed since the version before.
    QTest::newRow("some of the listed files") << QByteArrayList{a, u} << false << true;
    QTest::newRow("a member the list lacks")
        << QByteArrayList{a, b, u, "game/c.bin:1"} << false << false;
    QTest::newRow("a listed file twice") << QByteArrayList{a, b, u, a} << false << false;
    QTest::newRow("a member larger than listed")
        << QByteArrayList{"game/a.bin:1099511627776", b, u} << false << false;
    QTest::newRow("a member smaller than listed")
        << QByteArrayList{"game/a.bin:4", b, u} << false << false;
    QTest::newRow("a name in other letters")
        << QByteArrayList{"game/A.bin:5", b, u} << false << false;
    QTest::newRow("a name with backslashes")
        << QByteArrayList{a, "game\\data\\b.txt:3", u} << false << false;
    QTest::newRow("a folder that holds no listed file")
        << QByteArrayList{"other/:0", a, b, u} << false << false;
    QTest::newRow("a folder where a listed file goes")
        << QByteArrayList{"game/a.bin/:0", a, b, u} << false << false;
    QTest::newRow("a folder that declares bytes")
        << QByteArrayList{"game/:7", a, b, u} << false << false;
    // A reader decodes such a name as code page 437: other text than the listed path.
    QTest::newRow("UTF-8 bytes without the flag")
        << QByteArrayList{a, b, "!" + u} << false << false;
}

// What the directory read ahead of a download declares is used only when it is exactly the
// version's signed list, every file of its listed size: then nothing it makes the extraction
// write can pass what the list allows.
void tst_ZipDirectory::a_directory_holds_only_its_list()
{
    QFETCH(QByteArrayList, members);
    QFETCH(bool, zip64);
    QFETCH(bool, listed);
    const updater::FileList list({{u"game/a.bin"_s, 5, updater::Sha256Digest::of("a")},
                                  {u"game/data/b.txt"_s, 3, updater::Sha256Digest::of("b")},
                                  {u"game/\u00fc.txt"_s, 2, updater::Sha256Digest::of("u")}});
    QList<updater::ZipMember> records;
    for (QByteArray member : members) {
        const bool unflagged = member.startsWith('!');
        if (unflagged)
            member.remove(0, 1);
        const qsizetype colon = member.lastIndexOf(':');
        updater::ZipMember record =
            updater::zip_member_headers({.name = member.left(colon),
                                         .size = member.mid(colon + 1).toLongLong(),
                                         .zip64 = zip64})
                .second;
        if (unflagged) // bit 11 of the flags
            record.central_record[9] = static_cast<char>(record.central_record[9] & ~0x08);
        records.append(record);
    }
    // The end of a package whose first 1000 bytes are its members' data.
    const QByteArray end =
        updater::zip_end_of_members(records, QList<qint64>(records.size(), 0), 1000).value();
    const std::optional<QList<updater::ZipMember>> read =
        updater::zip_end_members(end, 1000 + end.size());
    QVERIFY(read);
    QCOMPARE(read->size(), members.size());
    QCOMPARE(updater::zip_members_are_listed(*read, list), listed);
}

QTEST_GUILESS_MAIN(tst_ZipDirectory)
#include "tst_zip_directory.moc"
