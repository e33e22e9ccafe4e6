#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "fs/mapped_file.h"
#include "fs/path_text.h"
#include "test_support.h"
#include "updater/formats/patch.h"
#include "updater/formats/sha256.h"
#include "updater/install/chain_steps.h"
#include "updater/install/patch_install.h"

using namespace Qt::Literals::StringLiterals;
using test_support::random_bytes;
using updater::Sha256Digest;

class tst_Patch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void delta_turns_the_base_into_the_result_data();
    void delta_turns_the_base_into_the_result();
    void delta_refuses_what_it_was_not_made_for_data();
    void delta_refuses_what_it_was_not_made_for();
    void files_beyond_the_limit_have_no_delta_data();
    void files_beyond_the_limit_have_no_delta();
    void index_reads_only_the_written_form_data();
    void index_reads_only_the_written_form();
    void patch_tree_makes_the_version_or_refuses_data();
    void patch_tree_makes_the_version_or_refuses();
    void patch_over_a_chain_makes_the_version_or_refuses_data();
    void patch_over_a_chain_makes_the_version_or_refuses();
    void unchecked_results_are_read_once_final_data();
    void unchecked_results_are_read_once_final();
    void large_patch_makes_the_recorded_file();
    void base_changed_while_mapped_never_crashes_data();
    void base_changed_while_mapped_never_crashes();
    void stable_mapping_takes_at_most_its_limit_data();
    void stable_mapping_takes_at_most_its_limit();
};

void tst_Patch::delta_turns_the_base_into_the_result_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<bool>("small"); // the delta is far smaller than the result
    const QByteArray base = random_bytes(1 << 20, 1);
    QByteArray changed = base;
    for (int i = 0; i < 16; ++i)
        changed.replace(i * 60000, 4096, random_bytes(4096, 100 + i));
    QByteArray inserted = base;
    inserted.insert(500000, random_bytes(65536, 2));
    QTest::newRow("regions rewritten") << base << changed << true;
    QTest::newRow("bytes inserted in the middle") << base << inserted << true;
    QTest::newRow("shrunk to its first half") << base << base.left(base.size() / 2) << true;
    QTest::newRow("emptied") << base << QByteArray() << true;
    QTest::newRow("grown from empty") << QByteArray() << random_bytes(5000, 3) << false;
    // Base and result always lie in memory of their own (two files).
    QTest::newRow("unchanged") << base << QByteArray(base.constData(), base.size()) << true;
}

void tst_Patch::delta_turns_the_base_into_the_result()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, result);
    QFETCH(bool, small);
    const QByteArray delta = updater::make_delta(base, result);
    if (small)
        QVERIFY2(delta.size() < result.size() / 8 + 2048,
                 qPrintable(QString::number(delta.size())));
    QByteArray made(result.size(), '\0');
    updater::apply_delta(base, delta, made.data(), made.size());
    QVERIFY(made == result);
}

void tst_Patch::delta_refuses_what_it_was_not_made_for_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("another base of the same size") << u"base"_s;
    QTest::newRow("a result size that is not the recorded one") << u"size"_s;
    QTest::newRow("a delta cut short") << u"cut"_s;
    QTest::newRow("not a delta at all") << u"garbage"_s;
    QTest::newRow("bytes after the delta's frame") << u"trailing"_s;
}

// A delta never writes past the result it was given, and a wrong base or a damaged delta fails;
// a base of the right size but other bytes decodes to something the result digest then refuses.
void tst_Patch::delta_refuses_what_it_was_not_made_for()
{
    QFETCH(QString, fault);
    const QByteArray base = random_bytes(200000, 4);
    QByteArray result = base;
    result.replace(1000, 100, random_bytes(100, 5));
    QByteArray delta = updater::make_delta(base, result);
    qint64 size = result.size();
    QByteArray other_base = base;
    if (fault == u"base")
        other_base = random_bytes(base.size(), 6);
    else if (fault == u"size")
        size += 1;
    else if (fault == u"cut")
        delta.chop(10);
    else if (fault == u"trailing")
        delta += "more";
    else
        delta = random_bytes(delta.size(), 7);
    QByteArray made(size, '\0');
    bool failed = false;
    try {
        updater::apply_delta(other_base, delta, made.data(), size);
    } catch (const updater::PatchError &) {
        failed = true;
    }
    if (fault == u"base")
        QVERIFY(failed || made != result);
    else
        QVERIFY(failed);
}

