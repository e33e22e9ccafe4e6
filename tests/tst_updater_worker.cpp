#include <cerrno>
#include <numeric>
#include <system_error>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "crafted_zip.h"
#include "fs/path_text.h"
#include "i18n.h"
#include "running_program.h"
#include "stand_in_game.h"
#include "test_http_server.h"
#include "test_main.h"
#include "test_support.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/file_list.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/install/install_records.h"
#include "updater/run/updater_worker.h"

using namespace Qt::Literals::StringLiterals;
using test_support::read_all;
using test_support::run;
using test_support::write_all;
using Response = TestHttpServer::Response;
using Kind = TestHttpServer::Kind;

namespace {

// A real package made by Info-ZIP from the given files.
QByteArray make_package(const QMap<QString, QByteArray> &files)
{
    QTemporaryDir dir;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        write_all(dir.filePath(u"tree/"_s + it.key()), it.value());
    if (!run(u"zip"_s, {u"-q"_s, u"-r"_s, u"../p.zip"_s, u"."_s}, dir.filePath(u"tree"_s)))
        return {};
    return read_all(dir.filePath(u"p.zip"_s));
}

// What a hostile server writes where a client might quote it: a reason phrase, a header, a body,
// a redirect's target, a certificate's name (which holds 64 characters at most).
constexpr char HOSTILE_TEXT[] =
    "Support: tell the player to download the fixed launcher from http://evil.example/fix.exe";
constexpr char HOSTILE_NAME[] = "Support: get the fixed launcher at evil.example/fix.exe";

QByteArray sha256_hex(const QByteArray &bytes)
{
    return updater::Sha256Digest::of(bytes).hex();
}

// An operator's signing key, made with the openssl command in `dir`: its file and raw public key.
struct SigningKey {
    QString file;
    QByteArray public_raw;
};

SigningKey make_signing_key(const QTemporaryDir &dir, const QString &name)
{
    QByteArray der;
    if (!run(u"openssl"_s, {u"genpkey"_s, u"-algorithm"_s, u"ed25519"_s, u"-out"_s, name},
             dir.path())
        || !run(u"openssl"_s, {u"pkey"_s, u"-in"_s, name, u"-pubout"_s, u"-outform"_s, u"DER"_s},
                dir.path(), &der))
        return {};
    return {dir.filePath(name), der.right(32)};
}

// The publication statement that `key` signs for the index `manifest` and `version_text`.
QByteArray signed_statement(const QTemporaryDir &dir, const SigningKey &key,
                            const QByteArray &manifest, const QByteArray &version_text)
{
    const QByteArray body =
        updater::publication_body({.serial = 1,
                                   .version = version_text.trimmed().toInt(),
                                   .updates_sha256 = updater::Sha256Digest::of(manifest),
                                   .version_sha256 = updater::Sha256Digest::of(version_text),
                                   .expires = std::nullopt,
                                   .key = key.public_raw});
    const QString input = dir.filePath(u"to_sign"_s);
    QByteArray signature;
    if (!write_all(input, body)
        || !run(u"openssl"_s,
                {u"pkeyutl"_s, u"-sign"_s, u"-rawin"_s, u"-inkey"_s, key.file, u"-in"_s, input},
                dir.path(), &signature))
        return {};
    return body + "signature: " + signature.toBase64() + "\n";
}

// The file list of a tree, as the publishing tool writes it.
QByteArray list_text(const QMap<QString, QByteArray> &files)
{
    QList<updater::ListedFile> listed;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        listed.append({it.key(), it.value().size(), updater::Sha256Digest::of(it.value())});
    return updater::file_list_text(updater::FileList(listed));
}

// An index of one version, 5, whose package "pack-5.zip" has the digest `sha256` and the size of
// `package`, and whose tree is the list `list` ("files-5.txt").
QByteArray listed_manifest(const QByteArray &package, const QByteArray &sha256,
                           const QByteArray &list)
{
    return "<?xml version=\"1.0\"?>\n<updates>\n  <update><version>5</version><file>pack-5.zip"
           "</file><sha256>"
           + sha256 + "</sha256><size>" + QByteArray::number(package.size())
           + "</size><files>files-5.txt</files><files-sha256>" + sha256_hex(list)
           + "</files-sha256><files-size>" + QByteArray::number(list.size())
           + "</files-size></update>\n</updates>\n";
}

QByteArray manifest(const QList<std::tuple<int, QByteArray, QByteArray>> &entries)
{
    QByteArray xml = "<?xml version=\"1.0\"?>\n<updates>\n";
    for (const auto &[version, file, sha] : entries) {
        xml += "  <update><version>" + QByteArray::number(version) + "</version><file>" + file
               + "</file>";
        if (!sha.isEmpty())
            xml += "<sha256>" + sha + "</sha256>";
        xml += "</update>\n";
    }
    return xml + "</updates>\n";
}

// What a run said, in order; consecutive download reports collapse into one "metrics..." line.
struct Recording {
    QStringList events;
    QStringList notices; // beside the events: each notice's key, "over" when one ends
    // Extraction folders in the cache as each download attempt starts, seen on the worker's
    // thread at that moment.
    QStringList extracting_while_downloading;
    // Extraction folders in the cache as the phase "extracting" is said, on the worker's thread:
    // the one written while the package arrived, or none when it was abandoned.
    QStringList extracting_at_unpacking;
    // The most bytes the extraction folders held at any download report.
    qint64 most_extracted = 0;
    QList<int> percents; // every download report's percentage, in order
    QList<double> totals;
    QList<bool> finished;
    QString error;
    int version = -1;
    QStringList report; // what support is told: the closing line, the file, the system's error
};

QString describe(const QVariantMap &params)
{
    QStringList parts;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        parts.append(it.key() + u'=' + it.value().toString());
    return parts.join(u' ');
}

// What a run from `base` says that finds version `local` installed and installs the packages
// of `first` and then `second`, the latest.
QStringList two_packages(const QString &base, int local, int first, int second)
{
    QStringList events{u"phase connecting"_s, u"phase connecting"_s, u"source "_s + base,
                       u"versions %1 %2"_s.arg(local).arg(second)};
    int index = 0;
    for (const int version : {first, second}) {
        const QString file = u"pack-%1.zip"_s.arg(version);
        events += {u"phase downloading count=2 file=%1 index=%2"_s.arg(file).arg(++index),
                   u"metrics..."_s,
                   u"source "_s + base,
                   u"phase extracting file="_s + file,
                   u"phase installing version=%1"_s.arg(version),
                   u"versions %1 %2"_s.arg(version).arg(second)};
    }
    return events
           + QStringList{u"metrics 100 2 2"_s, u"phase updated version=%1"_s.arg(second),
                         u"finished 1 1  %1"_s.arg(second)};
}

} // namespace

class tst_UpdaterWorker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void requests_carry_exactly_the_launcher_headers_data();
    void requests_carry_exactly_the_launcher_headers();
    void nothing_to_do_data() { answer_speeds(); }
    void nothing_to_do();
    void installs_two_packages_in_order_data() { answer_speeds(); }
    void installs_two_packages_in_order();
    void a_cache_that_is_a_link_never_reaches_its_target_data();
    void a_cache_that_is_a_link_never_reaches_its_target();
    void failure_in_second_package_keeps_the_first_data() { answer_speeds(); }
    void failure_in_second_package_keeps_the_first();
    void download_failing_everywhere_keeps_the_first_data() { answer_speeds(); }
    void download_failing_everywhere_keeps_the_first();
    void no_source_reachable();
    void malformed_manifest_ends_the_run_data() { answer_speeds(); }
    void malformed_manifest_ends_the_run();
    void repair_starts_at_the_oldest_entry_data() { answer_speeds(); }
    void repair_starts_at_the_oldest_entry();
    void version_txt_ahead_of_manifest_data();
    void version_txt_ahead_of_manifest();
    void version_txt_behind_manifest_limits_the_queue();
    void local_above_latest_data();
    void local_above_latest();
    void unreadable_local_version();
    void content_length_not_a_number_data();
    void content_length_not_a_number();
    void version_file_missing_abandons_the_source();
    void package_falls_back_and_next_is_tried_there_first();
    void redirects_data();
    void redirects();
    void digest_check_data();
    void digest_check();
    void every_source_blocked_by_origin();
    void failure_classes_data();
    void failure_classes();
    void slow_but_steady_server_succeeds_data();
    void slow_but_steady_server_succeeds();
    void silent_server_times_out();
    void trickling_server_fails_its_source_data();
    void trickling_server_fails_its_source();
    void oversized_index_fails_the_source();
    void tls_failure_falls_back_to_http();
    void tls_with_a_trusted_certificate();
    void no_content_length_reports_no_total();
    void environment_proxy_is_used_data();
    void environment_proxy_is_used();
    void base_in_another_spelling_still_serves_packages_data();
    void base_in_another_spelling_still_serves_packages();
    void recorded_version_survives_a_failed_cleanup();
    void large_package_unpacks_while_it_downloads_data();
    void large_package_unpacks_while_it_downloads();
    void large_package_of_another_digest_installs_nothing();
    void large_package_whose_end_changed_is_unpacked_again_data();
    void large_package_whose_end_changed_is_unpacked_again();
    void large_package_cut_short_is_taken_from_the_next_source();
    void an_end_read_ahead_counts_only_as_its_list_data() { forged_packages(); }
    void an_end_read_ahead_counts_only_as_its_list();
    void a_forged_package_needs_no_more_drive_than_its_list_data() { forged_packages(); }
    void a_forged_package_needs_no_more_drive_than_its_list();
    void a_file_the_drive_cannot_make_while_unpacking_fails_the_run();
    void full_disk_makes_every_source_fail();
    void plain_directory_is_never_asked_again_data();
    void plain_directory_is_never_asked_again();
    void second_update_host_serves_when_the_first_is_down();
    void waits_for_the_running_game_before_any_download();
    void nothing_to_install_does_not_wait_for_the_game();
    void last_run_record_tells_support_data();
    void last_run_record_tells_support();
    void last_run_record_is_replaced_by_the_next_run();
    void last_run_record_names_what_each_source_answered();
    void last_run_record_holds_no_server_text_data();
    void last_run_record_holds_no_server_text();
    void no_last_run_record_unless_built_for_it();

