#include <QTest>

#include "updater/formats/manifest.h"
#include "updater/formats/sha256.h"
#include "updater/update_error.h"

using namespace Qt::Literals::StringLiterals;
using updater::IndexReading;
using updater::UpdateEntry;
using updater::UpdateError;

Q_DECLARE_METATYPE(QList<UpdateEntry>)

namespace {

QString entry(const QString &version, const QString &file, const QString &sha = {})
{
    QString xml = u"<update><version>"_s + version + u"</version><file>"_s + file + u"</file>"_s;
    if (!sha.isNull())
        xml += u"<sha256>"_s + sha + u"</sha256>"_s;
    return xml + u"</update>"_s;
}

QString manifest(const QString &entries)
{
    return u"<?xml version=\"1.0\"?><updates>"_s + entries + u"</updates>"_s;
}

UpdateEntry made(int version, const QString &file)
{
    return UpdateEntry{.version = version, .filename = file};
}

} // namespace

class tst_Manifest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parses_data();
    void parses();
    void refuses_data();
    void refuses();
    void plain_directory_ignores_every_extension_data();
    void plain_directory_ignores_every_extension();
    void unsigned_index_with_a_file_list_is_read_whole_data();
    void unsigned_index_with_a_file_list_is_read_whole();
    void entity_expansion_is_bounded();
    void ampersands_beside_a_small_entity_are_accepted();
    void version_text_rule_data();
    void version_text_rule();
    void digest_on_a_thread_data();
    void digest_on_a_thread();
};

void tst_Manifest::parses_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QList<UpdateEntry>>("expected");

    QTest::newRow("ascending whatever the document order")
        << manifest(entry(u"3"_s, u"c.zip"_s) + entry(u"1"_s, u"a.zip"_s)
                    + entry(u"2"_s, u"b.zip"_s))
        << QList{made(1, u"a.zip"_s), made(2, u"b.zip"_s), made(3, u"c.zip"_s)};
    QTest::newRow("the last entry for a version wins")
        << manifest(entry(u"3"_s, u"old.zip"_s, u"aa"_s) + entry(u"003"_s, u"new.zip"_s, u" BB "_s))
        << QList{UpdateEntry{.version = 3, .filename = u"new.zip"_s, .sha256_spelling = u"BB"_s}};
    QTest::newRow("version text with spaces and leading zeros")
        << manifest(entry(u" 007 "_s, u"p.zip"_s)) << QList{made(7, u"p.zip"_s)};
    QTest::newRow("backslash directory and upper-case extension")
        << manifest(entry(u"7"_s, u"packs\\pack7.ZIP"_s)) << QList{made(7, u"pack7.ZIP"_s)};
    QTest::newRow("directory part and trailing separator dropped")
        << manifest(entry(u"7"_s, u"a/b/pack.zip/./"_s)) << QList{made(7, u"pack.zip"_s)};
    QTest::newRow("an upper-case digest, spelled as the index spells it")
        << manifest(entry(u"1"_s, u"a.zip"_s, u" "_s + QString(64, u'A') + u" "_s))
        << QList{UpdateEntry{.version = 1,
                             .filename = u"a.zip"_s,
                             .sha256 = updater::Sha256Digest::from_hex(QByteArray(64, 'a')),
                             .sha256_spelling = QString(64, u'A')}};
    QTest::newRow("white-space digest means none")
        << manifest(entry(u"1"_s, u"a.zip"_s, u"  \n "_s)) << QList{made(1, u"a.zip"_s)};
    QTest::newRow("byte-order marks and white space around the document")
        << u"\uFEFF\uFEFF  \n"_s + manifest(entry(u"1"_s, u"a.zip"_s)) + u"\n"_s
        << QList{made(1, u"a.zip"_s)};
    QTest::newRow("root named update is not an entry")
        << u"<update><update><version>4</version><file>d.zip</file></update></update>"_s
        << QList{made(4, u"d.zip"_s)};
    QTest::newRow("only the first child of a name counts")
        << u"<u><update><version>1</version><version>9</version><file>a.zip</file>"
           u"<file>b.zip</file></update></u>"_s
        << QList{made(1, u"a.zip"_s)};
    QTest::newRow("comments dropped, CDATA and references resolved")
        << u"<!DOCTYPE u [<!ENTITY z \"zip\">]><u><update><version>1<!-- c -->2</version>"
           u"<file><![CDATA[a&b]]>&#46;&z;</file></update></u>"_s
        << QList{made(12, u"a&b.zip"_s)};
    QTest::newRow("text before the first nested element only")
        << u"<u><update><version>5<b>6</b>7</version><file>a.zip</file></update></u>"_s
        << QList{made(5, u"a.zip"_s)};
    QTest::newRow("an entry in a namespace does not match, a plain one does")
        << u"<u xmlns:x=\"urn:x\"><x:update><version>1</version><file>x.zip</file></x:update>"
           u"<update><version>2</version><file>b.zip</file></update></u>"_s
        << QList{made(2, u"b.zip"_s)};
    QTest::newRow("xmlns=\"\" is no namespace")
        << u"<u xmlns=\"urn:d\"><update xmlns=\"\"><version>2</version><file>b.zip</file>"
           u"</update></u>"_s
        << QList{made(2, u"b.zip"_s)};
    QTest::newRow("attributes and other elements ignored")
        << u"<u a=\"1\"><note/><update id=\"9\"><version>1</version><file>a.zip</file>"
           u"<extra>x</extra></update></u>"_s
        << QList{made(1, u"a.zip"_s)};
    QTest::newRow("the largest 32-bit version")
        << manifest(entry(u"2147483647"_s, u"a.zip"_s)) << QList{made(2147483647, u"a.zip"_s)};
    QTest::newRow("a size, up to 63 bits")
        << u"<u><update><version>1</version><file>a.zip</file><size> 9223372036854775807 "
           u"</size></update></u>"_s
        << QList{UpdateEntry{.version = 1, .filename = u"a.zip"_s, .size = 9223372036854775807}};
    const QByteArray digest(64, 'a');
    QTest::newRow("a patch package from an earlier version")
        << u"<u><update><version>3</version><file>a.zip</file><patch>a-3.patch.zip</patch>"
           u"<patch-sha256>"_s
               + QString::fromLatin1(digest.toUpper())
               + u"</patch-sha256><patch-size>12</patch-size><patch-from>2</patch-from>"
                 u"</update></u>"_s
        << QList{UpdateEntry{
               .version = 3,
               .filename = u"a.zip"_s,
               .patch = updater::PatchReference{u"a-3.patch.zip"_s,
                                                *updater::Sha256Digest::from_hex(digest), 12, 2}}};
}

