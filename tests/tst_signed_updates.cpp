#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "fs/path_text.h"
#include "test_http_server.h"
#include "test_main.h"
#include "test_support.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/formats/signature.h"
#include "updater/install/install_records.h"
#include "updater/run/run_to_completion.h"
#include "updater/run/updater_worker.h"
#include "updater/update_error.h"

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

// How a test's publication statement is made.
struct Statement {
    qint64 serial = 1;
    std::optional<QDateTime> expires;
    const Key *named = nullptr; // the key the statement names; the signer's by default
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
    void older_publications_are_refused_data();
    void older_publications_are_refused();
    void retired_key_stays_retired_data();
    void retired_key_stays_retired();
    void key_this_build_does_not_hold_retires_nothing();
    void expiry_data();
    void expiry();
    void unreadable_record_counts_as_none();
    void failed_source_names_the_file();
    void entry_without_digest_or_size_is_refused_data();
    void entry_without_digest_or_size_is_refused();
    void a_package_bringing_the_launchers_records_is_refused_data();
    void a_package_bringing_the_launchers_records_is_refused();
    void package_longer_than_signed_is_cut_off_data();
    void package_longer_than_signed_is_cut_off();
    void serial_far_ahead_is_refused_and_never_recorded();
    void signed_index_is_read_as_utf8_whatever_its_header_says();
    void source_behind_its_index_is_asked_again_data();
    void source_behind_its_index_is_asked_again();
    void source_that_stays_behind_gives_way_to_the_next_data();
    void source_that_stays_behind_gives_way_to_the_next();
    void every_source_behind_is_said_before_the_failure();
    void no_signature_that_verifies_is_said_before_the_failure();
    void a_source_that_sends_nothing_leaves_the_others_to_tell_data();
    void a_source_that_sends_nothing_leaves_the_others_to_tell();
    void an_index_older_than_the_one_seen_is_named_for_support();
    void key_ids_name_each_key_as_requests_carry_them();
    void launcher_keys_header_values_data();
    void launcher_keys_header_values();

private:
    Key make_key(const QString &name);
    QByteArray sign(const Key &key, const QByteArray &data);
    QByteArray statement(const Key &signer, const QByteArray &manifest,
                         const QByteArray &version_text, const Statement &form);
    void publish(TestHttpServer &server, const Key *key, const QByteArray &manifest,
                 const QByteArray &version_text, const Statement &form = {});
    // `most_received`: the most package bytes the run ever reported as written, in bytes.
    // `notices`: each notice's key, "over" when one ends; `phases`: each phase's key.
    // `last_run`, when given, receives the install's last-run record of the run.
    QString run_worker(const QStringList &sources, const QList<QByteArray> &keys,
                       bool repair = false, double *most_received = nullptr,
                       QStringList *notices = nullptr, QStringList *phases = nullptr,
                       QByteArray *last_run = nullptr);
    // An https source that is down, then `http`: the player's fallback to plain http.
    QStringList fallback_to(const TestHttpServer &http);
    std::filesystem::path record() const
    {
        return fs::to_path(root->filePath(u"game/publication.ini"_s));
    }
    std::optional<qint64> serial_seen() const
    {
        const auto seen = updater::read_publication_record(record());
        return seen ? std::optional<qint64>(seen->serial) : std::nullopt;
    }