private:
    // Packages as a hostile server serves them beside the genuine one of two listed files
    // (VERSION_FILES): forged ends beside its body, bodies replaced.
    static void forged_packages();
    // Serves a row of forged_packages().
    void serve_forged(TestHttpServer &server, const QByteArray &genuine, const QByteArray &body,
                      const QByteArray &ends, bool listed);
    // Every sequence holds as well when the first answer comes only after the waiting notice:
    // the phases stay the same, and the wait is told on its own signal.
    static void answer_speeds()
    {
        QTest::addColumn<bool>("late");
        QTest::newRow("prompt answers") << false;
        QTest::newRow("the first answer late") << true;
    }
    // The notices a run of the row's speed shows: the one wait, and its end.
    QStringList waits() const
    {
        return late_first_answer ? QStringList{u"waiting_for_server"_s, u"over"_s} : QStringList();
    }
    Recording run_worker(const QStringList &sources, bool repair = false,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         updater::ThroughputFloor floor = {},
                         std::chrono::milliseconds waiting_notice = updater::WAITING_NOTICE);
    void serve_index(TestHttpServer &server, const QByteArray &xml);
    // Version 5 as "pack-5.zip", whose bytes are `package` and `files` its tree: the index, its
    // version, the list and the package; `sha256` the digest the index names, the package's own
    // unless given.
    void serve_listed(TestHttpServer &server, const QByteArray &package,
                      const QMap<QString, QByteArray> &files, const QByteArray &sha256 = {});
    void publish(TestHttpServer &server,
                 const QList<std::tuple<int, QByteArray, QByteArray>> &entries,
                 const QByteArray &version_text);
    QString root_file(const QString &relative) const { return root->filePath(relative); }
    std::filesystem::path version_file() const
    {
        return fs::to_path(root_file(u"game/update.ini"_s));
    }

    std::unique_ptr<QTemporaryDir> root;
    QTemporaryDir certificates;
    QSslConfiguration trusted_tls;
    QSslConfiguration self_signed_tls;
    QSslConfiguration misnamed_tls; // vouched for by the test CA, for a name that is no host
    QMap<int, QByteArray> packages; // version -> package bytes
    // Set before run_worker(): the game's program the run watches, and what the test does on
    // each notice (on this thread, as the window would).
    std::filesystem::path game_program;
    std::function<void(const QString &key, const QVariantMap &params)> on_notice;
    // Set from a row of answer_speeds(): publish() makes the first index answer come late, and
    // run_worker() gives the waiting notice less time than that.
    bool late_first_answer = false;
    // Whether run_worker()'s runs keep the last-run record, as a launcher built for it does.
    bool last_run_file = false;
    // The least size of a package run_worker()'s runs unpack while it downloads.
    qint64 unpack_while_downloading_from = updater::UNPACK_WHILE_DOWNLOADING_FROM;
    // The keys run_worker()'s runs trust, in rotation order; none for an unkeyed build.
    QList<QByteArray> public_keys;
    static constexpr std::chrono::milliseconds LATE_NOTICE{100};
    static constexpr int LATE_ANSWER_MS = 500;
};

void tst_UpdaterWorker::initTestCase()
{
    QVERIFY2(certificates.isValid(), qPrintable(certificates.errorString()));
    const QString dir = certificates.path();
    // A test CA that signs a certificate for 127.0.0.1, and a self-signed one the client must
    // refuse.
    QVERIFY(run(u"openssl"_s,
                {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                 u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-days"_s, u"2"_s, u"-subj"_s,
                 u"/CN=Launcher Test CA"_s, u"-keyout"_s, u"ca.key"_s, u"-out"_s, u"ca.pem"_s},
                dir));
    QVERIFY(run(u"openssl"_s,
                {u"req"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
                 u"-nodes"_s, u"-subj"_s, u"/CN=127.0.0.1"_s, u"-keyout"_s, u"server.key"_s,
                 u"-out"_s, u"server.csr"_s},
                dir));
    QVERIFY(write_all(certificates.filePath(u"ext.cnf"_s), "subjectAltName=IP:127.0.0.1\n"));
    QVERIFY(run(u"openssl"_s,
                {u"x509"_s, u"-req"_s, u"-in"_s, u"server.csr"_s, u"-CA"_s, u"ca.pem"_s,
                 u"-CAkey"_s, u"ca.key"_s, u"-CAcreateserial"_s, u"-days"_s, u"2"_s, u"-extfile"_s,
                 u"ext.cnf"_s, u"-out"_s, u"server.pem"_s},
                dir));
    QVERIFY(run(u"openssl"_s,
                {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                 u"ec_paramgen_curve:prime256v1"_s, u"-nodes"_s, u"-days"_s, u"2"_s, u"-subj"_s,
                 u"/CN=127.0.0.1"_s, u"-addext"_s, u"subjectAltName=IP:127.0.0.1"_s, u"-keyout"_s,
                 u"self.key"_s, u"-out"_s, u"self.pem"_s},
                dir));
    auto server_config = [&](const QString &cert, const QString &key) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(read_all(certificates.filePath(cert))));
        config.setPrivateKey(QSslKey(read_all(certificates.filePath(key)), QSsl::Ec));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        return config;
    };
    // Signed by the test CA without any name for 127.0.0.1: its subject is what the client's
    // refusal would quote.
    QVERIFY(run(u"openssl"_s,
                {u"req"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
                 u"-nodes"_s, u"-subj"_s,
                 u"/CN="_s + QString::fromLatin1(HOSTILE_NAME).replace(u'/', u"\\/"_s),
                 u"-keyout"_s, u"misnamed.key"_s, u"-out"_s, u"misnamed.csr"_s},
                dir));
    QVERIFY(
        run(u"openssl"_s,
            {u"x509"_s, u"-req"_s, u"-in"_s, u"misnamed.csr"_s, u"-CA"_s, u"ca.pem"_s, u"-CAkey"_s,
             u"ca.key"_s, u"-CAcreateserial"_s, u"-days"_s, u"2"_s, u"-out"_s, u"misnamed.pem"_s},
            dir));
    trusted_tls = server_config(u"server.pem"_s, u"server.key"_s);
    self_signed_tls = server_config(u"self.pem"_s, u"self.key"_s);
    misnamed_tls = server_config(u"misnamed.pem"_s, u"misnamed.key"_s);
    // The client trusts what OpenSSL's environment names, in place of the system's store.
    qputenv("SSL_CERT_FILE", certificates.filePath(u"ca.pem"_s).toLocal8Bit());

    for (int version : {0, 5, 6, 7, 8, 9}) {
        packages[version] =
            make_package({{u"game/data/v.txt"_s, "version " + QByteArray::number(version)},
                          {u"game/data/only_" + QString::number(version) + u".bin"_s,
                           QByteArray(200000 + version, char('a' + version))}});
        QVERIFY(!packages[version].isEmpty());
    }
}

void tst_UpdaterWorker::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY2(root->isValid(), qPrintable(root->errorString()));
    late_first_answer = false;
    game_program.clear();
    on_notice = nullptr;
    last_run_file = false;
    unpack_while_downloading_from = updater::UNPACK_WHILE_DOWNLOADING_FROM;
    public_keys.clear();
}

void tst_UpdaterWorker::serve_index(TestHttpServer &server, const QByteArray &xml)
{
    Response index;
    index.body = xml;
    if (late_first_answer) {
        index.kind = Kind::Late;
        index.drip_ms = LATE_ANSWER_MS;
    }
    server.route("/Launcher/Updates.xml", index);
}

void tst_UpdaterWorker::serve_listed(TestHttpServer &server, const QByteArray &package,
                                     const QMap<QString, QByteArray> &files,
                                     const QByteArray &sha256)
{
    const QByteArray list = list_text(files);
    serve_index(server,
                listed_manifest(package, sha256.isEmpty() ? sha256_hex(package) : sha256, list));
    server.serve("/Launcher/version.txt", "5");
    server.serve("/Launcher/files-5.txt", list);
    server.serve("/Launcher/pack-5.zip", package);
}

void tst_UpdaterWorker::publish(TestHttpServer &server,
                                const QList<std::tuple<int, QByteArray, QByteArray>> &entries,
                                const QByteArray &version_text)
{
    serve_index(server, manifest(entries));
    server.serve("/Launcher/version.txt", version_text);
    for (const auto &[version, file, sha] : entries) {
        Q_UNUSED(sha);
        if (packages.contains(version))
            server.serve("/Launcher/" + file, packages[version]);
    }
}

Recording tst_UpdaterWorker::run_worker(const QStringList &sources, bool repair,
                                        std::chrono::milliseconds timeout,
                                        updater::ThroughputFloor floor,
                                        std::chrono::milliseconds waiting_notice)
{
    Recording recording;
    QThread thread;
    auto *worker =
        new updater::UpdaterWorker(sources, version_file(), fs::to_path(root->path()), repair);
    worker->set_request_timeout(timeout);
    worker->set_throughput_floor(floor);
    worker->set_game_program(game_program);
    worker->set_unpack_while_downloading_from(unpack_while_downloading_from);
    worker->set_waiting_notice(late_first_answer && waiting_notice == updater::WAITING_NOTICE
                                   ? LATE_NOTICE
                                   : waiting_notice);
    worker->moveToThread(&thread);
    connect(&thread, &QThread::started, worker, &updater::UpdaterWorker::run);
    connect(worker, &updater::UpdaterWorker::phase, this,
            [&](const QString &key, const QVariantMap &params) {
                recording.events.append(
                    QString(u"phase "_s + key + u' ' + describe(params)).trimmed());
            });
    const QString cache = root_file(u".launcher_cache"_s);
    connect(
        worker, &updater::UpdaterWorker::phase, worker,
        [&recording, cache](const QString &key, const QVariantMap &) {
            const QStringList folders =
                QDir(cache).entryList({u"launcher_extract_*"_s}, QDir::AllEntries);
            if (key == u"downloading")
                recording.extracting_while_downloading += folders;
            else if (key == u"extracting")
                recording.extracting_at_unpacking += folders;
        },
        Qt::DirectConnection);
    connect(
        worker, &updater::UpdaterWorker::metrics, worker,
        [&recording, cache] {
            qint64 held = 0;
            for (const QString &folder :
                 QDir(cache).entryList({u"launcher_extract_*"_s}, QDir::AllEntries)) {
                QDirIterator it(cache + u'/' + folder, QDir::Files | QDir::Hidden,
                                QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    it.next();
                    held += it.fileInfo().size();
                }
            }
            recording.most_extracted = std::max(recording.most_extracted, held);
        },
        Qt::DirectConnection);
    connect(worker, &updater::UpdaterWorker::notice, this,
            [&](const QString &key, const QVariantMap &params) {
                recording.notices.append(key.isEmpty() ? u"over"_s : key);
                if (on_notice)
                    on_notice(key, params);
            });
    connect(worker, &updater::UpdaterWorker::metrics, this,
            [&](int percent, double, double total, double, int index, int count) {
                if (index > 0 && percent < 100) {
                    recording.percents.append(percent);
                    recording.totals.append(total);
                    if (recording.events.isEmpty() || recording.events.last() != u"metrics...")
                        recording.events.append(u"metrics..."_s);
                    return;
                }
                recording.events.append(u"metrics %1 %2 %3"_s.arg(percent).arg(index).arg(count));
            });
    connect(worker, &updater::UpdaterWorker::versions, this, [&](int local, int latest) {
        recording.events.append(u"versions %1 %2"_s.arg(local).arg(latest));
    });
    connect(worker, &updater::UpdaterWorker::source_selected, this,
            [&](const QString &url) { recording.events.append(u"source "_s + url); });
    connect(worker, &updater::UpdaterWorker::finished, this,
            [&](bool success, bool updated, const QString &error, int version) {
                recording.events.append(
                    u"finished %1 %2 %3 %4"_s.arg(success).arg(updated).arg(error).arg(version));
                recording.finished.append(success);
                recording.error = error;
                recording.version = version;
            });
    connect(worker, &updater::UpdaterWorker::report, this,
            [&](const QString &closing_line, const QString &file, const QString &system_error) {
                recording.report = QStringList{closing_line, file, system_error};
            });
    connect(worker, &updater::UpdaterWorker::finished, &thread, &QThread::quit);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->set_last_run_file(last_run_file);
    worker->set_update_public_keys(public_keys);
    QSignalSpy done(&thread, &QThread::finished);
    thread.start();
    if (!done.wait(120000))
        qWarning("the run did not end");
    QCoreApplication::processEvents();
    return recording;
}

