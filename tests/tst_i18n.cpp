#include <clocale>
#include <cstdio>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "i18n.h"

using namespace Qt::Literals::StringLiterals;

class tst_I18n : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lookup_data();
    void lookup();
    void one_decimal_ignores_a_decimal_comma_locale();
    void tables_agree_on_keys_and_placeholders();
    void chinese_and_portuguese_are_translations();
    void language_names();
};

void tst_I18n::lookup_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QString>("expected");

    QTest::newRow("unknown language falls back to English")
        << u"fr"_s << u"play_now"_s << QVariantMap() << u"Play Now"_s;
    QTest::newRow("code in other letter case is not a language")
        << u"PT_BR"_s << u"play_now"_s << QVariantMap() << u"Play Now"_s;
    QTest::newRow("empty language") << QString() << u"repair"_s << QVariantMap() << u"Repair"_s;
    QTest::newRow("unknown key comes back unchanged")
        << u"pt_BR"_s << u"no_such_key"_s << QVariantMap() << u"no_such_key"_s;
    QTest::newRow("missing parameter keeps the placeholder")
        << u"en"_s << u"updated"_s << QVariantMap() << u"Game updated to version {version}."_s;
    QTest::newRow("mb_unknown ignores total, 1.25 ties to even")
        << u"en"_s << u"mb_unknown"_s
        << QVariantMap{{u"downloaded"_s, 12.34}, {u"total"_s, 99.0}, {u"speed"_s, 1.25}}
        << u"12.3 MB  \u2022  1.2 MB/s"_s;
    QTest::newRow("mb_line rounds the binary value of 0.05 up, integer as double")
        << u"en"_s << u"mb_line"_s
        << QVariantMap{{u"downloaded"_s, 0.05}, {u"total"_s, 100}, {u"speed"_s, 0.0}}
        << u"0.1 MB of 100.0 MB  \u2022  0.0 MB/s"_s;
    QTest::newRow("negative one-decimal number")
        << u"en"_s << u"mb_unknown"_s
        << QVariantMap{{u"downloaded"_s, -2.25}, {u"speed"_s, 1234567.0}}
        << u"-2.2 MB  \u2022  1234567.0 MB/s"_s;
    QTest::newRow("one-decimal with a text parameter fails whole")
        << u"en"_s << u"mb_unknown"_s << QVariantMap{{u"downloaded"_s, u"12"_s}, {u"speed"_s, 1.0}}
        << u"{downloaded:.1f} MB  \u2022  {speed:.1f} MB/s"_s;
    QTest::newRow("launch_error puts the error on its own line")
        << u"en"_s << u"launch_error"_s << QVariantMap{{u"error"_s, u"No such file"_s}}
        << u"Could not launch game.exe:\nNo such file"_s;
    QTest::newRow("remaining in Portuguese")
        << u"pt_BR"_s << u"remaining"_s << QVariantMap{{u"count"_s, 3}}
        << u"3 pacote(s) restante(s)"_s;
    QTest::newRow("remaining in Chinese")
        << u"zh_CN"_s << u"remaining"_s << QVariantMap{{u"count"_s, 3}} << u"剩余 3 个更新包"_s;
    QTest::newRow("negative integer, no grouping")
        << u"en"_s << u"installing"_s << QVariantMap{{u"version"_s, -1234567}}
        << u"Installing version -1234567..."_s;
    QTest::newRow("unused parameters are ignored")
        << u"zh_CN"_s << u"downloading"_s
        << QVariantMap{{u"file"_s, u"p.zip"_s}, {u"index"_s, 1}, {u"count"_s, 2}, {u"x"_s, 5}}
        << u"正在下载 p.zip（1/2）"_s;
}

void tst_I18n::lookup()
{
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QVariantMap, params);
    QFETCH(QString, expected);
    QCOMPARE(i18n::tr(language, key, params), expected);
}