    // A source behind its index is given a few short asks, not a minute.
    static constexpr std::chrono::milliseconds BEHIND_WAIT{20};
    static constexpr std::chrono::milliseconds BEHIND_PATIENCE{150};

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

QByteArray tst_SignedUpdates::statement(const Key &signer, const QByteArray &manifest,
                                        const QByteArray &version_text, const Statement &form)
{
    const updater::Publication publication{.serial = form.serial,
                                           .version = version_text.trimmed().toInt(),
                                           .updates_sha256 = updater::Sha256Digest::of(manifest),
                                           .version_sha256 =
                                               updater::Sha256Digest::of(version_text),
                                           .expires = form.expires,
                                           .key = (form.named ? form.named : &signer)->public_raw};
    const QByteArray body = updater::publication_body(publication);
    return body + "signature: " + sign(signer, body);
}

QStringList tst_SignedUpdates::fallback_to(const TestHttpServer &http)
{
    QTcpServer down;
    if (!down.listen(QHostAddress::LocalHost))
        return {};
    const QString https = u"https://127.0.0.1:%1/Launcher/"_s.arg(down.serverPort());
    down.close();
    return {https, http.base_url()};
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
                                const QByteArray &version_text, const Statement &form)
{
    server.serve("/Launcher/Updates.xml", manifest);
    server.serve("/Launcher/version.txt", version_text);
    server.serve("/Launcher/pack-1.zip", package);
    if (key)
        server.serve("/Launcher/publication.txt", statement(*key, manifest, version_text, form));
}

QString tst_SignedUpdates::run_worker(const QStringList &sources, const QList<QByteArray> &keys,
                                      bool repair, double *most_received, QStringList *notices,
                                      QStringList *phases, QByteArray *last_run)
{
    auto *worker =
        new updater::UpdaterWorker(sources, fs::to_path(root->filePath(u"game/update.ini"_s)),
                                   fs::to_path(root->path()), repair);
    worker->set_update_public_keys(keys);
    worker->set_last_run_file(last_run != nullptr);
    worker->set_request_timeout(std::chrono::seconds(10));
    worker->set_behind_patience(BEHIND_WAIT, BEHIND_PATIENCE);
    if (notices) {
        connect(worker, &updater::UpdaterWorker::notice, this,
                [notices](const QString &key, const QVariantMap &) {
                    notices->append(key.isEmpty() ? u"over"_s : key);
                });
    }
    if (phases) {
        connect(worker, &updater::UpdaterWorker::phase, this,
                [phases](const QString &key, const QVariantMap &) { phases->append(key); });
    }
    if (most_received) {
        *most_received = 0;
        connect(worker, &updater::UpdaterWorker::metrics, this,
                [most_received](int, double downloaded, double, double, int, int) {
                    *most_received = std::max(*most_received, downloaded * 1048576.0);
                });
    }
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    QCoreApplication::processEvents();
    if (last_run)
        *last_run = read_all(root->filePath(u"game/last-update.txt"_s));
    return u"%1 %2 %3"_s.arg(outcome.success).arg(outcome.error).arg(outcome.version);
}

namespace {

QByteArray manifest_for(const QByteArray &package, int version = 1)
{
    return "<updates><update><version>" + QByteArray::number(version)
           + "</version><file>pack-1.zip</file><sha256>" + updater::Sha256Digest::of(package).hex()
           + "</sha256><size>" + QByteArray::number(package.size())
           + "</size></update></updates>\n";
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
    QTest::newRow("no statement at all") << u"none"_s;
    QTest::newRow("signed by another key") << u"stranger"_s;
    QTest::newRow("another key's signature under a trusted key's name") << u"forged"_s;
    QTest::newRow("statement of another release") << u"replay"_s;
    QTest::newRow("signature that is not base64") << u"garbage"_s;
}

// The https source is down and a plain-http answer carries a manifest and a matching package.
void tst_SignedUpdates::unsigned_answers_install_nothing()
{
    QFETCH(QString, attack);
    TestHttpServer http;
    QVERIFY(http.listen());
    const QByteArray manifest = manifest_for(package, 2);
    publish(http, attack == u"stranger" ? &stranger_key : nullptr, manifest, "2");
    if (attack == u"forged") {
        http.serve("/Launcher/publication.txt",
                   statement(stranger_key, manifest, "2", {1, std::nullopt, &first_key}));
    } else if (attack == u"replay") {
        http.serve("/Launcher/publication.txt",
                   statement(first_key, manifest_for(package, 1), "1", {}));
    } else if (attack == u"garbage") {
        QByteArray text = statement(first_key, manifest, "2", {});
        text.truncate(text.lastIndexOf("signature: ") + 11);
        http.serve("/Launcher/publication.txt", text + "not a signature\n");
    }
    updater::write_local_version(fs::to_path(root->filePath(u"game/update.ini"_s)), 1);
    QCOMPARE(run_worker(fallback_to(http), {first_key.public_raw}), u"0 network_unavailable 1"_s);
    QVERIFY(!http.request_paths.contains("/Launcher/pack-1.zip"));
    QVERIFY(!QFileInfo::exists(root->filePath(u"game/data.txt"_s)));
    QCOMPARE(updater::read_local_version(fs::to_path(root->filePath(u"game/update.ini"_s))), 1);
}

void tst_SignedUpdates::older_publications_are_refused_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<bool>("repair");
    QTest::newRow("freeze: an old publication served for ever") << u"freeze"_s << false;
    QTest::newRow("rollback: an old publication served during a repair") << u"freeze"_s << true;
    QTest::newRow("mix-and-match: an old version.txt beside the current index")
        << u"mix"_s << false;
}

// The player has seen publication 20 (version 2 installed). Someone on the path keeps the older
// signed publication 10 (version 1) and serves it, whole or in part, over the http fallback.
void tst_SignedUpdates::older_publications_are_refused()
{
    QFETCH(QString, attack);
    QFETCH(bool, repair);
    const std::filesystem::path version_file = fs::to_path(root->filePath(u"game/update.ini"_s));
    updater::write_local_version(version_file, 2);
    updater::write_publication_record(record(), {20, first_key.public_raw});
    TestHttpServer http;
    QVERIFY(http.listen());
    const QByteArray old_manifest = manifest_for(package, 1);
    if (attack == u"freeze") {
        publish(http, &first_key, old_manifest, "1\n", {10, std::nullopt, nullptr});
    } else {
        const QByteArray current = manifest_for(package, 2);
        publish(http, &first_key, current, "2\n", {20, std::nullopt, nullptr});
        http.serve("/Launcher/version.txt", "1\n");
    }
    QCOMPARE(run_worker(fallback_to(http), {first_key.public_raw}, repair),
             u"0 network_unavailable 2"_s);
    QVERIFY(!http.request_paths.contains("/Launcher/pack-1.zip"));
    QCOMPARE(updater::read_local_version(version_file), 2);
    QCOMPARE(serial_seen(), std::optional<qint64>(20));
}

void tst_SignedUpdates::retired_key_stays_retired_data()
{
    QTest::addColumn<QByteArray>("record_before");   // the record's text before the runs; none
    QTest::addColumn<QStringList>("signers_before"); // the keys of publications accepted before
    QTest::addColumn<QString>("signer");
    QTest::addColumn<bool>("accepted");
    const QStringList old_then_new{u"first"_s, u"second"_s};
    QTest::newRow("the old key again once the new one was accepted")
        << QByteArray() << old_then_new << u"first"_s << false;
    QTest::newRow("the new key where only the old one was accepted")
        << QByteArray() << QStringList{u"first"_s} << u"second"_s << true;
    QTest::newRow("the new key at a fresh install")
        << QByteArray() << QStringList() << u"second"_s << true;
    QTest::newRow("the old key before any rotation")
        << QByteArray() << QStringList{u"first"_s} << u"first"_s << true;
    QTest::newRow("the new key again") << QByteArray() << old_then_new << u"second"_s << true;
    QTest::newRow("an older launcher's record, without a key, retires nothing")
        << QByteArray("serial=5\n") << QStringList() << u"first"_s << true;
}

// Regression: after a rotation, a publication signed by the old key still installed, so a key
// rotated out because it leaked went on signing for every player.
void tst_SignedUpdates::retired_key_stays_retired()
{
    QFETCH(QByteArray, record_before);
    QFETCH(QStringList, signers_before);
    QFETCH(QString, signer);
    QFETCH(bool, accepted);
    const QList<QByteArray> build_keys{first_key.public_raw, second_key.public_raw};
    auto key_named = [&](const QString &name) {
        return name == u"first" ? &first_key : &second_key;
    };
    if (!record_before.isEmpty())
        QVERIFY(write_all(fs::to_qstring(record()), record_before));
    TestHttpServer server;
    QVERIFY(server.listen());
    qint64 serial = 10;
    for (const QString &before : signers_before) {
        publish(server, key_named(before), manifest_for(package), "1",
                {serial, std::nullopt, nullptr});
        QCOMPARE(run_worker({server.base_url()}, build_keys), u"1  1"_s);
        serial += 10;
    }
    const std::optional<updater::PublicationRecord> seen_before =
        updater::read_publication_record(record());
    publish(server, key_named(signer), manifest_for(package, 2), "2", {100, std::nullopt, nullptr});
    const QString outcome = run_worker({server.base_url()}, build_keys);
    const std::filesystem::path version_file = fs::to_path(root->filePath(u"game/update.ini"_s));
    if (accepted) {
        QCOMPARE(outcome, u"1  2"_s);
        QCOMPARE(updater::read_publication_record(record()),
                 std::optional(updater::PublicationRecord{100, key_named(signer)->public_raw}));
    } else {
        QCOMPARE(outcome, u"0 network_unavailable 1"_s);
        QCOMPARE(updater::read_local_version(version_file), 1);
        QCOMPARE(updater::read_publication_record(record()), seen_before);
        QCOMPARE(seen_before->key, second_key.public_raw);
    }
}

// A key that this build no longer holds, recorded under an older build's list, holds back none
// of this build's keys.
void tst_SignedUpdates::key_this_build_does_not_hold_retires_nothing()
{
    updater::write_publication_record(record(), {5, first_key.public_raw});
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, &second_key, manifest_for(package), "1", {10, std::nullopt, nullptr});
    QCOMPARE(run_worker({server.base_url()}, {second_key.public_raw, stranger_key.public_raw}),
             u"1  1"_s);
    QCOMPARE(updater::read_publication_record(record()),
             std::optional(updater::PublicationRecord{10, second_key.public_raw}));
}

