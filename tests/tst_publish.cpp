#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "fs/path_text.h"
#include "test_http_server.h"
#include "test_main.h"
#include "test_support.h"
#include "updater/formats/change_list.h"
#include "updater/formats/file_list.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/install/safe_extract.h"
#include "updater/run/run_to_completion.h"
#include "updater/run/updater_worker.h"

using namespace Qt::Literals::StringLiterals;
using fs::to_path;
using test_support::read_all;
using test_support::write_all;

namespace {

// The index as a directory published before packages carried their sizes held it.
QByteArray without_sizes(const QByteArray &manifest)
{
    return QString::fromUtf8(manifest)
        .remove(QRegularExpression(u"    <size>[0-9]+</size>\n"_s))
        .toUtf8();
}

struct Outcome {
    int code = -1;
    QString output;
};

// The tool run with `arguments`, in `working_dir` when one is given.
Outcome publish(const QStringList &arguments, const QString &working_dir = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(working_dir);
    process.start(QStringLiteral(PUBLISH_TOOL), arguments);
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// The same, while this thread's event loop runs, so a server of the test answers the tool.
Outcome publish_serving(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(QStringLiteral(PUBLISH_TOOL), arguments);
    if (!finished.wait(120000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

QStringList listing(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Every file below `root` with its bytes.
QMap<QString, QByteArray> tree_of(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        files.insert(QDir(root).relativeFilePath(file), read_all(file));
    }
    return files;
}

// Runs the tool with `arguments` under strace, killed at the `at`-th of the system calls
// `calls` (counted in each thread): whether it was killed before it ended by itself; nothing
// when it did not end at all.
std::optional<bool> killed_at(const QString &calls, int at, const QStringList &arguments)
{
    QProcess traced;
    test_support::start_traced(
        traced, QStringList{u"-f"_s, u"-o"_s, u"/dev/null"_s, u"-e"_s, u"trace="_s + calls, u"-e"_s,
                            u"inject=%1:signal=KILL:when=%2"_s.arg(calls).arg(at),
                            QStringLiteral(PUBLISH_TOOL)}
                    + arguments);
    if (!traced.waitForFinished(120000))
        return std::nullopt;
    return traced.exitCode() == 137 || traced.exitStatus() != QProcess::NormalExit;
}

// Makes `file` look `hours` old.
bool age(const QString &file, int hours)
{
    QFile handle(file);
    return handle.open(QIODevice::ReadWrite)
           && handle.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600LL * hours),
                                 QFileDevice::FileModificationTime);
}

struct FreshInstall {
    QMap<QString, QByteArray> files;
    int packages_fetched = 0;
    QString outcome;
};

// A real update run of a new player against the update directory, served over loopback.
FreshInstall fresh_install(const QString &update_dir)
{
    TestHttpServer server;
    FreshInstall result;
    if (!server.listen())
        return result;
    for (const QString &name : QDir(update_dir).entryList(QDir::Files))
        server.serve("/Launcher/" + name.toUtf8(), read_all(update_dir + u'/' + name));
    QTemporaryDir install;
    auto *worker = new updater::UpdaterWorker({server.base_url()},
                                              to_path(install.filePath(u"game/update.ini"_s)),
                                              to_path(install.path()));
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    result.outcome = u"%1 %2 %3"_s.arg(outcome.success).arg(outcome.error).arg(outcome.version);
    result.files = tree_of(install.path());
    for (const QByteArray &path : server.request_paths)
        result.packages_fetched += path.endsWith(".zip") ? 1 : 0;
    return result;
}

// Writes over the change list `entry` names in `update_dir` one that makes its list from
// nothing, as a change list of another tree would; with `named`, Updates.xml names the new one.
bool replace_change_list(const QString &update_dir, const updater::UpdateEntry &entry, bool named)
{
    const QByteArray other = updater::compressed_change_list(updater::changes_between(
        updater::FileList(),
        updater::parse_file_list(read_all(update_dir + u'/' + entry.files->filename))));
    if (!write_all(update_dir + u'/' + entry.changes->filename, other))
        return false;
    if (!named)
        return true;
    const QString index = update_dir + u"/Updates.xml"_s;
    QByteArray manifest = read_all(index);
    manifest.replace(entry.changes->sha256.hex(), updater::Sha256Digest::of(other).hex());
    manifest.replace(QByteArray("<changes-size>" + QByteArray::number(entry.changes->size) + '<'),
                     QByteArray("<changes-size>" + QByteArray::number(other.size()) + '<'));
    return write_all(index, manifest);
}

// The versions whose tree a check of `update_dir` proved, by its JSON document; nothing when
// the check did not pass.
std::optional<QList<int>> proven_by_check(const QString &update_dir, const QStringList &options)
{
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL),
                  QStringList{u"check"_s, update_dir, u"--json"_s} + options);
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(process.readAllStandardOutput());
    QList<int> versions;
    for (const QJsonValue &version : document[u"proven_versions"_s].toArray())
        versions.append(version.toInt());
    return versions;
}

} // namespace

class tst_Publish : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void publishes_full_and_changed_packages_a_launcher_reads();
    void refuses_bad_input_without_touching_the_directory_data();
    void refuses_bad_input_without_touching_the_directory();
    void hostile_trees_and_keys_are_refused_data();
    void hostile_trees_and_keys_are_refused();
    void add_refuses_a_tree_holding_the_launchers_records_data();
    void add_refuses_a_tree_holding_the_launchers_records();
    void a_history_bringing_the_launchers_records_gets_no_lists_data();
    void a_history_bringing_the_launchers_records_gets_no_lists();
    void add_and_check_warn_when_a_version_drops_the_launchers_files_data();
    void add_and_check_warn_when_a_version_drops_the_launchers_files();
    void two_publishes_at_once_never_lose_a_tree();
    void killed_at_any_step_the_same_add_works_again();
    void add_takes_the_latest_tree_from_its_cache_data();
    void add_takes_the_latest_tree_from_its_cache();
    void a_file_of_the_same_size_and_time_is_read_again_data();
    void a_file_of_the_same_size_and_time_is_read_again();
    void add_of_the_published_tree_says_so_data();
    void add_of_the_published_tree_says_so();
    void killed_while_packing_on_every_core_the_same_add_works_again_data();
    void killed_while_packing_on_every_core_the_same_add_works_again();
    void a_large_member_deflated_in_blocks_unpacks_as_it_was();
    void the_tool_explains_itself_data();
    void the_tool_explains_itself();
    void dry_run_writes_nothing();
    void json_carries_what_was_done_and_found_data();
    void json_carries_what_was_done_and_found();
    void every_writing_command_has_a_dry_run_data();
    void every_writing_command_has_a_dry_run();
    void check_verifies_the_statement_against_its_key_data();
    void check_verifies_the_statement_against_its_key();
    void check_finds_problems_data();
    void check_finds_problems();
    void check_simulates_an_update_run();
    void help_names_the_guide_section_data();
    void help_names_the_guide_section();
    void check_simulate_tells_a_failure_as_support_reads_it();
    void check_proves_each_version_once_data();
    void check_proves_each_version_once();
    void check_finds_a_proven_package_that_changed();
    void check_records_each_change_list_by_its_digests();
    void check_proves_a_changed_list_again_data();
    void check_proves_a_changed_list_again();
    void checks_in_turn_each_prove_only_the_new_versions();
    void expiry_is_checked_and_resign_renews_it();
    void keygen_keeps_the_private_key_private();
    void serial_ahead_of_the_clock_stops_signing_data();
    void serial_ahead_of_the_clock_stops_signing();
    void resign_signs_the_sizes_of_an_older_directory();
    void squash_keeps_what_a_fresh_install_ends_with_data();
    void squash_keeps_what_a_fresh_install_ends_with();
    void squash_says_what_dropping_the_history_costs_data();
    void squash_says_what_dropping_the_history_costs();
    void squash_refuses_bad_input_data();
    void squash_refuses_bad_input();
    void squash_publishes_a_tree_as_a_snapshot_once_data();
    void squash_publishes_a_tree_as_a_snapshot_once();
    void writing_commands_name_in_json_what_they_wrote_data();
    void writing_commands_name_in_json_what_they_wrote();
    void keys_report_counts_the_players_trusting_each_key();
    void keys_report_reads_rotated_logs_and_says_what_it_cannot_count_data();
    void keys_report_reads_rotated_logs_and_says_what_it_cannot_count();
    void signing_with_a_new_key_says_who_would_be_left_behind_data();
    void signing_with_a_new_key_says_who_would_be_left_behind();
    void a_key_a_rotation_replaced_never_signs_again();
    void prune_removes_only_old_packages_nobody_names();
    void check_reports_leftovers_and_prune_removes_them();
    void full_disk_leaves_the_directory_as_it_was();
    void full_disk_at_any_step_then_the_same_add_works();
    void push_copies_the_named_files_then_the_index_data();
    void push_copies_the_named_files_then_the_index();
    void push_stops_before_the_index_when_a_copy_fails_data();
    void push_stops_before_the_index_when_a_copy_fails();
    void push_refuses_a_folder_a_launcher_would_not_accept();
    void push_replaces_a_statement_of_the_same_size_and_time_data();
    void push_replaces_a_statement_of_the_same_size_and_time();
    void push_takes_local_paths_as_local_data();
    void push_takes_local_paths_as_local();
    void push_refuses_a_destination_that_reads_as_an_option_data();
    void push_refuses_a_destination_that_reads_as_an_option();
    void check_of_a_url_reads_what_is_served_data();
    void check_of_a_url_reads_what_is_served();

private:
    // The destination `push` gets for a row's transport, for a folder at `served`.
    QString destination_for(const QString &transport, const QString &served);
    // Version 1 published in upd/ (signed with `key` when given) and pushed to served/ through
    // `transport`: the destination, empty when either failed.
    QString pushed_version_1(const QString &transport, const QString &key);
    // Four versions: files added, one replaced in every version, one moved between folders.
    void publish_history(const QString &update_dir);

private:
    QString path(const QString &relative) const { return dir->filePath(relative); }
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_Publish::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    QVERIFY(write_all(path(u"v1/game/data.bin"_s), QByteArray(100000, 'a')));
    QVERIFY(write_all(path(u"v1/readme.txt"_s), "read me"));
    QVERIFY(write_all(path(u"v2/game/data.bin"_s), QByteArray(100000, 'b')));
    QVERIFY(write_all(path(u"v2/readme.txt"_s), "read me"));
    QVERIFY(write_all(path(u"v2/game/ação.txt"_s), "novo"));
}

// What a push test gave its transports goes with it.
void tst_Publish::cleanup()
{
    qunsetenv("RSYNC_RSH");
    qunsetenv("RCLONE_CONFIG_DEPLOYTARGET_TYPE");
}

void tst_Publish::publishes_full_and_changed_packages_a_launcher_reads()
{
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    const Outcome second = publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--changed-since"_s,
                                    path(u"v1"_s), u"--name"_s, u"brennoch"_s});
    QCOMPARE(second.code, 0);
    // Each version's list goes beside its package, under a name its content decides.
    const QStringList files = listing(path(u"upd"_s));
    QCOMPARE(files.filter(QRegularExpression(u"^files-[0-9a-f]{24}\\.txt$"_s)).size(), 2);
    // And the second's changes from the first, compressed, named the same way.
    QCOMPARE(files.filter(QRegularExpression(u"^changes-[0-9a-f]{24}\\.zst$"_s)).size(), 1);
    QCOMPARE(
        files.filter(QRegularExpression(u"^(?!files-|changes-)"_s)),
        (QStringList{u".brennoch-publish.cache"_s, u".brennoch-publish.lock"_s, u"Updates.xml"_s,
                     u"brennoch-2.zip"_s, u"game-1.zip"_s, u"version.txt"_s}));

    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s))));
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[1].version, 2);
    QCOMPARE(entries[1].filename, u"brennoch-2.zip"_s);
    QCOMPARE(*entries[1].sha256, updater::sha256_of_file(to_path(path(u"upd/brennoch-2.zip"_s))));
    QCOMPARE(updater::parse_version_text(QString::fromUtf8(read_all(path(u"upd/version.txt"_s))))
                 .value_or(-1),
             2);

    // Only what changed goes into the second package, with its UTF-8 name intact.
    QTemporaryDir out;
    updater::_safe_extract(to_path(path(u"upd/brennoch-2.zip"_s)), to_path(out.path()));
    QCOMPARE(listing(out.filePath(u"game"_s)), (QStringList{u"ação.txt"_s, u"data.bin"_s}));
    QVERIFY(!QFileInfo::exists(out.filePath(u"readme.txt"_s)));
    QCOMPARE(publish({u"check"_s, path(u"upd"_s)}).code, 0);
}

void tst_Publish::refuses_bad_input_without_touching_the_directory_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("message");
    QTest::newRow("unreadable tree") << u"missing tree"_s << u"not a readable directory"_s;
    QTest::newRow("version not above the last")
        << u"old version"_s << u"above the last version (1)"_s;
    QTest::newRow("name with a backslash") << u"backslash"_s << u"not a safe package member name"_s;
    QTest::newRow("malformed index") << u"malformed"_s << u"Updates.xml cannot be used"_s;
    // The directory knows its tree: a previous tree that is not it would make players keep
    // files or miss changes.
    QTest::newRow("a previous tree that is not the published one")
        << u"wrong previous"_s << u"is not the published tree: game/data.bin differs"_s;
    QTest::newRow("a key that is not one") << u"bad key"_s << u"no Ed25519 private key"_s;
}

void tst_Publish::refuses_bad_input_without_touching_the_directory()
{
    QFETCH(QString, case_name);
    QFETCH(QString, message);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    QStringList arguments{u"add"_s, path(u"upd"_s), path(u"v2"_s)};
    if (case_name == u"missing tree")
        arguments[2] = path(u"nowhere"_s);
    if (case_name == u"old version")
        arguments += {u"--version"_s, u"1"_s};
    if (case_name == u"backslash")
        QVERIFY(write_all(path(u"v2/game\\evil.txt"_s), "x"));
    if (case_name == u"malformed")
        QVERIFY(write_all(path(u"upd/Updates.xml"_s), "<updates><update>"));
    if (case_name == u"wrong previous")
        arguments += {u"--changed-since"_s, path(u"v2"_s)};
    if (case_name == u"bad key") {
        QVERIFY(write_all(path(u"key.pem"_s), "not a key"));
        arguments += {u"--sign"_s, path(u"key.pem"_s)};
    }
    const QStringList before = listing(path(u"upd"_s));
    const QByteArray manifest = read_all(path(u"upd/Updates.xml"_s));
    const Outcome outcome = publish(arguments);
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.output.contains(message), qPrintable(outcome.output));
    QCOMPARE(listing(path(u"upd"_s)), before);
    QCOMPARE(read_all(path(u"upd/Updates.xml"_s)), manifest);
}

void tst_Publish::hostile_trees_and_keys_are_refused_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QStringList>("messages"); // every one of them, in one refusal
    QTest::newRow("names Windows cannot hold, all named at once")
        << u"names"_s
        << QStringList{u"CON: a name Windows cannot hold"_s,
                       u"game/nul.txt: a name"_s,
                       u"Data/AUX: a name"_s,
                       u"game/q?.txt: a name"_s,
                       u"game/trailing.: a name"_s,
                       u"game/pipe|.txt: a name"_s};
    QTest::newRow("two names that differ only in letter case")
        << u"case"_s << QStringList{u"only in letter case, and Windows holds one of them"_s};
    QTest::newRow("a private key in the tree")
        << u"private key"_s << QStringList{u"game/deploy.pem holds a private key"_s};
    QTest::newRow("the update directory inside the tree")
        << u"update dir inside"_s << QStringList{u"lies inside the game tree"_s};
    QTest::newRow("the signing key inside the tree")
        << u"key inside tree"_s
        << QStringList{u"the signing key"_s, u"lies inside the game tree"_s};
    QTest::newRow("the signing key inside the update directory")
        << u"key inside update dir"_s
        << QStringList{u"lies inside the update directory, which is served to everyone"_s};
    QTest::newRow("another key than the one the folder is signed with")
        << u"other key"_s << QStringList{u"the folder is signed with the key"_s, u"--new-key"_s};
    QTest::newRow("a version far above the last")
        << u"typo"_s << QStringList{u"more than 1000 above the last version (1)"_s, u"--force"_s};
    // Regression: the link was named by its target's path, "data/real.txt".
    QTest::newRow("a symbolic link, named by its own path")
        << u"link"_s << QStringList{u"sub/alias.txt: a symbolic link, which is not packed"_s};
}