void tst_Manifest::parses()
{
    QFETCH(QString, xml);
    QFETCH(QList<UpdateEntry>, expected);
    QCOMPARE(updater::parse_updates(xml), expected);
}

void tst_Manifest::refuses_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("detail"); // a prefix of the technical detail

    const QString no_entry = u"Updates.xml possui uma entrada sem version/file válido."_s;
    QTest::newRow("empty") << QString() << u"manifest_unavailable"_s
                           << u"Updates.xml foi retornado vazio pelo servidor."_s;
    QTest::newRow("byte-order marks and white space only")
        << u"\uFEFF\uFEFF \t\n"_s << u"manifest_unavailable"_s
        << u"Updates.xml foi retornado vazio pelo servidor."_s;
    QTest::newRow("not well-formed")
        << u"<updates><update>"_s << u"manifest_invalid"_s << u"Updates.xml malformado: "_s;
    QTest::newRow("no update below the root")
        << u"<update><version>1</version><file>a.zip</file></update>"_s << u"manifest_unavailable"_s
        << u"Nenhuma atualização foi encontrada no Updates.xml."_s;
    QTest::newRow("default namespace hides every entry")
        << u"<u xmlns=\"urn:d\"><update><version>1</version><file>a.zip</file></update></u>"_s
        << u"manifest_unavailable"_s << u"Nenhuma atualização foi encontrada no Updates.xml."_s;
    QTest::newRow("signed version")
        << manifest(entry(u"+7"_s, u"a.zip"_s)) << u"manifest_invalid"_s << no_entry;
    QTest::newRow("decimal version")
        << manifest(entry(u"7.0"_s, u"a.zip"_s)) << u"manifest_invalid"_s << no_entry;
    QTest::newRow("version with a letter")
        << manifest(entry(u"7a"_s, u"a.zip"_s)) << u"manifest_invalid"_s << no_entry;
    QTest::newRow("empty version")
        << manifest(entry(QString(), u"a.zip"_s)) << u"manifest_invalid"_s << no_entry;
    QTest::newRow("Arabic-Indic digits")
        << manifest(entry(u"\u0667"_s, u"a.zip"_s)) << u"manifest_invalid"_s << no_entry;
    QTest::newRow("version beyond 32 bits")
        << manifest(entry(u"2147483648"_s, u"a.zip"_s)) << u"manifest_invalid"_s << no_entry;
    QTest::newRow("empty file") << manifest(entry(u"1"_s, u"  "_s)) << u"manifest_invalid"_s
                                << no_entry;
    for (const QString &size : {u"-5"_s, u"1e6"_s, u"9223372036854775808"_s}) {
        QTest::addRow("size %s", qPrintable(size))
            << u"<u><update><version>1</version><file>a.zip</file><size>"_s + size
                   + u"</size></update></u>"_s
            << u"manifest_invalid"_s << u"Updates.xml possui um tamanho inválido para a.zip"_s;
    }
    QTest::newRow("version nested one level deeper")
        << u"<u><update><meta><version>1</version></meta><file>a.zip</file></update></u>"_s
        << u"manifest_invalid"_s << no_entry;
    const QString patch_problem = u"Updates.xml possui uma correção inválida para a.zip"_s;
    auto patched = [](const QString &name, const QString &digest, const QString &size,
                      const QString &from) -> QString {
        return u"<u><update><version>3</version><file>a.zip</file><patch>"_s + name
               + u"</patch><patch-sha256>"_s + digest + u"</patch-sha256><patch-size>"_s + size
               + u"</patch-size><patch-from>"_s + from + u"</patch-from></update></u>"_s;
    };
    const QString digest(64, u'b');
    QTest::newRow("patch from the version itself")
        << patched(u"p.zip"_s, digest, u"1"_s, u"3"_s) << u"manifest_invalid"_s << patch_problem;
    QTest::newRow("patch without the version it applies to")
        << patched(u"p.zip"_s, digest, u"1"_s, QString()) << u"manifest_invalid"_s << patch_problem;
    QTest::newRow("patch that is not a zip")
        << patched(u"p.exe"_s, digest, u"1"_s, u"2"_s) << u"manifest_invalid"_s << patch_problem;
    QTest::newRow("patch in another folder")
        << patched(u"../p.zip"_s, digest, u"1"_s, u"2"_s) << u"manifest_invalid"_s << patch_problem;
    QTest::newRow("patch without a digest")
        << patched(u"p.zip"_s, QString(), u"1"_s, u"2"_s) << u"manifest_invalid"_s << patch_problem;
    QTest::newRow("patch without a size")
        << patched(u"p.zip"_s, digest, QString(), u"2"_s) << u"manifest_invalid"_s << patch_problem;
    QTest::newRow("not a zip package")
        << manifest(entry(u"1"_s, u"packs/pack7.rar"_s)) << u"manifest_invalid"_s
        << u"Pacote não permitido no XML: packs/pack7.rar"_s;
    QTest::newRow("the first invalid entry ends the parse")
        << manifest(entry(u"1"_s, u"a.zip"_s) + entry(u"x"_s, u"b.zip"_s)) << u"manifest_invalid"_s
        << no_entry;
    QTest::newRow("external entity loads nothing")
        << u"<!DOCTYPE u [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><u><update>"
           u"<version>1</version><file>&e;</file></update></u>"_s
        << u"manifest_invalid"_s << QString();
    QTest::newRow("billion laughs")
        << u"<!DOCTYPE u [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
           u"<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
           u"\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
           u"<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
           u"\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
           u"]><u><update><version>1</version><file>&f;.zip</file></update></u>"_s
        << u"manifest_invalid"_s << u"Updates.xml malformado: "_s;
    QTest::newRow("recursive entities")
        << u"<!DOCTYPE u [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><u>&a;</u>"_s
        << u"manifest_invalid"_s << u"Updates.xml malformado: "_s;
}

