#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app_paths.h"
#include "fs/path_text.h"
#include "test_support.h"

using namespace Qt::Literals::StringLiterals;
using test_support::read_all;
using test_support::write_all;

namespace {

} // namespace

class tst_AppPaths : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void removes_the_whole_legacy_folder_but_nothing_through_links();
    void leaves_a_file_or_link_named_like_the_folder_data();
    void leaves_a_file_or_link_named_like_the_folder();
    void missing_folder_is_no_error();
    void resources_are_compiled_in_paths();
};

void tst_AppPaths::removes_the_whole_legacy_folder_but_nothing_through_links()
{
    QTemporaryDir root;
    QTemporaryDir outside;
    QVERIFY2(root.isValid() && outside.isValid(), qPrintable(root.errorString()));
    QVERIFY(write_all(outside.filePath(u"precious/keep.txt"_s), "keep"));
    QVERIFY(write_all(root.filePath(u".launcher_logs/a.log"_s), "log"));
    QVERIFY(write_all(root.filePath(u".launcher_logs/old/deeper/b.log"_s), "log"));
    QVERIFY(QFile::link(outside.filePath(u"precious"_s),
                        root.filePath(u".launcher_logs/link_to_dir"_s)));
    QVERIFY(QFile::link(outside.filePath(u"precious/keep.txt"_s),
                        root.filePath(u".launcher_logs/old/link_to_file"_s)));

    app_paths::remove_legacy_logs(fs::to_path(root.path()));

    QVERIFY(!QFileInfo::exists(root.filePath(u".launcher_logs"_s)));
    QVERIFY(!QFileInfo(root.filePath(u".launcher_logs"_s)).isSymLink());
    QFile keep(outside.filePath(u"precious/keep.txt"_s));
    QVERIFY(keep.open(QIODevice::ReadOnly));
    QCOMPARE(keep.readAll(), QByteArray("keep"));
}

void tst_AppPaths::leaves_a_file_or_link_named_like_the_folder_data()
{
    QTest::addColumn<bool>("as_link");
    QTest::newRow("a file") << false;
    QTest::newRow("a link to a folder") << true;
}

void tst_AppPaths::leaves_a_file_or_link_named_like_the_folder()
{
    QFETCH(bool, as_link);
    QTemporaryDir root;
    QTemporaryDir outside;
    QVERIFY2(root.isValid() && outside.isValid(), qPrintable(root.errorString()));
    const QString name = root.filePath(u".launcher_logs"_s);
    QVERIFY(write_all(outside.filePath(u"target/inside.txt"_s), "inside"));
    if (as_link)
        QVERIFY(QFile::link(outside.filePath(u"target"_s), name));
    else
        QVERIFY(write_all(name, "a file"));

    app_paths::remove_legacy_logs(fs::to_path(root.path()));

    QVERIFY(QFileInfo(name).exists() || QFileInfo(name).isSymLink());
    QVERIFY(QFileInfo::exists(outside.filePath(u"target/inside.txt"_s)));
}

void tst_AppPaths::missing_folder_is_no_error()
{
    QTemporaryDir root;
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
    app_paths::remove_legacy_logs(fs::to_path(root.path()));
    app_paths::remove_legacy_logs(fs::to_path(root.filePath(u"no/such/root"_s)));
    QVERIFY(QDir(root.path()).isEmpty());
}

void tst_AppPaths::resources_are_compiled_in_paths()
{
    QCOMPARE(app_paths::resource_path(u"assets/launcher.png"_s), u":/assets/launcher.png"_s);
    QVERIFY(app_paths::application_root().is_absolute());
}

QTEST_GUILESS_MAIN(tst_AppPaths)
#include "tst_app_paths.moc"