void tst_Patch::files_beyond_the_limit_have_no_delta_data()
{
    QTest::addColumn<qint64>("base_size");
    QTest::addColumn<qint64>("result_size");
    QTest::newRow("together one byte past it")
        << updater::DELTA_LIMIT / 2 << updater::DELTA_LIMIT / 2 + 1;
    QTest::newRow("the base alone past it") << updater::DELTA_LIMIT + 1 << qint64(0);
}

// Files so large are sparse here: the refusal comes before a byte of them is read.
void tst_Patch::files_beyond_the_limit_have_no_delta()
{
    QFETCH(qint64, base_size);
    QFETCH(qint64, result_size);
    QTemporaryDir dir;
    QFile base(dir.filePath(u"base"_s));
    QFile result(dir.filePath(u"result"_s));
    QVERIFY(base.open(QIODevice::ReadWrite) && base.resize(base_size));
    QVERIFY(result.open(QIODevice::ReadWrite) && result.resize(result_size));
    const fs::MappedFile base_bytes(fs::to_path(base.fileName()));
    const fs::MappedFile result_bytes(fs::to_path(result.fileName()));
    QVERIFY(base_bytes.ok() && result_bytes.ok());
    QVERIFY_THROWS_EXCEPTION(updater::PatchError,
                             updater::make_delta(base_bytes.bytes(), result_bytes.bytes()));
}

void tst_Patch::index_reads_only_the_written_form_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    const QByteArray a(64, 'a');
    const QByteArray b(64, 'b');
    QTest::newRow("a delta and a whole file, a space in a name")
        << "brennoch-patch 1\nfrom 4\ndelta " + a + " 10 " + b + " 12 data/big file.pak\nwhole - 0 "
               + b + " 3 new.txt\n"
        << true;
    QTest::newRow("no files") << QByteArray("brennoch-patch 1\nfrom 1\n") << true;
    QTest::newRow("another header") << QByteArray("brennoch-patch 2\nfrom 1\n") << false;
    QTest::newRow("no final line end") << QByteArray("brennoch-patch 1\nfrom 1") << false;
    QTest::newRow("upper-case digest")
        << "brennoch-patch 1\nfrom 1\nwhole - 0 " + b.toUpper() + " 3 a\n"
        << false;
    QTest::newRow("a whole file with a base")
        << "brennoch-patch 1\nfrom 1\nwhole " + a + " 3 " + b + " 3 a\n"
        << false;
    QTest::newRow("a path that leaves the tree")
        << "brennoch-patch 1\nfrom 1\nwhole - 0 " + b + " 3 ../a\n"
        << false;
    QTest::newRow("a path twice") << "brennoch-patch 1\nfrom 1\nwhole - 0 " + b + " 3 a\nwhole - 0 "
                                         + b + " 3 a\n"
                                  << false;
    QTest::newRow("regression: a path that is not UTF-8 read as another")
        << "brennoch-patch 1\nfrom 1\nwhole - 0 " + b + " 3 a\x9c\x9c.txt\n"
        << false;
    QTest::newRow("a size with a leading zero")
        << "brennoch-patch 1\nfrom 1\nwhole - 0 " + b + " 03 a\n"
        << false;
    QTest::newRow("a size that is not a number")
        << "brennoch-patch 1\nfrom 1\nwhole - 0 " + b + " -3 a\n"
        << false;
}

void tst_Patch::index_reads_only_the_written_form()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const std::optional<updater::PatchIndex> index = updater::parse_patch_index(text);
    QCOMPARE(index.has_value(), valid);
    if (index)
        QCOMPARE(updater::patch_index_text(*index), text);
}