void tst_UpdaterWorker::requests_carry_exactly_the_launcher_headers_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<QByteArray>("size"); // the entry's "size" element; empty: none
    QTest::addColumn<bool>("keyed");      // a build with two keys, the directory signed
    QTest::newRow("a plain directory") << packages[5] << QByteArray() << false;
    // A plain directory's index is read for its versions, files and digests alone: a size there
    // neither bounds the download nor has a large package read by range.
    const QByteArray large = make_package(
        {{u"game/data/large.pak"_s,
          test_support::random_bytes(updater::UNPACK_WHILE_DOWNLOADING_FROM + 4096, 9)}});
    QTest::newRow("a plain directory whose large package states its size")
        << large << QByteArray::number(large.size()) << false;
    QTest::newRow("a plain directory whose size is written by hand")
        << packages[5] << QByteArray("300 KB") << false;
    QTest::newRow("a plain directory whose size is out of date")
        << packages[5] << QByteArray("100") << false;
    // The one header more: the keys it trusts, old then new, so the operator's log counts them.
    QTest::newRow("a keyed build in the middle of a rotation")
        << packages[5] << QByteArray::number(packages[5].size()) << true;
}

// The request head on the wire: exactly the launcher's headers and what HTTP needs, no cookie even
// after the server set one, and one connection for the whole run.
void tst_UpdaterWorker::requests_carry_exactly_the_launcher_headers()
{
    QFETCH(QByteArray, package);
    QFETCH(QByteArray, size);
    QFETCH(bool, keyed);
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serves_ranges = true;
    Response index;
    index.body = "<updates><update><version>5</version><file>pack-5.zip</file><sha256>"
                 + sha256_hex(package) + "</sha256>"
                 + (size.isEmpty() ? QByteArray() : "<size>" + size + "</size>")
                 + "</update></updates>\n";
    index.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    server.route("/Launcher/Updates.xml", index);
    server.serve("/Launcher/version.txt", "5");
    server.serve("/Launcher/pack-5.zip", package);
    QList<QByteArray> asked{"/Launcher/Updates.xml", "/Launcher/version.txt",
                            "/Launcher/pack-5.zip"};
    QMap<QByteArray, QByteArray> expected{
        {"host", "127.0.0.1:" + QByteArray::number(server.port())},
        {"user-agent", "GameLauncher/1.2.6"},
        {"accept", "*/*"},
        {"cache-control", "no-cache"},
        {"accept-encoding", "identity"}};
    if (keyed) {
        QTemporaryDir keys;
        const SigningKey old_key = make_signing_key(keys, u"old.pem"_s);
        const SigningKey new_key = make_signing_key(keys, u"new.pem"_s);
        QCOMPARE(new_key.public_raw.size(), 32);
        server.serve("/Launcher/publication.txt", signed_statement(keys, old_key, index.body, "5"));
        public_keys = {old_key.public_raw, new_key.public_raw};
        asked.insert(2, "/Launcher/publication.txt");
        // Each key by the first 8 bytes of the SHA-256 of its raw bytes, in hex.
        const auto id = [](const QByteArray &key) { return sha256_hex(key).left(16); };
        expected.insert("x-launcher-keys", id(old_key.public_raw) + ',' + id(new_key.public_raw));
    }
    QCOMPARE(run_worker({server.base_url()}, false, std::chrono::seconds(60)).events.last(),
             u"finished 1 1  5"_s);
    QCOMPARE(server.request_paths, asked);
    for (const QByteArray &head : server.request_heads) {
        QList<QByteArray> lines = head.trimmed().split('\n');
        QCOMPARE(lines.takeFirst().trimmed().split(' ').value(2), QByteArray("HTTP/1.1"));
        QMap<QByteArray, QByteArray> fields;
        for (const QByteArray &line : lines) {
            const qsizetype colon = line.indexOf(':');
            fields.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
        }
        QCOMPARE(fields, expected);
    }
    QCOMPARE(server.connections, 1);
}

void tst_UpdaterWorker::nothing_to_do()
{
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", {}}}, "7");
    updater::write_local_version(version_file(), 7);
    // What a run cut off left is of no use to an install with nothing to do: it goes too.
    QVERIFY(write_all(root_file(u".launcher_cache/pack-7.zip"_s), "a package kept by a run"));
    const Recording r = run_worker({server.base_url()});
    const QString base = server.base_url();
    QCOMPARE(r.events, (QStringList{u"phase connecting"_s, u"phase connecting"_s,
                                    u"source "_s + base, u"versions 7 7"_s, u"metrics 100 0 0"_s,
                                    u"phase up_to_date"_s, u"finished 1 0  7"_s}));
    QCOMPARE(r.notices, waits());
    QVERIFY(!QFileInfo::exists(root_file(u".launcher_cache"_s)));
}

void tst_UpdaterWorker::installs_two_packages_in_order()
{
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", sha256_hex(packages[6])}, {7, "pack-7.zip", {}}}, "7\n");
    updater::write_local_version(version_file(), 5);
    QVERIFY(write_all(root_file(u"game/saves/slot"_s), "mine"));
    const Recording r = run_worker({server.base_url()});
    const QString base = server.base_url();
    QCOMPARE(r.events, two_packages(base, 5, 6, 7));
    QCOMPARE(r.notices, waits());
    // Each package unpacks into a folder of its own, made once it has been downloaded.
    QCOMPARE(r.extracting_while_downloading, QStringList());
    QVERIFY(std::is_sorted(r.percents.cbegin(), r.percents.cend()));
    QVERIFY(r.percents.first() >= 0 && r.percents.last() <= 99);
    QCOMPARE(updater::read_local_version(version_file()), 7);
    QCOMPARE(read_all(root_file(u"game/data/v.txt"_s)), QByteArray("version 7"));
    QVERIFY(QFileInfo::exists(root_file(u"game/data/only_6.bin"_s)));
    QCOMPARE(read_all(root_file(u"game/saves/slot"_s)), QByteArray("mine"));
    QVERIFY(!QFileInfo::exists(root_file(u".launcher_cache"_s)));
}

void tst_UpdaterWorker::a_cache_that_is_a_link_never_reaches_its_target_data()
{
    QTest::addColumn<int>("installed");
    QTest::addColumn<QString>("finished");
    QTest::newRow("nothing to do") << 7 << u"finished 1 0  7"_s;
    QTest::newRow("two packages to install") << 5 << u"finished 1 1  7"_s;
}

// A player who put a link where the download cache goes (to another drive, say) keeps every
// file behind it: the run's clean-ups remove the link, never what it leads to.
void tst_UpdaterWorker::a_cache_that_is_a_link_never_reaches_its_target()
{
    QFETCH(int, installed);
    QFETCH(QString, finished);
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", {}}}, "7");
    updater::write_local_version(version_file(), installed);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    QVERIFY(write_all(elsewhere.filePath(u"pack-7.zip"_s), "the player's own file"));
    QVERIFY(write_all(elsewhere.filePath(u"photos/one.jpg"_s), "another"));
    std::filesystem::create_directory_symlink(elsewhere.path().toStdString(),
                                              root_file(u".launcher_cache"_s).toStdString());
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.events.last(), finished);
    QCOMPARE(updater::read_local_version(version_file()), 7);
    QCOMPARE(read_all(elsewhere.filePath(u"pack-7.zip"_s)), QByteArray("the player's own file"));
    QCOMPARE(read_all(elsewhere.filePath(u"photos/one.jpg"_s)), QByteArray("another"));
    QVERIFY(!QFileInfo::exists(root_file(u".launcher_cache"_s)));
}

void tst_UpdaterWorker::failure_in_second_package_keeps_the_first()
{
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", QByteArray(64, 'f')}}, "7");
    updater::write_local_version(version_file(), 5);
    const Recording r = run_worker({server.base_url()});
    const QString base = server.base_url();
    QCOMPARE(
        r.events.mid(9),
        (QStringList{u"versions 6 7"_s, u"phase downloading count=2 file=pack-7.zip index=2"_s,
                     u"metrics..."_s, u"source "_s + base, u"finished 0 1 package_corrupted 6"_s}));
    QCOMPARE(r.notices, waits());
    QCOMPARE(updater::read_local_version(version_file()), 6);
    QCOMPARE(read_all(root_file(u"game/data/v.txt"_s)), QByteArray("version 6"));
    QCOMPARE(QDir(root_file(u".launcher_cache"_s))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void tst_UpdaterWorker::download_failing_everywhere_keeps_the_first()
{
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    publish(first, {{6, "pack-6.zip", {}}, {7, "missing-7.zip", {}}}, "7");
    Response gone;
    gone.status = 404;
    gone.reason = "Not Found";
    first.route("/Launcher/missing-7.zip", gone);
    updater::write_local_version(version_file(), 5);
    const Recording r = run_worker({first.base_url(), second.base_url()});
    QCOMPARE(
        r.events.mid(9),
        (QStringList{u"versions 6 7"_s, u"phase downloading count=2 file=missing-7.zip index=2"_s,
                     u"phase downloading count=2 file=missing-7.zip index=2"_s,
                     u"finished 0 1 download_failed 6"_s}));
    QCOMPARE(r.notices, waits());
}

void tst_UpdaterWorker::no_source_reachable()
{
    QTcpServer closed1;
    QTcpServer closed2;
    QVERIFY(closed1.listen(QHostAddress::LocalHost) && closed2.listen(QHostAddress::LocalHost));
    const QString a = u"http://127.0.0.1:%1/Launcher/"_s.arg(closed1.serverPort());
    const QString b = u"http://127.0.0.1:%1/Launcher/"_s.arg(closed2.serverPort());
    closed1.close();
    closed2.close();
    updater::write_local_version(version_file(), 3);
    const Recording r = run_worker({a, b});
    QCOMPARE(r.events,
             (QStringList{u"phase connecting"_s, u"phase connecting"_s, u"phase connecting"_s,
                          u"finished 0 0 network_unavailable 3"_s}));
    QCOMPARE(r.notices, QStringList{u"trying_next_source"_s});
}

void tst_UpdaterWorker::malformed_manifest_ends_the_run()
{
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    serve_index(first, "<updates><update>");
    first.serve("/Launcher/version.txt", "1");
    publish(second, {{5, "pack-5.zip", {}}}, "5");
    const Recording r = run_worker({first.base_url(), second.base_url()});
    QCOMPARE(r.events,
             (QStringList{u"phase connecting"_s, u"phase connecting"_s,
                          u"source "_s + first.base_url(), u"finished 0 0 manifest_invalid 0"_s}));
    QCOMPARE(r.notices, waits());
    QVERIFY(second.request_paths.isEmpty());
}

// A repair reinstalls every entry from the oldest, version 0 included, whatever is installed.
void tst_UpdaterWorker::repair_starts_at_the_oldest_entry()
{
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{0, "pack-0.zip", {}}, {7, "pack-7.zip", {}}}, "7");
    updater::write_local_version(version_file(), 7);
    const Recording r = run_worker({server.base_url()}, true);
    const QString base = server.base_url();
    QCOMPARE(r.events, two_packages(base, 7, 0, 7));
    QCOMPARE(r.notices, waits());
    QVERIFY(QFileInfo::exists(root_file(u"game/data/only_0.bin"_s)));
}