void tst_Manifest::refuses()
{
    QFETCH(QString, xml);
    QFETCH(QString, code);
    QFETCH(QString, detail);
    try {
        updater::parse_updates(xml);
        QFAIL("accepted an invalid manifest");
    } catch (const UpdateError &error) {
        QCOMPARE(error.code(), code);
        QCOMPARE(QString::fromUtf8(error.what()), code);
        QVERIFY2(error.technical_detail().startsWith(detail), qPrintable(error.technical_detail()));
    }
}

void tst_Manifest::plain_directory_ignores_every_extension_data()
{
    QTest::addColumn<QString>("elements"); // beside the entry's version, file and digest

    const QString digest(64, u'e');
    auto named = [&](const QString &kind, const QString &name, const QString &sha,
                     const QString &size) {
        return u"<%1>%2</%1><%1-sha256>%3</%1-sha256><%1-size>%4</%1-size>"_s.arg(kind, name, sha,
                                                                                  size);
    };
    // As a hand or an older tool writes them, each in another form than the tool's.
    QTest::newRow("size in kilobytes") << u"<size>300 KB</size>"_s;
    QTest::newRow("files as a pattern") << u"<files>game/*</files>"_s;
    QTest::newRow("files-sha256 that is no digest")
        << named(u"files"_s, u"files-1.txt"_s, u"see the site"_s, u"120"_s);
    QTest::newRow("files-size as a count")
        << named(u"files"_s, u"files-1.txt"_s, digest, u"12 files"_s);
    QTest::newRow("changes as prose") << u"<changes>The bridge is fixed.</changes>"_s;
    QTest::newRow("changes-sha256 that is no digest")
        << named(u"changes"_s, u"changes-1.zst"_s, u"none"_s, u"80"_s);
    QTest::newRow("changes-size in words")
        << named(u"changes"_s, u"changes-1.zst"_s, digest, u"small"_s);
    QTest::newRow("patch as a yes") << u"<patch>yes</patch>"_s;
    QTest::newRow("patch-sha256 as a dash")
        << named(u"patch"_s, u"a-from-0.zip"_s, u"-"_s, u"12"_s) + u"<patch-from>0</patch-from>"_s;
    QTest::newRow("patch-size with a comma")
        << named(u"patch"_s, u"a-from-0.zip"_s, digest, u"1,2 MB"_s)
               + u"<patch-from>0</patch-from>"_s;
    QTest::newRow("patch-from as a release name")
        << named(u"patch"_s, u"a-from-0.zip"_s, digest, u"12"_s)
               + u"<patch-from>1.0</patch-from>"_s;
    QTest::newRow("snapshot as a date") << u"<snapshot>2024-05-01</snapshot>"_s;
    QTest::newRow("snapshot-sha256 that is no digest")
        << named(u"snapshot"_s, u"a-full.zip"_s, u"later"_s, u"900"_s);
    QTest::newRow("snapshot-size in megabytes")
        << named(u"snapshot"_s, u"a-full.zip"_s, digest, u"0.9 MB"_s);
    // In the tool's own form they are ignored all the same, the size first among them.
    QTest::newRow("size in bytes") << u"<size>300</size>"_s;
    QTest::newRow("a whole patch")
        << named(u"patch"_s, u"a-from-0.zip"_s, digest, u"12"_s) + u"<patch-from>0</patch-from>"_s;
    QTest::newRow("a whole snapshot") << named(u"snapshot"_s, u"a-full.zip"_s, digest, u"900"_s);
    QTest::newRow("a whole change list")
        << named(u"changes"_s, u"changes-1.zst"_s, digest, u"80"_s);
    const QString unsized =
        u"<files>files-1.txt</files><files-sha256>%1</files-sha256>"_s.arg(digest);
    QTest::newRow("a file list without its size") << unsized + u"<size>1</size>"_s;
}