void tst_SignedUpdates::expiry_data()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QTest::addColumn<QDateTime>("expires");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("expired two days ago") << now.addDays(-2) << u"0 network_unavailable 0"_s;
    QTest::newRow("expired an hour ago, within the grace for a wrong clock")
        << now.addSecs(-3600) << u"1  1"_s;
    QTest::newRow("expires tomorrow") << now.addDays(1) << u"1  1"_s;
}

void tst_SignedUpdates::expiry()
{
    QFETCH(QDateTime, expires);
    QFETCH(QString, outcome);
    TestHttpServer server;
    QVERIFY(server.listen());
    const QDateTime whole_seconds =
        QDateTime::fromSecsSinceEpoch(expires.toSecsSinceEpoch(), Qt::UTC);
    publish(server, &first_key, manifest_for(package), "1", {3, whole_seconds, nullptr});
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), outcome);
    // What the launcher has verified is recorded beside update.ini.
    QCOMPARE(serial_seen(), outcome.startsWith(u'1') ? std::optional<qint64>(3) : std::nullopt);
}

// A record that cannot be read must never keep the player from updating.
void tst_SignedUpdates::unreadable_record_counts_as_none()
{
    QVERIFY(QDir().mkpath(fs::to_qstring(record())));
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, &first_key, manifest_for(package), "1", {5, std::nullopt, nullptr});
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), u"1  1"_s);
    QCOMPARE(read_all(root->filePath(u"game/data.txt"_s)), QByteArray("signed content"));
}