// Whatever the operator hands the tool by mistake, every player's install stays sound: the tool
// refuses with a message naming each problem, and the folder stays as it was.
void tst_Publish::hostile_trees_and_keys_are_refused()
{
    QFETCH(QString, case_name);
    QFETCH(QStringList, messages);
    const QString tree = path(u"v2"_s);
    QString update_dir = path(u"upd"_s);
    QStringList extra;
    if (case_name == u"update dir inside")
        update_dir = tree + u"/site/Launcher"_s;
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    const bool signed_first = case_name == u"other key";
    QCOMPARE(
        publish(QStringList{u"add"_s, update_dir, path(u"v1"_s)}
                + (signed_first ? QStringList{u"--sign"_s, path(u"key.pem"_s)} : QStringList{}))
            .code,
        0);
    if (case_name == u"names") {
        for (const QString &name : {u"CON"_s, u"game/nul.txt"_s, u"Data/AUX/x.txt"_s,
                                    u"game/q?.txt"_s, u"game/trailing."_s, u"game/pipe|.txt"_s})
            QVERIFY(write_all(tree + u'/' + name, "x"));
    }
    if (case_name == u"case") {
        QVERIFY(write_all(tree + u"/Readme.txt"_s, "a"));
        QVERIFY(write_all(tree + u"/README.TXT"_s, "b"));
    }
    if (case_name == u"private key") {
        QVERIFY(write_all(tree + u"/game/deploy.pem"_s,
                          "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n"
                          "-----END PRIVATE KEY-----\n"));
    }
    if (case_name == u"key inside tree") {
        QVERIFY(QDir().mkpath(tree + u"/keys"_s));
        QCOMPARE(publish({u"keygen"_s, tree + u"/keys/operator.pem"_s}).code, 0);
        // Only the path decides: the key itself would be refused as a private key too.
        extra = {u"--sign"_s, tree + u"/keys/operator.pem"_s};
    }
    if (case_name == u"key inside update dir") {
        QCOMPARE(publish({u"keygen"_s, update_dir + u"/operator.pem"_s}).code, 0);
        extra = {u"--sign"_s, update_dir + u"/operator.pem"_s};
    }
    if (case_name == u"other key") {
        QCOMPARE(publish({u"keygen"_s, path(u"other.pem"_s)}).code, 0);
        extra = {u"--sign"_s, path(u"other.pem"_s)};
    }
    if (case_name == u"typo")
        extra = {u"--version"_s, u"5000"_s};
    if (case_name == u"link") {
        QVERIFY(write_all(tree + u"/data/real.txt"_s, "real"));
        QVERIFY(QDir().mkpath(tree + u"/sub"_s));
        QVERIFY(QFile::link(u"../data/real.txt"_s, tree + u"/sub/alias.txt"_s));
    }
    const QMap<QString, QByteArray> before = tree_of(update_dir);
    const Outcome outcome = publish(QStringList{u"add"_s, update_dir, tree} + extra);
    QCOMPARE(outcome.code, 1);
    for (const QString &message : messages)
        QVERIFY2(outcome.output.contains(message), qPrintable(outcome.output));
    QCOMPARE(tree_of(update_dir), before);
    if (case_name == u"typo")
        QCOMPARE(publish(QStringList{u"add"_s, update_dir, tree, u"--force"_s} + extra).code, 0);
    if (case_name == u"other key") {
        QCOMPARE(publish(QStringList{u"add"_s, update_dir, tree, u"--new-key"_s} + extra).code, 0);
        QVERIFY(publish({u"check"_s, update_dir, u"--sign"_s, path(u"other.pem"_s)}).code == 0);
    }
}

void tst_Publish::add_refuses_a_tree_holding_the_launchers_records_data()
{
    QTest::addColumn<QStringList>("files"); // put into the tree
    QTest::addColumn<QStringList>("named"); // every one of them, in one refusal
    QTest::newRow("the installed version")
        << QStringList{u"game/update.ini"_s} << QStringList{u"game/update.ini"_s};
    QTest::newRow("the installed version's list")
        << QStringList{u"game/update.files"_s} << QStringList{u"game/update.files"_s};
    QTest::newRow("the newest publication seen")
        << QStringList{u"game/publication.ini"_s} << QStringList{u"game/publication.ini"_s};
    QTest::newRow("a record's temporary sibling")
        << QStringList{u"game/update.ini.tmp"_s} << QStringList{u"game/update.ini.tmp"_s};
    QTest::newRow("the download cache, named once for all it holds")
        << QStringList{u".launcher_cache/game-1.zip"_s, u".launcher_cache/x/y.part"_s}
        << QStringList{u".launcher_cache: a name starting with .launcher_"_s};
    QTest::newRow("a .launcher_ name in a folder")
        << QStringList{u"data/.launcher_aside"_s} << QStringList{u"data/.launcher_aside"_s};
    // Players' Windows holds one name for both.
    QTest::newRow("a record in other letter case")
        << QStringList{u"game/Update.INI"_s} << QStringList{u"game/Update.INI"_s};
    QTest::newRow("every one of them")
        << QStringList{u"game/update.ini"_s, u"game/update.files"_s, u"game/publication.ini"_s,
                       u".launcher_old/a"_s}
        << QStringList{u"game/update.ini: one of the launcher's own records"_s,
                       u"game/update.files: one of the launcher's own records"_s,
                       u"game/publication.ini: one of the launcher's own records"_s,
                       u".launcher_old: a name starting with .launcher_"_s};
}

// The launcher's records say what it installed, what it may remove and which publication it
// trusts: a package that brings one would overwrite them on every player's machine.
void tst_Publish::add_refuses_a_tree_holding_the_launchers_records()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, named);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    for (const QString &file : files)
        QVERIFY(write_all(path(u"v2/"_s + file), "3\n"));
    const QMap<QString, QByteArray> before = tree_of(path(u"upd"_s));
    for (const QStringList &extra : {QStringList{u"--dry-run"_s}, QStringList{}}) {
        const Outcome outcome =
            publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v2"_s)} + extra);
        QCOMPARE(outcome.code, 1);
        QVERIFY2(outcome.output.contains(u"the game tree holds what no player should receive"_s),
                 qPrintable(outcome.output));
        for (const QString &name : named)
            QVERIFY2(outcome.output.contains(u"\n  "_s + name), qPrintable(outcome.output));
        QCOMPARE(tree_of(path(u"upd"_s)), before);
    }
}

void tst_Publish::a_history_bringing_the_launchers_records_gets_no_lists_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the update directory
    QTest::newRow("add") << QStringList{u"add"_s, u"UPD"_s, u"TREE"_s};
    QTest::newRow("revert") << QStringList{u"revert"_s, u"UPD"_s, u"--to"_s, u"1"_s};
    QTest::newRow("squash") << QStringList{u"squash"_s, u"UPD"_s};
}

// A folder published before versions carried lists, whose first package someone made by hand
// with a record in it: with a list, launchers would refuse that version, so no command gives
// the history lists, and the folder stays as it was.
void tst_Publish::a_history_bringing_the_launchers_records_gets_no_lists()
{
    QFETCH(QStringList, arguments);
    const QString update_dir = path(u"upd"_s);
    QVERIFY(write_all(path(u"hand-1/game.exe"_s), "exe"));
    QVERIFY(write_all(path(u"hand-1/game/update.ini"_s), "1\n"));
    QVERIFY(write_all(path(u"hand-2/game.exe"_s), "exe 2"));
    QVERIFY(QDir().mkpath(update_dir));
    QByteArray manifest = "<updates>";
    for (int version = 1; version <= 2; ++version) {
        const QString package = update_dir + u"/game-%1.zip"_s.arg(version);
        QVERIFY(test_support::run(u"zip"_s, {u"-q"_s, u"-r"_s, package, u"."_s},
                                  path(u"hand-%1"_s.arg(version))));
        manifest += "<update><version>" + QByteArray::number(version) + "</version><file>game-"
                    + QByteArray::number(version) + ".zip</file><sha256>"
                    + updater::sha256_of_file(to_path(package)).hex() + "</sha256></update>";
    }
    QVERIFY(write_all(update_dir + u"/Updates.xml"_s, manifest + "</updates>\n"));
    QVERIFY(write_all(update_dir + u"/version.txt"_s, "2\n"));
    const QMap<QString, QByteArray> before = tree_of(update_dir);
    arguments.replaceInStrings(u"UPD"_s, update_dir);
    arguments.replaceInStrings(u"TREE"_s, path(u"v1"_s));
    const Outcome outcome = publish(arguments);
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.output.contains(u"version 1 of the history leaves game/update.ini, which only "
                                     "the launcher writes"_s),
             qPrintable(outcome.output));
    QMap<QString, QByteArray> after = tree_of(update_dir);
    after.remove(u".brennoch-publish.lock"_s); // the command's lock, which it holds while it runs
    QCOMPARE(after, before);
}

void tst_Publish::add_and_check_warn_when_a_version_drops_the_launchers_files_data()
{
    QTest::addColumn<QString>("file"); // in version 1, not in version 2
    QTest::addColumn<bool>("warned");
    QTest::newRow("the Windows launcher") << u"brennoch-launcher.exe"_s << true;
    QTest::newRow("the launcher this build ships") << u"brennoch-launcher"_s << true;
    QTest::newRow("the launcher in other letter case") << u"Brennoch-Launcher.EXE"_s << true;
    QTest::newRow("a game file") << u"game/old.bin"_s << false;
    QTest::newRow("a file of the launcher's name in a folder")
        << u"docs/brennoch-launcher.txt"_s << false;
}

// Launchers never remove their own files: a version that lacks one leaves every player the copy
// they have, which the operator should know of; it is not a reason to stop.
void tst_Publish::add_and_check_warn_when_a_version_drops_the_launchers_files()
{
    QFETCH(QString, file);
    QFETCH(bool, warned);
    QVERIFY(write_all(path(u"v1/"_s + file), "launcher 1"));
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    const QString warning =
        u"warning: version 2 drops %1, one of the launcher's own files; launchers never remove "
        "their own files"_s.arg(file);
    for (const QStringList &extra : {QStringList{u"--dry-run"_s}, QStringList{}}) {
        const Outcome added = publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v2"_s)} + extra);
        QCOMPARE(added.code, 0);
        QVERIFY2(added.output.contains(warning) == warned, qPrintable(added.output));
    }
    const Outcome checked = publish({u"check"_s, path(u"upd"_s)});
    QCOMPARE(checked.code, 0);
    QVERIFY2(checked.output.contains(warning) == warned, qPrintable(checked.output));
    QVERIFY2(!checked.output.contains(u"version 1 drops"_s), qPrintable(checked.output));
}

// Two operators, or a timer and an operator, publish at the same moment: each version is
// whole, or one of them is refused, and a package name never stands for two contents.
void tst_Publish::two_publishes_at_once_never_lose_a_tree()
{
    QVERIFY(write_all(path(u"v3/game/data.bin"_s), QByteArray(3000000, 'c')));
    QProcess first;
    QProcess second;
    for (QProcess *process : {&first, &second})
        process->setProcessChannelMode(QProcess::MergedChannels);
    first.start(QStringLiteral(PUBLISH_TOOL), {u"add"_s, path(u"upd"_s), path(u"v2"_s)});
    second.start(QStringLiteral(PUBLISH_TOOL), {u"add"_s, path(u"upd"_s), path(u"v3"_s)});
    QVERIFY(first.waitForFinished(120000) && second.waitForFinished(120000));
    const QString said = QString::fromUtf8(first.readAll() + second.readAll());
    const int published = (first.exitCode() == 0) + (second.exitCode() == 0);
    QVERIFY2(published >= 1, qPrintable(said));
    if (published == 1)
        QVERIFY2(said.contains(u"a publish is under way"_s), qPrintable(said));
    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s))));
    QCOMPARE(entries.size(), published);
    QCOMPARE(publish({u"check"_s, path(u"upd"_s)}).code, 0);
    // The last version's tree is one of the two trees, whole.
    const FreshInstall install = fresh_install(path(u"upd"_s));
    QCOMPARE(install.outcome, u"1  %1"_s.arg(published));
    QVERIFY(install.files.value(u"game/data.bin"_s) == QByteArray(100000, 'b')
            || install.files.value(u"game/data.bin"_s) == QByteArray(3000000, 'c'));
}

// Killed at each rename (the list's, the package's, each index file's) and each file it
// creates, the same command run again succeeds and leaves nothing behind.
void tst_Publish::add_takes_the_latest_tree_from_its_cache_data()
{
    QTest::addColumn<QString>("damage"); // what happens to the cache before the third add
    QTest::addColumn<bool>("installs_history");
    QTest::newRow("kept as the last add left it") << QString() << false;
    QTest::newRow("the cache folder removed") << u"remove folder"_s << true;
    QTest::newRow("a kept copy missing") << u"remove copy"_s << true;
    QTest::newRow("a kept copy changed, same size") << u"change copy"_s << true;
    QTest::newRow("the record of the tree removed") << u"remove record"_s << false;
}

// The third add diffs against version 2, whose files the cache keeps: with the cache as the
// last add left it nothing of the history is installed, and whatever happened to the cache the
// packages are the ones an intact cache gives.
void tst_Publish::add_takes_the_latest_tree_from_its_cache()
{
    QFETCH(QString, damage);
    QFETCH(bool, installs_history);
    QByteArray data(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761U) >> 13);
    for (int v = 1; v <= 3; ++v) {
        data.replace(1000 * v, 50, QByteArray(50, static_cast<char>('0' + v)));
        QVERIFY(write_all(path(u"t%1/game/world.pak"_s.arg(v)), data));
        QVERIFY(write_all(path(u"t%1/readme.txt"_s.arg(v)), "version " + QByteArray::number(v)));
        QVERIFY(write_all(path(u"t%1/game/same.txt"_s.arg(v)), "never changes"));
    }
    for (const QString &update_dir : {path(u"intact"_s), path(u"upd"_s)}) {
        QCOMPARE(publish({u"add"_s, update_dir, path(u"t1"_s)}).code, 0);
        QCOMPARE(publish({u"add"_s, update_dir, path(u"t2"_s)}).code, 0);
    }
    const QString cache = path(u"upd/.brennoch-publish.cache"_s);
    const QString copy = cache + u"/files/"_s
                         + updater::sha256_of_file(to_path(path(u"t2/game/world.pak"_s))).text();
    QVERIFY(QFileInfo::exists(copy));
    if (damage == u"remove folder")
        QVERIFY(QDir(cache).removeRecursively());
    else if (damage == u"remove copy")
        QVERIFY(QFile::remove(copy));
    else if (damage == u"change copy")
        QVERIFY(write_all(copy, QByteArray(300000, 'x')));
    else if (damage == u"remove record")
        QVERIFY(QFile::remove(cache + u"/published.txt"_s));

    const Outcome intact = publish({u"add"_s, path(u"intact"_s), path(u"t3"_s)});
    QVERIFY2(intact.code == 0 && !intact.output.contains(u"installing"_s),
             qPrintable(intact.output));
    const Outcome third = publish({u"add"_s, path(u"upd"_s), path(u"t3"_s)});
    QVERIFY2(third.code == 0, qPrintable(third.output));
    QCOMPARE(third.output.contains(u"installing version 2 once"_s), installs_history);
    QVERIFY(QFileInfo::exists(path(u"upd/game-3-from-2.zip"_s)));
    for (const QString &package : {u"game-3.zip"_s, u"game-3-from-2.zip"_s}) {
        QTemporaryDir expected;
        QTemporaryDir made;
        QVERIFY(expected.isValid() && made.isValid());
        updater::_safe_extract(to_path(path(u"intact/"_s + package)), to_path(expected.path()));
        updater::_safe_extract(to_path(path(u"upd/"_s + package)), to_path(made.path()));
        QCOMPARE(tree_of(made.path()), tree_of(expected.path()));
    }
    QCOMPARE(read_all(path(u"upd/Updates.xml"_s)).size(),
             read_all(path(u"intact/Updates.xml"_s)).size());
    QCOMPARE(publish({u"check"_s, path(u"upd"_s)}).code, 0);
    // Afterwards the cache holds version 3's files, and those alone.
    const QStringList kept = QDir(cache + u"/files"_s).entryList(QDir::Files | QDir::Hidden);
    QStringList wanted;
    for (const QString &file : {u"game/world.pak"_s, u"readme.txt"_s, u"game/same.txt"_s})
        wanted.append(updater::sha256_of_file(to_path(path(u"t3/"_s + file))).text());
    wanted.sort();
    QCOMPARE(kept, wanted);
}

