#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "fs/path_text.h"
#include "settings_store.h"
#include "test_support.h"

using namespace Qt::Literals::StringLiterals;
using settings_store::Settings;
using test_support::read_all;
using test_support::write_all;

namespace {

} // namespace

class tst_SettingsStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void reads_file_strictly_data();
    void reads_file_strictly();
    void no_file_gives_defaults_and_creates_only_the_folder();
    void legacy_file_is_carried_over_once_and_kept();
    void valid_file_wins_over_legacy();
    void save_writes_four_lines_through_a_temporary();
    void save_failure_reaches_caller_and_keeps_old_file();
    void folder_that_cannot_be_created();
    void home_is_used_without_userprofile();
    void detection_rule_data();
    void detection_rule();

private:
    QString settings_file() const
    {
        return profile->filePath(u"Documents/Kestrovar/Launcher/settings.json"_s);
    }
    std::unique_ptr<QTemporaryDir> profile;
    std::unique_ptr<QTemporaryDir> local_app_data;
};

void tst_SettingsStore::init()
{
    profile = std::make_unique<QTemporaryDir>();
    local_app_data = std::make_unique<QTemporaryDir>();
    QVERIFY2(profile->isValid(), qPrintable(profile->errorString()));
    QVERIFY2(local_app_data->isValid(), qPrintable(local_app_data->errorString()));
    qputenv("USERPROFILE", profile->path().toUtf8());
    qputenv("LOCALAPPDATA", local_app_data->path().toUtf8());
}

void tst_SettingsStore::cleanup()
{
    qunsetenv("USERPROFILE");
    qunsetenv("LOCALAPPDATA");
}