void tst_SignedUpdates::failed_source_names_the_file()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray manifest = manifest_for(package);
    publish(server, nullptr, manifest, "1");
    server.serve("/Launcher/publication.txt", statement(first_key, manifest, "2", {}));
    updater::UpdaterWorker worker({server.base_url()}, fs::to_path(root->filePath(u"v.ini"_s)),
                                  fs::to_path(root->path()));
    worker.set_update_public_keys({first_key.public_raw});
    worker.set_request_timeout(std::chrono::seconds(10));
    worker.set_behind_patience(BEHIND_WAIT, BEHIND_PATIENCE);
    auto detail_of_a_failed_load = [&] {
        try {
            test_support::on_other_thread([&] { worker._load_manifest(); });
        } catch (const updater::UpdateError &error) {
            return QString(error.code() + u" "_s + error.technical_detail());
        }
        return u"loaded"_s;
    };
    QString detail = detail_of_a_failed_load();
    QVERIFY2(detail.endsWith(u": publication.txt: version.txt is not the one this publication "
                             "covers"_s),
             qPrintable(detail));
    QVERIFY(detail.startsWith(u"network_unavailable "_s));
    server.route("/Launcher/publication.txt",
                 {404, "Not Found", {}, {}, TestHttpServer::Kind::Normal, {}, 0});
    detail = detail_of_a_failed_load();
    QVERIFY2(detail.endsWith(u": publication.txt: 404 Not Found"_s), qPrintable(detail));
    const QDateTime past = QDateTime::fromSecsSinceEpoch(
        QDateTime::currentDateTimeUtc().addDays(-3).toSecsSinceEpoch(), Qt::UTC);
    server.serve("/Launcher/publication.txt",
                 statement(first_key, manifest, "1", {1, past, nullptr}));
    detail = detail_of_a_failed_load();
    QVERIFY2(detail.endsWith(u": publication.txt: the publication expired on "_s
                             + past.toString(Qt::ISODate)),
             qPrintable(detail));
}

void tst_SignedUpdates::entry_without_digest_or_size_is_refused_data()
{
    QTest::addColumn<QByteArray>("missing");
    QTest::newRow("no sha256") << QByteArray("sha256");
    QTest::newRow("no size") << QByteArray("size");
}