void tst_Publish::a_file_of_the_same_size_and_time_is_read_again_data()
{
    QTest::addColumn<QString>("second_tree");
    QTest::addColumn<int>("hours_old"); // how old both files look
    QTest::newRow("the same folder, rewritten within the clock's tick") << u"s1"_s << 0;
    QTest::newRow("another folder, a file of the same size and time") << u"s2"_s << 1;
}

// Regression: on a file system whose clock counts whole seconds (Windows' through the C
// library), a file rewritten right after it was published, or the same-sized file of the next
// tree's folder written in the same second, kept the recorded time and size, and add took the
// recorded digest: the change was never published.
void tst_Publish::a_file_of_the_same_size_and_time_is_read_again()
{
    QFETCH(QString, second_tree);
    QFETCH(int, hours_old);
    const std::filesystem::path first = to_path(path(u"s1/game/rules.txt"_s));
    const std::filesystem::path second = to_path(path(second_tree + u"/game/rules.txt"_s));
    QVERIFY(write_all(path(u"s1/game/rules.txt"_s), "rule one"));
    const std::filesystem::file_time_type time =
        std::filesystem::last_write_time(first) - std::chrono::hours(hours_old);
    std::filesystem::last_write_time(first, time);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"s1"_s)}).code, 0);
    QVERIFY(write_all(path(second_tree + u"/game/rules.txt"_s), "rule two"));
    std::filesystem::last_write_time(second, time);
    const Outcome next = publish({u"add"_s, path(u"upd"_s), path(second_tree)});
    QVERIFY2(next.code == 0 && next.output.contains(u"Published game-2.zip"_s),
             qPrintable(next.output));
}

void tst_Publish::killed_at_any_step_the_same_add_works_again()
{
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    const QStringList sign{u"--sign"_s, path(u"key.pem"_s)};
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v1"_s)} + sign).code, 0);
    const QString calls = u"rename,renameat,renameat2,openat"_s;
    int killed = 0;
    for (int at = 1;; ++at) {
        QVERIFY(at < 500);
        const QString update_dir = path(u"upd-%1"_s.arg(at));
        QVERIFY(test_support::run(u"cp"_s, {u"-a"_s, path(u"upd"_s), update_dir}));
        const std::optional<bool> killed_here =
            killed_at(calls, at, QStringList{u"add"_s, update_dir, path(u"v2"_s)} + sign);
        QVERIFY(killed_here);
        const bool was_killed = *killed_here;
        if (was_killed) {
            const Outcome again = publish(QStringList{u"add"_s, update_dir, path(u"v2"_s)} + sign);
            QVERIFY2(again.code == 0, qPrintable(again.output));
        }
        QCOMPARE(publish({u"check"_s, update_dir, u"--sign"_s, path(u"key.pem"_s)}).code, 0);
        const QStringList left = listing(update_dir);
        QVERIFY2(left.filter(QRegularExpression(u"\\.partial|\\.tmp$"_s)).isEmpty(),
                 qPrintable(left.join(u' ')));
        QCOMPARE(updater::parse_updates(QString::fromUtf8(read_all(update_dir + u"/Updates.xml"_s)))
                     .size(),
                 2);
        if (!was_killed)
            break;
        ++killed;
    }
    QVERIFY2(killed >= 5, qPrintable(QString::number(killed)));
}

void tst_Publish::add_of_the_published_tree_says_so_data()
{
    QTest::addColumn<bool>("signed_");
    QTest::addColumn<QString>("cut_off"); // what the earlier run did not write: "", or the file
    QTest::addColumn<bool>("dry_run");
    QTest::newRow("the same add again") << false << QString() << false;
    QTest::newRow("the same add again as a dry run") << false << QString() << true;
    QTest::newRow("the same signed add again") << true << QString() << false;
    QTest::newRow("cut off before version.txt") << false << u"version.txt"_s << false;
    QTest::newRow("cut off before version.txt, as a dry run") << false << u"version.txt"_s << true;
    QTest::newRow("signed, cut off before version.txt") << true << u"version.txt"_s << false;
    QTest::newRow("signed, cut off before the statement") << true << u"publication.txt"_s << false;
}

// The tree published last is published: the same add again says so and succeeds, and finishes
// the index files a cut-off run left unfinished.
void tst_Publish::add_of_the_published_tree_says_so()
{
    QFETCH(bool, signed_);
    QFETCH(QString, cut_off);
    QFETCH(bool, dry_run);
    QStringList sign;
    if (signed_) {
        QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
        sign = QStringList{u"--sign"_s, path(u"key.pem"_s)};
    }
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v1"_s)} + sign).code, 0);
    const QMap<QString, QByteArray> first = tree_of(path(u"upd"_s));
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v2"_s)} + sign).code, 0);
    const QMap<QString, QByteArray> published = tree_of(path(u"upd"_s));
    // The earlier run stopped before this file: it still holds what the first version wrote.
    if (!cut_off.isEmpty())
        QVERIFY(write_all(path(u"upd/"_s + cut_off), first.value(cut_off)));
    const QMap<QString, QByteArray> before = tree_of(path(u"upd"_s));
    const Outcome again = publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v2"_s)} + sign
                                  + (dry_run ? QStringList{u"--dry-run"_s} : QStringList()));
    QVERIFY2(again.code == 0, qPrintable(again.output));
    QVERIFY2(again.output.contains(u"already published as version 2"_s), qPrintable(again.output));
    if (dry_run) {
        QCOMPARE(tree_of(path(u"upd"_s)), before);
        return;
    }
    const QMap<QString, QByteArray> after = tree_of(path(u"upd"_s));
    QCOMPARE(after.keys(), published.keys());
    QCOMPARE(after.value(u"Updates.xml"_s), published.value(u"Updates.xml"_s));
    QCOMPARE(after.value(u"version.txt"_s), QByteArray("2\n"));
    const QStringList check_key = signed_ ? sign : QStringList();
    const Outcome checked = publish(QStringList{u"check"_s, path(u"upd"_s)} + check_key);
    QVERIFY2(checked.code == 0, qPrintable(checked.output));
}

// Killed at each rename while the package is deflated on several cores into side archives (the
// cores' own renames first: libzip writes each under a random name, then renames it), the same
// add run again publishes the tree once, leaves no partial file, and a third run finds it
// published.
void tst_Publish::killed_while_packing_on_every_core_the_same_add_works_again_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("mebibytes"); // of each
    // More than the 8 MiB that go to several cores, each file on one.
    QTest::newRow("several files, each deflated whole") << 4 << 3;
    // One file above 16 MiB, in blocks on every core.
    QTest::newRow("one large file, deflated in blocks") << 1 << 17;
}

void tst_Publish::killed_while_packing_on_every_core_the_same_add_works_again()
{
    QFETCH(int, files);
    QFETCH(int, mebibytes);
    if (std::thread::hardware_concurrency() < 2)
        QSKIP("one core deflates the package alone, without side archives");
    // Text deflates well.
    QByteArray text;
    for (qint64 i = 0; text.size() < mebibytes * 1024 * 1024; ++i)
        text += "line " + QByteArray::number(i * 7919 % 100003) + " of the game's script\n";
    for (int i = 0; i < files; ++i)
        QVERIFY(write_all(path(u"big/game/script-%1.txt"_s.arg(i)), text + QByteArray::number(i)));
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    // The new version's list, as a run cut off after writing it left it: the run then renames
    // nothing before the cores rename their side archives.
    QVERIFY(test_support::run(u"cp"_s, {u"-a"_s, path(u"upd"_s), path(u"listed"_s)}));
    QCOMPARE(publish({u"add"_s, path(u"listed"_s), path(u"big"_s)}).code, 0);
    for (const QString &name : listing(path(u"listed"_s)).filter(u"files-"_s)) {
        if (!QFileInfo::exists(path(u"upd/"_s + name)))
            QVERIFY(QFile::copy(path(u"listed/"_s + name), path(u"upd/"_s + name)));
    }
    const QString calls = u"rename,renameat,renameat2"_s;
    const QRegularExpression unfinished(u"\\.partial|\\.tmp$"_s);
    int killed = 0;
    bool random_name_left = false;
    for (int at = 1;; ++at) {
        QVERIFY(at < 100);
        const QString update_dir = path(u"upd-%1"_s.arg(at));
        QVERIFY(test_support::run(u"cp"_s, {u"-a"_s, path(u"upd"_s), update_dir}));
        const std::optional<bool> killed_here =
            killed_at(calls, at, {u"add"_s, update_dir, path(u"big"_s)});
        QVERIFY(killed_here);
        const bool was_killed = *killed_here;
        random_name_left = random_name_left
                           || !listing(update_dir)
                                   .filter(QRegularExpression(u"\\.partial\\.[A-Za-z0-9]{6}$"_s))
                                   .isEmpty();
        if (was_killed) {
            const Outcome again = publish({u"add"_s, update_dir, path(u"big"_s)});
            QVERIFY2(again.code == 0, qPrintable(again.output));
        }
        const Outcome third = publish({u"add"_s, update_dir, path(u"big"_s)});
        QVERIFY2(third.code == 0 && third.output.contains(u"already published as version 2"_s),
                 qPrintable(third.output));
        QCOMPARE(publish({u"check"_s, update_dir}).code, 0);
        const QStringList left = listing(update_dir);
        QVERIFY2(left.filter(unfinished).isEmpty(), qPrintable(left.join(u' ')));
        QCOMPARE(updater::parse_updates(QString::fromUtf8(read_all(update_dir + u"/Updates.xml"_s)))
                     .size(),
                 2);
        QVERIFY(QDir(update_dir).removeRecursively());
        if (!was_killed)
            break;
        ++killed;
    }
    QVERIFY2(killed >= 3, qPrintable(QString::number(killed)));
    QVERIFY2(random_name_left, "no kill left a side archive under libzip's random name");
}

void tst_Publish::a_large_member_deflated_in_blocks_unpacks_as_it_was()
{
    if (std::thread::hardware_concurrency() < 2)
        QSKIP("one core deflates the member as one stream");
    // Text deflates well; above 16 MiB one member deflates in blocks on every core, and the
    // last block is a short one.
    QByteArray text;
    for (qint64 i = 0; text.size() < 17 * 1024 * 1024 + 12345; ++i)
        text += "row " + QByteArray::number(i * 7919 % 1000003) + " of the terrain: grass, stone\n";
    QVERIFY(write_all(path(u"big/game/terrain.txt"_s), text));
    QVERIFY(write_all(path(u"big/game/small.txt"_s), "beside it"));
    const Outcome added = publish({u"add"_s, path(u"upd"_s), path(u"big"_s)});
    QVERIFY2(added.code == 0, qPrintable(added.output));
    const QString package = path(u"upd/game-1.zip"_s);
    QVERIFY(QFileInfo(package).size() < text.size() / 4);

    QTemporaryDir out;
    QVERIFY2(out.isValid(), qPrintable(out.errorString()));
    updater::_safe_extract(to_path(package), to_path(out.path()));
    QCOMPARE(tree_of(out.path()), tree_of(path(u"big"_s)));
    QProcess unzip;
    unzip.setProcessChannelMode(QProcess::MergedChannels);
    unzip.start(u"unzip"_s, {u"-tq"_s, package});
    QVERIFY(unzip.waitForFinished(60000));
    const QString said = QString::fromUtf8(unzip.readAll());
    QVERIFY2(unzip.exitCode() == 0 && said.contains(u"No errors detected"_s), qPrintable(said));
    QCOMPARE(publish({u"check"_s, path(u"upd"_s)}).code, 0);
}

void tst_Publish::the_tool_explains_itself_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("said"); // each of them, on stdout for help, stderr otherwise
    const QStringList codes{u"Exit codes: 0 done; 1 refused, or problems found; 2"_s};
    QTest::newRow("--help") << QStringList{u"--help"_s} << 0
                            << QStringList{u"commands:"_s, u"  revert "_s} + codes;
    const QMap<QString, QStringList> options{
        {u"keygen"_s, {}},
        {u"add"_s, {u"--changed-since PREVIOUS_TREE"_s, u"--dry-run"_s, u"--no-expiry"_s}},
        {u"revert"_s, {u"--to VERSION"_s, u"--new-key"_s}},
        {u"resign"_s, {u"--sign KEY_FILE"_s, u"--expires DAYS"_s}},
        {u"squash"_s, {u"--at VERSION"_s, u"--dry-run"_s}},
        {u"prune"_s, {u"--older-than HOURS"_s}},
        {u"check"_s, {u"--simulate INSTALL_ROOT"_s, u"--public-key KEY"_s}}};
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        QTest::addRow("%s --help", qPrintable(it.key()))
            << QStringList{it.key(), u"--help"_s} << 0
            << QStringList{u"usage: brennoch-publish "_s + it.key(), u"example:\n"_s} + *it + codes;
    }
    QTest::newRow("--version") << QStringList{u"--version"_s} << 0
                               << QStringList{u"brennoch-publish 1."_s};
    QTest::newRow("a mistyped command")
        << QStringList{u"ad"_s} << 2
        << QStringList{u"unknown command 'ad' (did you mean 'add'?)"_s};
    QTest::newRow("a mistyped option")
        << QStringList{u"add"_s, u"a"_s, u"b"_s, u"--dryrun"_s} << 2
        << QStringList{u"add: unknown option --dryrun (did you mean --dry-run?)"_s};
    QTest::newRow("an option without its value")
        << QStringList{u"add"_s, u"a"_s, u"b"_s, u"--version"_s} << 2
        << QStringList{u"add: --version needs a value (N)"_s};
    QTest::newRow("too few arguments")
        << QStringList{u"check"_s} << 2
        << QStringList{u"usage: brennoch-publish check UPDATE_DIR"_s};
}

void tst_Publish::the_tool_explains_itself()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QStringList, said);
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL), arguments);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), code);
    const QString out = QString::fromUtf8(code == 0 ? process.readAllStandardOutput()
                                                    : process.readAllStandardError());
    for (const QString &text : said)
        QVERIFY2(out.contains(text), qPrintable(out));
}

void tst_Publish::help_names_the_guide_section_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("section");
    QTest::newRow("keygen") << u"keygen"_s << u"Signing and rotation"_s;
    QTest::newRow("add") << u"add"_s << u"Publishing"_s;
    QTest::newRow("revert") << u"revert"_s << u"Publishing"_s;
    QTest::newRow("resign") << u"resign"_s << u"Signing and rotation"_s;
    QTest::newRow("squash") << u"squash"_s << u"Publishing"_s;
    QTest::newRow("prune") << u"prune"_s << u"Publishing"_s;
    QTest::newRow("check") << u"check"_s << u"Publishing"_s;
}

// Each command's help sends the operator to the section of the guide that tells it, and the
// guide has that section.
void tst_Publish::help_names_the_guide_section()
{
    QFETCH(QString, command);
    QFETCH(QString, section);
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL), {command, u"--help"_s});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(out.contains(
                 u"The operator's guide tells it in \"%1\" (docs/operating.md)."_s.arg(section)),
             qPrintable(out));
    const QString guide =
        QString::fromUtf8(read_all(QStringLiteral(LAUNCHER_TEST_DATA "/../../docs/operating.md")));
    QVERIFY(guide.split(u'\n').contains(u"## "_s + section));
}

// A dry run says what would be packed and removed, and the folder stays exactly as it was.
void tst_Publish::dry_run_writes_nothing()
{
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    QVERIFY(QFile::remove(path(u"v2/readme.txt"_s)));
    const QMap<QString, QByteArray> before = tree_of(path(u"upd"_s));
    Outcome outcome =
        publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--dry-run"_s, u"--list"_s});
    QCOMPARE(outcome.code, 0);
    for (const QString &line :
         {u"would pack   game/data.bin (100000 bytes)"_s, u"would pack   game/ação.txt (4 bytes)"_s,
          u"would remove readme.txt"_s,
          u"version 2 would pack 2 file(s), 0.1 MiB before packing, and "
          "remove 1"_s})
        QVERIFY2(outcome.output.contains(line), qPrintable(outcome.output));
    QCOMPARE(tree_of(path(u"upd"_s)), before);
    outcome = publish({u"squash"_s, path(u"upd"_s), u"--dry-run"_s});
    QCOMPARE(outcome.code, 0);
    QVERIFY2(
        outcome.output.contains(u"would squash versions 1 to 1 into one package of 2 file(s)"_s),
        qPrintable(outcome.output));
    QCOMPARE(tree_of(path(u"upd"_s)), before);
    QVERIFY(!QFileInfo::exists(path(u"never/made"_s)));
    QCOMPARE(publish({u"add"_s, path(u"never/made"_s), path(u"v2"_s), u"--dry-run"_s}).code, 0);
    QVERIFY(!QFileInfo::exists(path(u"never"_s)));
}