void tst_Patch::patch_tree_makes_the_version_or_refuses_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("made");
    QTest::newRow("the installed base") << QString() << true;
    QTest::newRow("a base the player changed") << u"base changed"_s << false;
    QTest::newRow("a base missing") << u"base missing"_s << false;
    QTest::newRow("a base cut short") << u"base cut"_s << false;
    QTest::newRow("a base longer than recorded") << u"base longer"_s << false;
    QTest::newRow("a base that is a link") << u"base link"_s << false;
    QTest::newRow("a result digest that does not match") << u"result digest"_s << false;
    QTest::newRow("a whole file that is not the recorded one") << u"whole digest"_s << false;
    QTest::newRow("a patch for another version") << u"other version"_s << false;
}

// An unpacked patch with a delta for data/big.pak and new.txt whole, over an install of
// version 4.
void tst_Patch::patch_tree_makes_the_version_or_refuses()
{
    QFETCH(QString, fault);
    QFETCH(bool, made);
    QTemporaryDir dir;
    const QString install = dir.filePath(u"install"_s);
    const QString unpacked = dir.filePath(u"unpacked"_s);
    const QByteArray base = random_bytes(300000, 8);
    QByteArray result = base;
    result.insert(1234, "inserted");
    QVERIFY(test_support::write_all(install + u"/data/big.pak"_s, base));
    QVERIFY(
        test_support::write_all(unpacked + u"/data/big.pak"_s, updater::make_delta(base, result)));
    QVERIFY(test_support::write_all(unpacked + u"/new.txt"_s, "new"));
    updater::PatchIndex index{4,
                              {{u"data/big.pak"_s, true, Sha256Digest::of(base), base.size(),
                                Sha256Digest::of(result), result.size()},
                               {u"new.txt"_s, false, std::nullopt, 0, Sha256Digest::of("new"), 3}}};
    if (fault == u"base changed")
        QVERIFY(
            test_support::write_all(install + u"/data/big.pak"_s, random_bytes(base.size(), 9)));
    if (fault == u"base missing")
        QVERIFY(QFile::remove(install + u"/data/big.pak"_s));
    if (fault == u"base cut")
        QVERIFY(QFile::resize(install + u"/data/big.pak"_s, base.size() / 2));
    if (fault == u"base longer")
        QVERIFY(test_support::write_all(install + u"/data/big.pak"_s, base + "more"));
    if (fault == u"base link") {
        QVERIFY(QFile::rename(install + u"/data/big.pak"_s, dir.filePath(u"real.pak"_s)));
        QVERIFY(QFile::link(dir.filePath(u"real.pak"_s), install + u"/data/big.pak"_s));
    }
    if (fault == u"result digest")
        index.files[0].result_sha256 = Sha256Digest::of("something else");
    if (fault == u"whole digest")
        index.files[1].result_sha256 = Sha256Digest::of("other");
    if (fault == u"other version")
        index.from = 3;
    QVERIFY(test_support::write_all(unpacked + u"/.launcher_patch"_s,
                                    updater::patch_index_text(index)));
    bool refused = false;
    try {
        updater::apply_patch_tree(fs::to_path(unpacked), fs::to_path(install), 4);
    } catch (const updater::PatchError &) {
        refused = true;
    }
    QCOMPARE(!refused, made);
    if (made) {
        QCOMPARE(test_support::read_all(unpacked + u"/data/big.pak"_s), result);
        QCOMPARE(QDir(unpacked).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{u"data"_s, u"new.txt"_s}));
        QCOMPARE(QDir(unpacked + u"/data"_s).entryList(QDir::Files), QStringList{u"big.pak"_s});
    }
    // The install itself is never touched.
    if (fault.isEmpty())
        QCOMPARE(test_support::read_all(install + u"/data/big.pak"_s), base);
}

