#include <QTest>

#include "test_main.h"
#include "updater/fetch/update_sources.h"
#include "updater/run/updater_worker.h"
#include "updater/update_error.h"

using namespace Qt::Literals::StringLiterals;

class tst_UpdateSources : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void base_urls_data();
    void base_urls();
    void base_urls_of_several_hosts_data();
    void base_urls_of_several_hosts();
    void same_origin_data();
    void same_origin();
    void decoding_data();
    void decoding();
    void resolving_data();
    void resolving();
    void percent_data();
    void percent();
    void worker_refuses_no_sources();
    void worker_keeps_one_trailing_slash();
};

void tst_UpdateSources::base_urls_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("protocols");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("detail"); // set: the failure's detail

    const QStringList both = {u"https"_s, u"http"_s};
    const QStringList pair = {u"https://203.0.113.7/Launcher/"_s,
                              u"http://203.0.113.7/Launcher/"_s};
    QTest::newRow("configured form") << u"203.0.113.7/Launcher/"_s << both << pair << QString();
    QTest::newRow("scheme prefix in any case")
        << u"  HTTPS://203.0.113.7/Launcher/ "_s << both << pair << QString();
    QTest::newRow("backslashes and extra slashes")
        << u"\\\\203.0.113.7\\Launcher\\\\"_s << both << pair << QString();
    QTest::newRow("host only gets path /")
        << u"example.org:8080"_s << QStringList{u"http"_s}
        << QStringList{u"http://example.org:8080/"_s} << QString();
    QTest::newRow("query, fragment and parameters dropped")
        << u"host/a/b;p=1?x=1#frag"_s << QStringList{u"http"_s}
        << QStringList{u"http://host/a/b/"_s} << QString();
    QTest::newRow("authority kept as written")
        << u"User@HOST:81/x"_s << QStringList{u"https"_s}
        << QStringList{u"https://User@HOST:81/x/"_s} << QString();
    QTest::newRow("protocols cleaned, unknown skipped, duplicates dropped")
        << u"h/L"_s << QStringList{u" HTTPS "_s, u"https"_s, u"ftp"_s}
        << QStringList{u"https://h/L/"_s} << QString();
    QTest::newRow("only slashes and spaces")
        << u" // "_s << both << QStringList() << u"UPDATE_ADDRESS não configurado."_s;
    QTest::newRow("no authority") << u"?x=1"_s << both << QStringList()
                                  << u"Endereço de atualização inválido: '?x=1'"_s;
    QTest::newRow("no usable protocol") << u"h/L"_s << QStringList{u"ftp"_s} << QStringList()
                                        << u"Nenhum protocolo HTTP/HTTPS válido foi configurado."_s;
}

void tst_UpdateSources::base_urls()
{
    QFETCH(QString, address);
    QFETCH(QStringList, protocols);
    QFETCH(QStringList, expected);
    QFETCH(QString, detail);
    try {
        QCOMPARE(updater::build_update_base_urls(address, protocols), expected);
        QVERIFY(detail.isEmpty());
    } catch (const updater::UpdateError &error) {
        QCOMPARE(error.code(), u"update_configuration_error"_s);
        QCOMPARE(error.technical_detail(), detail);
    }
}

void tst_UpdateSources::base_urls_of_several_hosts_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("detail"); // set: the failure's detail
    const QStringList both = {u"https"_s, u"http"_s};
    QTest::newRow("a CDN, then the origin, each https then http")
        << QStringList{u"cdn.example.com/Launcher/"_s, u"203.0.113.7/Launcher/"_s}
        << QStringList{u"https://cdn.example.com/Launcher/"_s,
                       u"http://cdn.example.com/Launcher/"_s, u"https://203.0.113.7/Launcher/"_s,
                       u"http://203.0.113.7/Launcher/"_s}
        << QString();
    QTest::newRow("one host") << QStringList{u"203.0.113.7/Launcher/"_s}
                              << QStringList{u"https://203.0.113.7/Launcher/"_s,
                                             u"http://203.0.113.7/Launcher/"_s}
                              << QString();
    QTest::newRow("a host named twice is asked once")
        << QStringList{u"a.example/Launcher/"_s, u"b.example/Launcher/"_s, u"a.example/Launcher"_s}
        << QStringList{u"https://a.example/Launcher/"_s, u"http://a.example/Launcher/"_s,
                       u"https://b.example/Launcher/"_s, u"http://b.example/Launcher/"_s}
        << QString();
    QTest::newRow("no host") << QStringList() << QStringList()
                             << u"UPDATE_ADDRESS não configurado."_s;
    QTest::newRow("a host that forms no source")
        << QStringList{u"cdn.example.com/Launcher/"_s, u"?x=1"_s} << QStringList()
        << u"Endereço de atualização inválido: '?x=1'"_s;
}

void tst_UpdateSources::base_urls_of_several_hosts()
{
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, expected);
    QFETCH(QString, detail);
    try {
        QCOMPARE(updater::build_update_base_urls(addresses, {u"https"_s, u"http"_s}), expected);
        QVERIFY(detail.isEmpty());
    } catch (const updater::UpdateError &error) {
        QCOMPARE(error.code(), u"update_configuration_error"_s);
        QCOMPARE(error.technical_detail(), detail);
    }
}