void tst_Publish::check_verifies_the_statement_against_its_key_data()
{
    QTest::addColumn<bool>("tampered");
    QTest::addColumn<QString>("pinned"); // "": no --public-key; "own" or "other": that key's
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::newRow("intact, by the key it names")
        << false << QString() << 0 << u"signed by the key it names, %1"_s;
    QTest::newRow("intact, pinned to its key")
        << false << u"own"_s << 0 << u"The publication is signed by the key %1."_s;
    QTest::newRow("tampered, by the key it names")
        << true << QString() << 1 << u"publication.txt: the signature does not verify"_s;
    QTest::newRow("tampered, pinned to its key")
        << true << u"own"_s << 1 << u"publication.txt: the signature does not verify"_s;
    QTest::newRow("intact, pinned to another key")
        << false << u"other"_s << 1 << u"publication.txt: signed by a key"_s;
}

// Without a key given, check still proves the statement's signature, by the key it names; a
// key given pins it.
void tst_Publish::check_verifies_the_statement_against_its_key()
{
    QFETCH(bool, tampered);
    QFETCH(QString, pinned);
    QFETCH(int, code);
    QFETCH(QString, said);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    const QByteArray statement = read_all(path(u"upd/publication.txt"_s));
    const QString key = QString::fromLatin1(updater::parse_publication(statement).key.toBase64());
    if (tampered) {
        // A serial one lower: still a statement in its one written form, no longer the one signed.
        const QRegularExpressionMatch serial =
            QRegularExpression(u"serial: ([0-9]+)"_s).match(QString::fromLatin1(statement));
        QVERIFY(serial.hasMatch());
        QVERIFY(write_all(path(u"upd/publication.txt"_s),
                          QString::fromLatin1(statement)
                              .replace(serial.captured(0),
                                       u"serial: %1"_s.arg(serial.captured(1).toLongLong() - 1))
                              .toLatin1()));
    }
    QStringList arguments{u"check"_s, path(u"upd"_s)};
    if (!pinned.isEmpty()) {
        // Another key pair's public half, as keygen prints it for the build.
        QProcess keygen;
        keygen.start(QStringLiteral(PUBLISH_TOOL), {u"keygen"_s, path(u"other.pem"_s)});
        QVERIFY(keygen.waitForFinished(30000));
        const QRegularExpressionMatch printed =
            QRegularExpression(u"[A-Za-z0-9+/]{43}="_s)
                .match(QString::fromLatin1(keygen.readAllStandardOutput()));
        QVERIFY(printed.hasMatch());
        arguments += {u"--public-key"_s, pinned == u"own"_s ? key : printed.captured(0)};
    }
    const Outcome checked = publish(arguments);
    QVERIFY2(checked.code == code, qPrintable(checked.output));
    QVERIFY2(checked.output.contains(said.contains(u"%1"_s) ? said.arg(key) : said),
             qPrintable(checked.output));
}

void tst_Publish::check_finds_problems_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("package missing")
        << u"missing"_s << u"game-2.zip (version 2): the package is missing"_s;
    QTest::newRow("package changed after publishing")
        << u"changed"_s << u"the sha256 does not match"_s;
    QTest::newRow("unsafe member path")
        << u"hostile"_s
        << u"game-2.zip (version 2): a package is damaged, is not the one the index names, or "
           "holds a name a launcher refuses (package_corrupted); file: ../x.txt"_s;
    QTest::newRow("a package made by hand with the launcher's records")
        << u"records"_s
        << u"game-2.zip (version 2): carries .launcher_cache, game/update.files, which only the "
           "launcher writes: launchers refuse it"_s;
    QTest::newRow("version.txt ahead of the manifest") << u"ahead"_s << u"version.txt names 9"_s;
    QTest::newRow("publication statement missing")
        << u"unsigned"_s << u"publication.txt is missing"_s;
    QTest::newRow("statement of the earlier publication")
        << u"earlier"_s << u"Updates.xml is not the one this publication covers"_s;
    QTest::newRow("a signed entry without its size")
        << u"sizeless"_s << u"game-2.zip (version 2): no size, which a signed directory needs"_s;
    QTest::newRow("a change list changed after publishing")
        << u"changes changed"_s
        << u"is not the file the index names (its size or sha256 differs)"_s;
    QTest::newRow("a change list, named and signed, that starts from another tree")
        << u"changes from elsewhere"_s << u"cannot be used: the changes start from another list"_s;
}

void tst_Publish::check_finds_problems()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    const QByteArray first_statement = read_all(path(u"upd/publication.txt"_s));
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    QCOMPARE(publish({u"check"_s, path(u"upd"_s), u"--sign"_s, path(u"key.pem"_s)}).code, 0);
    const QString package = path(u"upd/game-2.zip"_s);
    if (damage == u"missing")
        QVERIFY(QFile::remove(package));
    if (damage == u"changed")
        QVERIFY(write_all(package, read_all(path(u"upd/game-1.zip"_s))));
    if (damage == u"records") {
        QVERIFY(write_all(path(u"hand/game/update.files"_s), "brennoch-files 1\n"));
        QVERIFY(write_all(path(u"hand/.launcher_cache/game-1.zip"_s), "x"));
        QVERIFY(test_support::run(u"zip"_s, {u"-q"_s, u"-r"_s, path(u"hand.zip"_s), u"."_s},
                                  path(u"hand"_s)));
    }
    if (damage == u"hostile" || damage == u"records") {
        const QByteArray replacement =
            read_all(damage == u"records" ? path(u"hand.zip"_s)
                                          : QStringLiteral(LAUNCHER_TEST_DATA "/dotdot_first.zip"));
        QVERIFY(write_all(package, replacement));
        QByteArray manifest = read_all(path(u"upd/Updates.xml"_s));
        const QByteArray old_digest = manifest.mid(manifest.lastIndexOf("<sha256>") + 8, 64);
        manifest.replace(old_digest, updater::sha256_of_file(to_path(package)).hex());
        const qsizetype size_at = manifest.lastIndexOf("<size>") + 6;
        manifest.replace(size_at, manifest.indexOf('<', size_at) - size_at,
                         QByteArray::number(replacement.size()));
        QVERIFY(write_all(path(u"upd/Updates.xml"_s), manifest));
    }
    if (damage == u"ahead")
        QVERIFY(write_all(path(u"upd/version.txt"_s), "9\n"));
    if (damage == u"unsigned")
        QVERIFY(QFile::remove(path(u"upd/publication.txt"_s)));
    if (damage == u"earlier")
        QVERIFY(write_all(path(u"upd/publication.txt"_s), first_statement));
    if (damage == u"sizeless") {
        QVERIFY(write_all(path(u"upd/Updates.xml"_s),
                          without_sizes(read_all(path(u"upd/Updates.xml"_s)))));
    }
    if (damage.startsWith(u"changes")) {
        const QList<updater::UpdateEntry> entries =
            updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s))));
        QVERIFY(entries.last().changes);
        const bool named = damage == u"changes from elsewhere";
        QVERIFY(replace_change_list(path(u"upd"_s), entries.last(), named));
        if (named) {
            QCOMPARE(publish({u"resign"_s, path(u"upd"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
                     0);
        }
    }
    const Outcome outcome = publish({u"check"_s, path(u"upd"_s), u"--sign"_s, path(u"key.pem"_s)});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.output.contains(u"problem: "_s) && outcome.output.contains(message),
             qPrintable(outcome.output));
}

// A publication that runs out within a week is flagged, an expired one is a problem, and
// `resign` renews it over the same index files with a higher serial.
void tst_Publish::expiry_is_checked_and_resign_renews_it()
{
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    const QStringList sign = {u"--sign"_s, path(u"key.pem"_s)};
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v1"_s)} + sign
                     + QStringList{u"--expires"_s, u"3"_s})
                 .code,
             0);
    const QByteArray manifest = read_all(path(u"upd/Updates.xml"_s));
    const updater::Publication first =
        updater::parse_publication(read_all(path(u"upd/publication.txt"_s)));
    QVERIFY(first.expires);
    QCOMPARE(first.expires->daysTo(QDateTime::currentDateTimeUtc().addDays(3)), 0);
    Outcome checked = publish(QStringList{u"check"_s, path(u"upd"_s)} + sign);
    QCOMPARE(checked.code, 0);
    QVERIFY2(checked.output.contains(u"warning: the publication expires on"_s),
             qPrintable(checked.output));

    QCOMPARE(publish(QStringList{u"resign"_s, path(u"upd"_s)} + sign
                     + QStringList{u"--expires"_s, u"30"_s})
                 .code,
             0);
    const updater::Publication renewed =
        updater::parse_publication(read_all(path(u"upd/publication.txt"_s)));
    QVERIFY(renewed.serial > first.serial);
    QCOMPARE(read_all(path(u"upd/Updates.xml"_s)), manifest);
    checked = publish(QStringList{u"check"_s, path(u"upd"_s)} + sign);
    QCOMPARE(checked.code, 0);
    QVERIFY2(!checked.output.contains(u"warning"_s), qPrintable(checked.output));

    // Signed publications run out unless the operator says they never do, and then check says
    // what that risks.
    QCOMPARE(publish(QStringList{u"resign"_s, path(u"upd"_s)} + sign).code, 0);
    const updater::Publication by_default =
        updater::parse_publication(read_all(path(u"upd/publication.txt"_s)));
    QVERIFY(by_default.expires);
    QCOMPARE(by_default.expires->daysTo(QDateTime::currentDateTimeUtc().addDays(30)), 0);
    QCOMPARE(publish(QStringList{u"resign"_s, path(u"upd"_s), u"--no-expiry"_s} + sign).code, 0);
    QVERIFY(!updater::parse_publication(read_all(path(u"upd/publication.txt"_s))).expires);
    checked = publish(QStringList{u"check"_s, path(u"upd"_s)} + sign);
    QCOMPARE(checked.code, 0);
    QVERIFY2(checked.output.contains(u"warning: the publication never expires"_s),
             qPrintable(checked.output));
    QCOMPARE(
        publish(QStringList{u"resign"_s, path(u"upd"_s), u"--no-expiry"_s, u"--expires"_s, u"3"_s}
                + sign)
            .code,
        2);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--expires"_s, u"3"_s}).code, 2);
}

void tst_Publish::serial_ahead_of_the_clock_stops_signing_data()
{
    QTest::addColumn<qint64>("serial");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("continues"); // --continue-serial then signs above it
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QTest::newRow("a month ahead: players who saw it wait for it")
        << now + 30 * 86400 << u"run this again with --continue-serial"_s << true;
    QTest::newRow("a publisher clock in 2100")
        << qint64(4102444801) << u"No launcher accepts a serial that far ahead"_s << false;
    QTest::newRow("the end of the range")
        << std::numeric_limits<qint64>::max() << u"(the end of the range)"_s << false;
}

// A serial from a clock that ran ahead must not be carried on silently: every player who saw
// the next statement would refuse every later one until that day.
void tst_Publish::serial_ahead_of_the_clock_stops_signing()
{
    QFETCH(qint64, serial);
    QFETCH(QString, message);
    QFETCH(bool, continues);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    const QStringList sign = {u"--sign"_s, path(u"key.pem"_s)};
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v1"_s)} + sign).code, 0);
    // Only the serial is read back from the previous statement, so its signature may be stale.
    QByteArray statement = read_all(path(u"upd/publication.txt"_s));
    const qsizetype at = statement.indexOf("serial: ") + 8;
    statement.replace(at, statement.indexOf('\n', at) - at, QByteArray::number(serial));
    QVERIFY(write_all(path(u"upd/publication.txt"_s), statement));
    const QMap<QString, QByteArray> before = tree_of(path(u"upd"_s));

    for (const QString &command : {u"resign"_s, u"add"_s}) {
        const QStringList arguments = command == u"add"
                                          ? QStringList{u"add"_s, path(u"upd"_s), path(u"v2"_s)}
                                          : QStringList{u"resign"_s, path(u"upd"_s)};
        const Outcome refused = publish(arguments + sign);
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.output.contains(message), qPrintable(refused.output));
        QCOMPARE(tree_of(path(u"upd"_s)), before);
    }
    const Outcome carried_on =
        publish(QStringList{u"resign"_s, path(u"upd"_s), u"--continue-serial"_s} + sign);
    QCOMPARE(carried_on.code, continues ? 0 : 1);
    if (continues) {
        QCOMPARE(updater::parse_publication(read_all(path(u"upd/publication.txt"_s))).serial,
                 serial + 1);
    }
}

// A directory published before packages carried their sizes moves over with one resign: keyed
// launchers bound every package by its signed size and refuse an entry without one.
void tst_Publish::resign_signs_the_sizes_of_an_older_directory()
{
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    const QStringList sign = {u"--sign"_s, path(u"key.pem"_s)};
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v1"_s)} + sign).code, 0);
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v2"_s)} + sign).code, 0);
    const QByteArray sized = read_all(path(u"upd/Updates.xml"_s));
    const QByteArray older = without_sizes(sized);
    QVERIFY(older != sized);
    QVERIFY(write_all(path(u"upd/Updates.xml"_s), older));
    QCOMPARE(publish(QStringList{u"resign"_s, path(u"upd"_s)} + sign).code, 0);
    const Outcome checked = publish(QStringList{u"check"_s, path(u"upd"_s)} + sign);
    QCOMPARE(checked.code, 0);

    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s))));
    QCOMPARE(entries.size(), 2);
    for (const updater::UpdateEntry &entry : entries) {
        QCOMPARE(entry.size.value_or(-1), QFileInfo(path(u"upd/"_s + entry.filename)).size());
    }
    QCOMPARE(read_all(path(u"upd/Updates.xml"_s)), sized);
}

void tst_Publish::check_simulates_an_update_run()
{
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--changed-since"_s, path(u"v1"_s)})
                 .code,
             0);
    QVERIFY(write_all(path(u"install/game/update.ini"_s), "1\n"));
    const Outcome outcome =
        publish({u"check"_s, path(u"upd"_s), u"--simulate"_s, path(u"install"_s)});
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.output.contains(u"simulate: installing 2"_s)
                 && !outcome.output.contains(u"installing 1"_s),
             qPrintable(outcome.output));
    QVERIFY2(outcome.output.contains(u"ends at version 2"_s), qPrintable(outcome.output));
    QVERIFY2(outcome.output.contains(u"simulate: update run: version 1, latest 2, installed 2;"_s),
             qPrintable(outcome.output));
    // The real install root is only read.
    QCOMPARE(listing(path(u"install"_s)), QStringList{u"game"_s});
    QCOMPARE(read_all(path(u"install/game/update.ini"_s)), QByteArray("1\n"));
}

// A failed run is told as a launcher built with LAUNCHER_LAST_RUN_FILE tells support, in the
// tool's English and without the engine's own words.
void tst_Publish::check_simulate_tells_a_failure_as_support_reads_it()
{
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    // Where the installed version's record goes through its temporary sibling, a folder.
    QVERIFY(write_all(path(u"install/game/update.ini.tmp/keep"_s), "x"));
    const Outcome outcome =
        publish({u"check"_s, path(u"upd"_s), u"--simulate"_s, path(u"install"_s)});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.output.contains(
                 u"simulate: update run: version 0, latest 1, failed (install_failed) at 0;"_s),
             qPrintable(outcome.output));
    const QString error = u"%1 (error %2)"_s.arg(
        QString::fromStdString(std::generic_category().message(EISDIR)), QString::number(EISDIR));
    QVERIFY2(outcome.output.contains(
                 u"problem: a simulated update run from %1 failed: the game's files could not be "
                 "read or written in the install (install_failed); file: game/update.ini.tmp; "
                 "system error: %2\n"_s.arg(path(u"install"_s), error)),
             qPrintable(outcome.output));
    QVERIFY2(!outcome.output.contains(u"Falha"_s), qPrintable(outcome.output));
}

void tst_Publish::check_proves_each_version_once_data()
{
    QTest::addColumn<QString>("change"); // what happens after a first check proved 1 to 4
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("proven"); // what the next check proves
    QTest::newRow("nothing changed") << QString() << QStringList() << QList<int>();
    QTest::newRow("a version added") << u"add"_s << QStringList() << QList<int>{5};
    QTest::newRow("everything again with --full")
        << QString() << QStringList{u"--full"_s} << QList<int>{1, 2, 3, 4};
    QTest::newRow("the record removed")
        << u"remove record"_s << QStringList() << QList<int>{1, 2, 3, 4};
    QTest::newRow("a kept file of the proven tree changed, nothing new to prove")
        << u"change kept file"_s << QStringList() << QList<int>();
    QTest::newRow("a version added after a kept file changed")
        << u"change kept file, add"_s << QStringList() << QList<int>{1, 2, 3, 4, 5};
}