void tst_SignedUpdates::entry_without_digest_or_size_is_refused()
{
    QFETCH(QByteArray, missing);
    QByteArray manifest = manifest_for(package);
    const qsizetype from = manifest.indexOf(QByteArray("<" + missing + ">"));
    const QByteArray end = "</" + missing + ">";
    manifest.remove(from, manifest.indexOf(end) + end.size() - from);
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, &first_key, manifest, "1");
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), u"0 manifest_invalid 0"_s);
    QVERIFY(!server.request_paths.contains("/Launcher/pack-1.zip"));
}

void tst_SignedUpdates::a_package_bringing_the_launchers_records_is_refused_data()
{
    QTest::addColumn<QString>("member"); // beside the signed content, in a package made by hand
    QTest::newRow("the installed version") << u"game/update.ini"_s;
    QTest::newRow("the installed version's list") << u"game/update.files"_s;
    QTest::newRow("the newest publication seen, with a serial of its own")
        << u"game/publication.ini"_s;
    QTest::newRow("a .launcher_ name") << u".launcher_aside"_s;
}

// A signed directory without file lists: the signature is what makes the package the
// operator's, and the operator's tool packs none of the launcher's records.
void tst_SignedUpdates::a_package_bringing_the_launchers_records_is_refused()
{
    QFETCH(QString, member);
    QTemporaryDir tree;
    QVERIFY2(tree.isValid(), qPrintable(tree.errorString()));
    QVERIFY(write_all(tree.filePath(u"files/game/data.txt"_s), "signed content"));
    QVERIFY(write_all(tree.filePath(u"files/"_s + member), "serial=999999\n"));
    QVERIFY(test_support::run(u"zip"_s, {u"-q"_s, u"-r"_s, u"../p.zip"_s, u"."_s},
                              tree.filePath(u"files"_s)));
    const QByteArray hand_made = read_all(tree.filePath(u"p.zip"_s));
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, &first_key, manifest_for(hand_made), "1");
    server.serve("/Launcher/pack-1.zip", hand_made);
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), u"0 package_corrupted 0"_s);
    QVERIFY(!QFileInfo::exists(root->filePath(u"game/data.txt"_s)));
    QCOMPARE(updater::read_local_version(fs::to_path(root->filePath(u"game/update.ini"_s))), 0);
    QCOMPARE(updater::read_publication_record(record())
                 .value_or(updater::PublicationRecord{-1, {}})
                 .serial,
             1);
    // Unsigned, the same directory is a plain one, whose packages install as they always have.
    QCOMPARE(run_worker({server.base_url()}, {}), u"1  1"_s);
    QCOMPARE(read_all(root->filePath(u"game/data.txt"_s)), QByteArray("signed content"));
}

void tst_SignedUpdates::package_longer_than_signed_is_cut_off_data()
{
    QTest::addColumn<QByteArray>("framing"); // the endless answer's head
    QTest::addColumn<bool>("first_resets");  // the first source resets the package first
    QTest::newRow("no length, endless") << QByteArray("Connection: close\r\n") << false;
    QTest::newRow("chunked, endless") << QByteArray("Transfer-Encoding: chunked\r\n") << false;
    QTest::newRow("a length of a terabyte")
        << QByteArray("Content-Length: 1000000000000\r\n") << false;
    QTest::newRow("first source resets the package, the second sends it endless")
        << QByteArray("Connection: close\r\n") << true;
}

// Someone on the path answers the package with data that never ends. Before the digest can
// be checked, the signed size stops it: nothing past it is ever written, and the source fails.
void tst_SignedUpdates::package_longer_than_signed_is_cut_off()
{
    QFETCH(QByteArray, framing);
    QFETCH(bool, first_resets);
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    const QByteArray manifest = manifest_for(package);
    publish(first, &first_key, manifest, "1", {1, std::nullopt, nullptr});
    publish(second, &first_key, manifest, "1", {1, std::nullopt, nullptr});
    TestHttpServer::Response reset;
    reset.kind = TestHttpServer::Kind::Reset;
    reset.body = package;
    TestHttpServer::Response endless;
    endless.kind = TestHttpServer::Kind::Endless;
    endless.headers = {{framing.split(':').first(), framing.split(':').last().trimmed()}};
    endless.body = QByteArray(4096, 'e');
    TestHttpServer &attacked = first_resets ? second : first;
    attacked.route("/Launcher/pack-1.zip", endless);
    if (first_resets)
        first.route("/Launcher/pack-1.zip", reset);
    else
        second.route("/Launcher/pack-1.zip", endless);

    double most_received = 0;
    QCOMPARE(run_worker({first.base_url(), second.base_url()}, {first_key.public_raw}, false,
                        &most_received),
             u"0 download_failed 0"_s);
    QVERIFY2(most_received <= package.size(), qPrintable(QString::number(most_received)));
    QVERIFY(attacked.request_paths.contains("/Launcher/pack-1.zip"));
    QVERIFY(!QFileInfo::exists(root->filePath(u"game/data.txt"_s)));
    QVERIFY(!QFileInfo::exists(root->filePath(u".launcher_cache"_s))
            || QDir(root->filePath(u".launcher_cache"_s)).isEmpty());
}