void tst_UpdateSources::same_origin_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("same");
    QTest::newRow("other path") << u"http://h:81/L/"_s << u"http://h:81/x/y.zip"_s << true;
    QTest::newRow("scheme in other case") << u"http://h/L/"_s << u"HTTP://h/a"_s << true;
    QTest::newRow("other host") << u"http://h/L/"_s << u"http://g/L/"_s << false;
    QTest::newRow("host in other case") << u"http://h/L/"_s << u"http://H/L/"_s << false;
    QTest::newRow("explicit port added") << u"http://h/L/"_s << u"http://h:80/L/"_s << false;
    QTest::newRow("https to http") << u"https://h/L/"_s << u"http://h/L/"_s << false;
    QTest::newRow("no authority") << u"http://h/L/"_s << u"http:x.zip"_s << false;
}

void tst_UpdateSources::same_origin()
{
    QFETCH(QString, base);
    QFETCH(QString, other);
    QFETCH(bool, same);
    QCOMPARE(updater::_same_origin(base, other), same);
}

void tst_UpdateSources::decoding_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("content_type"); // null: no header
    QTest::addColumn<QString>("expected");
    QTest::newRow("UTF-8 by default") << QByteArray("vers\xc3\xa3o") << QString() << u"versão"_s;
    QTest::newRow("byte-order mark kept under UTF-8")
        << QByteArray("\xEF\xBB\xBF"
                      "15")
        << u"text/plain; charset=utf-8"_s << u"\uFEFF15"_s;
    // Regression: the mark of a UTF-16 version file stayed in the text, so it was no version.
    QTest::newRow("byte-order mark chooses the order under UTF-16")
        << QByteArray("\xFF\xFE"
                      "1\0"
                      "5\0",
                      6)
        << u"text/plain; charset=utf-16"_s << u"15"_s;
    QTest::newRow("big-endian mark under UTF-16") << QByteArray("\xFE\xFF\0"
                                                                "1\0"
                                                                "5",
                                                                6)
                                                  << u"text/plain; charset=UTF-16"_s << u"15"_s;
    QTest::newRow("ISO-8859-1 quoted")
        << QByteArray("vers\xe3o") << u"text/plain; charset=\"ISO-8859-1\""_s << u"versão"_s;
    QTest::newRow("ISO-8859-1 bare, any case")
        << QByteArray("\xe9") << u"text/xml;CHARSET=iso-8859-1;x=y"_s << u"é"_s;
    QTest::newRow("unknown charset falls back without the mark")
        << QByteArray("\xEF\xBB\xBF"
                      "a\xff")
        << u"text/plain; charset=x-unknown"_s << u"a\uFFFD"_s;
    QTest::newRow("invalid UTF-8 without Content-Type")
        << QByteArray("a\xc3(b") << QString() << u"a\uFFFD(b"_s;
    QTest::newRow("ASCII with a high byte falls back")
        << QByteArray("a\xc3\xa9") << u"text/plain; charset=us-ascii"_s << u"aé"_s;
}

void tst_UpdateSources::decoding()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, content_type);
    QFETCH(QString, expected);
    const std::optional<QString> header =
        content_type.isNull() ? std::nullopt : std::optional(content_type);
    QCOMPARE(updater::_decode_response(data, header), expected);
}

void tst_UpdateSources::resolving_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain name") << u"pack-7.zip"_s << u"http://h:81/L/pack-7.zip"_s;
    QTest::newRow("own scheme and colon still relative")
        << u"http:pack.zip"_s << u"http://h:81/L/pack.zip"_s;
    QTest::newRow("another scheme stays absolute") << u"ftp:pack.zip"_s << u"ftp:pack.zip"_s;
    QTest::newRow("a space is sent encoded") << u"pack 7.zip"_s << u"http://h:81/L/pack%207.zip"_s;
}

void tst_UpdateSources::resolving()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(updater::resolve_reference(u"http://h:81/L/"_s, name), expected);
}

void tst_UpdateSources::percent_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("expected");
    QTest::newRow("0.21 of the first of three truncates to 6")
        << 1 << 3 << qint64(21) << qint64(100) << 6;
    QTest::newRow("first of two, complete") << 1 << 2 << qint64(100) << qint64(100) << 50;
    QTest::newRow("last of two, complete stays below 100")
        << 2 << 2 << qint64(100) << qint64(100) << 99;
    QTest::newRow("no size keeps the package's start") << 2 << 3 << qint64(5000) << qint64(0) << 33;
    QTest::newRow("a negative size clamps at 0") << 1 << 1 << qint64(10) << qint64(-5) << 0;
}

void tst_UpdateSources::percent()
{
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(qint64, received);
    QFETCH(qint64, size);
    QFETCH(int, expected);
    QCOMPARE(updater::overall_percent(index, count, received, size), expected);
}

void tst_UpdateSources::worker_refuses_no_sources()
{
    try {
        updater::UpdaterWorker worker({}, "v.ini", ".");
        QFAIL("a worker without sources was created");
    } catch (const updater::UpdateError &error) {
        QCOMPARE(error.code(), u"update_configuration_error"_s);
        QCOMPARE(error.technical_detail(), u"Nenhum endereço de atualização foi informado."_s);
    }
}

void tst_UpdateSources::worker_keeps_one_trailing_slash()
{
    updater::UpdaterWorker worker({u"http://a/L"_s, u"http://b/L///"_s}, "v.ini", ".");
    QCOMPARE(worker.base_urls, (QStringList{u"http://a/L/"_s, u"http://b/L/"_s}));
    QCOMPARE(worker.selected_base_url, u"http://a/L/"_s);
    QCOMPARE(worker._ordered_download_sources(), worker.base_urls);
    worker.selected_base_url = u"http://b/L/"_s;
    QCOMPARE(worker._ordered_download_sources(), (QStringList{u"http://b/L/"_s, u"http://a/L/"_s}));
}

LAUNCHER_GUILESS_TEST_MAIN(tst_UpdateSources)
#include "tst_update_sources.moc"