void tst_I18n::one_decimal_ignores_a_decimal_comma_locale()
{
    // A German locale compiled for this test alone, so the C library really uses a comma.
    QTemporaryDir locales;
    QVERIFY2(locales.isValid(), qPrintable(locales.errorString()));
    QProcess localedef;
    localedef.start(u"localedef"_s,
                    {u"-i"_s, u"de_DE"_s, u"-f"_s, u"UTF-8"_s, locales.filePath(u"de_DE.UTF-8"_s)});
    QVERIFY(localedef.waitForFinished(60000));
    QVERIFY2(QFileInfo::exists(locales.filePath(u"de_DE.UTF-8"_s)),
             localedef.readAllStandardError().constData());
    qputenv("LOCPATH", locales.path().toUtf8());
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    QVERIFY(std::setlocale(LC_ALL, "de_DE.UTF-8"));
    char c_formatted[32];
    std::snprintf(c_formatted, sizeof c_formatted, "%.1f", 1234.56);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString text = i18n::format_message(u"{a:.1f}|{b}"_s, {{u"a"_s, 1234.56}, {u"b"_s, 7}});
    std::setlocale(LC_ALL, saved.c_str());
    QLocale::setDefault(QLocale::c());
    qunsetenv("LOCPATH");
    QCOMPARE(QByteArray(c_formatted), QByteArray("1234,6"));
    QCOMPARE(text, u"1234.6|7"_s);
}

void tst_I18n::tables_agree_on_keys_and_placeholders()
{
    static const QRegularExpression placeholder(u"\\{[a-z_]+(?::\\.1f)?\\}"_s);
    auto placeholders = [](QStringView text) {
        QStringList found;
        for (const auto &match : placeholder.globalMatch(text.toString()))
            found.append(match.captured());
        found.sort();
        return found;
    };
    const i18n::LanguageTable english = i18n::TRANSLATIONS[1].table;
    QCOMPARE(i18n::TRANSLATIONS[1].code, u"en");
    QCOMPARE(english.size(), i18n::MESSAGE_COUNT);
    for (const i18n::Language &language : i18n::TRANSLATIONS) {
        QCOMPARE(language.table.size(), english.size());
        QSet<QString> keys;
        for (std::size_t i = 0; i < english.size(); ++i) {
            const i18n::Message &message = language.table[i];
            QCOMPARE(message.key, english[i].key);
            keys.insert(QString(message.key));
            QVERIFY2(!message.text.contains(u'\u2026'), qPrintable(QString(message.key)));
            QCOMPARE(placeholders(message.text), placeholders(english[i].text));
        }
        QCOMPARE(keys.size(), qsizetype(english.size()));
    }
}

void tst_I18n::chinese_and_portuguese_are_translations()
{
    const QStringList same_everywhere = {u"local_version"_s, u"mb_unknown"_s};
    for (const i18n::Message &message : i18n::TRANSLATIONS[1].table) {
        const QString key(message.key);
        if (same_everywhere.contains(key))
            continue;
        QVERIFY2(i18n::tr(u"zh_CN", key) != message.text.toString(), qPrintable(key));
        QVERIFY2(i18n::tr(u"pt_BR", key) != message.text.toString(), qPrintable(key));
    }
}

void tst_I18n::language_names()
{
    QCOMPARE(i18n::LANGUAGE_NAMES[0].code, u"pt_BR");
    QCOMPARE(i18n::LANGUAGE_NAMES[0].name, u"Português (Brasil)");
    QCOMPARE(i18n::LANGUAGE_NAMES[1].name, u"English");
    QCOMPARE(i18n::LANGUAGE_NAMES[2].name, u"中文（简体）");
    QVERIFY(i18n::is_language_code(u"zh_CN"));
    QVERIFY(!i18n::is_language_code(u"zh-CN"));
}

QTEST_GUILESS_MAIN(tst_I18n)
#include "tst_i18n.moc"