// A serial from a publisher's clock far in the future would, once recorded, make the player
// refuse every honest publication for years.
void tst_SignedUpdates::serial_far_ahead_is_refused_and_never_recorded()
{
    updater::write_publication_record(record(), {5, first_key.public_raw});
    TestHttpServer server;
    QVERIFY(server.listen());
    const qint64 in_2100 = 4102444801;
    publish(server, &first_key, manifest_for(package), "1", {in_2100, std::nullopt, nullptr});
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), u"0 network_unavailable 0"_s);
    QCOMPARE(serial_seen(), std::optional<qint64>(5));
    // A few months ahead is a player's clock that is off, and still updates.
    const qint64 in_five_months = QDateTime::currentSecsSinceEpoch() + 150 * 86400;
    publish(server, &first_key, manifest_for(package), "1",
            {in_five_months, std::nullopt, nullptr});
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), u"1  1"_s);
    QCOMPARE(serial_seen(), std::optional<qint64>(in_five_months));
}

// The signed bytes are what counts: a header that nobody signed cannot make them unreadable.
void tst_SignedUpdates::signed_index_is_read_as_utf8_whatever_its_header_says()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray manifest = manifest_for(package);
    publish(server, &first_key, manifest, "1");
    for (const QByteArray name : {"/Launcher/Updates.xml", "/Launcher/version.txt"}) {
        TestHttpServer::Response utf16;
        utf16.body = name.endsWith(".xml") ? manifest : QByteArray("1");
        utf16.headers = {{"Content-Type", "text/plain; charset=utf-16"}};
        server.route(name, utf16);
    }
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}), u"1  1"_s);
    QCOMPARE(read_all(root->filePath(u"game/data.txt"_s)), QByteArray("signed content"));
}

namespace {

// Whether a request of `path` carried the minute's query.
bool asked_with_minute(const TestHttpServer &server, const QByteArray &path)
{
    return std::any_of(
        server.request_paths.cbegin(), server.request_paths.cend(),
        [&](const QByteArray &asked) { return asked.startsWith(QByteArray(path + "?m=")); });
}

} // namespace

void tst_SignedUpdates::source_behind_its_index_is_asked_again_data()
{
    QTest::addColumn<QByteArray>("late_path");
    QTest::newRow("statement of the previous upload until asked again")
        << QByteArray("/Launcher/publication.txt");
    QTest::newRow("package not there until asked again") << QByteArray("/Launcher/pack-1.zip");
}

// Mid-publication, or behind a cache that keeps the old answer: the query reaches the new one.
void tst_SignedUpdates::source_behind_its_index_is_asked_again()
{
    QFETCH(QByteArray, late_path);
    TestHttpServer server;
    QVERIFY(server.listen());
    const QByteArray manifest = manifest_for(package);
    publish(server, &first_key, manifest, "1");
    // The answer as it is now goes to asks with a query; the plain path keeps the stale one.
    const QByteArray fresh =
        late_path.endsWith(".zip") ? package : statement(first_key, manifest, "1", {});
    server.serve(late_path + "?", fresh);
    if (late_path.endsWith(".zip"))
        server.route(late_path, {404, "Not Found", {}, {}, TestHttpServer::Kind::Normal, {}, 0});
    else
        server.serve(late_path, statement(first_key, manifest_for(package, 0), "0", {}));
    QStringList notices;
    QStringList phases;
    QCOMPARE(
        run_worker({server.base_url()}, {first_key.public_raw}, false, nullptr, &notices, &phases),
        u"1  1"_s);
    QVERIFY(asked_with_minute(server, late_path));
    QCOMPARE(notices, (QStringList{u"server_updating"_s, u"over"_s}));
    // The wait is told on the notice alone: the phase's text never covers it.
    QCOMPARE(phases, (QStringList{u"connecting"_s, u"connecting"_s, u"downloading"_s,
                                  u"extracting"_s, u"installing"_s, u"updated"_s}));
    QCOMPARE(read_all(root->filePath(u"game/data.txt"_s)), QByteArray("signed content"));
}