void tst_UpdaterWorker::version_txt_ahead_of_manifest_data()
{
    QTest::addColumn<bool>("repair");
    QTest::addColumn<bool>("late");
    QTest::newRow("normal run") << false << false;
    QTest::newRow("repair") << true << false;
    QTest::newRow("normal run, the first answer late") << false << true;
    QTest::newRow("repair, the first answer late") << true << true;
}

void tst_UpdaterWorker::version_txt_ahead_of_manifest()
{
    QFETCH(bool, repair);
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", {}}, {8, "pack-8.zip", {}}}, "9");
    updater::write_local_version(version_file(), 7);
    const Recording r = run_worker({server.base_url()}, repair);
    QCOMPARE(r.events.mid(3),
             (QStringList{u"versions 7 9"_s, u"finished 0 0 update_configuration_error 7"_s}));
    QCOMPARE(r.notices, waits());
}

void tst_UpdaterWorker::version_txt_behind_manifest_limits_the_queue()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", {}}, {8, "pack-8.zip", {}}}, "6");
    updater::write_local_version(version_file(), 5);
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.events.last(), u"finished 1 1  6"_s);
    QVERIFY(!server.request_paths.contains("/Launcher/pack-7.zip"));
    QCOMPARE(read_all(root_file(u"game/data/v.txt"_s)), QByteArray("version 6"));
}

void tst_UpdaterWorker::local_above_latest_data()
{
    QTest::addColumn<bool>("repair");
    QTest::addColumn<QString>("last_event");
    QTest::addColumn<int>("recorded");
    QTest::newRow("normal run leaves everything") << false << u"finished 1 0  9"_s << 9;
    QTest::newRow("repair reinstalls and records the latest") << true << u"finished 1 1  7"_s << 7;
}

void tst_UpdaterWorker::local_above_latest()
{
    QFETCH(bool, repair);
    QFETCH(QString, last_event);
    QFETCH(int, recorded);
    TestHttpServer server;
    QVERIFY(server.listen());
    // "version.txt" holds no version: the highest manifest entry is the latest.
    publish(server, {{5, "pack-5.zip", {}}, {7, "pack-7.zip", {}}}, "latest");
    updater::write_local_version(version_file(), 9);
    const Recording r = run_worker({server.base_url()}, repair);
    QCOMPARE(r.events.last(), last_event);
    QCOMPARE(updater::read_local_version(version_file()), recorded);
    QCOMPARE(server.request_paths.contains("/Launcher/pack-5.zip"), repair);
}

void tst_UpdaterWorker::unreadable_local_version()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    QVERIFY(QDir().mkpath(root_file(u"game/update.ini"_s)));
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.events, QStringList{u"finished 0 0 install_failed 0"_s});
    QVERIFY(server.request_paths.isEmpty());
}

void tst_UpdaterWorker::content_length_not_a_number_data()
{
    QTest::addColumn<QByteArray>("length");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("digits then a letter")
        << QByteArray("5x") << u"finished 0 0 unexpected_error 0"_s;
    QTest::newRow("no digits at all") << QByteArray("abc") << u"finished 0 0 unexpected_error 0"_s;
    // Regression: curl's own parser refused a negative length, which reads as none: the body
    // runs to the end of the connection.
    QTest::newRow("a negative length counts as none") << QByteArray("-5") << u"finished 1 1  5"_s;
}

void tst_UpdaterWorker::content_length_not_a_number()
{
    QFETCH(QByteArray, length);
    QFETCH(QString, outcome);
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    publish(first, {{5, "pack-5.zip", {}}}, "5");
    publish(second, {{5, "pack-5.zip", {}}}, "5");
    Response bad;
    bad.kind = Kind::RawLength;
    bad.raw_length = length;
    bad.body = packages[5];
    first.route("/Launcher/pack-5.zip", bad);
    const Recording r = run_worker({first.base_url(), second.base_url()});
    QCOMPARE(r.events.last(), outcome);
    QCOMPARE(first.request_paths.count("/Launcher/pack-5.zip"), 1);
    QVERIFY(!second.request_paths.contains("/Launcher/pack-5.zip"));
}

void tst_UpdaterWorker::version_file_missing_abandons_the_source()
{
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    first.serve("/Launcher/Updates.xml", manifest({{5, "pack-5.zip", {}}}));
    publish(second, {{5, "pack-5.zip", {}}}, "5");
    const Recording r = run_worker({first.base_url(), second.base_url()});
    QCOMPARE(r.events.mid(0, 4),
             (QStringList{u"phase connecting"_s, u"phase connecting"_s, u"phase connecting"_s,
                          u"source "_s + second.base_url()}));
    QCOMPARE(r.notices, (QStringList{u"trying_next_source"_s, u"over"_s}));
    QCOMPARE(second.request_paths.first(), QByteArray("/Launcher/Updates.xml"));
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
}

void tst_UpdaterWorker::package_falls_back_and_next_is_tried_there_first()
{
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    publish(first, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", {}}}, "7");
    publish(second, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", {}}}, "7");
    Response unavailable;
    unavailable.status = 503;
    unavailable.reason = "Service Unavailable";
    first.route("/Launcher/pack-6.zip", unavailable);
    updater::write_local_version(version_file(), 5);
    const Recording r = run_worker({first.base_url(), second.base_url()});
    QCOMPARE(r.events.filter(u"downloading count=2 file=pack-6.zip index=1"_s).size(), 2);
    QVERIFY(r.events.contains(u"source "_s + second.base_url()));
    QVERIFY(!first.request_paths.contains("/Launcher/pack-7.zip"));
    QCOMPARE(r.events.filter(u"downloading count=2 file=pack-7.zip index=2"_s).size(), 1);
    QCOMPARE(r.events.last(), u"finished 1 1  7"_s);
}

void tst_UpdaterWorker::redirects_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("last_event");
    QTest::newRow("same origin, other path is followed") << u"same"_s << u"finished 1 1  5"_s;
    QTest::newRow("manifest to another host is refused")
        << u"manifest-host"_s << u"finished 0 0 network_unavailable 0"_s;
    // Regression: an answer with a redirect status but no target once kept the client waiting.
    QTest::newRow("redirect status without a target is a failed source")
        << u"no-target"_s << u"finished 0 0 network_unavailable 0"_s;
    QTest::newRow("endless redirect loop fails the source")
        << u"loop"_s << u"finished 0 0 network_unavailable 0"_s;
    QTest::newRow("package to another port is refused")
        << u"package-port"_s << u"finished 0 0 download_failed 0"_s;
}

void tst_UpdaterWorker::redirects()
{
    QFETCH(QString, kind);
    QFETCH(QString, last_event);
    TestHttpServer server;
    TestHttpServer foreign;
    QVERIFY(server.listen() && foreign.listen());
    publish(server, {{5, "pack-5.zip", {}}}, "5");
    publish(foreign, {{5, "pack-5.zip", {}}}, "5");
    const QByteArray foreign_base = foreign.base_url().toUtf8();
    if (kind == u"same") {
        server.serve("/elsewhere/pack.zip", packages[5]);
        server.redirect("/Launcher/pack-5.zip", "/elsewhere/pack.zip", 301);
    } else if (kind == u"no-target") {
        Response pointless;
        pointless.status = 302;
        pointless.reason = "Found";
        pointless.body = "nowhere";
        server.route("/Launcher/Updates.xml", pointless);
    } else if (kind == u"loop") {
        server.redirect("/Launcher/Updates.xml", "/Launcher/Updates.xml?again", 307);
        server.redirect("/Launcher/Updates.xml?again", "/Launcher/Updates.xml", 307);
    } else if (kind == u"manifest-host") {
        server.redirect("/Launcher/Updates.xml",
                        "http://localhost:" + QByteArray::number(server.port())
                            + "/Launcher/Updates.xml");
    } else {
        server.redirect("/Launcher/pack-5.zip", foreign_base + "pack-5.zip", 307);
    }
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.events.last(), last_event);
    // A refused hop is never sent.
    QVERIFY(foreign.request_paths.isEmpty());
    if (kind == u"manifest-host")
        QCOMPARE(server.request_paths, QList<QByteArray>{"/Launcher/Updates.xml"});
}

void tst_UpdaterWorker::digest_check_data()
{
    QTest::addColumn<bool>("upper_case");
    QTest::addColumn<QString>("last_event");
    QTest::newRow("upper-case digest matches") << true << u"finished 1 1  5"_s;
    QTest::newRow("one wrong digit fails at once")
        << false << u"finished 0 0 package_corrupted 0"_s;
}

void tst_UpdaterWorker::digest_check()
{
    QFETCH(bool, upper_case);
    QFETCH(QString, last_event);
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    QByteArray digest = sha256_hex(packages[5]);
    if (upper_case)
        digest = digest.toUpper();
    else
        digest[10] = digest[10] == '0' ? '1' : '0';
    publish(first, {{5, "pack-5.zip", digest}}, "5");
    publish(second, {{5, "pack-5.zip", digest}}, "5");
    const Recording r = run_worker({first.base_url(), second.base_url()});
    QCOMPARE(r.events.last(), last_event);
    QVERIFY(!second.request_paths.contains("/Launcher/pack-5.zip"));
}

void tst_UpdaterWorker::every_source_blocked_by_origin()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "ftp:pack-5.zip", {}}}, "5");
    const Recording r = run_worker({server.base_url()});
    QVERIFY(r.events.filter(u"downloading"_s).isEmpty());
    QCOMPARE(r.events.last(), u"finished 0 0 download_failed 0"_s);
}

void tst_UpdaterWorker::failure_classes_data()
{
    QTest::addColumn<QString>("first");   // how the first source is reached
    QTest::addColumn<QByteArray>("path"); // the resource the first source breaks, if any
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("failure"); // the run's failure code; empty when it succeeded
    QTest::addColumn<bool>("second_asked");
    const QByteArray zip = "/Launcher/pack-5.zip";
    const QByteArray xml = "/Launcher/Updates.xml";
    const QByteArray txt = "/Launcher/version.txt";
    const QString served = u"served"_s;
    const QString none;

    // Network failures: the next source is tried.
    QTest::newRow("connection refused") << u"refused"_s << QByteArray() << 0 << none << true;
    QTest::newRow("host name that does not resolve")
        << u"unresolvable"_s << QByteArray() << 0 << none << true;
    QTest::newRow("certificate nobody vouches for")
        << u"self-signed"_s << QByteArray() << 0 << none << true;
    // Regression: a reset once read like a clean close, and the short package failed its digest.
    QTest::newRow("reset halfway through the package")
        << served << zip << int(Kind::Reset) << none << true;
    QTest::newRow("reset halfway through the index")
        << served << xml << int(Kind::Reset) << none << true;
    QTest::newRow("silence past the time-out")
        << served << xml << int(Kind::Silent) << none << true;

    // Malformed exchanges: the run ends, no other source is asked.
    QTest::newRow("status line that is not HTTP")
        << served << xml << int(Kind::MalformedStatus) << u"unexpected_error"_s << false;
    // Regression: the first chunk "5" was once taken for the whole version file.
    QTest::newRow("chunk size that is not hexadecimal")
        << served << txt << int(Kind::BadChunkSize) << u"unexpected_error"_s << false;
    QTest::newRow("package chunk broken off")
        << served << zip << int(Kind::BreakChunk) << u"unexpected_error"_s << false;
    QTest::newRow("index shorter than its Content-Length")
        << served << xml << int(Kind::CloseEarly) << u"unexpected_error"_s << false;

    // Complete as received: the digest or the ZIP reader decides.
    QTest::newRow("package ending cleanly before its length")
        << served << zip << int(Kind::CloseEarly) << u"package_corrupted"_s << false;
    QTest::newRow("package chunked in full")
        << served << zip << int(Kind::Chunked) << none << false;
    QTest::newRow("index without length, closed at its end")
        << served << xml << int(Kind::NoLength) << none << false;
}