// A check proves what no check proved before: the record names the digests each proof was made
// from, and the tree it starts from is checked against its list.
void tst_Publish::check_proves_each_version_once()
{
    QFETCH(QString, change);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, proven);
    publish_history(path(u"upd"_s));
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), (QList<int>{1, 2, 3, 4}));
    const QString cache = path(u"upd/.brennoch-publish.cache"_s);
    if (change.contains(u"remove record"_s))
        QVERIFY(QFile::remove(cache + u"/proven.txt"_s));
    if (change.contains(u"change kept file"_s)) {
        // One that the next version keeps as it is, so that add has no reason to read it.
        const QString kept =
            cache + u"/files/"_s
            + updater::sha256_of_file(to_path(path(u"h4/game/data/b.bin"_s))).text();
        QVERIFY(QFileInfo::exists(kept));
        QVERIFY(write_all(kept, QByteArray(50000, 'X')));
    }
    if (change.contains(u"add"_s)) {
        QVERIFY(write_all(path(u"h5/game/a.txt"_s), "a, version 5"));
        QVERIFY(write_all(path(u"h5/game/data/b.bin"_s), QByteArray(50000, 'B')));
        QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"h5"_s)}).code, 0);
    }
    QCOMPARE(proven_by_check(path(u"upd"_s), options), proven);
    // Whatever it started from, the next check has nothing left to prove.
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), QList<int>());
}

// A proof stands for the digests it was made from: a package that changes afterwards is a
// problem at the next check, as it was before anything was proven.
void tst_Publish::check_finds_a_proven_package_that_changed()
{
    publish_history(path(u"upd"_s));
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), (QList<int>{1, 2, 3, 4}));
    QByteArray package = read_all(path(u"upd/game-2.zip"_s));
    package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 1);
    QVERIFY(write_all(path(u"upd/game-2.zip"_s), package));
    const Outcome checked = publish({u"check"_s, path(u"upd"_s)});
    QCOMPARE(checked.code, 1);
    QVERIFY2(checked.output.contains(u"game-2.zip (version 2): the sha256 does not match"_s),
             qPrintable(checked.output));
}

// A change list is proven once: its claim names its digest and those of the two lists it joins,
// and stays in the record while they do; --full proves it again.
void tst_Publish::check_records_each_change_list_by_its_digests()
{
    publish_history(path(u"upd"_s));
    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s))));
    QStringList expected;
    for (qsizetype i = 1; i < entries.size(); ++i) {
        QVERIFY(entries[i].changes && entries[i].files && entries[i - 1].files);
        expected.append(u"changes %1 %2 %3"_s.arg(entries[i].changes->sha256.text(),
                                                  entries[i - 1].files->sha256.text(),
                                                  entries[i].files->sha256.text()));
    }
    const QString record = path(u"upd/.brennoch-publish.cache/proven.txt"_s);
    const auto change_claims = [&] {
        QStringList claims = QString::fromUtf8(read_all(record)).split(u'\n');
        claims.removeIf([](const QString &line) { return !line.startsWith(u"changes "_s); });
        claims.sort();
        return claims;
    };
    expected.sort();
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), (QList<int>{1, 2, 3, 4}));
    QCOMPARE(change_claims(), expected);
    // A check that proves nothing keeps what the one before proved.
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), QList<int>());
    QCOMPARE(change_claims(), expected);
    QCOMPARE(proven_by_check(path(u"upd"_s), {u"--full"_s}), (QList<int>{1, 2, 3, 4}));
    QCOMPARE(change_claims(), expected);
}

void tst_Publish::check_proves_a_changed_list_again_data()
{
    QTest::addColumn<QString>("change"); // what happens to version 3's lists after a check
    QTest::addColumn<QString>("message");
    QTest::newRow("a file list changed on disk")
        << u"file list"_s << u"is missing or not the file the index names"_s;
    QTest::newRow("a change list changed on disk")
        << u"change list"_s << u"is not the file the index names (its size or sha256 differs)"_s;
    QTest::newRow("a change list from another tree, the index naming it")
        << u"change list and index"_s << u"cannot be used: the changes start from another list"_s;
}

// A proof stands for the digests it was made from: a list or change list that changes after a
// check proved it is proven again, and its fault found.
void tst_Publish::check_proves_a_changed_list_again()
{
    QFETCH(QString, change);
    QFETCH(QString, message);
    publish_history(path(u"upd"_s));
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), (QList<int>{1, 2, 3, 4}));
    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s))));
    const updater::UpdateEntry &third = entries[2];
    QVERIFY(third.files && third.changes);
    const QString list = path(u"upd/"_s + third.files->filename);
    if (change == u"file list")
        QVERIFY(write_all(list, read_all(list) + "game/extra.txt\n"));
    if (change.startsWith(u"change list"_s))
        QVERIFY(replace_change_list(path(u"upd"_s), third, change == u"change list and index"));
    const Outcome checked = publish({u"check"_s, path(u"upd"_s)});
    QCOMPARE(checked.code, 1);
    const QString named = change == u"file list" ? third.files->filename : third.changes->filename;
    QVERIFY2(checked.output.contains(u"problem: version 3: its "_s)
                 && checked.output.contains(named + u' ' + message),
             qPrintable(checked.output));
}

// Regression: a check that started from the tree an earlier one kept recorded only the patches
// it proved itself, so the next one found the earlier patches unproven and installed the whole
// history again.
void tst_Publish::checks_in_turn_each_prove_only_the_new_versions()
{
    QByteArray data(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761U) >> 13);
    const auto add_version = [&](int v) {
        data.replace(1000 * v, 50, QByteArray(50, static_cast<char>('0' + v)));
        const QString tree = path(u"p%1/"_s.arg(v));
        return write_all(tree + u"game/world.pak"_s, data)
               && publish({u"add"_s, path(u"upd"_s), tree}).code == 0;
    };
    for (int v = 1; v <= 2; ++v)
        QVERIFY(add_version(v));
    QVERIFY(QFileInfo::exists(path(u"upd/game-2-from-1.zip"_s)));
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), (QList<int>{1, 2}));
    for (int v = 3; v <= 4; ++v)
        QVERIFY(add_version(v));
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), (QList<int>{3, 4}));
    QVERIFY(add_version(5));
    QCOMPARE(proven_by_check(path(u"upd"_s), {}), QList<int>{5});
}

void tst_Publish::keygen_keeps_the_private_key_private()
{
    const Outcome made = publish({u"keygen"_s, path(u"key.pem"_s)});
    QCOMPARE(made.code, 0);
    struct stat status {};
    QCOMPARE(::stat(qPrintable(path(u"key.pem"_s)), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0600u);
    const QByteArray key = read_all(path(u"key.pem"_s));
    QVERIFY(key.startsWith("-----BEGIN PRIVATE KEY-----"));
    // The private key is never printed; the public one is, in the build setting's form.
    QVERIFY(!made.output.contains(QString::fromLatin1(key.split('\n').value(1))));
    QVERIFY(made.output.contains(u"-DLAUNCHER_UPDATE_PUBLIC_KEYS="_s));
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 1);
    QCOMPARE(read_all(path(u"key.pem"_s)), key);
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    QVERIFY(!listing(path(u"upd"_s)).join(u' ').contains(u"pem"_s));
}

void tst_Publish::publish_history(const QString &update_dir)
{
    const QString a = u"game/a.txt"_s;
    for (int v = 1; v <= 4; ++v) {
        const QString tree = path(u"h%1/"_s.arg(v));
        QVERIFY(write_all(tree + a, "a, version " + QByteArray::number(v)));
        QVERIFY(write_all(tree + u"game/data/b.bin"_s, QByteArray(50000, v < 4 ? 'b' : 'B')));
        if (v >= 2)
            QVERIFY(write_all(tree + u"game/c.txt"_s, "added in 2"));
        QVERIFY(write_all(tree + (v < 3 ? u"game/old/moved.txt"_s : u"game/new/moved.txt"_s),
                          "moved in 3"));
        QStringList arguments{u"add"_s, update_dir, tree};
        if (v > 1)
            arguments += {u"--changed-since"_s, path(u"h%1"_s.arg(v - 1))};
        QCOMPARE(publish(arguments).code, 0);
    }
}

void tst_Publish::squash_keeps_what_a_fresh_install_ends_with_data()
{
    QTest::addColumn<QString>("at");          // empty: the latest
    QTest::addColumn<bool>("drop_older");     // the entries before it go
    QTest::addColumn<QList<int>>("versions"); // the entries afterwards
    QTest::addColumn<int>("packages");        // what a new player downloads afterwards
    QTest::newRow("a snapshot of the latest version beside the history")
        << QString() << false << QList<int>{1, 2, 3, 4} << 1;
    QTest::newRow("a snapshot of an earlier version beside the history")
        << u"3"_s << false << QList<int>{1, 2, 3, 4} << 2;
    QTest::newRow("the latest version alone") << QString() << true << QList<int>{4} << 1;
    QTest::newRow("an earlier version, the older entries dropped")
        << u"3"_s << true << QList<int>{3, 4} << 2;
}

void tst_Publish::squash_keeps_what_a_fresh_install_ends_with()
{
    QFETCH(QString, at);
    QFETCH(bool, drop_older);
    QFETCH(QList<int>, versions);
    QFETCH(int, packages);
    const QString update_dir = path(u"upd"_s);
    publish_history(update_dir);
    const FreshInstall before = fresh_install(update_dir);
    QCOMPARE(before.outcome, u"1  4"_s);
    QCOMPARE(before.packages_fetched, 4);

    QStringList arguments{u"squash"_s, update_dir};
    if (!at.isEmpty())
        arguments += {u"--at"_s, at};
    if (drop_older)
        arguments.append(u"--drop-older"_s);
    const Outcome squashed = publish(arguments);
    QVERIFY2(squashed.code == 0, qPrintable(squashed.output));
    // Not a terminal here: the progress ends in one plain line with the files, bytes and rate.
    static const QRegularExpression progress(
        u"^packing game-[34]-full-[0-9]+\\.zip: 4/4 files, [0-9.]+/[0-9.]+ MiB, [0-9.]+ MiB/s in "_s,
        QRegularExpression::MultilineOption);
    QVERIFY2(progress.match(squashed.output).hasMatch(), qPrintable(squashed.output));
    QVERIFY(!squashed.output.contains(u'\r'));
    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(update_dir + u"/Updates.xml"_s)));
    QList<int> listed;
    for (const updater::UpdateEntry &entry : entries)
        listed.append(entry.version);
    QCOMPARE(listed, versions);
    const int squashed_version = at.isEmpty() ? 4 : at.toInt();
    const auto entry = std::find_if(entries.cbegin(), entries.cend(),
                                    [&](const auto &e) { return e.version == squashed_version; });
    QVERIFY(entry != entries.cend());
    QVERIFY(drop_older ? entry->filename.contains(u"-full-"_s)
                       : entry->snapshot && entry->snapshot->filename.contains(u"-full-"_s));

    const FreshInstall after = fresh_install(update_dir);
    QCOMPARE(after.outcome, u"1  4"_s);
    QCOMPARE(after.packages_fetched, packages);
    QCOMPARE(after.files.keys(), before.files.keys());
    QCOMPARE(after.files, before.files);
    // The file that version 3 moved lives only at its new place, in the history as in the squash.
    QVERIFY(!after.files.contains(u"game/old/moved.txt"_s));
    QVERIFY(after.files.contains(u"game/new/moved.txt"_s));
    QCOMPARE(publish({u"check"_s, update_dir}).code, 0);
}

void tst_Publish::squash_says_what_dropping_the_history_costs_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("written");
    QTest::newRow("refused without --force") << QStringList{} << 1 << false;
    QTest::newRow("shown by a dry run") << QStringList{u"--dry-run"_s} << 0 << false;
    QTest::newRow("done with --force") << QStringList{u"--force"_s} << 0 << true;
}

// Six versions that each change a small file beside 1 MiB that does not compress: dropping the
// history makes players a version or five behind fetch the whole snapshot instead of their small
// steps, which squash says, and it asks for --force before doing it.
void tst_Publish::squash_says_what_dropping_the_history_costs()
{
    QFETCH(QStringList, extra);
    QFETCH(int, code);
    QFETCH(bool, written);
    QFile random(u"/dev/urandom"_s);
    QVERIFY(random.open(QIODevice::ReadOnly));
    const QByteArray assets = random.read(1024 * 1024);
    for (int v = 1; v <= 7; ++v) {
        const QString tree = path(u"g%1/"_s.arg(v));
        QVERIFY(write_all(tree + u"game/assets.pak"_s, assets));
        QVERIFY(write_all(tree + u"game/version.txt"_s, "version " + QByteArray::number(v)));
        QCOMPARE(publish({u"add"_s, path(u"upd"_s), tree}).code, 0);
    }
    const QMap<QString, QByteArray> before = tree_of(path(u"upd"_s));
    const Outcome squashed =
        publish(QStringList{u"squash"_s, path(u"upd"_s), u"--drop-older"_s} + extra);
    QVERIFY2(squashed.code == code, qPrintable(squashed.output));
    for (const QString &line :
         {u"players 1 version(s) behind (at version 6) fetch 1.0 MiB after the squash, 1 KiB "
          "before it"_s,
          u"players 5 version(s) behind (at version 2) fetch 1.0 MiB after the squash"_s})
        QVERIFY2(squashed.output.contains(line), qPrintable(squashed.output));
    QVERIFY2(squashed.output.contains(u"more than ten times as much"_s) != written,
             qPrintable(squashed.output));
    // Regression: the refusal came after the snapshot was packed, though the dry run knew it.
    static const QRegularExpression packing(u"^packing \\S+\\.zip: "_s,
                                            QRegularExpression::MultilineOption);
    QVERIFY2(packing.match(squashed.output).hasMatch() == written, qPrintable(squashed.output));
    if (!written) {
        QCOMPARE(tree_of(path(u"upd"_s)), before);
        return;
    }
    QCOMPARE(updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s)))).size(),
             1);
    QCOMPARE(publish({u"check"_s, path(u"upd"_s)}).code, 0);
}

void tst_Publish::squash_refuses_bad_input_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("a version that does not exist")
        << QStringList{u"--at"_s, u"9"_s} << QString() << u"version 9 is not"_s;
    QTest::newRow("a package that no longer matches its digest")
        << QStringList() << u"changed"_s << u"no longer matches its sha256"_s;
    QTest::newRow("a signed directory without the key")
        << QStringList() << u"signed"_s << u"is signed: give --sign"_s;
}

void tst_Publish::squash_refuses_bad_input()
{
    QFETCH(QStringList, extra);
    QFETCH(QString, damage);
    QFETCH(QString, message);
    const QString update_dir = path(u"upd"_s);
    publish_history(update_dir);
    if (damage == u"changed")
        QVERIFY(write_all(update_dir + u"/game-2.zip"_s, read_all(update_dir + u"/game-1.zip"_s)));
    if (damage == u"signed") {
        QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
        QCOMPARE(publish({u"resign"_s, update_dir, u"--sign"_s, path(u"key.pem"_s)}).code, 0);
    }
    const QMap<QString, QByteArray> untouched = tree_of(update_dir);
    const Outcome outcome = publish(QStringList{u"squash"_s, update_dir} + extra);
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.output.contains(message), qPrintable(outcome.output));
    QCOMPARE(tree_of(update_dir), untouched);
    if (damage == u"signed") {
        // With the key it squashes and stays signed.
        const QStringList sign{u"--sign"_s, path(u"key.pem"_s)};
        QCOMPARE(publish(QStringList{u"squash"_s, update_dir} + sign).code, 0);
        const Outcome checked = publish(QStringList{u"check"_s, update_dir} + sign);
        QVERIFY2(checked.code == 0, qPrintable(checked.output));
    }
}

void tst_Publish::squash_publishes_a_tree_as_a_snapshot_once_data()
{
    QTest::addColumn<QStringList>("first");  // the first squash's options
    QTest::addColumn<QStringList>("second"); // the second's
    QTest::addColumn<QString>("said");
    QTest::addColumn<QList<int>>("versions"); // the entries afterwards
    QTest::newRow("squashed twice beside the history")
        << QStringList() << QStringList() << u"Version 4 is already published as the snapshot"_s
        << QList<int>{1, 2, 3, 4};
    QTest::newRow("squashed twice, the older entries dropped")
        << QStringList{u"--drop-older"_s} << QStringList{u"--drop-older"_s}
        << u"Version 4 is the first entry, nothing older is left to drop"_s << QList<int>{4};
    QTest::newRow("the history dropped behind the snapshot made before")
        << QStringList() << QStringList{u"--drop-older"_s} << u"published before, serves it alone"_s
        << QList<int>{4};
}