void tst_SignedUpdates::source_that_stays_behind_gives_way_to_the_next_data()
{
    QTest::addColumn<QByteArray>("stale_path");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("statement that never covers the index")
        << QByteArray("/Launcher/publication.txt")
        << QStringList{u"server_updating"_s, u"over"_s, u"trying_next_source"_s, u"over"_s};
    QTest::newRow("package that never appears")
        << QByteArray("/Launcher/pack-1.zip") << QStringList{u"server_updating"_s, u"over"_s};
}

void tst_SignedUpdates::source_that_stays_behind_gives_way_to_the_next()
{
    QFETCH(QByteArray, stale_path);
    QFETCH(QStringList, notices);
    TestHttpServer behind;
    TestHttpServer next;
    QVERIFY(behind.listen() && next.listen());
    const QByteArray manifest = manifest_for(package);
    publish(behind, &first_key, manifest, "1");
    publish(next, &first_key, manifest, "1");
    if (stale_path.endsWith(".zip"))
        behind.route(stale_path, {404, "Not Found", {}, {}, TestHttpServer::Kind::Normal, {}, 0});
    else
        behind.serve(stale_path, statement(first_key, manifest_for(package, 0), "0", {}));
    QStringList said;
    QCOMPARE(run_worker({behind.base_url(), next.base_url()}, {first_key.public_raw}, false,
                        nullptr, &said),
             u"1  1"_s);
    QVERIFY(asked_with_minute(behind, stale_path));
    QCOMPARE(said, notices);
    QVERIFY(next.request_paths.contains(stale_path));
    QCOMPARE(read_all(root->filePath(u"game/data.txt"_s)), QByteArray("signed content"));
}

// The player is told the sources are being updated, not that they are broken.
void tst_SignedUpdates::every_source_behind_is_said_before_the_failure()
{
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    const QByteArray manifest = manifest_for(package);
    for (TestHttpServer *server : {&first, &second}) {
        publish(*server, &first_key, manifest, "1");
        server->route("/Launcher/pack-1.zip",
                      {404, "Not Found", {}, {}, TestHttpServer::Kind::Normal, {}, 0});
    }
    QStringList notices;
    QCOMPARE(run_worker({first.base_url(), second.base_url()}, {first_key.public_raw}, false,
                        nullptr, &notices),
             u"0 download_failed 0"_s);
    QVERIFY(asked_with_minute(first, "/Launcher/pack-1.zip"));
    QVERIFY(asked_with_minute(second, "/Launcher/pack-1.zip"));
    QCOMPARE(notices, (QStringList{u"server_updating"_s, u"over"_s, u"server_updating"_s, u"over"_s,
                                   u"server_updating"_s}));
}

// An update that does not verify is not a server being updated: it is never asked again.
void tst_SignedUpdates::no_signature_that_verifies_is_said_before_the_failure()
{
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    publish(first, &stranger_key, manifest_for(package), "1");
    // Another key's signature under a trusted key's name.
    publish(second, nullptr, manifest_for(package), "1");
    second.serve("/Launcher/publication.txt", statement(stranger_key, manifest_for(package), "1",
                                                        {1, std::nullopt, &first_key}));
    QStringList notices;
    QCOMPARE(run_worker({first.base_url(), second.base_url()}, {first_key.public_raw}, false,
                        nullptr, &notices),
             u"0 network_unavailable 0"_s);
    QCOMPARE(notices, (QStringList{u"trying_next_source"_s, u"update_unverified"_s}));
    QVERIFY(!asked_with_minute(first, "/Launcher/publication.txt"));
    QVERIFY(!asked_with_minute(second, "/Launcher/publication.txt"));
}

void tst_SignedUpdates::a_source_that_sends_nothing_leaves_the_others_to_tell_data()
{
    QTest::addColumn<QString>("http_serves");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("a statement signed by a key this build does not trust")
        << u"stranger"_s << u"0 network_unavailable 0"_s
        << QStringList{u"trying_next_source"_s, u"update_unverified"_s};
    QTest::newRow("a package that never appears")
        << u"behind"_s << u"0 download_failed 0"_s
        << QStringList{u"trying_next_source"_s, u"over"_s, u"server_updating"_s, u"over"_s,
                       u"server_updating"_s};
}