// An index that no statement covers and that names no file list the tool would write is a plain
// directory's: of each entry only its version, file and digest are read.
void tst_Manifest::plain_directory_ignores_every_extension()
{
    QFETCH(QString, elements);
    const QString digest(64, u'a');
    const QString xml = u"<updates><update><version>1</version><file>a.zip</file><sha256>"_s
                        + digest + u"</sha256>"_s + elements + u"</update></updates>"_s;
    const QList<UpdateEntry> plain{
        UpdateEntry{.version = 1,
                    .filename = u"a.zip"_s,
                    .sha256 = updater::Sha256Digest::from_hex(digest.toLatin1())}};
    QCOMPARE(updater::parse_updates(xml, IndexReading::PlainUnlessListed), plain);
    // Read whole, the same index is refused or carries more.
    try {
        QVERIFY(updater::parse_updates(xml, IndexReading::Whole) != plain);
    } catch (const UpdateError &error) {
        QCOMPARE(error.code(), u"manifest_invalid"_s);
    }
}

void tst_Manifest::unsigned_index_with_a_file_list_is_read_whole_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QList<UpdateEntry>>("expected");
    QTest::addColumn<QString>("code"); // empty: read

    const QByteArray digest(64, 'f');
    const QString list =
        u"<files>files-2.txt</files><files-sha256>%1</files-sha256><files-size>40</files-size>"_s
            .arg(QString::fromLatin1(digest));
    const updater::FileListReference listed{u"files-2.txt"_s,
                                            *updater::Sha256Digest::from_hex(digest), 40};
    auto index = [](const QString &first, const QString &second) -> QString {
        return u"<updates><update><version>1</version><file>a.zip</file>"_s + first
               + u"</update><update><version>2</version><file>b.zip</file>"_s + second
               + u"</update></updates>"_s;
    };
    QTest::newRow("one entry's list keeps the other's size")
        << index(u"<size>300</size>"_s, list)
        << QList{UpdateEntry{.version = 1, .filename = u"a.zip"_s, .size = 300},
                 UpdateEntry{.version = 2, .filename = u"b.zip"_s, .files = listed}}
        << QString();
    QTest::newRow("a size in another form beside a list")
        << index(u"<size>300 KB</size>"_s, list) << QList<UpdateEntry>() << u"manifest_invalid"_s;
    QTest::newRow("a list in another form beside a well-formed one")
        << index(u"<files>game/*</files>"_s, list) << QList<UpdateEntry>() << u"manifest_invalid"_s;
}