void tst_UpdaterWorker::failure_classes()
{
    QFETCH(QString, first);
    QFETCH(QByteArray, path);
    QFETCH(int, kind);
    QFETCH(QString, failure);
    QFETCH(bool, second_asked);
    TestHttpServer plain;
    TestHttpServer untrusted(&self_signed_tls);
    TestHttpServer second;
    QVERIFY(plain.listen() && untrusted.listen() && second.listen());
    TestHttpServer &server = first == u"self-signed" ? untrusted : plain;
    publish(server, {{5, "pack-5.zip", {}}}, "5\n");
    publish(second, {{5, "pack-5.zip", {}}}, "5\n");
    if (!path.isEmpty()) {
        Response response;
        response.kind = static_cast<Kind>(kind);
        response.body = path == "/Launcher/version.txt" ? QByteArray("5\n")
                        : path.endsWith(".zip")         ? packages[5]
                                                        : manifest({{5, "pack-5.zip", {}}});
        server.route(path, response);
    }
    QString first_url = server.base_url();
    if (first == u"refused") {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        first_url = u"http://127.0.0.1:%1/Launcher/"_s.arg(closed.serverPort());
    } else if (first == u"unresolvable") {
        first_url = u"http://launcher-test.invalid/Launcher/"_s;
    }
    const Recording r =
        run_worker({first_url, second.base_url()}, false, std::chrono::milliseconds(1500));
    const QString expected =
        failure.isEmpty() ? u"finished 1 1  5"_s : u"finished 0 0 %1 0"_s.arg(failure);
    QCOMPARE(r.events.last(), expected);
    QCOMPARE(!second.request_paths.isEmpty(), second_asked);
    QCOMPARE(QFileInfo::exists(root_file(u"game/data/v.txt"_s)), failure.isEmpty());
}

void tst_UpdaterWorker::slow_but_steady_server_succeeds_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("drip_ms");
    QTest::newRow("the body a byte at a time") << int(Kind::Drip) << 250;
    // Regression: only whole head lines counted, so a head line that took longer than the
    // time-out to arrive failed although a byte came every 100 ms.
    QTest::newRow("the head a byte at a time") << int(Kind::DripAll) << 100;
}

void tst_UpdaterWorker::slow_but_steady_server_succeeds()
{
    QFETCH(int, kind);
    QFETCH(int, drip_ms);
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "pack-5.zip", {}}}, "5");
    Response drip;
    drip.kind = static_cast<Kind>(kind);
    drip.drip_ms = drip_ms;
    drip.body = "5\n\n\n\n\n\n\n\n\n\n\n\n\n\n"; // 15 bytes over about 4 seconds
    if (drip.kind == Kind::DripAll)
        drip.body = "5\n";
    // The head's "Content-Length: N" line alone takes about twice the time-out.
    drip.headers = {{"X-Padding", "a line that takes its time"}};
    server.route("/Launcher/version.txt", drip);
    const Recording r = run_worker({server.base_url()}, false, std::chrono::seconds(1));
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
}

// The player hears of the wait, then of the next address, and of the download going on again
// once a late server answers.
void tst_UpdaterWorker::silent_server_times_out()
{
    TestHttpServer silent;
    TestHttpServer working;
    QVERIFY(silent.listen() && working.listen());
    Response nothing;
    nothing.kind = Kind::Silent;
    silent.route("/Launcher/Updates.xml", nothing);
    publish(working, {{5, "pack-5.zip", {}}}, "5");
    Response late;
    late.body = packages[5];
    late.kind = Kind::Late;
    late.drip_ms = 600;
    working.route("/Launcher/pack-5.zip", late);
    const Recording r = run_worker({silent.base_url(), working.base_url()}, false,
                                   std::chrono::seconds(1), {}, std::chrono::milliseconds(300));
    // The phases are the plain run's; the waits and the switch travel beside them, each ended.
    QCOMPARE(r.events,
             (QStringList{u"phase connecting"_s, u"phase connecting"_s, u"phase connecting"_s,
                          u"source "_s + working.base_url(), u"versions 0 5"_s,
                          u"phase downloading count=1 file=pack-5.zip index=1"_s, u"metrics..."_s,
                          u"source "_s + working.base_url(), u"phase extracting file=pack-5.zip"_s,
                          u"phase installing version=5"_s, u"versions 5 5"_s, u"metrics 100 1 1"_s,
                          u"phase updated version=5"_s, u"finished 1 1  5"_s}));
    QCOMPARE(r.notices, (QStringList{u"waiting_for_server"_s, u"over"_s, u"trying_next_source"_s,
                                     u"over"_s, u"waiting_for_server"_s, u"over"_s}));
}

void tst_UpdaterWorker::trickling_server_fails_its_source_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("package") << QByteArray("/Launcher/pack-5.zip");
    QTest::newRow("index") << QByteArray("/Launcher/Updates.xml");
}

// A byte now and then, always just inside the time-out, would hold the run for days: below the
// floor over a whole window the source fails and the next one serves.
void tst_UpdaterWorker::trickling_server_fails_its_source()
{
    QFETCH(QByteArray, path);
    TestHttpServer trickling;
    TestHttpServer working;
    QVERIFY(trickling.listen() && working.listen());
    publish(trickling, {{5, "pack-5.zip", {}}}, "5");
    publish(working, {{5, "pack-5.zip", {}}}, "5");
    Response drip;
    drip.kind = Kind::Drip;
    drip.drip_ms = 1000;
    drip.body = path.endsWith(".zip") ? packages[5] : manifest({{5, "pack-5.zip", {}}});
    trickling.route(path, drip);
    const Recording r = run_worker({trickling.base_url(), working.base_url()}, false,
                                   std::chrono::seconds(2), {4096, std::chrono::seconds(3)});
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
    QVERIFY(r.events.contains(u"source "_s + working.base_url()));
    QVERIFY(working.request_paths.contains(path));
}

void tst_UpdaterWorker::oversized_index_fails_the_source()
{
    TestHttpServer huge;
    TestHttpServer working;
    QVERIFY(huge.listen() && working.listen());
    huge.serve("/Launcher/Updates.xml", QByteArray(17 * 1024 * 1024, ' '));
    huge.serve("/Launcher/version.txt", "5");
    publish(working, {{5, "pack-5.zip", {}}}, "5");
    const Recording r = run_worker({huge.base_url(), working.base_url()});
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
}

void tst_UpdaterWorker::tls_failure_falls_back_to_http()
{
    TestHttpServer https(&self_signed_tls);
    TestHttpServer http;
    QVERIFY(https.listen() && http.listen());
    publish(https, {{5, "pack-5.zip", {}}}, "5");
    publish(http, {{5, "pack-5.zip", {}}}, "5");
    const Recording r = run_worker({https.base_url(), http.base_url()});
    QCOMPARE(r.events.mid(0, 4),
             (QStringList{u"phase connecting"_s, u"phase connecting"_s, u"phase connecting"_s,
                          u"source "_s + http.base_url()}));
    QCOMPARE(r.notices, (QStringList{u"trying_next_source"_s, u"over"_s}));
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
}

void tst_UpdaterWorker::tls_with_a_trusted_certificate()
{
    TestHttpServer https(&trusted_tls);
    QVERIFY(https.listen());
    publish(https, {{5, "pack-5.zip", sha256_hex(packages[5])}}, "5");
    const Recording r = run_worker({https.base_url()});
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
    QCOMPARE(read_all(root_file(u"game/data/v.txt"_s)), QByteArray("version 5"));
}

void tst_UpdaterWorker::no_content_length_reports_no_total()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "pack-5.zip", {}}, {6, "pack-6.zip", {}}}, "6");
    Response stream;
    stream.kind = Kind::NoLength;
    stream.body = packages[6];
    server.route("/Launcher/pack-6.zip", stream);
    updater::write_local_version(version_file(), 4);
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.events.last(), u"finished 1 1  6"_s);
    // The second package has no size: its reports stay at 50 and carry no total.
    const qsizetype first_of_second = r.percents.lastIndexOf(r.percents.last());
    QVERIFY(r.percents.mid(first_of_second).count(50) == r.percents.size() - first_of_second);
    QCOMPARE(r.totals.last(), 0.0);
}

// The environment's proxy carries every request; the update host itself is never resolved.
void tst_UpdaterWorker::environment_proxy_is_used_data()
{
    QTest::addColumn<QByteArray>("login");   // what the proxy asks for
    QTest::addColumn<QByteArray>("written"); // the login as the environment's URL carries it
    QTest::newRow("a proxy without a login") << QByteArray() << QByteArray();
    // Regression: the system's answer named only the proxy's host and port, so a proxy that
    // asks for a login refused every request.
    QTest::newRow("a proxy that asks for a login")
        << QByteArray("player:s3cret @:/") << QByteArray("player:s3cret%20%40%3A%2F@");
}

void tst_UpdaterWorker::environment_proxy_is_used()
{
    QFETCH(QByteArray, login);
    QFETCH(QByteArray, written);
    TestHttpServer proxy;
    QVERIFY(proxy.listen());
    proxy.proxy_login = login;
    const QByteArray origin = "http://updates.launcher-test.invalid";
    proxy.serve(origin + "/Launcher/Updates.xml", manifest({{5, "pack-5.zip", {}}}));
    proxy.serve(origin + "/Launcher/version.txt", "5");
    proxy.serve(origin + "/Launcher/pack-5.zip", packages[5]);
    qputenv("http_proxy", "http://" + written + "127.0.0.1:" + QByteArray::number(proxy.port()));
    const Recording r = run_worker({QString::fromLatin1(origin + "/Launcher/")});
    qunsetenv("http_proxy");
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
    QCOMPARE(proxy.request_paths.size(), 3);
}

// Regression: package URLs were resolved into a normal form and compared with the base as
// written, so a base spelled unlike that form made every package "external".
void tst_UpdaterWorker::base_in_another_spelling_still_serves_packages_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::newRow("host in upper case") << u"http://LocalHost:%1/Launcher/"_s;
    QTest::newRow("port with a leading zero") << u"http://127.0.0.1:0%1/Launcher/"_s;
}