// Regression: a second squash of the same tree packed a second snapshot of the same bytes; the
// tree is published whole once, as `add` of the published tree publishes nothing.
void tst_Publish::squash_publishes_a_tree_as_a_snapshot_once()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(QString, said);
    QFETCH(QList<int>, versions);
    const QString update_dir = path(u"upd"_s);
    publish_history(update_dir);
    QCOMPARE(publish(QStringList{u"squash"_s, update_dir} + first).code, 0);
    const QMap<QString, QByteArray> before = tree_of(update_dir);
    const Outcome again = publish(QStringList{u"squash"_s, update_dir} + second);
    QVERIFY2(again.code == 0 && again.output.contains(said), qPrintable(again.output));
    QVERIFY2(!again.output.contains(u"packing "_s), qPrintable(again.output));
    QCOMPARE(listing(update_dir).filter(u"-full-"_s).size(), 1);
    if (first == second)
        QCOMPARE(tree_of(update_dir), before);
    QList<int> listed;
    for (const updater::UpdateEntry &entry :
         updater::parse_updates(QString::fromUtf8(read_all(update_dir + u"/Updates.xml"_s))))
        listed.append(entry.version);
    QCOMPARE(listed, versions);
    QCOMPARE(publish({u"check"_s, update_dir}).code, 0);
    const FreshInstall fresh = fresh_install(update_dir);
    QCOMPARE(fresh.outcome, u"1  4"_s);
    QCOMPARE(fresh.packages_fetched, 1);
}

void tst_Publish::writing_commands_name_in_json_what_they_wrote_data()
{
    QTest::addColumn<QStringList>("arguments"); // UPD: the folder, signed at version 2; KEY
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("signs");
    const QStringList sign{u"--sign"_s, u"KEY"_s};
    QTest::newRow("add") << QStringList{u"add"_s, u"UPD"_s, u"v3"_s} + sign << 3 << true;
    QTest::newRow("add as a dry run")
        << QStringList{u"add"_s, u"UPD"_s, u"v3"_s, u"--dry-run"_s} << 3 << false;
    QTest::newRow("revert") << QStringList{u"revert"_s, u"UPD"_s, u"--to"_s, u"1"_s} + sign << 3
                            << true;
    QTest::newRow("squash") << QStringList{u"squash"_s, u"UPD"_s} + sign << 2 << true;
    QTest::newRow("squash, the older entries dropped")
        << QStringList{u"squash"_s, u"UPD"_s, u"--drop-older"_s, u"--force"_s} + sign << 2 << true;
    QTest::newRow("resign") << QStringList{u"resign"_s, u"UPD"_s} + sign << 2 << true;
    QTest::newRow("resign as a dry run")
        << QStringList{u"resign"_s, u"UPD"_s, u"--dry-run"_s} << 2 << false;
}

// Every command that writes the folder says in its JSON document what it wrote: every file it
// replaced or made, in order, the version, and the serial of the statement it signed.
void tst_Publish::writing_commands_name_in_json_what_they_wrote()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, version);
    QFETCH(bool, signs);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    for (const QString &tree : {u"v1"_s, u"v2"_s}) {
        QCOMPARE(
            publish({u"add"_s, path(u"upd"_s), path(tree), u"--sign"_s, path(u"key.pem"_s)}).code,
            0);
    }
    QVERIFY(write_all(path(u"v3/game/data.bin"_s), QByteArray(100000, 'c')));
    QVERIFY(write_all(path(u"v3/readme.txt"_s), "read me"));
    for (QString &argument : arguments) {
        if (argument == u"UPD"_s)
            argument = path(u"upd"_s);
        else if (argument == u"KEY"_s)
            argument = path(u"key.pem"_s);
        else if (argument == u"v3"_s)
            argument = path(u"v3"_s);
    }
    // A file is written when its bytes or its inode change: each is replaced through a rename.
    const auto files_now = [&] {
        QMap<QString, std::pair<ino_t, QByteArray>> files;
        for (const QString &name : listing(path(u"upd"_s))) {
            struct stat info {};
            if (!name.startsWith(u".brennoch-publish"_s)
                && ::stat(qPrintable(path(u"upd/"_s + name)), &info) == 0)
                files.insert(name, {info.st_ino, read_all(path(u"upd/"_s + name))});
        }
        return files;
    };
    const auto before = files_now();
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL), arguments + QStringList{u"--json"_s});
    QVERIFY(process.waitForFinished(120000));
    const QByteArray out = process.readAllStandardOutput();
    QCOMPARE(process.exitCode(), 0);
    const QJsonObject document = QJsonDocument::fromJson(out).object();
    QCOMPARE(document[u"command"_s].toString(), arguments[0]);
    QVERIFY2(document[u"ok"_s].toBool(), out.constData());
    QStringList written;
    const auto after = files_now();
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            written.append(it.key());
    }
    QStringList named;
    for (const QJsonValue &file : document[u"files"_s].toArray())
        named.append(file.toString());
    QStringList sorted = named;
    sorted.sort();
    QCOMPARE(sorted, written);
    // The index files last, in the order launchers are safe with.
    if (signs)
        QCOMPARE(named.mid(named.size() - 1), QStringList{u"publication.txt"_s});
    if (named.contains(u"Updates.xml"_s))
        QCOMPARE(named.indexOf(u"Updates.xml"_s) + 1, named.indexOf(u"version.txt"_s));
    QCOMPARE(document[u"version"_s].toInt(-1), version);
    if (signs) {
        const updater::Publication publication =
            updater::parse_publication(read_all(path(u"upd/publication.txt"_s)));
        QCOMPARE(document[u"serial"_s].toInteger(-1), publication.serial);
    } else {
        QVERIFY2(document[u"serial"_s].isNull(), out.constData());
    }
}

namespace {

// A line of nginx's access log in the format the operator's guide gives.
QByteArray log_line(const QByteArray &address, const QByteArray &day, const QByteArray &agent,
                    const QByteArray &keys, const QByteArray &file = "Updates.xml")
{
    return address + " - - [" + day + ":10:00:00 +0000] \"GET /Launcher/" + file
           + " HTTP/1.1\" 200 512 \"-\" \"" + agent + "\" \"" + keys + "\"\n";
}

constexpr char OLD_ID[] = "0123456789abcdef";
constexpr char NEW_ID[] = "fedcba9876543210";

} // namespace

// Players are addresses on a day: their requests of a day count once, whatever keys each
// named, and only launchers count.
void tst_Publish::keys_report_counts_the_players_trusting_each_key()
{
    const QByteArray both = QByteArray(OLD_ID) + ',' + NEW_ID;
    QByteArray log;
    // Day one: a player with the old build, asking for two files; one with the new build.
    log += log_line("10.0.0.1", "01/Mar/2027", "GameLauncher/1.2.6", OLD_ID);
    log += log_line("10.0.0.1", "01/Mar/2027", "GameLauncher/1.2.6", OLD_ID, "version.txt");
    log += log_line("10.0.0.2", "01/Mar/2027", "GameLauncher/1.2.6", both);
    // Day two: the first player has updated the launcher; an older launcher names no key.
    log += log_line("10.0.0.1", "02/Mar/2027", "GameLauncher/1.2.6", both);
    log += log_line("10.0.0.3", "02/Mar/2027", "GameLauncher/1.2.6", "-");
    // Not launchers: a browser, and a crawler that sends a header of the same name.
    log += log_line("10.0.0.4", "02/Mar/2027", "Mozilla/5.0 (X11; Linux x86_64)", "-");
    log += log_line("10.0.0.5", "02/Mar/2027", "Crawler/2.0", OLD_ID);
    QVERIFY(write_all(path(u"access.log"_s), log));
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL),
                  {u"keys-report"_s, path(u"access.log"_s), u"--json"_s});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QJsonObject report = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    QCOMPARE(report[u"requests"_s].toInt(), 5);
    QCOMPARE(report[u"players"_s].toInt(), 4);
    QCOMPARE(report[u"named_no_key"_s].toInt(), 1);
    QCOMPARE(report[u"first_day"_s].toString(), u"2027-03-01"_s);
    QCOMPARE(report[u"last_day"_s].toString(), u"2027-03-02"_s);
    const QJsonArray keys = report[u"keys"_s].toArray();
    QCOMPARE(keys.size(), 2);
    QCOMPARE(keys[0][u"id"_s].toString(), QString::fromLatin1(OLD_ID));
    QCOMPARE(keys[0][u"players"_s].toInt(), 3);
    QCOMPARE(keys[1][u"id"_s].toString(), QString::fromLatin1(NEW_ID));
    QCOMPARE(keys[1][u"players"_s].toInt(), 2);
    QCOMPARE(keys[1][u"share"_s].toDouble(), 50.0);
    const QString text = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(text.contains(u"key %1: trusted by 2 of 4 player(s) (50.0 %); 2 (50.0 %) do not "
                           "trust it"_s.arg(QString::fromLatin1(NEW_ID))),
             qPrintable(text));
}

void tst_Publish::keys_report_reads_rotated_logs_and_says_what_it_cannot_count_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("players");
    QTest::addColumn<QString>("said");
    QTest::newRow("a log compressed by rotation") << u"gzip"_s << 0 << 2 << u"by 2 player(s)"_s;
    QTest::newRow("lines of another format beside the launcher's")
        << u"foreign"_s << 0 << 2 << u"1 line(s) are not in the log format"_s;
    QTest::newRow("nginx's plain combined format, without the keys")
        << u"combined"_s << 1 << 0 << u"log the update directory with the format"_s;
    QTest::newRow("no launcher in the logs")
        << u"browsers"_s << 1 << 0 << u"no launcher asked for anything"_s;
}

void tst_Publish::keys_report_reads_rotated_logs_and_says_what_it_cannot_count()
{
    QFETCH(QString, form);
    QFETCH(int, code);
    QFETCH(int, players);
    QFETCH(QString, said);
    QByteArray log = log_line("10.0.0.1", "01/Mar/2027", "GameLauncher/1.2.6", OLD_ID)
                     + log_line("10.0.0.2", "01/Mar/2027", "GameLauncher/1.2.6", NEW_ID);
    QString file = path(u"access.log"_s);
    if (form == u"foreign")
        log += "127.0.0.1 - - [01/Mar/2027:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5\n";
    if (form == u"combined") {
        const QByteArray keys_field = QByteArray(" \"") + OLD_ID + '"';
        log = log_line("10.0.0.1", "01/Mar/2027", "GameLauncher/1.2.6", OLD_ID)
                  .replace(keys_field, QByteArray());
    }
    if (form == u"browsers")
        log.replace("GameLauncher/1.2.6", "Mozilla/5.0");
    QVERIFY(write_all(file, log));
    if (form == u"gzip") {
        // Two members, as a log rotated and compressed twice into one file would be.
        QVERIFY(test_support::run(u"gzip"_s, {u"-n"_s, file}));
        QVERIFY(write_all(file + u".gz"_s, read_all(file + u".gz"_s) + read_all(file + u".gz"_s)));
        file += u".gz"_s;
    }
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL), {u"keys-report"_s, file, u"--json"_s});
    QVERIFY(process.waitForFinished(60000));
    const QString text = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitCode() == code && text.contains(said), qPrintable(text));
    const QJsonObject report = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    QCOMPARE(report[u"players"_s].toInt(-1), players);
    if (form == u"gzip")
        QCOMPARE(report[u"requests"_s].toInt(), 4);
}

void tst_Publish::signing_with_a_new_key_says_who_would_be_left_behind_data()
{
    QTest::addColumn<QByteArray>("log"); // empty: no report was made
    QTest::addColumn<QString>("said");
    const auto both = [](const QByteArray &address) {
        return log_line(address, "01/Mar/2027", "GameLauncher/1.2.6", "OLD,NEW");
    };
    QTest::newRow("one player in four holds only the old key")
        << log_line("10.0.0.1", "01/Mar/2027", "GameLauncher/1.2.6", "OLD") + both("10.0.0.2")
               + both("10.0.0.3") + both("10.0.0.4")
        << u"warning: by the keys-report of %1 (players of 2027-03-01 to 2027-03-01), 1 of 4 "
           "player(s) (25.0 %) do not trust the new key NEW yet"_s;
    QTest::newRow("every player holds the new key")
        << both("10.0.0.2") << u"every one of its 1 player(s) trusts the new key NEW"_s;
    QTest::newRow("no report made") << QByteArray() << u"warning: no keys-report is kept for"_s;
}

// The operator signs with the new key knowing how many players the last report found without
// it.
void tst_Publish::signing_with_a_new_key_says_who_would_be_left_behind()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, said);
    QByteArray keys[2];
    for (int i = 0; i < 2; ++i) {
        QProcess keygen;
        keygen.start(QStringLiteral(PUBLISH_TOOL),
                     {u"keygen"_s, path(u"key%1.pem"_s.arg(i)), u"--json"_s});
        QVERIFY(keygen.waitForFinished(60000));
        keys[i] = QJsonDocument::fromJson(keygen.readAllStandardOutput())
                      .object()[u"key_id"_s]
                      .toString()
                      .toLatin1();
        QCOMPARE(keys[i].size(), 16);
    }
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"key0.pem"_s)}).code,
        0);
    if (!log.isEmpty()) {
        QVERIFY(
            write_all(path(u"access.log"_s), log.replace("OLD", keys[0]).replace("NEW", keys[1])));
        const Outcome report =
            publish({u"keys-report"_s, path(u"access.log"_s), u"--update-dir"_s, path(u"upd"_s)});
        QVERIFY2(report.code == 0, qPrintable(report.output));
        QVERIFY2(report.output.contains(u"key %1: trusted by"_s.arg(QString::fromLatin1(keys[0])))
                     && report.output.contains(u", signs %1 now"_s.arg(path(u"upd"_s))),
                 qPrintable(report.output));
    }
    const Outcome resigned =
        publish({u"resign"_s, path(u"upd"_s), u"--sign"_s, path(u"key1.pem"_s), u"--new-key"_s});
    QCOMPARE(resigned.code, 0);
    const QString expected = QString(said)
                                 .replace(u"NEW"_s, QString::fromLatin1(keys[1]))
                                 .arg(QDate::currentDate().toString(Qt::ISODate));
    QVERIFY2(resigned.output.contains(expected), qPrintable(resigned.output));
}

// Regression: after a rotation the refusal of the old key told the operator to give --new-key,
// and with it the retired key signed again, so every launcher that had taken a publication by
// the new key refused the folder from then on.
void tst_Publish::a_key_a_rotation_replaced_never_signs_again()
{
    for (const QString &key : {u"old.pem"_s, u"new.pem"_s})
        QCOMPARE(publish({u"keygen"_s, path(key)}).code, 0);
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"old.pem"_s)}).code,
        0);
    QCOMPARE(publish({u"resign"_s, path(u"upd"_s), u"--sign"_s, path(u"new.pem"_s), u"--new-key"_s})
                 .code,
             0);
    const QByteArray statement = read_all(path(u"upd/publication.txt"_s));
    for (const bool new_key : {false, true}) {
        QStringList arguments{u"resign"_s, path(u"upd"_s), u"--sign"_s, path(u"old.pem"_s)};
        if (new_key)
            arguments.append(u"--new-key"_s);
        const Outcome refused = publish(arguments);
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.output.contains(u"replaced it"_s)
                     && !refused.output.contains(u"give --new-key"_s),
                 qPrintable(refused.output));
        QCOMPARE(read_all(path(u"upd/publication.txt"_s)), statement);
    }
    // The key the folder is signed with now goes on signing.
    QCOMPARE(publish({u"resign"_s, path(u"upd"_s), u"--sign"_s, path(u"new.pem"_s)}).code, 0);
}

