#include <QTest>

#include "updater/formats/sha256.h"
#include "updater/formats/update_entry.h"
#include "updater/run/update_path.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Version `version` with a package of `size` bytes, a patch of `patch` bytes from the version
// before (none for 0) and a snapshot of `snapshot` bytes (none for 0).
updater::UpdateEntry step(int version, qint64 size, qint64 patch = 0, qint64 snapshot = 0)
{
    // The path is chosen by sizes alone.
    const updater::Sha256Digest digest = updater::Sha256Digest::of({});
    updater::UpdateEntry entry{
        .version = version, .filename = u"p%1.zip"_s.arg(version), .size = size};
    if (patch > 0)
        entry.patch =
            updater::PatchReference{u"p%1-patch.zip"_s.arg(version), digest, patch, version - 1};
    if (snapshot > 0)
        entry.snapshot = updater::FileListReference{u"s%1.zip"_s.arg(version), digest, snapshot};
    return entry;
}

} // namespace

class tst_UpdatePath : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_cheapest_path_is_taken_data();
    void the_cheapest_path_is_taken();
};

void tst_UpdatePath::the_cheapest_path_is_taken_data()
{
    QTest::addColumn<QList<updater::UpdateEntry>>("entries");
    QTest::addColumn<int>("installed");
    QTest::addColumn<bool>("repair");
    QTest::addColumn<QStringList>("files"); // what installs, in order
    const QList<updater::UpdateEntry> history{step(1, 1000), step(2, 300, 20), step(3, 300, 20),
                                              step(4, 300, 20, 1050)};
    QTest::newRow("a fresh install takes the snapshot")
        << history << 0 << false << QStringList{u"s4.zip"_s};
    QTest::newRow("one version behind takes the small step")
        << history << 3 << false << QStringList{u"p4.zip"_s};
    QTest::newRow("the history when it costs less than the snapshot")
        << QList<updater::UpdateEntry>{step(1, 1000), step(2, 300, 20, 1100)} << 0 << false
        << QStringList{u"p1.zip"_s, u"p2.zip"_s};
    QTest::newRow("two versions behind keeps to the history")
        << history << 2 << false << QStringList{u"p3.zip"_s, u"p4.zip"_s};
    QTest::newRow("without patches far behind takes the snapshot")
        << QList<updater::UpdateEntry>{step(1, 1000), step(2, 600), step(3, 600),
                                       step(4, 600, 0, 1100)}
        << 1 << false << QStringList{u"s4.zip"_s};
    QTest::newRow("a snapshot in the middle and the versions after it")
        << QList<updater::UpdateEntry>{step(1, 1000), step(2, 900), step(3, 900, 0, 1000),
                                       step(4, 50)}
        << 0 << false << QStringList{u"s3.zip"_s, u"p4.zip"_s};
    QTest::newRow("a repair ignores the patches")
        << QList<updater::UpdateEntry>{step(1, 100), step(2, 100, 1)} << 2 << true
        << QStringList{u"p1.zip"_s, u"p2.zip"_s};
    QTest::newRow("a directory squashed the old way: its first entry is the whole tree")
        << QList<updater::UpdateEntry>{step(3, 1000), step(4, 300, 20)} << 1 << false
        << QStringList{u"p3.zip"_s, u"p4.zip"_s};
    QTest::newRow("without sizes the versions in order") << QList<updater::UpdateEntry>{
        step(1, 1000), updater::UpdateEntry{.version = 2, .filename = u"p2.zip"_s},
        step(3, 10, 0, 5)} << 0 << false << QStringList{u"p1.zip"_s, u"p2.zip"_s, u"p3.zip"_s};
}

void tst_UpdatePath::the_cheapest_path_is_taken()
{
    QFETCH(QList<updater::UpdateEntry>, entries);
    QFETCH(int, installed);
    QFETCH(bool, repair);
    QFETCH(QStringList, files);
    QStringList taken;
    for (const updater::UpdateEntry &entry :
         updater::cheapest_path(entries, installed, entries.last().version, repair))
        taken.append(entry.filename);
    QCOMPARE(taken, files);
}

QTEST_GUILESS_MAIN(tst_UpdatePath)
#include "tst_update_path.moc"
