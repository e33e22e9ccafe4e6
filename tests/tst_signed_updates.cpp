#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "app_paths.h"
#include "test_support.h"
#include "test_http_server.h"
#include "updater/local_version.h"
#include "updater/run_to_completion.h"
#include "updater/signature.h"
#include "updater/update_error.h"
#include "updater/updater_worker.h"

using namespace Qt::Literals::StringLiterals;
using test_support::read_all;
using test_support::write_all;

namespace {

QByteArray output_of(const QString &program, const QStringList &arguments, const QString &directory)
{
    QByteArray output;
    test_support::run(program, arguments, directory, &output);
    return output;
}

// An operator's key made with the openssl command.
struct Key {
    QString private_file;
    QByteArray public_raw;
};

} // namespace

class tst_SignedUpdates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void public_keys_data();
    void public_keys();
    void signed_directory_updates_data();
    void signed_directory_updates();
    void unsigned_answers_install_nothing_data();
    void unsigned_answers_install_nothing();
    void failed_source_names_the_file();
    void entry_without_digest_is_refused();

private:
    Key make_key(const QString &name);
    QByteArray sign(const Key &key, const QByteArray &data);
    void publish(TestHttpServer &server, const Key *key, const QByteArray &manifest,
                 const QByteArray &version_text);
    QString run_worker(const QStringList &sources, const QList<QByteArray> &keys);

    QTemporaryDir keys_dir;
    Key first_key;
    Key second_key;
    Key stranger_key;
    QByteArray package;
    std::unique_ptr<QTemporaryDir> root;
};

Key tst_SignedUpdates::make_key(const QString &name)
{
    const QString dir = keys_dir.path();
    output_of(u"openssl"_s, {u"genpkey"_s, u"-algorithm"_s, u"ed25519"_s, u"-out"_s, name}, dir);
    const QByteArray der = output_of(
        u"openssl"_s, {u"pkey"_s, u"-in"_s, name, u"-pubout"_s, u"-outform"_s, u"DER"_s}, dir);
    return {keys_dir.filePath(name), der.right(32)};
}

QByteArray tst_SignedUpdates::sign(const Key &key, const QByteArray &data)
{
    const QString input = keys_dir.filePath(u"to_sign"_s);
    write_all(input, data);
    const QByteArray signature = output_of(
        u"openssl"_s,
        {u"pkeyutl"_s, u"-sign"_s, u"-rawin"_s, u"-inkey"_s, key.private_file, u"-in"_s, input},
        keys_dir.path());
    return signature.toBase64() + "\n";
}

void tst_SignedUpdates::initTestCase()
{
    QVERIFY2(keys_dir.isValid(), qPrintable(keys_dir.errorString()));
    first_key = make_key(u"first.pem"_s);
    second_key = make_key(u"second.pem"_s);
    stranger_key = make_key(u"stranger.pem"_s);
    QCOMPARE(first_key.public_raw.size(), 32);
    QTemporaryDir tree;
    write_all(tree.filePath(u"files/game/data.txt"_s), "signed content");
    output_of(u"zip"_s, {u"-q"_s, u"-r"_s, u"../p.zip"_s, u"."_s}, tree.filePath(u"files"_s));
    package = read_all(tree.filePath(u"p.zip"_s));
    QVERIFY(!package.isEmpty());
}

void tst_SignedUpdates::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY2(root->isValid(), qPrintable(root->errorString()));
}

void tst_SignedUpdates::public_keys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count"); // -1: refused
    const QString one = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    QTest::newRow("none") << QString() << 0;
    QTest::newRow("one") << one << 1;
    QTest::newRow("two for a rotation") << one + u";"_s + one << 2;
    QTest::newRow("too short") << u"AAAA"_s << -1;
    QTest::newRow("not base64") << u"!!!!"_s << -1;
}

void tst_SignedUpdates::public_keys()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    try {
        QCOMPARE(updater::parse_public_keys(text).size(), count);
    } catch (const updater::UpdateError &error) {
        QCOMPARE(count, -1);
        QCOMPARE(error.code(), u"update_configuration_error"_s);
    }
}

void tst_SignedUpdates::publish(TestHttpServer &server, const Key *key, const QByteArray &manifest,
                                const QByteArray &version_text)
{
    server.serve("/Launcher/Updates.xml", manifest);
    server.serve("/Launcher/version.txt", version_text);
    server.serve("/Launcher/pack-1.zip", package);
    if (key) {
        server.serve("/Launcher/Updates.xml.sig", sign(*key, manifest));
        server.serve("/Launcher/version.txt.sig", sign(*key, version_text));
    }
}

QString tst_SignedUpdates::run_worker(const QStringList &sources, const QList<QByteArray> &keys)
{
    auto *worker = new updater::UpdaterWorker(
        sources, app_paths::to_path(root->filePath(u"game/update.ini"_s)),
        app_paths::to_path(root->path()));
    worker->set_update_public_keys(keys);
    worker->set_request_timeout(std::chrono::seconds(10));
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    return u"%1 %2 %3"_s.arg(outcome.success).arg(outcome.error).arg(outcome.version);
}