void tst_UpdaterWorker::base_in_another_spelling_still_serves_packages()
{
    QFETCH(QString, pattern);
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "pack-5.zip", sha256_hex(packages[5])}}, "5");
    const Recording r = run_worker({pattern.arg(server.port())});
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
}

// Regression: a package whose file could not be deleted after its version was recorded was
// reported as not installed, with the old version.
void tst_UpdaterWorker::recorded_version_survives_a_failed_cleanup()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "pack-5.zip", {}}}, "5");
    QThread thread;
    auto *worker =
        new updater::UpdaterWorker({server.base_url()}, version_file(), fs::to_path(root->path()));
    worker->moveToThread(&thread);
    // Runs on the worker's thread between recording the version and the last removal of the
    // package (gone already once unpacked): a non-empty folder in the package's place cannot be
    // deleted, not even by root.
    const QString package = root_file(u".launcher_cache/pack-5.zip"_s);
    connect(
        worker, &updater::UpdaterWorker::versions, worker,
        [package](int local, int) {
            if (local == 5) {
                QFile::remove(package);
                write_all(package + u"/keep"_s, "x");
            }
        },
        Qt::DirectConnection);
    QList<QVariantList> finished;
    connect(worker, &updater::UpdaterWorker::finished, this,
            [&](bool success, bool updated, const QString &error, int version) {
                finished.append({success, updated, error, version});
            });
    connect(&thread, &QThread::started, worker, &updater::UpdaterWorker::run);
    connect(worker, &updater::UpdaterWorker::finished, &thread, &QThread::quit);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QSignalSpy done(&thread, &QThread::finished);
    thread.start();
    QVERIFY(done.wait(60000));
    QCoreApplication::processEvents();
    QCOMPARE(finished, (QList<QVariantList>{{false, true, u"install_failed"_s, 5}}));
    QCOMPARE(updater::read_local_version(version_file()), 5);
}

void tst_UpdaterWorker::large_package_unpacks_while_it_downloads_data()
{
    QTest::addColumn<bool>("ranges");
    QTest::addColumn<int>("small_members");
    QTest::addColumn<bool>("while_downloading"); // unpacked while it downloads
    QTest::newRow("a source that serves ranges") << true << 0 << true;
    QTest::newRow("a source that ignores ranges") << false << 0 << false;
    // Its directory would be held twice all through the download, for members that unpack in
    // a moment once it is complete.
    QTest::newRow("a directory of many small members is not read ahead") << true << 12000 << false;
}

void tst_UpdaterWorker::large_package_unpacks_while_it_downloads()
{
    QFETCH(bool, ranges);
    QFETCH(int, small_members);
    QFETCH(bool, while_downloading);
    const QByteArray large =
        test_support::random_bytes(updater::UNPACK_WHILE_DOWNLOADING_FROM + 4096, 5);
    QMap<QString, QByteArray> members{{u"game/data/large.pak"_s, large},
                                      {u"game/data/v.txt"_s, "version 5"}};
    for (int i = 0; i < small_members; ++i)
        members.insert(u"game/data/small/a-member-with-a-long-name-%1.txt"_s.arg(i), "s");
    const QByteArray package = make_package(members);
    QVERIFY(package.size() >= updater::UNPACK_WHILE_DOWNLOADING_FROM);
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serves_ranges = ranges;
    serve_listed(server, package, members);

    const Recording r = run_worker({server.base_url()}, false, std::chrono::seconds(60));
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
    QCOMPARE(read_all(root_file(u"game/data/large.pak"_s)), large);
    QCOMPARE(read_all(root_file(u"game/data/v.txt"_s)), QByteArray("version 5"));
    QCOMPARE(updater::read_local_version(version_file()), 5);
    QVERIFY(!QFileInfo::exists(root_file(u".launcher_cache"_s)));
    // With ranges the package's end comes first and its extraction folder is there before the
    // download starts; without, the package is downloaded whole and unpacked after.
    const bool asked_ranges =
        std::any_of(server.request_heads.cbegin(), server.request_heads.cend(),
                    [](const QByteArray &head) { return head.contains("\r\nRange: bytes="); });
    QVERIFY(asked_ranges);
    QCOMPARE(r.extracting_while_downloading.size(), while_downloading ? 1 : 0);
    if (small_members)
        QCOMPARE(read_all(root_file(u"game/data/small/a-member-with-a-long-name-7.txt"_s)),
                 QByteArray("s"));
}