void tst_SettingsStore::reads_file_strictly_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("language"); // empty: the detected one
    QTest::addColumn<bool>("auto_launch");

    QTest::newRow("both members") << QByteArray(R"({"language": "zh_CN", "auto_launch": false})")
                                  << u"zh_CN"_s << false;
    QTest::newRow("language in other letter case is refused")
        << QByteArray(R"({"language": "PT_BR", "auto_launch": true})") << QString() << true;
    QTest::newRow("language with a hyphen is refused")
        << QByteArray(R"({"language": "pt-BR"})") << QString() << true;
    QTest::newRow("auto_launch 0 is false")
        << QByteArray(R"({"auto_launch": 0})") << QString() << false;
    QTest::newRow("auto_launch -0.0 is false")
        << QByteArray(R"({"auto_launch": -0.0})") << QString() << false;
    QTest::newRow("auto_launch null is false")
        << QByteArray(R"({"auto_launch": null})") << QString() << false;
    QTest::newRow("auto_launch empty text is false")
        << QByteArray(R"({"auto_launch": ""})") << QString() << false;
    QTest::newRow("auto_launch [] is false")
        << QByteArray(R"({"auto_launch": []})") << QString() << false;
    QTest::newRow("auto_launch {} is false")
        << QByteArray(R"({"auto_launch": {}})") << QString() << false;
    QTest::newRow("auto_launch text false is true")
        << QByteArray(R"({"auto_launch": "false"})") << QString() << true;
    QTest::newRow("auto_launch 2 is true")
        << QByteArray(R"({"auto_launch": 2})") << QString() << true;
    // Regression: a number beyond a double's range once made the whole file unreadable.
    QTest::newRow("auto_launch 1e400 rounds to a huge number and is true")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": 1e400})") << u"zh_CN"_s << true;
    QTest::newRow("auto_launch -25e399 is true")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": -25e399})") << u"zh_CN"_s << true;
    // Regression: Qt's reader refuses a document nested 1,024 deep, which lost both choices.
    QTest::newRow("a member nested past Qt's limit leaves the top level readable")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": false, "x": )")
               + QByteArray(1100, '[') + "\"]\"" + QByteArray(1100, ']') + "}"
        << u"zh_CN"_s << false;
    QTest::newRow("auto_launch nested past Qt's limit is a non-empty array")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": )") + QByteArray(1100, '[')
               + QByteArray(1100, ']') + "}"
        << u"zh_CN"_s << true;
    // Regression: exponents beyond a long long overflowed and read as the wrong end.
    QTest::newRow("auto_launch with an exponent past 64 bits is huge and true")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": 10e9223372036854775807})")
        << u"zh_CN"_s << true;
    QTest::newRow("auto_launch with a fraction and a vast exponent is huge and true")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": 0.01e99999999999999999999})")
        << u"zh_CN"_s << true;
    QTest::newRow("auto_launch with the most negative exponent rounds to zero")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": 0.01e-9223372036854775808})")
        << u"zh_CN"_s << false;
    QTest::newRow("auto_launch with a vast negative exponent rounds to zero")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": 1e-99999999999999999999})")
        << u"zh_CN"_s << false;
    QTest::newRow("auto_launch 1e-400 rounds to zero and is false")
        << QByteArray(R"({"language": "zh_CN", "auto_launch": 1e-400})") << u"zh_CN"_s << false;
    QTest::newRow("auto_launch 0.0001e-397 rounds to zero and is false")
        << QByteArray(R"({"language": "pt_BR", "auto_launch": 0.0001e-397})") << u"pt_BR"_s
        << false;
    QTest::newRow("a huge number in a text is left as it is")
        << QByteArray(R"({"language": "1e400", "auto_launch": false})") << QString() << false;
    QTest::newRow("missing auto_launch is true")
        << QByteArray(R"({"language": "en"})") << u"en"_s << true;
    QTest::newRow("language array ignored, auto_launch still read")
        << QByteArray(R"({"language": ["en"], "auto_launch": false})") << QString() << false;
    QTest::newRow("duplicate members: the last wins")
        << QByteArray(R"({"language": "en", "language": "pt_BR"})") << u"pt_BR"_s << true;
    QTest::newRow("array gives defaults")
        << QByteArray(R"([{"auto_launch": false}])") << QString() << true;
    QTest::newRow("top-level scalar gives defaults") << QByteArray("false") << QString() << true;
    QTest::newRow("invalid UTF-8 gives defaults")
        << QByteArray("{\"language\": \"en\", \"x\": \"\xff\", \"auto_launch\": false}")
        << QString() << true;
    QTest::newRow("byte-order mark gives defaults")
        << QByteArray("\xEF\xBB\xBF{\"auto_launch\": false}") << QString() << true;
    QTest::newRow("raw control character in a string gives defaults")
        << QByteArray("{\"x\": \"a\tb\", \"auto_launch\": false}") << QString() << true;
    QTest::newRow("empty file gives defaults") << QByteArray() << QString() << true;
    QTest::newRow("NaN gives defaults")
        << QByteArray(R"({"auto_launch": NaN})") << QString() << true;
    QTest::newRow("trailing comma gives defaults")
        << QByteArray(R"({"auto_launch": false,})") << QString() << true;
}

void tst_SettingsStore::reads_file_strictly()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, language);
    QFETCH(bool, auto_launch);
    QVERIFY(write_all(settings_file(), bytes));
    const Settings settings = settings_store::load_settings();
    QCOMPARE(settings.language,
             language.isEmpty() ? settings_store::detect_windows_language() : language);
    QCOMPARE(settings.auto_launch, auto_launch);
}

void tst_SettingsStore::no_file_gives_defaults_and_creates_only_the_folder()
{
    const Settings settings = settings_store::load_settings();
    QCOMPARE(settings.language, settings_store::detect_windows_language());
    QCOMPARE(settings.auto_launch, true);
    QVERIFY(QFileInfo(settings_file()).absoluteDir().exists());
    QVERIFY(!QFile::exists(settings_file()));
}

void tst_SettingsStore::legacy_file_is_carried_over_once_and_kept()
{
    const QString legacy = local_app_data->filePath(u"CorvathGameLauncher/settings.json"_s);
    const QByteArray bytes = "{\"language\":\"pt_BR\",\"auto_launch\":false,\"old\":1}";
    QVERIFY(write_all(legacy, bytes));
    const Settings settings = settings_store::load_settings();
    QCOMPARE(settings.language, u"pt_BR"_s);
    QCOMPARE(settings.auto_launch, false);
    QCOMPARE(read_all(settings_file()), bytes);
    QCOMPARE(read_all(legacy), bytes);
}