namespace {

QByteArray manifest_for(const QByteArray &package, int version = 1)
{
    return "<updates><update><version>" + QByteArray::number(version)
           + "</version><file>pack-1.zip</file><sha256>"
           + QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()
           + "</sha256></update></updates>\n";
}

} // namespace

void tst_SignedUpdates::signed_directory_updates_data()
{
    QTest::addColumn<bool>("by_second_key");
    QTest::newRow("signed by the first key") << false;
    QTest::newRow("signed by the second, rotated-in key") << true;
}

void tst_SignedUpdates::signed_directory_updates()
{
    QFETCH(bool, by_second_key);
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, by_second_key ? &second_key : &first_key, manifest_for(package), "1");
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw, second_key.public_raw}),
             u"1  1"_s);
    QCOMPARE(read_all(root->filePath(u"game/data.txt"_s)), QByteArray("signed content"));
}

void tst_SignedUpdates::unsigned_answers_install_nothing_data()
{
    QTest::addColumn<QString>("attack");
    QTest::newRow("no signature at all") << u"none"_s;
    QTest::newRow("signed by another key") << u"stranger"_s;
    QTest::newRow("signature replayed from another release") << u"replay"_s;
    QTest::newRow("signature that is not base64") << u"garbage"_s;
}

// The https source is down and a plain-http answer carries a manifest and a matching package.
void tst_SignedUpdates::unsigned_answers_install_nothing()
{
    QFETCH(QString, attack);
    QTcpServer down;
    QVERIFY(down.listen(QHostAddress::LocalHost));
    const QString https = u"https://127.0.0.1:%1/Launcher/"_s.arg(down.serverPort());
    down.close();
    TestHttpServer http;
    QVERIFY(http.listen());
    const QByteArray manifest = manifest_for(package, 2);
    publish(http, attack == u"stranger" ? &stranger_key : nullptr, manifest, "2");
    if (attack == u"replay") {
        http.serve("/Launcher/Updates.xml.sig", sign(first_key, manifest_for(package, 1)));
        http.serve("/Launcher/version.txt.sig", sign(first_key, "1"));
    } else if (attack == u"garbage") {
        http.serve("/Launcher/Updates.xml.sig", "not a signature");
        http.serve("/Launcher/version.txt.sig", "not a signature");
    }
    updater::write_local_version(app_paths::to_path(root->filePath(u"game/update.ini"_s)), 1);
    QCOMPARE(run_worker({https, http.base_url()}, {first_key.public_raw}),
             u"0 network_unavailable 1"_s);
    QVERIFY(!http.request_paths.contains("/Launcher/pack-1.zip"));
    QVERIFY(!QFileInfo::exists(root->filePath(u"game/data.txt"_s)));
    QCOMPARE(updater::read_local_version(app_paths::to_path(root->filePath(u"game/update.ini"_s))),
             1);
}

void tst_SignedUpdates::failed_source_names_the_file()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray manifest = manifest_for(package);
    publish(server, nullptr, manifest, "1");
    server.serve("/Launcher/Updates.xml.sig", sign(first_key, manifest));
    server.serve("/Launcher/version.txt.sig", sign(first_key, "2"));
    updater::UpdaterWorker worker({server.base_url()},
                                  app_paths::to_path(root->filePath(u"v.ini"_s)),
                                  app_paths::to_path(root->path()));
    worker.set_update_public_keys({first_key.public_raw});
    worker.set_request_timeout(std::chrono::seconds(10));
    try {
        test_support::on_other_thread([&] { worker._load_manifest(); });
        QFAIL("a source with a bad signature was used");
    } catch (const updater::UpdateError &error) {
        QCOMPARE(error.code(), u"network_unavailable"_s);
        QVERIFY2(error.technical_detail().endsWith(
                     server.base_url() + u": version.txt: the signature does not verify"_s),
                 qPrintable(error.technical_detail()));
    }
    server.route("/Launcher/version.txt.sig",
                 {404, "Not Found", {}, {}, TestHttpServer::Kind::Normal, {}, 0});
    try {
        test_support::on_other_thread([&] { worker._load_manifest(); });
        QFAIL("a source without a signature was used");
    } catch (const updater::UpdateError &error) {
        QVERIFY2(error.technical_detail().endsWith(u": version.txt.sig: 404 Not Found"_s),
                 qPrintable(error.technical_detail()));
    }
}

void tst_SignedUpdates::entry_without_digest_is_refused()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, &first_key,
            "<updates><update><version>1</version><file>pack-1.zip</file></update></updates>", "1");
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), u"0 manifest_invalid 0"_s);
    QVERIFY(!server.request_paths.contains("/Launcher/pack-1.zip"));
}

QTEST_GUILESS_MAIN(tst_SignedUpdates)
#include "tst_signed_updates.moc"