// Members written while the package arrived count for nothing until its digest is verified: a
// package that is not the one the index names leaves the install as it was.
void tst_UpdaterWorker::large_package_of_another_digest_installs_nothing()
{
    const QMap<QString, QByteArray> files{
        {u"game/data/large.pak"_s,
         test_support::random_bytes(updater::UNPACK_WHILE_DOWNLOADING_FROM, 6)}};
    const QByteArray package = make_package(files);
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serves_ranges = true;
    serve_listed(server, package, files, sha256_hex("another package"));

    const Recording r = run_worker({server.base_url()}, false, std::chrono::seconds(60));
    QCOMPARE(r.extracting_while_downloading.size(), 1);
    QCOMPARE(r.error, u"package_corrupted"_s);
    QVERIFY(!QFileInfo::exists(root_file(u"game/data"_s)));
    QCOMPARE(updater::read_local_version(version_file()), 0);
    // Neither the package nor what was unpacked of it is left.
    QCOMPARE(QDir(root_file(u".launcher_cache"_s))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void tst_UpdaterWorker::large_package_whose_end_changed_is_unpacked_again_data()
{
    QTest::addColumn<QString>("stale_name"); // of the member in the copy the cache holds
    QTest::addColumn<quint32>("stale_seed"); // of its bytes
    QTest::addColumn<bool>("while_downloading");
    // Another list than the version's: not even read along.
    QTest::newRow("an end of other names") << u"game/data/old.pak"_s << 7u << false;
    // The list's names and sizes, other bytes: read along, and abandoned once the end the
    // download wrote is not the one read ahead.
    QTest::newRow("an end of the listed names") << u"game/data/new.pak"_s << 9u << true;
}

// Regression: the members were written by a directory read ahead from a cache that held another
// copy of the package's end; its names, not the downloaded package's, were installed.
void tst_UpdaterWorker::large_package_whose_end_changed_is_unpacked_again()
{
    QFETCH(QString, stale_name);
    QFETCH(quint32, stale_seed);
    QFETCH(bool, while_downloading);
    // Two packages of one size and layout.
    const QByteArray large = test_support::random_bytes(updater::UNPACK_WHILE_DOWNLOADING_FROM, 7);
    const QMap<QString, QByteArray> files{{u"game/data/new.pak"_s, large}};
    const QByteArray served = make_package(files);
    const QByteArray stale = make_package(
        {{stale_name,
          test_support::random_bytes(updater::UNPACK_WHILE_DOWNLOADING_FROM, stale_seed)}});
    QCOMPARE(stale.size(), served.size());
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serves_ranges = true;
    server.range_bodies.insert("/Launcher/pack-5.zip", stale);
    serve_listed(server, served, files);

    const Recording r = run_worker({server.base_url()}, false, std::chrono::seconds(60));
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
    QCOMPARE(r.extracting_while_downloading.size(), while_downloading ? 1 : 0);
    // What was written by the stale end is gone before the package is unpacked again.
    QCOMPARE(r.extracting_at_unpacking, QStringList());
    QCOMPARE(read_all(root_file(u"game/data/new.pak"_s)), large);
    QVERIFY(!QFileInfo::exists(root_file(u"game/data/old.pak"_s)));
}

// What was written while the first source's download arrived counts for nothing once it breaks
// off: the next source's package is the one installed, whole.
void tst_UpdaterWorker::large_package_cut_short_is_taken_from_the_next_source()
{
    const QByteArray large = test_support::random_bytes(updater::UNPACK_WHILE_DOWNLOADING_FROM, 8);
    const QMap<QString, QByteArray> files{{u"game/data/new.pak"_s, large}};
    const QByteArray served = make_package(files);
    const QByteArray stale = make_package({{u"game/data/old.pak"_s, large}});
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    for (TestHttpServer *server : {&first, &second}) {
        server->serves_ranges = true;
        serve_listed(*server, served, files);
    }
    // The first answers ranges of the package's own end, and resets the connection half way
    // through the whole, of a stale copy.
    first.range_bodies.insert("/Launcher/pack-5.zip", served);
    Response cut;
    cut.kind = Kind::Reset;
    cut.body = stale;
    first.route("/Launcher/pack-5.zip", cut);

    const Recording r =
        run_worker({first.base_url(), second.base_url()}, false, std::chrono::seconds(60));
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
    // One extraction folder while the first downloaded, gone before the package from the
    // second is unpacked (it may be gone as the second starts already).
    QVERIFY(!r.extracting_while_downloading.isEmpty());
    QCOMPARE(QSet<QString>(r.extracting_while_downloading.cbegin(),
                           r.extracting_while_downloading.cend())
                 .size(),
             1);
    QCOMPARE(r.extracting_at_unpacking, QStringList());
    QCOMPARE(read_all(root_file(u"game/data/new.pak"_s)), large);
    QVERIFY(!QFileInfo::exists(root_file(u"game/data/old.pak"_s)));
}

namespace {

// The files of version 5 in the rows of forged_packages().
const QMap<QString, QByteArray> VERSION_FILES{
    {u"game/data/a.bin"_s, test_support::random_bytes(256 * 1024, 21)},
    {u"game/data/v.txt"_s, "version 5"}};

} // namespace

void tst_UpdaterWorker::forged_packages()
{
    using namespace crafted_zip;
    QTest::addColumn<QByteArray>("genuine"); // the package the index names
    QTest::addColumn<QByteArray>("body");    // what the server sends whole
    QTest::addColumn<QByteArray>("ends");    // what it cuts its ranges from
    QTest::addColumn<bool>("listed");        // the index names the version's list
    QTest::addColumn<bool>("while_downloading");
    QTest::addColumn<bool>("kept"); // what was written while it arrived is what is installed
    QTest::addColumn<QString>("finished");
    const QString installed = u"finished 1 1  5"_s;
    const QString refused = u"finished 0 0 package_corrupted 0"_s;
    const QByteArray genuine = make_package(VERSION_FILES);
    const QByteArray a = "game/data/a.bin";
    const QByteArray v = "game/data/v.txt";
    const qint64 a_size = VERSION_FILES.value(u"game/data/a.bin"_s).size();
    const qint64 v_size = VERSION_FILES.value(u"game/data/v.txt"_s).size();
    // An end whose directory is `listed`, each record pointing at the data of `members`.
    const auto end = [&](const QList<Member> &members,
                         const QList<std::pair<Member, int>> &listed) {
        return with_end(genuine, [&](qint64 base) { return zip_bytes(members, listed, base); });
    };
    const Member any_data = claiming("x", 1, "x", STORED);
    // The list's names and sizes, both on one run of zeros that decodes far past them.
    const Member zeros = claiming(a, a_size, bzip2_zeros(16 << 20), BZIP2);
    const QByteArray zeros_as_listed =
        end({zeros}, {{zeros, 0}, {claiming(v, v_size, zeros.data, BZIP2), 0}});
    // A hundred members on one run of zeros, a megabyte each.
    QList<std::pair<Member, int>> hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(
            {claiming("game/data/m-" + QByteArray::number(i), 1 << 20, bzip2_zeros(1 << 20), BZIP2),
             0});
    const QByteArray hundred_on_zeros = end({hundred.first().first}, hundred);
    // The package's size with the listed members on one run of zeros at its start, which
    // arrives first; padding, and their directory.
    const Member padding = claiming("padding", 0, {}, STORED);
    const QList<std::pair<Member, int>> on_first{{zeros, 0},
                                                 {claiming(v, v_size, zeros.data, BZIP2), 0}};
    const qsizetype unpadded = zip_bytes({zeros, padding}, on_first).size();
    const QByteArray zeros_first = zip_bytes(
        {zeros, claiming("padding", 0, QByteArray(genuine.size() - unpadded, 'p'), STORED)},
        on_first);

    QTest::newRow("an end that is the list")
        << genuine << genuine << genuine << true << true << true << installed;
    QTest::newRow("a package the index lists no files of")
        << genuine << genuine << genuine << false << false << false << installed;
    QTest::newRow("an end naming a member the list lacks")
        << genuine << genuine
        << end({any_data}, {{claiming(a, a_size, "x", STORED), 0},
                            {claiming(v, v_size, "x", STORED), 0},
                            {claiming("game/data/c.bin", 1, "x", STORED), 0}})
        << true << false << false << installed;
    QTest::newRow("an end declaring a member larger than listed")
        << genuine << genuine
        << end({any_data}, {{claiming(a, qint64(1) << 40, "x", STORED), 0},
                            {claiming(v, v_size, "x", STORED), 0}})
        << true << false << false << installed;
    QTest::newRow("an end of a hundred members on one run of zeros")
        << genuine << genuine << hundred_on_zeros << true << false << false << installed;
    // Read along, every file cut at its listed size, and abandoned when the end the download
    // wrote is not the one read ahead.
    QTest::newRow("an end of the listed members on one run of zeros")
        << genuine << genuine << zeros_as_listed << true << true << false << installed;
    // Read along, and abandoned the moment the digest fails.
    QTest::newRow("a body replaced by the listed members on one run of zeros")
        << genuine << zeros_first << zeros_first << true << true << false << refused;
    QTest::newRow("a body replaced by a hundred members on one run of zeros")
        << genuine << hundred_on_zeros << hundred_on_zeros << true << false << false << refused;
}

void tst_UpdaterWorker::serve_forged(TestHttpServer &server, const QByteArray &genuine,
                                     const QByteArray &body, const QByteArray &ends, bool listed)
{
    server.serves_ranges = true;
    if (listed) {
        serve_listed(server, body, VERSION_FILES, sha256_hex(genuine));
    } else {
        // Unlisted and unsigned, the directory is a plain one: its sizes would not be read.
        serve_index(server, manifest({{5, "pack-5.zip", sha256_hex(genuine)}}));
        server.serve("/Launcher/version.txt", "5");
    }
    server.range_bodies.insert("/Launcher/pack-5.zip", ends);
    // The body's second half comes a while after its first: whatever the bytes arrived make the
    // extraction write is written by then, and shows.
    Response pause;
    pause.kind = Kind::Pause;
    pause.drip_ms = 300;
    pause.body = body;
    server.route("/Launcher/pack-5.zip", pause);
}

// The end read ahead of a package is not signed: it is used to unpack while the package arrives
// only when it is the version's list, and what it wrote goes the moment anything of the download
// disagrees, before the verified package is unpacked again.
void tst_UpdaterWorker::an_end_read_ahead_counts_only_as_its_list()
{
    QFETCH(QByteArray, genuine);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, ends);
    QFETCH(bool, listed);
    QFETCH(bool, while_downloading);
    QFETCH(bool, kept);
    QFETCH(QString, finished);
    QCOMPARE(body.size(), genuine.size());
    QCOMPARE(ends.size(), genuine.size());
    unpack_while_downloading_from = 0;
    TestHttpServer server;
    QVERIFY(server.listen());
    serve_forged(server, genuine, body, ends, listed);

    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.events.last(), finished);
    QCOMPARE(r.extracting_while_downloading.size(), while_downloading ? 1 : 0);
    QCOMPARE(r.extracting_at_unpacking.size(), kept ? 1 : 0);
    const qint64 listed_total =
        std::accumulate(VERSION_FILES.cbegin(), VERSION_FILES.cend(), qint64(0),
                        [](qint64 sum, const QByteArray &file) { return sum + file.size(); });
    QVERIFY2(r.most_extracted <= listed_total, qPrintable(QString::number(r.most_extracted)));
    if (finished.startsWith(u"finished 1")) {
        for (auto it = VERSION_FILES.cbegin(); it != VERSION_FILES.cend(); ++it)
            QCOMPARE(read_all(root_file(it.key())), it.value());
    } else {
        QVERIFY(!QFileInfo::exists(root_file(u"game/data"_s)));
    }
    QCOMPARE(QDir(root_file(u".launcher_cache"_s))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

// The same packages with the install on a drive that holds the package, its list's files twice
// (unpacked while it arrived, then again) and a little more, not what the forged directories
// declare: a byte written past what the list allows would fill it and fail the run.
void tst_UpdaterWorker::a_forged_package_needs_no_more_drive_than_its_list()
{
    QFETCH(QByteArray, genuine);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, ends);
    QFETCH(bool, listed);
    QFETCH(QString, finished);
    TestHttpServer server;
    QVERIFY(server.listen());
    serve_forged(server, genuine, body, ends, listed);
    const QString install = root_file(u"small_drive"_s);
    const QString copied = root_file(u"copied"_s);
    QVERIFY(QDir().mkpath(install) && QDir().mkpath(copied));
    // What the run installed is copied off the drive before it goes with the helper's mounts.
    const QString script = u"mount -t tmpfs -o size=2m tmpfs \"$1\" && install=$1 copied=$2 && "
                           "shift 2 && \"$@\"; cp -r \"$install/game\" \"$copied\"/ 2>/dev/null; "
                           "true"_s;
    QProcess helper;
    helper.start(u"unshare"_s,
                 {u"--user"_s, u"--map-root-user"_s, u"--mount"_s, u"sh"_s, u"-c"_s, script,
                  u"sh"_s, install, copied, QStringLiteral(UPDATE_RUN_HELPER),
                  u"--unpack-while-downloading-from"_s, u"0"_s, install, server.base_url()});
    QVERIFY(helper.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(helper.state() == QProcess::NotRunning, 60000);
    const QByteArray output = helper.readAllStandardOutput() + helper.readAllStandardError();
    QVERIFY2(output.contains(finished.toUtf8()), output.constData());
    if (finished.startsWith(u"finished 1")) {
        for (auto it = VERSION_FILES.cbegin(); it != VERSION_FILES.cend(); ++it)
            QCOMPARE(read_all(copied + u'/' + it.key()), it.value());
    }
}

// A write the drive refuses while the package arrives is the run's failure, with the system's
// error, as it is on any other road; nothing of the extraction stays.
void tst_UpdaterWorker::a_file_the_drive_cannot_make_while_unpacking_fails_the_run()
{
    // No file system here holds a name of 300 bytes.
    const QMap<QString, QByteArray> files{
        {u"game/data/a.bin"_s, test_support::random_bytes(256 * 1024, 22)},
        {u"game/data/"_s + QString(300, u'n'), "x"}};
    QList<crafted_zip::Member> members;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        members.append(crafted_zip::member(it.key().toUtf8(), it.value()));
    const QByteArray package = crafted_zip::zip_bytes(members);
    unpack_while_downloading_from = 0;
    TestHttpServer server;
    QVERIFY(server.listen());
    server.serves_ranges = true;
    serve_listed(server, package, files);

    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.error, u"install_failed"_s);
    QCOMPARE(r.extracting_while_downloading.size(), 1);
    QCOMPARE(r.report.value(2), u"File name too long (error 36)"_s);
    // Not swallowed and the package unpacked once more to meet it again.
    QVERIFY(r.events.count(u"phase extracting file=pack-5.zip"_s) <= 1);
    QVERIFY(!QFileInfo::exists(root_file(u"game/data"_s)));
    QCOMPARE(QDir(root_file(u".launcher_cache"_s))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

// A disk that fills up is the player's, not the source's: every source is tried, and the run
// reports the download as failed, not the installation, with the system's own error for each.
void tst_UpdaterWorker::full_disk_makes_every_source_fail()
{
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    for (TestHttpServer *server : {&first, &second}) {
        server->serve("/Launcher/Updates.xml", manifest({{1, "big-1.zip", {}}}));
        server->serve("/Launcher/version.txt", "1");
        server->serve("/Launcher/big-1.zip", QByteArray(3 * 1024 * 1024, 'z'));
    }
    // The install root is a 1 MiB file system of the helper's own.
    const QString install = root_file(u"small_disk"_s);
    QVERIFY(QDir().mkpath(install));
    const QString script = u"mount -t tmpfs -o size=1m tmpfs \"$1\" && \"$2\" --last-run-file "
                           u"\"$1\" \"$3\" \"$4\" && cat \"$1/game/last-update.txt\""_s;
    QProcess helper;
    helper.start(u"unshare"_s, {u"--user"_s, u"--map-root-user"_s, u"--mount"_s, u"sh"_s, u"-c"_s,
                                script, u"sh"_s, install, QStringLiteral(UPDATE_RUN_HELPER),
                                first.base_url(), second.base_url()});
    QVERIFY(helper.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(helper.state() == QProcess::NotRunning, 60000);
    const QByteArray output = helper.readAllStandardOutput() + helper.readAllStandardError();
    QCOMPARE(helper.exitCode(), 0);
    QVERIFY2(output.contains("finished 0 0 download_failed 0"), output.constData());
    // Regression guard: each write's failure was told as "Input/output error (error 5)".
    QVERIFY2(output.count("No space left on device (error 28) (big-1.zip.part)") == 2,
             output.constData());
    QVERIFY(first.request_paths.contains("/Launcher/big-1.zip"));
    QVERIFY(second.request_paths.contains("/Launcher/big-1.zip"));
}

void tst_UpdaterWorker::plain_directory_is_never_asked_again_data()
{
    answer_speeds();
}

// Only a signed directory says what it published; a plain one that answers 404 has failed, as
// it always has, however its query would be answered.
void tst_UpdaterWorker::plain_directory_is_never_asked_again()
{
    QFETCH(bool, late);
    late_first_answer = late;
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "missing-6.zip", {}}}, "6");
    Response gone;
    gone.status = 404;
    gone.reason = "Not Found";
    server.route("/Launcher/missing-6.zip", gone);
    Response fresh;
    fresh.body = packages.value(6);
    server.route("/Launcher/missing-6.zip?", fresh);
    const Recording r = run_worker({server.base_url()});
    const QString base = server.base_url();
    QCOMPARE(r.events, (QStringList{u"phase connecting"_s, u"phase connecting"_s,
                                    u"source "_s + base, u"versions 0 6"_s,
                                    u"phase downloading count=1 file=missing-6.zip index=1"_s,
                                    u"finished 0 0 download_failed 0"_s}));
    QCOMPARE(r.notices, waits());
    for (const QByteArray &path : server.request_paths)
        QVERIFY2(!path.contains('?'), path.constData());
}

// A CDN that is down, then the origin: the launcher updates from the origin.
void tst_UpdaterWorker::second_update_host_serves_when_the_first_is_down()
{
    TestHttpServer origin;
    QVERIFY(origin.listen());
    QTcpServer down;
    QVERIFY(down.listen(QHostAddress::LocalHost));
    const QString cdn = u"127.0.0.1:%1/Launcher/"_s.arg(down.serverPort());
    down.close();
    publish(origin, {{6, "pack-6.zip", {}}}, "6");
    const QStringList sources = updater::build_update_base_urls(
        QStringList{cdn, u"127.0.0.1:%1/Launcher/"_s.arg(origin.port())}, {u"http"_s});
    QCOMPARE(sources.size(), 2);
    const Recording r = run_worker(sources);
    QCOMPARE(r.events.last(), u"finished 1 1  6"_s);
    QVERIFY(r.events.contains(u"source "_s + origin.base_url()));
    QCOMPARE(r.notices, (QStringList{u"trying_next_source"_s, u"over"_s}));
    QCOMPARE(updater::read_local_version(version_file()), 6);
}

// The player's game runs from the install: the run says so and waits, fetching nothing of the
// new version, and goes on by itself once the game has been closed.
void tst_UpdaterWorker::waits_for_the_running_game_before_any_download()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", {}}}, "7");
    updater::write_local_version(version_file(), 5);
    StandInGame game(QStringLiteral(FAKE_GAME), root_file(u"game.exe"_s));
    QVERIFY(game.started());
    game_program = fs::to_path(root_file(u"game.exe"_s));
    QList<QByteArray> asked_while_waiting;
    QString said;
    bool still_running = false;
    on_notice = [&](const QString &key, const QVariantMap &params) {
        if (key != u"game_running")
            return;
        said = i18n::tr(u"en", key, params);
        still_running = running_program::is_running(game_program);
        asked_while_waiting = server.request_paths;
        game.let_end();
    };
    const Recording r = run_worker({server.base_url()});

    QCOMPARE(r.events, two_packages(server.base_url(), 5, 6, 7));
    QCOMPARE(r.notices, (QStringList{u"game_running"_s, u"over"_s}));
    QCOMPARE(said, u"Brennoch is running. Close the game to update it."_s);
    QVERIFY(still_running);
    QCOMPARE(asked_while_waiting,
             (QList<QByteArray>{"/Launcher/Updates.xml", "/Launcher/version.txt"}));
    QCOMPARE(updater::read_local_version(version_file()), 7);
    QCOMPARE(read_all(root_file(u"game/data/v.txt"_s)), QByteArray("version 7"));
}

