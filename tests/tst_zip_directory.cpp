#include <QFile>
#include <QProcess>

#include <zlib.h>
#include <QTemporaryDir>
#include <QTest>

#include "fs/path_text.h"
#include "test_support.h"
#include "updater/formats/file_list.h"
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
    void a_directory_is_its_list_only_when_exactly_data();
    void a_directory_is_its_list_only_when_exactly();
};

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
    QList<qint64> starts{place->offset};
    const updater::ZipMember *wanted = nullptr;
    for (const updater::ZipMember &member : *members) {
        starts.append(member.local_offset);
        if (member.name == "data/b.bin")
            wanted = &member;
    }
    QVERIFY(wanted);
    std::sort(starts.begin(), starts.end());
    const qint64 end = *std::upper_bound(starts.cbegin(), starts.cend(), wanted->local_offset);
    const QByteArray span = archive.mid(wanted->local_offset, end - wanted->local_offset);
    const std::optional<QByteArray> directory =
        updater::zip_end_of_members({*wanted}, {0}, span.size());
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
}

void tst_ZipDirectory::end_records_that_are_not_there_are_nothing()
{
    QFETCH(QByteArray, tail);
    QVERIFY(!updater::find_zip_directory(tail, tail.size()));
}

void tst_ZipDirectory::a_directory_is_its_list_only_when_exactly_data()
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
    QTest::newRow("a listed file missing") << QByteArrayList{a, u} << false << false;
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
void tst_ZipDirectory::a_directory_is_its_list_only_when_exactly()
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