void tst_Patch::patch_over_a_chain_makes_the_version_or_refuses_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("made");
    QTest::newRow("a base an earlier step made") << QString() << true;
    QTest::newRow("a base the chain's list records otherwise") << u"list"_s << false;
    QTest::newRow("a base in the chain cut short") << u"cut"_s << false;
    QTest::newRow("a spare file to write over, longer and executable") << u"spare"_s << true;
    QTest::newRow("a spare file that is a folder") << u"spare folder"_s << true;
}

// A step of a run across versions: the chain holds what the step before made of data/big.pak,
// and the install still the older file, which the patch was not made from.
void tst_Patch::patch_over_a_chain_makes_the_version_or_refuses()
{
    QFETCH(QString, fault);
    QFETCH(bool, made);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString install = dir.filePath(u"install"_s);
    const QString chain = dir.filePath(u"chain"_s);
    const QString spare = dir.filePath(u"spare"_s);
    const QString unpacked = dir.filePath(u"unpacked"_s);
    const QByteArray installed = random_bytes(300000, 50);
    const QByteArray base = QByteArray(installed).replace(2000, 6, "step 1");
    const QByteArray result = QByteArray(base).replace(90000, 6, "step 2");
    QVERIFY(test_support::write_all(install + u"/data/big.pak"_s, installed));
    QVERIFY(test_support::write_all(chain + u"/data/big.pak"_s, base));
    QVERIFY(QDir().mkpath(spare));
    QVERIFY(
        test_support::write_all(unpacked + u"/data/big.pak"_s, updater::make_delta(base, result)));
    const updater::PatchIndex index{5,
                                    {{u"data/big.pak"_s, true, Sha256Digest::of(base), base.size(),
                                      Sha256Digest::of(result), result.size()}}};
    QVERIFY(test_support::write_all(unpacked + u"/.launcher_patch"_s,
                                    updater::patch_index_text(index)));
    const QByteArray listed = fault == u"list" ? QByteArray(base).replace(0, 1, "?") : base;
    const updater::FileList list({{u"data/big.pak"_s, listed.size(), Sha256Digest::of(listed)}});
    if (fault == u"cut")
        QVERIFY(QFile::resize(chain + u"/data/big.pak"_s, base.size() - 1));
    if (fault == u"spare") {
        QVERIFY(test_support::write_all(spare + u"/data/big.pak"_s, random_bytes(500000, 51)));
        QVERIFY(QFile::setPermissions(spare + u"/data/big.pak"_s,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    if (fault == u"spare folder")
        QVERIFY(QDir().mkpath(spare + u"/data/big.pak/inside"_s));
    bool refused = false;
    try {
        updater::apply_patch_tree(fs::to_path(unpacked), fs::to_path(install), 5,
                                  {.folder = fs::to_path(chain),
                                   .list = &list,
                                   .check_results = true,
                                   .spare = fs::to_path(spare)});
    } catch (const updater::PatchError &) {
        refused = true;
    }
    QCOMPARE(!refused, made);
    if (made) {
        QCOMPARE(test_support::read_all(unpacked + u"/data/big.pak"_s), result);
        QCOMPARE(QDir(unpacked + u"/data"_s).entryList(QDir::Files), QStringList{u"big.pak"_s});
        // The result has the member's permission bits, whatever the file written over had.
        QVERIFY(!(QFile::permissions(unpacked + u"/data/big.pak"_s) & QFile::ExeOwner));
        // A spare file is used up; anything else stays where it is.
        QCOMPARE(QFileInfo(spare + u"/data/big.pak"_s).isDir(), fault == u"spare folder");
        QVERIFY(!QFileInfo(spare + u"/data/big.pak"_s).isFile());
    }
    // The base stays as the step before made it, and the install is never touched.
    if (fault.isEmpty() || fault == u"list")
        QCOMPARE(test_support::read_all(chain + u"/data/big.pak"_s), base);
    QCOMPARE(test_support::read_all(install + u"/data/big.pak"_s), installed);
}

void tst_Patch::unchecked_results_are_read_once_final_data()
{
    QTest::addColumn<QString>("later"); // what a later step does with the file
    QTest::addColumn<bool>("wrong");    // what made the file last records other bytes
    QTest::addColumn<bool>("refused");
    QTest::newRow("a right result left as it is") << QString() << false << false;
    QTest::newRow("a wrong result left as it is") << QString() << true << true;
    QTest::newRow("a wrong result a later package brings whole") << u"unpacked"_s << true << false;
    QTest::newRow("a wrong result a later version drops") << u"dropped"_s << true << false;
    QTest::newRow("a later patch's result, right and unread") << u"patched"_s << false << false;
    QTest::newRow("a later patch's result, wrong and unread") << u"patched"_s << true << true;
    QTest::newRow("a later patch's result, read as it was made")
        << u"patched and read"_s << true << false;
}

// What a chain's patches made without reading it back is read once, at the end, against the
// record of the patch that made it last, unless a later step read it, replaced it whole or its
// version dropped it.
void tst_Patch::unchecked_results_are_read_once_final()
{
    QFETCH(QString, later);
    QFETCH(bool, wrong);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString chain = dir.filePath(u"chain"_s);
    const QString step = dir.filePath(u"step"_s);
    const QString path = u"data/big.pak"_s;
    QVERIFY(QDir().mkpath(step));
    // The bytes the chain holds once every step is laid over it, and a record of them.
    const QByteArray final_file = random_bytes(100000, 60);
    auto record = [&](int from, const QByteArray &bytes, bool right) {
        const QByteArray recorded = right ? bytes : QByteArray(bytes).replace(5, 1, "!");
        return updater::PatchIndex{from,
                                   {{path, true, Sha256Digest::of("base"), 4,
                                     Sha256Digest::of(recorded), recorded.size()}}};
    };
    updater::UncheckedResults unchecked;
    const bool first_is_last = later.isEmpty() || later == u"dropped";
    unchecked.add_step(fs::to_path(step), record(4, final_file, !(wrong && first_is_last)), true);
    if (later.startsWith(u"patched"_s)) {
        QVERIFY(test_support::write_all(step + u'/' + path, final_file));
        unchecked.add_step(fs::to_path(step), record(5, final_file, !wrong), later == u"patched"_s);
    }
    if (later == u"unpacked") {
        QVERIFY(test_support::write_all(step + u'/' + path, final_file));
        unchecked.add_step(fs::to_path(step), std::nullopt, false);
    }
    QVERIFY(test_support::write_all(chain + u'/' + path, final_file));
    QList<updater::ListedFile> files;
    if (later != u"dropped")
        files.append({path, final_file.size(), Sha256Digest::of(final_file)});
    bool failed = false;
    try {
        unchecked.check(fs::to_path(chain), updater::FileList(files));
    } catch (const updater::ChainResultError &) {
        failed = true;
    }
    QCOMPARE(failed, refused);
}

// A file several times the step at which patching lets go of the pages it has passed, with
// regions rewritten all along it and bytes inserted in its middle: the pages let go of keep what
// was written, and those of the base come back for later matches.
void tst_Patch::large_patch_makes_the_recorded_file()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString install = dir.filePath(u"install"_s);
    const QString unpacked = dir.filePath(u"unpacked"_s);
    QByteArray base(72 << 20, Qt::Uninitialized);
    QRandomGenerator(31).fillRange(reinterpret_cast<quint32 *>(base.data()),
                                   static_cast<qsizetype>(base.size() / sizeof(quint32)));
    QByteArray result = base;
    for (int i = 0; i < 24; ++i)
        result.replace(qsizetype(i) * (3 << 20) + 4096 * i, 65536, random_bytes(65536, 40 + i));
    result.insert(result.size() / 2, random_bytes(65536, 39));
    QVERIFY(test_support::write_all(install + u"/data/world.pak"_s, base));
    const QByteArray delta = updater::make_delta(base, result);
    // Most of the result comes from the base, across every step.
    QVERIFY(delta.size() < result.size() / 20);
    QVERIFY(test_support::write_all(unpacked + u"/data/world.pak"_s, delta));
    const updater::PatchIndex index{7,
                                    {{u"data/world.pak"_s, true, Sha256Digest::of(base),
                                      base.size(), Sha256Digest::of(result), result.size()}}};
    QVERIFY(test_support::write_all(unpacked + u"/.launcher_patch"_s,
                                    updater::patch_index_text(index)));
    updater::apply_patch_tree(fs::to_path(unpacked), fs::to_path(install), 7);
    QVERIFY(test_support::read_all(unpacked + u"/data/world.pak"_s) == result);
}

void tst_Patch::base_changed_while_mapped_never_crashes_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("cut to nothing") << u"cut to nothing"_s;
    QTest::newRow("cut to half") << u"cut to half"_s;
    QTest::newRow("rewritten in place") << u"rewritten"_s;
    QTest::newRow("grown") << u"grown"_s;
    QTest::newRow("removed") << u"removed"_s;
}

// Regression: a patch's base was mapped from the player's file itself, and a file cut short while
// mapped ended the launcher (SIGBUS on Linux) when the delta read the lost pages.
void tst_Patch::base_changed_while_mapped_never_crashes()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(u"base.pak"_s);
    // Several pieces of the copy, and a last one that is not whole.
    const QByteArray bytes = random_bytes(3 * 1024 * 1024 + 4321, 21);
    QVERIFY(test_support::write_all(path, bytes));
    const QString scratch = dir.filePath(u"scratch"_s);
    QVERIFY(QDir().mkpath(scratch));
    QByteArray seen;
    const fs::StableMapping base(fs::to_path(path), fs::to_path(scratch), bytes.size(),
                                 [&](QByteArrayView piece) { seen += piece; });
    QVERIFY(base.ok());
    QCOMPARE(seen, bytes);
    if (change == u"cut to nothing")
        QVERIFY(QFile::resize(path, 0));
    if (change == u"cut to half")
        QVERIFY(QFile::resize(path, bytes.size() / 2));
    if (change == u"rewritten") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(random_bytes(bytes.size(), 22)), bytes.size());
    }
    if (change == u"grown") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("more"), qint64(4));
    }
    if (change == u"removed")
        QVERIFY(QFile::remove(path));
    // Every page is read, as the decoder may.
    QCOMPARE(base.bytes().toByteArray(), bytes);
    // The copy has no name in the scratch folder.
    QVERIFY(QDir(scratch).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

void tst_Patch::stable_mapping_takes_at_most_its_limit_data()
{
    QTest::addColumn<qint64>("file_size"); // -1: no file
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("ok");
    QTest::newRow("below the limit") << qint64(1000) << qint64(2000) << true;
    QTest::newRow("exactly the limit") << qint64(2000) << qint64(2000) << true;
    QTest::newRow("one byte past the limit") << qint64(2001) << qint64(2000) << false;
    QTest::newRow("far past the limit") << qint64(3 * 1024 * 1024) << qint64(10) << false;
    QTest::newRow("empty") << qint64(0) << qint64(0) << true;
    QTest::newRow("missing") << qint64(-1) << qint64(2000) << false;
}

void tst_Patch::stable_mapping_takes_at_most_its_limit()
{
    QFETCH(qint64, file_size);
    QFETCH(qint64, limit);
    QFETCH(bool, ok);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(u"base.pak"_s);
    const QByteArray bytes = random_bytes(std::max<qint64>(file_size, 0), 23);
    if (file_size >= 0)
        QVERIFY(test_support::write_all(path, bytes));
    qint64 seen = 0;
    const fs::StableMapping base(fs::to_path(path), fs::to_path(dir.path()), limit,
                                 [&](QByteArrayView piece) { seen += piece.size(); });
    QCOMPARE(base.ok(), ok);
    // Never more than the limit to the reader, whatever the file holds.
    QVERIFY(seen <= limit);
    if (ok) {
        QCOMPARE(base.size(), file_size);
        QCOMPARE(seen, file_size);
        QCOMPARE(base.bytes().toByteArray(), bytes);
    }
}

QTEST_GUILESS_MAIN(tst_Patch)
#include "tst_patch.moc"