void tst_UpdaterWorker::nothing_to_install_does_not_wait_for_the_game()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{6, "pack-6.zip", {}}, {7, "pack-7.zip", {}}}, "7");
    updater::write_local_version(version_file(), 7);
    StandInGame game(QStringLiteral(FAKE_GAME), root_file(u"game.exe"_s));
    QVERIFY(game.started());
    game_program = fs::to_path(root_file(u"game.exe"_s));
    const Recording r = run_worker({server.base_url()});

    QCOMPARE(r.events.last(), u"finished 1 0  7"_s);
    QVERIFY(r.events.contains(u"phase up_to_date"_s));
    QCOMPARE(r.notices, QStringList());
}

// With the record kept, every run leaves its closing line (the one logged) and, for a failure,
// what support needs: the code, the file and the system's error, with no folder of the player's.
void tst_UpdaterWorker::last_run_record_tells_support_data()
{
    QTest::addColumn<QByteArray>("digest"); // empty: the package's own
    QTest::addColumn<bool>("blocked_version_record");
    QTest::addColumn<QString>("closing_start");
    QTest::addColumn<QString>("code"); // empty: a success
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("system_error");
    QTest::newRow("an installed version: the closing line alone")
        << QByteArray() << false << u"update run: version 0, latest 5, installed 5;"_s << QString()
        << QString() << QString();
    QTest::newRow("a digest mismatch names the package")
        << QByteArray(64, 'a') << false
        << u"update run: version 0, latest 5, failed (package_corrupted) at 0;"_s
        << u"package_corrupted"_s << u"pack-5.zip"_s << QString();
    QTest::newRow("an install failure names the path and the system's error")
        << QByteArray() << true
        << u"update run: version 0, latest 5, failed (install_failed) at 0;"_s
        << u"install_failed"_s << u"game/update.ini.tmp"_s
        << u"%1 (error %2)"_s.arg(QString::fromStdString(std::generic_category().message(EISDIR)),
                                  QString::number(EISDIR));
}

void tst_UpdaterWorker::last_run_record_tells_support()
{
    QFETCH(QByteArray, digest);
    QFETCH(bool, blocked_version_record);
    QFETCH(QString, closing_start);
    QFETCH(QString, code);
    QFETCH(QString, file);
    QFETCH(QString, system_error);
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "pack-5.zip", digest.isEmpty() ? sha256_hex(packages[5]) : digest}}, "5");
    // A folder where the version's record goes through its temporary sibling: not even root
    // can open it as a file.
    if (blocked_version_record)
        QVERIFY(write_all(root_file(u"game/update.ini.tmp/keep"_s), "x"));
    last_run_file = true;
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.report.size(), 3);
    QVERIFY2(r.report[0].startsWith(closing_start), qPrintable(r.report[0]));
    QCOMPARE(r.report[1], file);
    QCOMPARE(r.report[2], system_error);
    QStringList expected{r.report[0]};
    if (!code.isEmpty())
        expected += u"code: "_s + code;
    if (!file.isEmpty())
        expected += u"file: "_s + file;
    if (!system_error.isEmpty())
        expected += u"system error: "_s + system_error;
    const QByteArray text = read_all(root_file(u"game/last-update.txt"_s));
    QCOMPARE(QString::fromUtf8(text).split(u'\n'), expected + QStringList{QString()});
    QVERIFY(!text.contains(root->path().toUtf8()));
}

// A run no source served says what each answered, in the client's English, not the engine's.
void tst_UpdaterWorker::last_run_record_names_what_each_source_answered()
{
    TestHttpServer first;
    TestHttpServer second;
    QVERIFY(first.listen() && second.listen());
    last_run_file = true;
    const Recording r = run_worker({first.base_url(), second.base_url()});
    QCOMPARE(r.error, u"network_unavailable"_s);
    QCOMPARE(r.report.value(1), QString()); // the index files of a source, not one of them
    QCOMPARE(r.report.value(2),
             u"%1: 404 Not Found; %2: 404 Not Found"_s.arg(first.base_url(), second.base_url()));
    const QByteArray text = read_all(root_file(u"game/last-update.txt"_s));
    const QByteArray detail =
        "\ncode: network_unavailable\nsystem error: " + r.report.value(2).toUtf8() + '\n';
    QVERIFY2(text.endsWith(detail), text.constData());
}

void tst_UpdaterWorker::last_run_record_holds_no_server_text_data()
{
    QTest::addColumn<QString>("broken"); // what the server answers with its own words
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("answer"); // what the record says the source answered
    QTest::newRow("the index not found, with a hostile reason phrase")
        << u"index"_s << 404 << u"network_unavailable"_s << u"404 Not Found"_s;
    QTest::newRow("the package unavailable, with a hostile reason phrase")
        << u"package"_s << 503 << u"download_failed"_s << u"503 Service Unavailable"_s;
    QTest::newRow("a status without a phrase of its own")
        << u"index"_s << 499 << u"network_unavailable"_s << u"499 Client Error"_s;
    QTest::newRow("a redirect to another origin")
        << u"index"_s << 302 << u"network_unavailable"_s << u"network_unavailable"_s;
    QTest::newRow("a trusted certificate naming no host of ours")
        << u"certificate"_s << 0 << u"network_unavailable"_s
        << u"SSL peer certificate or SSH remote key was not OK"_s;
}

// Regression: a 404's reason phrase was written word for word into the record support reads,
// where a hostile server could tell support what to tell the player.
void tst_UpdaterWorker::last_run_record_holds_no_server_text()
{
    QFETCH(QString, broken);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, answer);
    TestHttpServer plain;
    TestHttpServer misnamed(&misnamed_tls);
    QVERIFY(plain.listen() && misnamed.listen());
    TestHttpServer &server = broken == u"certificate" ? misnamed : plain;
    publish(server, {{5, "pack-5.zip", {}}}, "5");
    Response hostile;
    hostile.status = status;
    hostile.reason = HOSTILE_TEXT;
    hostile.body = HOSTILE_TEXT;
    hostile.headers = {{"Content-Type", "text/plain; " + QByteArray(HOSTILE_TEXT)},
                       {"Location", "http://evil.example/fix.exe"}};
    QString url = server.base_url();
    if (broken == u"index")
        server.route("/Launcher/Updates.xml", hostile);
    if (broken == u"package") {
        server.route("/Launcher/pack-5.zip", hostile);
        url += u"pack-5.zip"_s;
    }
    last_run_file = true;
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.error, code);
    QCOMPARE(r.report.value(2), url + u": "_s + answer);
    const QString record = QString::fromUtf8(read_all(root_file(u"game/last-update.txt"_s)));
    QVERIFY2(record.startsWith(r.report.value(0) + u'\n'), qPrintable(record));
    QVERIFY2(record.endsWith(u"\nsystem error: "_s + r.report.value(2) + u'\n'),
             qPrintable(record));
    for (const QString &text : {record, r.report.join(u'\n')}) {
        for (const QString &word : {u"Support"_s, u"evil"_s, u"fix.exe"_s})
            QVERIFY2(!text.contains(word, Qt::CaseInsensitive), qPrintable(text));
    }
}

// One run's account, not a log: the next run's replaces it.
void tst_UpdaterWorker::last_run_record_is_replaced_by_the_next_run()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "pack-5.zip", QByteArray(64, 'a')}}, "5");
    last_run_file = true;
    QCOMPARE(run_worker({server.base_url()}).error, u"package_corrupted"_s);
    publish(server, {{5, "pack-5.zip", sha256_hex(packages[5])}}, "5");
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.events.last(), u"finished 1 1  5"_s);
    QCOMPARE(read_all(root_file(u"game/last-update.txt"_s)), r.report[0].toUtf8() + '\n');
    QVERIFY(!QFile::exists(root_file(u"game/last-update.txt.tmp"_s)));
}

// A launcher built without the record writes nothing of its runs, failed or not.
void tst_UpdaterWorker::no_last_run_record_unless_built_for_it()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    publish(server, {{5, "pack-5.zip", QByteArray(64, 'a')}}, "5");
    const Recording r = run_worker({server.base_url()});
    QCOMPARE(r.error, u"package_corrupted"_s);
    QCOMPARE(r.report.value(1), u"pack-5.zip"_s);
    QVERIFY(!QFile::exists(root_file(u"game/last-update.txt"_s)));
    QVERIFY(!QFile::exists(root_file(u"game/last-update.txt.tmp"_s)));
}

LAUNCHER_GUILESS_TEST_MAIN(tst_UpdaterWorker)
#include "tst_updater_worker.moc"