// A directory that lists its files is the tool's: read without a statement as with one.
void tst_Manifest::unsigned_index_with_a_file_list_is_read_whole()
{
    QFETCH(QString, xml);
    QFETCH(QList<UpdateEntry>, expected);
    QFETCH(QString, code);
    for (const IndexReading reading : {IndexReading::Whole, IndexReading::PlainUnlessListed}) {
        try {
            QCOMPARE(updater::parse_updates(xml, reading), expected);
            QVERIFY(code.isEmpty());
        } catch (const UpdateError &error) {
            QCOMPARE(error.code(), code);
        }
    }
}

// Internal entities expand at most 4096 characters each in Qt, but thousands of references to a
// long one would still cost gigabytes of text.
void tst_Manifest::entity_expansion_is_bounded()
{
    QString xml = u"<!DOCTYPE u [<!ENTITY big \""_s + QString(4000, u'x')
                  + u"\">]><u><update>"
                    u"<version>1</version><file>"_s;
    for (int i = 0; i < 200000; ++i)
        xml += u"&big;"_s;
    xml += u".zip</file></update></u>"_s;
    try {
        updater::parse_updates(xml);
        QFAIL("accepted an expansion of 800 million characters");
    } catch (const UpdateError &error) {
        QCOMPARE(error.code(), u"manifest_invalid"_s);
    }
}

// Regression: once "<!ENTITY" appeared anywhere, every "&" counted as a full expansion, so an
// ordinary manifest with escaped ampersands and one small entity was refused.
void tst_Manifest::ampersands_beside_a_small_entity_are_accepted()
{
    QString xml = u"<!DOCTYPE u [<!ENTITY game \"Brennoch\">]><u>"_s;
    for (int i = 0; i < 300; ++i)
        xml += u"<note>&game; &amp; friends &amp; more &lt;3</note>"_s;
    // Regression: each '&' was once followed to the next ';', so a comment of 320,000 of them
    // took the parser 18 s.
    xml += u"<!-- "_s + QString(320000, u'&') + u" -->"_s;
    xml += u"<update><version>1</version><file>&game;-1.zip</file></update></u>"_s;
    QVERIFY(xml.size() > 15000);
    const QList<UpdateEntry> entries = updater::parse_updates(xml);
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().filename, u"Brennoch-1.zip"_s);
}

void tst_Manifest::version_text_rule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -1: not a version
    QTest::newRow("digits with a line end") << u"15\n"_s << 15;
    QTest::newRow("leading zeros") << u"0007"_s << 7;
    QTest::newRow("no-break spaces around") << u"\u00A09\u00A0"_s << 9;
    QTest::newRow("byte-order mark kept in front") << u"\uFEFF15"_s << -1;
    QTest::newRow("letter in front") << u"v15"_s << -1;
    QTest::newRow("two numbers") << u"1 2"_s << -1;
    QTest::newRow("empty") << QString() << -1;
    QTest::newRow("beyond 32 bits is refused, not wrapped") << u"4294967297"_s << -1;
}

void tst_Manifest::version_text_rule()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QCOMPARE(updater::parse_version_text(text).value_or(-1), expected);
}

QTEST_GUILESS_MAIN(tst_Manifest)
void tst_Manifest::digest_on_a_thread_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("piece");
    QTest::newRow("nothing") << qsizetype(0) << qsizetype(1);
    QTest::newRow("pieces of odd lengths") << qsizetype(100000) << qsizetype(4099);
    // More than the thread is given to hash at once: the feeder waits for room.
    QTest::newRow("more than is queued at once") << qsizetype(48 << 20) << qsizetype(256 << 10);
}

void tst_Manifest::digest_on_a_thread()
{
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, piece);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    updater::Sha256OnThread digest;
    for (qsizetype at = 0; at < size; at += piece)
        digest.update(QByteArrayView(bytes).sliced(at, std::min(piece, size - at)));
    QCOMPARE(digest.digest(), updater::Sha256Digest::of(bytes));
}

#include "tst_manifest.moc"