// Regression: the https source a player cannot reach (refused, or its certificate refused) counted
// as a source that answered otherwise, so a player left behind by a rotation was told to check
// the connection instead of that the update could not be verified.
void tst_SignedUpdates::a_source_that_sends_nothing_leaves_the_others_to_tell()
{
    QFETCH(QString, http_serves);
    QFETCH(QString, outcome);
    QFETCH(QStringList, notices);
    TestHttpServer http;
    QVERIFY(http.listen());
    if (http_serves == u"stranger") {
        publish(http, &stranger_key, manifest_for(package), "1");
    } else {
        publish(http, &first_key, manifest_for(package), "1");
        http.route("/Launcher/pack-1.zip",
                   {404, "Not Found", {}, {}, TestHttpServer::Kind::Normal, {}, 0});
    }
    QStringList said;
    QCOMPARE(run_worker(fallback_to(http), {first_key.public_raw}, false, nullptr, &said), outcome);
    QCOMPARE(said, notices);
}

// A cache that keeps a whole, consistent older publication: support reads that the source is
// behind what this launcher has seen, not that it failed.
void tst_SignedUpdates::an_index_older_than_the_one_seen_is_named_for_support()
{
    updater::write_local_version(fs::to_path(root->filePath(u"game/update.ini"_s)), 1);
    updater::write_publication_record(record(), {20, first_key.public_raw});
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, &first_key, manifest_for(package), "1", {10, std::nullopt, nullptr});
    QByteArray last_run;
    QCOMPARE(run_worker({server.base_url()}, {first_key.public_raw}, false, nullptr, nullptr,
                        nullptr, &last_run),
             u"0 network_unavailable 1"_s);
    const QByteArray expected = "system error: " + server.base_url().toUtf8()
                                + ": publication.txt: an index older than the newest publication "
                                  "this launcher has seen (serial 10, seen 20): a cache keeps an "
                                  "old copy, or someone replays one\n";
    QVERIFY2(last_run.contains(expected), last_run.constData());
}

void tst_SignedUpdates::key_ids_name_each_key_as_requests_carry_them()
{
    for (const Key *key : {&first_key, &second_key}) {
        const QByteArray der = output_of(
            u"openssl"_s,
            {u"pkey"_s, u"-in"_s, key->private_file, u"-pubout"_s, u"-outform"_s, u"DER"_s},
            keys_dir.path());
        // The raw key is the DER form's last 32 bytes; its id the first 8 bytes of its SHA-256.
        write_all(keys_dir.filePath(u"raw"_s), der.right(32));
        const QByteArray sum = output_of(u"sha256sum"_s, {keys_dir.filePath(u"raw"_s)}, {});
        QCOMPARE(updater::key_id(key->public_raw), QString::fromLatin1(sum.left(16)));
    }
    QCOMPARE(
        updater::launcher_keys_value({first_key.public_raw, second_key.public_raw}),
        (updater::key_id(first_key.public_raw) + u","_s + updater::key_id(second_key.public_raw))
            .toLatin1());
    QCOMPARE(updater::parse_launcher_keys(
                 updater::launcher_keys_value({first_key.public_raw, second_key.public_raw})),
             std::optional(QStringList{updater::key_id(first_key.public_raw),
                                       updater::key_id(second_key.public_raw)}));
}

void tst_SignedUpdates::launcher_keys_header_values_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("count"); // -1: not a value a launcher sends
    QTest::newRow("one key") << QByteArray("0123456789abcdef") << 1;
    QTest::newRow("two keys in rotation order")
        << QByteArray("0123456789abcdef,fedcba9876543210") << 2;
    QTest::newRow("no header, as nginx logs it") << QByteArray("-") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("upper case") << QByteArray("0123456789ABCDEF") << -1;
    QTest::newRow("an id cut short") << QByteArray("0123456789abcde") << -1;
    QTest::newRow("a space after the comma")
        << QByteArray("0123456789abcdef, fedcba9876543210") << -1;
}

void tst_SignedUpdates::launcher_keys_header_values()
{
    QFETCH(QByteArray, value);
    QFETCH(int, count);
    const std::optional<QStringList> ids = updater::parse_launcher_keys(value);
    QCOMPARE(ids ? static_cast<int>(ids->size()) : -1, count);
}

LAUNCHER_GUILESS_TEST_MAIN(tst_SignedUpdates)
#include "tst_signed_updates.moc"