void tst_SettingsStore::valid_file_wins_over_legacy()
{
    QVERIFY(write_all(local_app_data->filePath(u"CorvathGameLauncher/settings.json"_s),
                      R"({"language": "pt_BR"})"));
    QVERIFY(write_all(settings_file(), R"({"language": "zh_CN"})"));
    QCOMPARE(settings_store::load_settings().language, u"zh_CN"_s);
    QCOMPARE(read_all(settings_file()), QByteArray(R"({"language": "zh_CN"})"));
}

void tst_SettingsStore::save_writes_four_lines_through_a_temporary()
{
    settings_store::save_settings(Settings{u"pt_BR"_s, false});
#ifdef Q_OS_WIN
    const QByteArray expected = "{\r\n  \"language\": \"pt_BR\",\r\n  \"auto_launch\": false\r\n}";
#else
    const QByteArray expected = "{\n  \"language\": \"pt_BR\",\n  \"auto_launch\": false\n}";
#endif
    QCOMPARE(read_all(settings_file()), expected);
    QVERIFY(!QFile::exists(QFileInfo(settings_file()).absoluteDir().filePath(u"settings.tmp"_s)));
    const Settings back = settings_store::load_settings();
    QCOMPARE(back.language, u"pt_BR"_s);
    QCOMPARE(back.auto_launch, false);
}

void tst_SettingsStore::save_failure_reaches_caller_and_keeps_old_file()
{
    settings_store::save_settings(Settings{u"en"_s, true});
    const QByteArray before = read_all(settings_file());
    // A directory where the temporary file must go makes the write fail, even as root.
    QVERIFY(QDir().mkpath(QFileInfo(settings_file()).absoluteDir().filePath(u"settings.tmp"_s)));
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                             settings_store::save_settings(Settings{u"zh_CN"_s, false}));
    QCOMPARE(read_all(settings_file()), before);
}

void tst_SettingsStore::folder_that_cannot_be_created()
{
    // A file where the Documents folder should be.
    QVERIFY(write_all(profile->filePath(u"Documents"_s), "not a folder"));
    const Settings settings = settings_store::load_settings();
    QCOMPARE(settings.auto_launch, true);
    QCOMPARE(settings.language, settings_store::detect_windows_language());
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                             settings_store::save_settings(Settings{u"en"_s, true}));
}

void tst_SettingsStore::home_is_used_without_userprofile()
{
    QTemporaryDir home;
    QVERIFY2(home.isValid(), qPrintable(home.errorString()));
    const QByteArray saved_home = qgetenv("HOME");
    qunsetenv("USERPROFILE");
    qputenv("HOME", home.path().toUtf8());
    const std::filesystem::path path = settings_store::settings_path();
    qputenv("HOME", saved_home);
    QCOMPARE(fs::to_qstring(path), home.filePath(u"Documents/Kestrovar/Launcher/settings.json"_s));
}

void tst_SettingsStore::detection_rule_data()
{
    QTest::addColumn<QList<std::optional<QString>>>("candidates");
    QTest::addColumn<QString>("expected");
    using Candidates = QList<std::optional<QString>>;
    QTest::newRow("Portuguese of any region") << Candidates{u"pt_PT"_s} << u"pt_BR"_s;
    QTest::newRow("English with a hyphen") << Candidates{u"EN-gb"_s} << u"en"_s;
    QTest::newRow("Traditional Chinese") << Candidates{u"zh_TW"_s} << u"zh_CN"_s;
    QTest::newRow("cn prefix") << Candidates{u"cn"_s} << u"zh_CN"_s;
    QTest::newRow("empty first candidate does not stop the search")
        << Candidates{QString(), std::nullopt, u"pt_BR"_s} << u"pt_BR"_s;
    QTest::newRow("another language first, Portuguese second")
        << Candidates{u"de_DE"_s, u"pt-BR"_s, u"en_US"_s} << u"pt_BR"_s;
    QTest::newRow("nothing usable gives English")
        << Candidates{u"fr_FR"_s, std::nullopt, u"C"_s} << u"en"_s;
    QTest::newRow("no candidates") << Candidates{} << u"en"_s;
}

void tst_SettingsStore::detection_rule()
{
    QFETCH(QList<std::optional<QString>>, candidates);
    QFETCH(QString, expected);
    QCOMPARE(settings_store::detect_language_from(candidates), expected);
}

QTEST_GUILESS_MAIN(tst_SettingsStore)
#include "tst_settings_store.moc"