// After a squash that drops the older entries their packages are no longer named; prune takes
// them only once they are older than the grace, and never a named package or a file it did not
// write.
void tst_Publish::prune_removes_only_old_packages_nobody_names()
{
    const QString update_dir = path(u"upd"_s);
    publish_history(update_dir);
    // The change lists of the versions the squash drops go with them.
    QVERIFY(!listing(update_dir).filter(u"changes-"_s).isEmpty());
    QCOMPARE(publish({u"squash"_s, update_dir, u"--drop-older"_s}).code, 0);
    for (const QString &name : {u"game-1.zip"_s, u"game-2.zip"_s})
        QVERIFY(age(update_dir + u'/' + name, 48));
    QVERIFY(write_all(update_dir + u"/notes.zip"_s, "not a package of ours"));
    QVERIFY(write_all(update_dir + u"/game-7.zip.bak"_s, "an operator's copy"));
    QVERIFY(age(update_dir + u"/notes.zip"_s, 48) && age(update_dir + u"/game-7.zip.bak"_s, 48));
    const QString full = listing(update_dir).filter(u"-full-"_s).value(0);
    QVERIFY(!full.isEmpty());
    QVERIFY(age(update_dir + u'/' + full, 48));
    const QMap<QString, QByteArray> before = tree_of(update_dir);

    const Outcome dry = publish({u"prune"_s, update_dir, u"--dry-run"_s, u"--list"_s});
    QCOMPARE(dry.code, 0);
    // What stays is named, with why.
    QVERIFY2(dry.output.contains(u"would remove game-1.zip"_s)
                 && dry.output.contains(u"would remove game-2.zip"_s)
                 && !dry.output.contains(u"would remove game-3.zip"_s)
                 && dry.output.contains(u"keeping game-3.zip: no entry names it, but it is newer "
                                        "than 24 hour(s)"_s),
             qPrintable(dry.output));
    QCOMPARE(tree_of(update_dir), before);

    QCOMPARE(publish({u"prune"_s, update_dir}).code, 0);
    QStringList left = listing(update_dir);
    QVERIFY(!left.contains(u"game-1.zip"_s) && !left.contains(u"game-2.zip"_s));
    for (const QString &kept : {u"game-3.zip"_s, u"game-4.zip"_s, full, u"notes.zip"_s,
                                u"game-7.zip.bak"_s, u"Updates.xml"_s, u"version.txt"_s})
        QVERIFY2(left.contains(kept), qPrintable(kept));

    QCOMPARE(publish({u"prune"_s, update_dir, u"--older-than"_s, u"0"_s}).code, 0);
    left = listing(update_dir);
    QVERIFY(!left.contains(u"game-3.zip"_s) && left.contains(full));
    QVERIFY2(left.filter(u"changes-"_s).isEmpty(), qPrintable(left.join(u", "_s)));
    QCOMPARE(fresh_install(update_dir).outcome, u"1  4"_s);
}

void tst_Publish::json_carries_what_was_done_and_found_data()
{
    QTest::addColumn<QStringList>("arguments"); // UPD, v2 and INSTALL stand for this test's paths
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("field"); // a field of the document, "a.b" inside an object
    QTest::addColumn<QVariant>("value");
    QTest::newRow("add: the version")
        << QStringList{u"add"_s, u"UPD"_s, u"v2"_s} << 0 << u"version"_s << QVariant(2);
    QTest::newRow("add: the files packed")
        << QStringList{u"add"_s, u"UPD"_s, u"v2"_s} << 0 << u"packed"_s << QVariant(2);
    QTest::newRow("add: the package") << QStringList{u"add"_s, u"UPD"_s, u"v2"_s} << 0
                                      << u"package"_s << QVariant(u"game-2.zip"_s);
    QTest::newRow("add as a dry run") << QStringList{u"add"_s, u"UPD"_s, u"v2"_s, u"--dry-run"_s}
                                      << 0 << u"dry_run"_s << QVariant(true);
    QTest::newRow("add refused: the problem")
        << QStringList{u"add"_s, u"UPD"_s, u"v2"_s, u"--version"_s, u"1"_s} << 1
        << u"problems.message"_s
        << QVariant(u"--version must be a whole number above the last "
                    "version (1)"_s);
    QTest::newRow("check: the latest version")
        << QStringList{u"check"_s, u"UPD"_s, u"--simulate"_s, u"INSTALL"_s} << 0 << u"latest"_s
        << QVariant(1);
    QTest::newRow("check: the version the simulated install ends at")
        << QStringList{u"check"_s, u"UPD"_s, u"--simulate"_s, u"INSTALL"_s} << 0
        << u"simulate.version"_s << QVariant(1);
    QTest::newRow("check: the files the simulated run added")
        << QStringList{u"check"_s, u"UPD"_s, u"--simulate"_s, u"INSTALL"_s} << 0
        << u"simulate.added"_s << QVariant(2);
    QTest::newRow("check: the failure of a simulated run")
        << QStringList{u"check"_s, u"UPD"_s, u"--simulate"_s, u"INSTALL"_s, u"BLOCKED"_s} << 1
        << u"simulate.code"_s << QVariant(u"install_failed"_s);
    QTest::newRow("check: the file a simulated run failed at")
        << QStringList{u"check"_s, u"UPD"_s, u"--simulate"_s, u"INSTALL"_s, u"BLOCKED"_s} << 1
        << u"simulate.file"_s << QVariant(u"game/update.ini.tmp"_s);
    QTest::newRow("check: a damaged package's path")
        << QStringList{u"check"_s, u"UPD"_s, u"DAMAGED"_s} << 1 << u"problems.path"_s
        << QVariant(u"game-1.zip"_s);
    QTest::newRow("prune: what it removed")
        << QStringList{u"prune"_s, u"UPD"_s} << 0 << u"removed.path"_s
        << QVariant(u".game-2.zip.partial"_s);
    QTest::newRow("push: the transport") << QStringList{u"push"_s, u"UPD"_s, u"served"_s} << 0
                                         << u"transport"_s << QVariant(u"folder"_s);
    QTest::newRow("check of a URL: what it could not fetch")
        << QStringList{u"check"_s, u"http://127.0.0.1:1/Launcher/"_s} << 1 << u"problems.path"_s
        << QVariant(u"Updates.xml"_s);
}

// With --json, standard output is one document with what was done or found, and the text goes
// to standard error; the exit code is the same as without.
void tst_Publish::json_carries_what_was_done_and_found()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    QVERIFY(write_all(path(u"upd/.game-2.zip.partial"_s), "left"));
    QVERIFY(QDir().mkpath(path(u"install"_s)));
    if (arguments.removeAll(u"BLOCKED"_s) > 0)
        QVERIFY(write_all(path(u"install/game/update.ini.tmp/keep"_s), "x"));
    if (arguments.removeAll(u"DAMAGED"_s) > 0) {
        QByteArray package = read_all(path(u"upd/game-1.zip"_s));
        package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 1);
        QVERIFY(write_all(path(u"upd/game-1.zip"_s), package));
    }
    for (QString &argument : arguments) {
        if (argument == u"UPD"_s || argument == u"v2"_s || argument == u"INSTALL"_s
            || argument == u"served"_s)
            argument = path(argument.toLower());
    }
    QProcess process;
    process.start(QStringLiteral(PUBLISH_TOOL), arguments + QStringList{u"--json"_s});
    QVERIFY(process.waitForFinished(120000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitCode(), code);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(out, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, out.constData());
    QVERIFY2(!err.isEmpty(), "the text for people did not go to standard error");
    QCOMPARE(document[u"command"_s].toString(), arguments[0]);
    QCOMPARE(document[u"exit_code"_s].toInt(-1), code);
    const QStringList parts = field.split(u'.');
    QJsonValue found = document[parts[0]];
    // An array holds the value in one of its objects.
    if (found.isArray()) {
        QVariantList values;
        for (const QJsonValue &item : found.toArray())
            values.append(item[parts[1]].toVariant());
        QVERIFY2(values.contains(value), out.constData());
        return;
    }
    if (parts.size() > 1)
        found = found[parts[1]];
    QVERIFY2(found.toVariant() == value, out.constData());
}

void tst_Publish::every_writing_command_has_a_dry_run_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the command: UPDATE_DIR comes first
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("listed"); // a line only --list prints
    QTest::newRow("add") << QStringList{u"add"_s, u"UPD"_s, u"v3"_s}
                         << u"version 3 would pack 1 file(s)"_s << u"would pack   game/data.bin"_s;
    QTest::newRow("revert") << QStringList{u"revert"_s, u"UPD"_s, u"--to"_s, u"1"_s}
                            << u"Version 3 would have the tree of version 1"_s
                            << u"would remove game/ação.txt"_s;
    QTest::newRow("squash") << QStringList{u"squash"_s, u"UPD"_s}
                            << u"would squash versions 1 to 2 into one package of 3 file(s)"_s
                            << u"would pack   game/ação.txt"_s;
    QTest::newRow("squash, dropping the older versions")
        << QStringList{u"squash"_s, u"UPD"_s, u"--drop-older"_s}
        << u"would squash versions 1 to 2"_s << u"would pack   readme.txt"_s;
    QTest::newRow("resign") << QStringList{u"resign"_s, u"UPD"_s}
                            << u"would be signed again, 0 package size(s) added"_s << QString();
    QTest::newRow("prune") << QStringList{u"prune"_s, u"UPD"_s} << u"1 file(s) to remove"_s
                           << u"would remove game-9.zip"_s;
    QTest::newRow("push") << QStringList{u"push"_s, u"UPD"_s, u"DEST"_s}
                          << u"would copy 5 file(s), 0.0 MiB, then replace 3 of the index files"_s
                          << u"would copy game-1.zip"_s;
}

// A dry run of every command that writes needs no key for a signed folder (it signs nothing),
// says what it would do in sum, with --list file by file, and leaves the folder's bytes as they
// were.
void tst_Publish::every_writing_command_has_a_dry_run()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, summary);
    QFETCH(QString, listed);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    for (const QString &tree : {u"v1"_s, u"v2"_s}) {
        QCOMPARE(
            publish({u"add"_s, path(u"upd"_s), path(tree), u"--sign"_s, path(u"key.pem"_s)}).code,
            0);
    }
    QVERIFY(write_all(path(u"v3/game/data.bin"_s), QByteArray(100000, 'c')));
    QVERIFY(write_all(path(u"v3/game/ação.txt"_s), "novo"));
    QVERIFY(write_all(path(u"v3/readme.txt"_s), "read me"));
    // What prune would take: a package no entry names, as an old publish left it.
    QVERIFY(write_all(path(u"upd/game-9.zip"_s), "old"));
    QVERIFY(age(path(u"upd/game-9.zip"_s), 48));
    for (QString &argument : arguments) {
        if (argument == u"UPD"_s)
            argument = path(u"upd"_s);
        else if (argument == u"v3"_s)
            argument = path(u"v3"_s);
        else if (argument == u"DEST"_s)
            argument = path(u"served"_s);
    }
    const QMap<QString, QByteArray> before = tree_of(path(u"upd"_s));
    const Outcome brief = publish(arguments + QStringList{u"--dry-run"_s});
    QVERIFY2(brief.code == 0 && brief.output.contains(summary), qPrintable(brief.output));
    if (!listed.isEmpty())
        QVERIFY2(!brief.output.contains(listed), qPrintable(brief.output));
    QCOMPARE(tree_of(path(u"upd"_s)), before);
    const Outcome full = publish(arguments + QStringList{u"--dry-run"_s, u"--list"_s});
    QVERIFY2(full.code == 0 && full.output.contains(summary), qPrintable(full.output));
    if (!listed.isEmpty())
        QVERIFY2(full.output.contains(listed), qPrintable(full.output));
    QCOMPARE(tree_of(path(u"upd"_s)), before);
    // --list without --dry-run is a mistake of the command line, and stops before anything is
    // written.
    const Outcome mistaken = publish(arguments + QStringList{u"--list"_s});
    QVERIFY2(mistaken.code == 2 && mistaken.output.contains(u"give it with --dry-run"_s),
             qPrintable(mistaken.output));
    QCOMPARE(tree_of(path(u"upd"_s)), before);
}

// What cut-off runs leave is named by check and removed by prune at once; a fresh unlisted file
// waits for its grace, and the operator's own files are never touched.
void tst_Publish::check_reports_leftovers_and_prune_removes_them()
{
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    for (const QString &name : {u".game-2.zip.partial"_s, u"Updates.xml.tmp"_s,
                                u"files-0123456789abcdef01234567.txt"_s, u"notes.txt"_s})
        QVERIFY(write_all(path(u"upd/"_s + name), "left"));
    const Outcome checked = publish({u"check"_s, path(u"upd"_s)});
    QCOMPARE(checked.code, 0);
    for (const QString &line :
         {u"warning: .game-2.zip.partial was left by a run that did not finish"_s,
          u"warning: Updates.xml.tmp was left by a run that did not finish"_s,
          u"warning: files-0123456789abcdef01234567.txt is named by no entry"_s})
        QVERIFY2(checked.output.contains(line), qPrintable(checked.output));
    QVERIFY(!checked.output.contains(u"notes.txt"_s));
    QCOMPARE(publish({u"prune"_s, path(u"upd"_s)}).code, 0);
    QVERIFY(!QFileInfo::exists(path(u"upd/.game-2.zip.partial"_s)));
    QVERIFY(!QFileInfo::exists(path(u"upd/Updates.xml.tmp"_s)));
    QVERIFY(QFileInfo::exists(path(u"upd/files-0123456789abcdef01234567.txt"_s)));
    QVERIFY(QFileInfo::exists(path(u"upd/notes.txt"_s)));
    QCOMPARE(fresh_install(path(u"upd"_s)).outcome, u"1  1"_s);
}

// The update directory on a 1 MiB file system of its own: a package that does not fit stops the
// tool with a message, and the directory holds exactly what it held before.
void tst_Publish::full_disk_leaves_the_directory_as_it_was()
{
    QFile random(u"/dev/urandom"_s);
    QVERIFY(random.open(QIODevice::ReadOnly));
    QVERIFY(write_all(path(u"big/game/assets.pak"_s), random.read(3 * 1024 * 1024)));
    const QString disk = path(u"small_disk"_s);
    QVERIFY(QDir().mkpath(disk));
    const QString script = uR"(set -e
mount -t tmpfs -o size=1m tmpfs "$1"
"$2" add "$1" "$3" >/dev/null
state() { cd "$1" && ls -A | sort && sha256sum -- * | sort; }
before=$(state "$1")
if "$2" add "$1" "$4" >/dev/null 2>"$5"; then echo "the second add succeeded"; exit 0; fi
after=$(state "$1")
[ "$before" = "$after" ] && echo unchanged || printf 'changed:
%s
--
%s
' "$before" "$after"
)"_s;
    QProcess helper;
    helper.start(u"unshare"_s, {u"--user"_s, u"--map-root-user"_s, u"--mount"_s, u"sh"_s, u"-c"_s,
                                script, u"sh"_s, disk, QStringLiteral(PUBLISH_TOOL), path(u"v1"_s),
                                path(u"big"_s), path(u"error.txt"_s)});
    QVERIFY(helper.waitForFinished(120000));
    const QByteArray output = helper.readAllStandardOutput() + helper.readAllStandardError();
    QCOMPARE(helper.exitCode(), 0);
    QVERIFY2(output.trimmed() == "unchanged", output.constData());
    QVERIFY2(read_all(path(u"error.txt"_s)).contains("brennoch-publish: error:"),
             read_all(path(u"error.txt"_s)).constData());
}

// The disk fills at each step in turn (a tmpfs a page larger each time, from what the folder
// holds to what the next version needs): the add fails or succeeds, and once there is room
// again the same add succeeds and leaves nothing behind.
void tst_Publish::full_disk_at_any_step_then_the_same_add_works()
{
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    const QString script = uR"sh(set -e
disk=$1; tool=$2; before=$3; tree=$4; key=$5
used=$(du -sk "$before" | cut -f1)
failed=0
for extra in $(seq 0 8 240); do
  mount -t tmpfs -o size=$((used + extra))k tmpfs "$disk"
  cp -a "$before/." "$disk/"
  if ! "$tool" add "$disk" "$tree" --sign "$key" >/dev/null 2>&1; then
    failed=$((failed + 1))
    mount -o remount,size=64m "$disk"
    "$tool" add "$disk" "$tree" --sign "$key" >/dev/null 2>"$disk/../again.txt" ||
      { echo "the second add failed at +${extra}k: $(cat "$disk/../again.txt")"; exit 1; }
  fi
  "$tool" check "$disk" --sign "$key" >/dev/null || { echo "check failed at +${extra}k"; exit 1; }
  leftovers=$(cd "$disk" && ls -A | grep -E '\.(tmp|partial)$' || true)
  [ -z "$leftovers" ] || { echo "left at +${extra}k: $leftovers"; exit 1; }
  umount "$disk"
done
echo "failed $failed times, each time the second add succeeded"
)sh"_s;
    const QString disk = path(u"small/disk"_s);
    QVERIFY(QDir().mkpath(disk));
    QProcess helper;
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(u"unshare"_s, {u"--user"_s, u"--map-root-user"_s, u"--mount"_s, u"sh"_s, u"-c"_s,
                                script, u"sh"_s, disk, QStringLiteral(PUBLISH_TOOL), path(u"upd"_s),
                                path(u"v2"_s), path(u"key.pem"_s)});
    QVERIFY(helper.waitForFinished(300000));
    const QByteArray output = helper.readAll();
    QVERIFY2(helper.exitCode() == 0, output.constData());
    // The smallest disks failed somewhere: each step was reached.
    QVERIFY2(!output.startsWith("failed 0 "), output.constData());
}

QString tst_Publish::destination_for(const QString &transport, const QString &served)
{
    if (transport == u"rsync"_s) {
        // Stands in for ssh: rsync's remote side runs here, over the same pipe ssh would give.
        const QString shell = path(u"remote-shell"_s);
        if (!QFile::exists(shell)) {
            write_all(shell, "#!/bin/sh\n# the host, then the command to run there\nshift\n"
                             "exec \"$@\"\n");
            QFile::setPermissions(shell, QFile::permissions(shell) | QFileDevice::ExeOwner);
        }
        qputenv("RSYNC_RSH", shell.toLocal8Bit());
        return u"origin.example:"_s + served;
    }
    if (transport == u"rclone"_s)
        return u":local:"_s + served;
    if (transport == u"rclone remote"_s) {
        // A remote as an operator configures one, by name; this one is a local folder.
        qputenv("RCLONE_CONFIG_DEPLOYTARGET_TYPE", "local");
        return u"deploytarget:"_s + served;
    }
    return served;
}

QString tst_Publish::pushed_version_1(const QString &transport, const QString &key)
{
    QStringList add{u"add"_s, path(u"upd"_s), path(u"v1"_s)};
    if (!key.isEmpty())
        add += {u"--sign"_s, key};
    const QString destination = destination_for(transport, path(u"served"_s));
    if (publish(add).code != 0 || publish({u"push"_s, path(u"upd"_s), destination}).code != 0)
        return {};
    return destination;
}

void tst_Publish::push_copies_the_named_files_then_the_index_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("a local folder") << u"folder"_s;
    QTest::newRow("rsync to a remote host") << u"rsync"_s;
    QTest::newRow("rclone's local backend") << u"rclone"_s;
    QTest::newRow("a configured rclone remote") << u"rclone remote"_s;
}

// The folder arrives whole and in order, a second push copies nothing, and --prune takes only
// what no entry names once prune's grace is over.
void tst_Publish::push_copies_the_named_files_then_the_index()
{
    QFETCH(QString, transport);
    const QString update_dir = path(u"upd"_s);
    const QString served = path(u"served"_s);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    for (const QString &tree : {u"v1"_s, u"v2"_s})
        QCOMPARE(publish({u"add"_s, update_dir, path(tree), u"--sign"_s, path(u"key.pem"_s)}).code,
                 0);
    const QString destination = destination_for(transport, served);

    // Both versions' packages and lists, and the second's change list.
    const Outcome dry = publish({u"push"_s, update_dir, destination, u"--dry-run"_s});
    QVERIFY2(dry.code == 0 && dry.output.contains(u"would copy 5 file(s)"_s),
             qPrintable(dry.output));
    QVERIFY(!QFileInfo::exists(served));

    const Outcome pushed = publish({u"push"_s, update_dir, destination});
    QVERIFY2(pushed.code == 0 && pushed.output.contains(u"copied and checked 5 file(s)"_s)
                 && pushed.output.contains(u"replaced 3 of the index files"_s),
             qPrintable(pushed.output));
    QMap<QString, QByteArray> expected = tree_of(update_dir);
    // The tool's own files, its lock and its cache, stay with the folder they serve.
    expected.removeIf(
        [](const auto &file) { return file.key().startsWith(u".brennoch-publish."); });
    QCOMPARE(tree_of(served), expected);
    const Outcome checked = publish({u"check"_s, served});
    QVERIFY2(checked.code == 0, qPrintable(checked.output));

    // The index files go every time: only a checksum there could tell them from the last ones.
    const Outcome again = publish({u"push"_s, update_dir, destination});
    QVERIFY2(again.code == 0 && again.output.contains(u"copied and checked 0 file(s)"_s)
                 && again.output.contains(u"replaced 3 of the index files"_s),
             qPrintable(again.output));

    // Left by earlier publishes: one past the grace, one inside it, and an operator's file.
    QVERIFY(write_all(served + u"/game-0.zip"_s, "old"));
    QVERIFY(age(served + u"/game-0.zip"_s, 48));
    QVERIFY(write_all(served + u"/game-9.zip"_s, "recent"));
    QVERIFY(age(served + u"/game-9.zip"_s, 2));
    QVERIFY(write_all(served + u"/notes.txt"_s, "the operator's"));
    QVERIFY(age(served + u"/notes.txt"_s, 48));
    const Outcome pruned = publish({u"push"_s, update_dir, destination, u"--prune"_s});
    QVERIFY2(pruned.code == 0 && pruned.output.contains(u"removed game-0.zip"_s)
                 && pruned.output.contains(u"keeping game-9.zip"_s),
             qPrintable(pruned.output));
    const QStringList left = listing(served);
    QVERIFY(!left.contains(u"game-0.zip"_s));
    QVERIFY(left.contains(u"game-9.zip"_s) && left.contains(u"notes.txt"_s));
    QVERIFY(publish({u"push"_s, update_dir, destination, u"--prune"_s, u"--older-than"_s, u"1"_s})
                .output.contains(u"removed game-9.zip"_s));
    QCOMPARE(fresh_install(served).outcome, u"1  2"_s);
}

void tst_Publish::push_stops_before_the_index_when_a_copy_fails_data()
{
    push_copies_the_named_files_then_the_index_data();
}

// A package that cannot be written there is named, and the index served before stays: players
// never see an index naming a file that did not arrive.
void tst_Publish::push_stops_before_the_index_when_a_copy_fails()
{
    QFETCH(QString, transport);
    const QString update_dir = path(u"upd"_s);
    const QString served = path(u"served"_s);
    const QString destination = pushed_version_1(transport, {});
    QVERIFY(!destination.isEmpty());
    const QMap<QString, QByteArray> before = tree_of(served);
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v2"_s)}).code, 0);
    // A folder where the new package must go: no transport can put a file there.
    QVERIFY(QDir().mkpath(served + u"/game-2.zip/in-the-way"_s));

    const Outcome failed = publish({u"push"_s, update_dir, destination});
    QVERIFY2(failed.code == 1 && failed.output.contains(u"could not copy game-2.zip"_s)
                 && failed.output.contains(u"nothing of the index was replaced"_s),
             qPrintable(failed.output));
    for (const QString &name : {u"Updates.xml"_s, u"version.txt"_s})
        QCOMPARE(read_all(served + u'/' + name), before.value(name));
}

// A folder whose index names a file it lacks is not pushed: players would get that index.
void tst_Publish::push_refuses_a_folder_a_launcher_would_not_accept()
{
    const QString update_dir = path(u"upd"_s);
    for (const QString &tree : {u"v1"_s, u"v2"_s})
        QCOMPARE(publish({u"add"_s, update_dir, path(tree)}).code, 0);
    QVERIFY(QFile::remove(update_dir + u"/game-1.zip"_s));
    const Outcome refused = publish({u"push"_s, update_dir, path(u"served"_s)});
    QVERIFY2(refused.code == 1 && refused.output.contains(u"game-1.zip (package of version 1)"_s),
             qPrintable(refused.output));
    QVERIFY(!QFileInfo::exists(path(u"served"_s)));
}

void tst_Publish::push_replaces_a_statement_of_the_same_size_and_time_data()
{
    push_copies_the_named_files_then_the_index_data();
}

// A statement is always as long, so one signed again within the second looked the same to a
// comparison of sizes and times, and the old one stayed served beside the new index.
void tst_Publish::push_replaces_a_statement_of_the_same_size_and_time()
{
    QFETCH(QString, transport);
    const QString update_dir = path(u"upd"_s);
    const QString served = path(u"served"_s);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    const QString destination = pushed_version_1(transport, path(u"key.pem"_s));
    QVERIFY(!destination.isEmpty());
    const QString statement = update_dir + u"/publication.txt"_s;
    const QDateTime signed_at = QFileInfo(statement).lastModified();
    QCOMPARE(publish({u"resign"_s, update_dir, u"--sign"_s, path(u"key.pem"_s)}).code, 0);
    QCOMPARE(read_all(statement).size(), read_all(served + u"/publication.txt"_s).size());
    QFile renewed(statement);
    QVERIFY(renewed.open(QIODevice::ReadWrite)
            && renewed.setFileTime(signed_at, QFileDevice::FileModificationTime));
    renewed.close();

    const Outcome pushed = publish({u"push"_s, update_dir, destination});
    QVERIFY2(pushed.code == 0 && pushed.output.contains(u"replaced 3 of the index files"_s),
             qPrintable(pushed.output));
    QCOMPARE(read_all(served + u"/publication.txt"_s), read_all(statement));
}

void tst_Publish::push_takes_local_paths_as_local_data()
{
    QTest::addColumn<QString>("source");      // relative to the tool's working folder
    QTest::addColumn<QString>("destination"); // the same
    QTest::addColumn<bool>("destination_there");
    QTest::newRow("a source named like a drive") << u"L:v2"_s << u"served"_s << false;
    QTest::newRow("a source named like a host") << u"origin:upd"_s << u"served"_s << false;
    QTest::newRow("a source named like an option") << u"-upd"_s << u"served"_s << false;
    QTest::newRow("a destination named like a drive") << u"upd"_s << u"L:v2"_s << false;
    QTest::newRow("a destination folder named like a host")
        << u"upd"_s << u"origin:served"_s << true;
}

// Regression: a local source named L:v2 was checked as a local folder, and rsync then read it
// as the folder v2 on the host L.
void tst_Publish::push_takes_local_paths_as_local()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(bool, destination_there);
    QCOMPARE(publish({u"add"_s, path(source), path(u"v1"_s)}).code, 0);
    if (destination_there)
        QVERIFY(QDir().mkpath(path(destination)));
    const Outcome pushed = publish({u"push"_s, source, destination}, dir->path());
    QVERIFY2(pushed.code == 0 && pushed.output.contains(u"copied and checked 2 file(s)"_s),
             qPrintable(pushed.output));
    QMap<QString, QByteArray> expected = tree_of(path(source));
    expected.removeIf(
        [](const auto &file) { return file.key().startsWith(u".brennoch-publish."); });
    QCOMPARE(tree_of(path(destination)), expected);
}

void tst_Publish::push_refuses_a_destination_that_reads_as_an_option_data()
{
    QTest::addColumn<QString>("destination");
    // A word with two dashes is the tool's own option, never a destination.
    QTest::newRow("a folder's name") << u"-served"_s;
    QTest::newRow("rsync's remote shell option and a value") << u"-e:served"_s;
    QTest::newRow("a name with a colon where a drive letter goes") << u"-:served"_s;
}

// Whatever follows it, a leading '-' would reach rsync or rclone as an option: nothing is run,
// nothing is made, and the operator is told how to name such a folder, as for any mistake of the
// command line.
void tst_Publish::push_refuses_a_destination_that_reads_as_an_option()
{
    QFETCH(QString, destination);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    QVERIFY(QDir().mkpath(path(u"work"_s)));
    const Outcome refused = publish({u"push"_s, path(u"upd"_s), destination}, path(u"work"_s));
    QVERIFY2(
        refused.code == 2
            && refused.output.contains(u"the destination "_s + destination + u" begins with '-'"_s)
            && refused.output.contains(u"as ./"_s + destination),
        qPrintable(refused.output));
    QCOMPARE(listing(path(u"work"_s)), QStringList());
}

void tst_Publish::check_of_a_url_reads_what_is_served_data()
{
    QTest::addColumn<QString>("served"); // what the server does otherwise than it should
    QTest::addColumn<bool>("full");      // --full
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected"); // a line of what check says
    QTest::newRow("in order") << u"in order"_s << true << 0
                              << u"5 named file(s) served with their digests, latest version 2"_s;
    QTest::newRow("a cache keeps the previous Updates.xml")
        << u"stale index"_s << false << 1
        << u"publication.txt does not cover the Updates.xml served beside it"_s;
    QTest::newRow("a named package is not there") << u"missing package"_s << false << 1
                                                  << u"game-2.zip (package of version 2) is not "
                                                     "served"_s;
    // Players have a way round these: they are told what they do instead.
    QTest::newRow("a named patch is not there")
        << u"missing patch"_s << false << 1
        << u"game-2-from-1.zip (patch of version 2) is not served (404 Not Found): players it is "
           "for wait about a minute for it, then take the version's full package instead"_s;
    QTest::newRow("a named change list is not there")
        << u"missing change list"_s << false << 1
        << u"(change list of version 2) is not served (404 Not Found): launchers fetch the "
           "version's whole file list instead"_s;
    QTest::newRow("a package of other bytes, read whole")
        << u"other bytes"_s << true << 1
        << u"game-2.zip (package of version 2) is served with another digest"_s;
    QTest::newRow("a package of other bytes, its size only")
        << u"other bytes"_s << false << 0 << u"5 named file(s) served, latest version 2"_s;
    QTest::newRow("the index may be cached for an hour")
        << u"index cached"_s << false << 1
        << u"Updates.xml is served with \"Cache-Control: max-age=3600\""_s;
    QTest::newRow("no ranges") << u"no ranges"_s << false << 0
                               << u"warning: byte ranges are not served"_s;
    QTest::newRow("packages that caches revalidate")
        << u"packages revalidated"_s << false << 0
        << u"warning: the package files are served with \"Cache-Control: no-cache\""_s;
}

// What a URL serves is read through the launcher's own client and judged as players meet it.
void tst_Publish::check_of_a_url_reads_what_is_served()
{
    QFETCH(QString, served);
    QFETCH(bool, full);
    QFETCH(int, code);
    QFETCH(QString, expected);
    const QString update_dir = path(u"upd"_s);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    if (served == u"missing patch"_s) {
        // A large file that does not compress, with one byte changed: the patch pays.
        QByteArray assets = test_support::random_bytes(200000, 3);
        QVERIFY(write_all(path(u"v1/game/assets.pak"_s), assets));
        assets[1000] = static_cast<char>(assets[1000] ^ 1);
        QVERIFY(write_all(path(u"v2/game/assets.pak"_s), assets));
    }
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v1"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
             0);
    const QByteArray previous_index = read_all(update_dir + u"/Updates.xml"_s);
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v2"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
             0);

    TestHttpServer server;
    QVERIFY(server.listen());
    server.serves_ranges = served != u"no ranges"_s;
    for (const QString &name : QDir(update_dir).entryList(QDir::Files)) {
        const bool index = !name.endsWith(u".zip"_s) && !name.startsWith(u"files-"_s);
        TestHttpServer::Response response;
        response.body = read_all(update_dir + u'/' + name);
        QByteArray caching = index ? "no-cache" : "public, max-age=31536000, immutable";
        if (served == u"stale index"_s && name == u"Updates.xml"_s)
            response.body = previous_index;
        if (served == u"missing package"_s && name == u"game-2.zip"_s)
            continue;
        if (served == u"missing patch"_s && name == u"game-2-from-1.zip"_s)
            continue;
        if (served == u"missing change list"_s && name.startsWith(u"changes-"_s))
            continue;
        if (served == u"other bytes"_s && name == u"game-2.zip"_s)
            std::reverse(response.body.begin(), response.body.end());
        if (served == u"index cached"_s && name == u"Updates.xml"_s)
            caching = "max-age=3600";
        if (served == u"packages revalidated"_s && name.endsWith(u".zip"_s))
            caching = "no-cache";
        response.headers.append({"Cache-Control", caching});
        server.route("/Launcher/" + name.toUtf8(), response);
    }
    QStringList arguments{u"check"_s, server.base_url()};
    if (full)
        arguments.append(u"--full"_s);
    const Outcome checked = publish_serving(arguments);
    QVERIFY2(checked.code == code && checked.output.contains(expected), qPrintable(checked.output));
    // Every request went to the folder's own names, asked as a launcher asks.
    for (const QByteArray &head : server.request_heads)
        QVERIFY2(head.contains("Cache-Control: no-cache"), head.constData());
}

LAUNCHER_GUILESS_TEST_MAIN(tst_Publish)
#include "tst_publish.moc"
