// Deploying an update directory: `push` over each real transport (a local folder, rsync through
// a remote shell and through a real sshd, rclone's local backend and rclone's own SFTP and WebDAV
// servers, which keep no hashes), what it proves there, and `check URL` against what was
// published.

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "test_http_server.h"
#include "test_main.h"
#include "test_support.h"
#include "updater/formats/publication.h"

using namespace Qt::Literals::StringLiterals;
using test_support::read_all;
using test_support::write_all;

namespace {

struct Outcome {
    int code = -1;
    QString output;
};

// The tool run with `arguments` and `environment` added to this process's, while this thread's
// event loop runs, so that a server of the test answers it.
Outcome publish(const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(environment);
    process.setProcessEnvironment(all);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(QStringLiteral(PUBLISH_TOOL), arguments);
    if (!finished.wait(300000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// The same with --json: the document it wrote on standard output.
QJsonObject published_json(const QStringList &arguments, int &code,
                           const QProcessEnvironment &environment = {})
{
    QProcess process;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(environment);
    process.setProcessEnvironment(all);
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(QStringLiteral(PUBLISH_TOOL), arguments + QStringList{u"--json"_s});
    if (!finished.wait(300000))
        return {};
    code = process.exitCode();
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// The rows of a push's document by path.
QHash<QString, QJsonObject> rows_of(const QJsonObject &document)
{
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue &row : document[u"files"_s].toArray())
        rows.insert(row[u"path"_s].toString(), row.toObject());
    return rows;
}

// Every file below `root` with its bytes, the tool's own files left out.
QMap<QString, QByteArray> tree_of(const QString &root)
{
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(root).entryList(QDir::Files | QDir::Hidden))
        if (!name.startsWith(u".brennoch-publish."_s))
            files.insert(name, read_all(root + u'/' + name));
    return files;
}

// Changes one byte in the middle of `file`, keeping its size and its time.
bool flip_a_byte(const QString &file)
{
    const QDateTime modified = QFileInfo(file).lastModified();
    QByteArray bytes = read_all(file);
    if (bytes.isEmpty())
        return false;
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    QFile handle(file);
    return write_all(file, bytes) && handle.open(QIODevice::ReadWrite)
           && handle.setFileTime(modified, QFileDevice::FileModificationTime);
}

// The processes whose parent is `pid`, and theirs.
QList<qint64> descendants_of(qint64 pid)
{
    QList<qint64> found;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 child = entry.toLongLong(&number);
        if (!number)
            continue;
        const QByteArray stat = read_all(u"/proc/%1/stat"_s.arg(child));
        // "PID (NAME) STATE PPID ...": the name may hold spaces, so read after its parenthesis.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            found += QList<qint64>{child} + descendants_of(child);
    }
    return found;
}

// Whether `pid` runs: not gone, and not a zombie waiting for its parent.
bool running(qint64 pid)
{
    const QByteArray stat = read_all(u"/proc/%1/stat"_s.arg(pid));
    return !stat.isEmpty() && stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

// A free port on `address`, for a server that takes no port 0.
quint16 free_port(const QHostAddress &address)
{
    QTcpServer probe;
    return probe.listen(address, 0) ? probe.serverPort() : 0;
}

} // namespace

class tst_Deploy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void every_transport_replaces_the_index_and_proves_each_file_data();
    void every_transport_replaces_the_index_and_proves_each_file();
    void a_damaged_file_there_is_found_and_sent_again_data();
    void a_damaged_file_there_is_found_and_sent_again();
    void an_index_read_back_otherwise_fails_the_push();
    void push_reads_the_index_back_through_the_url_data();
    void push_reads_the_index_back_through_the_url();
    void check_of_a_url_compares_with_what_was_published_data();
    void check_of_a_url_compares_with_what_was_published();
    void command_line_mistakes_exit_with_2_data();
    void command_line_mistakes_exit_with_2();
    void writers_wait_for_a_running_push_data();
    void writers_wait_for_a_running_push();
    void push_ends_its_transport_with_it_data();
    void push_ends_its_transport_with_it();
    void progress_moves_while_a_large_file_travels_data();
    void progress_moves_while_a_large_file_travels();

private:
    QString path(const QString &relative) const { return dir->filePath(relative); }
    // The destination `push` gets for `transport`, landing in served/; starts the servers it
    // needs, which run until the test ends. Empty when one could not start.
    QString destination_for(const QString &transport);
    // A server of the test, started with `arguments`, once it has written `ready` on its
    // standard error; the text of that line, empty when it never came.
    QString start_server(const QString &program, const QStringList &arguments,
                         const QRegularExpression &ready);
    QProcess *last_server() const { return servers.back().get(); }

    std::unique_ptr<QTemporaryDir> dir;
    std::vector<std::unique_ptr<QProcess>> servers;
    QProcessEnvironment environment; // what the transport needs the tool to have
};

void tst_Deploy::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    environment = {};
    QVERIFY(write_all(path(u"v1/game/data.bin"_s), test_support::random_bytes(300000, 1)));
    QVERIFY(write_all(path(u"v1/readme.txt"_s), "read me"));
    QVERIFY(write_all(path(u"v2/game/data.bin"_s), test_support::random_bytes(300000, 2)));
    QVERIFY(write_all(path(u"v2/readme.txt"_s), "read me"));
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
}

// The servers of a test end with it; a stopped one is woken first so that it can.
void tst_Deploy::cleanup()
{
    for (const std::unique_ptr<QProcess> &server : servers) {
        ::kill(static_cast<pid_t>(server->processId()), SIGCONT);
        server->terminate();
        if (!server->waitForFinished(10000))
            server->kill();
        server->waitForFinished(10000);
    }
    servers.clear();
}

QString tst_Deploy::start_server(const QString &program, const QStringList &arguments,
                                 const QRegularExpression &ready)
{
    servers.push_back(std::make_unique<QProcess>());
    QProcess &server = *servers.back();
    server.start(program, arguments);
    QString said;
    for (int i = 0; i < 200 && server.state() != QProcess::NotRunning; ++i) {
        server.waitForReadyRead(100);
        said += QString::fromUtf8(server.readAllStandardError());
        const QRegularExpressionMatch match = ready.match(said);
        if (match.hasMatch())
            return match.captured(1);
    }
    qWarning("%s did not come up: %s", qPrintable(program), qPrintable(said));
    return {};
}

QString tst_Deploy::destination_for(const QString &transport)
{
    const QString served = path(u"served"_s);
    if (transport == u"folder"_s)
        return served;
    if (transport == u"rsync"_s) {
        // rsync's remote side runs here, over the pipe ssh would give: ssh alone is left out.
        const QString shell = path(u"remote-shell"_s);
        write_all(shell, "#!/bin/sh\n# the host, then the command to run there\nshift\n"
                         "exec \"$@\"\n");
        QFile::setPermissions(shell, QFile::permissions(shell) | QFileDevice::ExeOwner);
        environment.insert(u"RSYNC_RSH"_s, shell);
        return u"origin.example:"_s + served;
    }
    if (transport == u"ssh"_s) {
        // A real sshd on loopback, started by this test. As root it needs its privilege
        // separation folder, which a mount namespace of its own gives it without touching /run.
        const QString keys = path(u"ssh"_s);
        QDir().mkpath(keys);
        for (const QString &key : {u"host"_s, u"client"_s})
            if (!test_support::run(
                    u"ssh-keygen"_s,
                    {u"-q"_s, u"-t"_s, u"ed25519"_s, u"-N"_s, {}, u"-f"_s, keys + u'/' + key}))
                return {};
        QFile::copy(keys + u"/client.pub"_s, keys + u"/authorized_keys"_s);
        const quint16 port = free_port(QHostAddress::LocalHost);
        write_all(keys + u"/sshd_config"_s,
                  u"Port %1\nListenAddress 127.0.0.1\nHostKey %2/host\nAuthorizedKeysFile "
                  "%2/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                  "PermitRootLogin prohibit-password\n"_s.arg(port)
                      .arg(keys)
                      .toUtf8());
        const QString sshd = u"/usr/sbin/sshd -D -e -f "_s + keys + u"/sshd_config"_s;
        const QRegularExpression ready(u"(Server listening on 127.0.0.1 port \\d+)"_s);
        const QString up =
            ::getuid() == 0 ? start_server(
                u"unshare"_s,
                {u"--mount"_s, u"--propagation"_s, u"private"_s, u"sh"_s, u"-c"_s,
                 u"mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec "_s + sshd},
                ready)
                            : start_server(u"sh"_s, {u"-c"_s, u"exec "_s + sshd}, ready);
        if (up.isEmpty())
            return {};
        environment.insert(u"RSYNC_RSH"_s,
                           u"ssh -F /dev/null -p %1 -i %2/client -o IdentitiesOnly=yes -o "
                           "BatchMode=yes -o StrictHostKeyChecking=no -o "
                           "UserKnownHostsFile=/dev/null -o LogLevel=ERROR"_s.arg(port)
                               .arg(keys));
        return u"127.0.0.1:"_s + served;
    }
    if (transport == u"rclone"_s)
        return u":local:"_s + served;
    if (transport == u"sftp"_s) {
        // rclone's own SFTP server runs no commands, so with shell_type=none the client asks
        // for no hash: the remote keeps none.
        const QString port =
            start_server(u"rclone"_s,
                         {u"serve"_s, u"sftp"_s, dir->path(), u"--addr"_s, u"127.0.0.5:0"_s,
                          u"--user"_s, u"deploy"_s, u"--pass"_s, u"secret"_s},
                         QRegularExpression(u"SFTP server listening on 127.0.0.5:(\\d+)"_s));
        QByteArray obscured;
        if (port.isEmpty()
            || !test_support::run(u"rclone"_s, {u"obscure"_s, u"secret"_s}, {}, &obscured))
            return {};
        return u":sftp,host=127.0.0.5,port=%1,user=deploy,pass=%2,shell_type=none:served"_s.arg(
            port, QString::fromLatin1(obscured.trimmed()));
    }
    if (transport == u"webdav"_s) {
        const QString port = start_server(
            u"rclone"_s, {u"serve"_s, u"webdav"_s, dir->path(), u"--addr"_s, u"127.0.0.5:0"_s},
            QRegularExpression(u"WebDav Server started on http://127.0.0.5:(\\d+)/"_s));
        if (port.isEmpty())
            return {};
        return u":webdav,url='http://127.0.0.5:%1/':served"_s.arg(port);
    }
    return {};
}

void tst_Deploy::every_transport_replaces_the_index_and_proves_each_file_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("copied_proof"); // of a file this push copied
    QTest::addColumn<QString>("there_proof");  // of a file already there
    QTest::newRow("a local folder")
        << u"folder"_s << u"sha256 read back"_s << u"sha256 read back"_s;
    QTest::newRow("rsync through a remote shell")
        << u"rsync"_s << u"sha256 read back"_s << u"checksum there"_s;
    QTest::newRow("rsync over ssh") << u"ssh"_s << u"sha256 read back"_s << u"checksum there"_s;
    QTest::newRow("rclone's local backend, which keeps SHA-256")
        << u"rclone"_s << u"sha256 there"_s << u"checksum there"_s;
    QTest::newRow("rclone's SFTP server, without hashes")
        << u"sftp"_s << u"sha256 read back"_s << u"size"_s;
    QTest::newRow("rclone's WebDAV server, without hashes")
        << u"webdav"_s << u"sha256 read back"_s << u"size"_s;
}

// Regression: on a remote without hashes the index files kept their size from one publish to
// the next, so only Updates.xml was replaced and players kept the old statement. Now the three
// go every time, each file copied is proven by its SHA-256 there, and the index files are read
// back after the rename.
void tst_Deploy::every_transport_replaces_the_index_and_proves_each_file()
{
    QFETCH(QString, transport);
    QFETCH(QString, copied_proof);
    QFETCH(QString, there_proof);
    const QString update_dir = path(u"upd"_s);
    const QString served = path(u"served"_s);
    const QStringList sign{u"--sign"_s, path(u"key.pem"_s)};
    QCOMPARE(publish(QStringList{u"add"_s, update_dir, path(u"v1"_s)} + sign).code, 0);
    const QString destination = destination_for(transport);
    QVERIFY(!destination.isEmpty());

    int code = -1;
    QJsonObject pushed = published_json({u"push"_s, update_dir, destination}, code, environment);
    QCOMPARE(code, 0);
    QHash<QString, QJsonObject> rows = rows_of(pushed);
    for (const QString &name : {u"game-1.zip"_s, u"files-"_s}) {
        const auto row = std::find_if(rows.cbegin(), rows.cend(), [&](const QJsonObject &r) {
            return r[u"path"_s].toString().startsWith(name);
        });
        QVERIFY2(row != rows.cend(), qPrintable(name));
        QCOMPARE((*row)[u"copied"_s].toBool(), true);
        QCOMPARE((*row)[u"proof"_s].toString(), copied_proof);
    }
    for (const QString &name : {u"Updates.xml"_s, u"version.txt"_s, u"publication.txt"_s})
        QCOMPARE(rows[name][u"proof"_s].toString(), u"read back"_s);
    QCOMPARE(tree_of(served), tree_of(update_dir));

    // Signed again within the same second and as long: nothing but the bytes tells the new
    // statement from the old one. And an index file there damaged in place, its size and time
    // kept: the next push puts it right whatever the destination compares.
    const QString statement = update_dir + u"/publication.txt"_s;
    const QDateTime signed_at = QFileInfo(statement).lastModified();
    QCOMPARE(publish(QStringList{u"resign"_s, update_dir} + sign).code, 0);
    QFile renewed(statement);
    QVERIFY(renewed.open(QIODevice::ReadWrite)
            && renewed.setFileTime(signed_at, QFileDevice::FileModificationTime));
    renewed.close();
    QCOMPARE(read_all(statement).size(), read_all(served + u"/publication.txt"_s).size());
    QVERIFY(flip_a_byte(served + u"/version.txt"_s));
    pushed = published_json({u"push"_s, update_dir, destination}, code, environment);
    QVERIFY2(code == 0, QJsonDocument(pushed).toJson().constData());
    QCOMPARE(pushed[u"index_replaced"_s].toArray().size(), 3);
    QCOMPARE(pushed[u"copied"_s].toArray().size(), 0);
    rows = rows_of(pushed);
    QCOMPARE(rows[u"game-1.zip"_s][u"proof"_s].toString(), there_proof);
    QCOMPARE(tree_of(served), tree_of(update_dir));
    const Outcome checked = publish({u"check"_s, served});
    QVERIFY2(checked.code == 0, qPrintable(checked.output));

    // Said in words, with what a remote without checksums could not prove.
    const Outcome told = publish({u"push"_s, update_dir, destination}, environment);
    QVERIFY2(told.code == 0 && told.output.contains(u"replaced 3 of the index files"_s),
             qPrintable(told.output));
    QCOMPARE(told.output.contains(u"were compared by their size alone; push --verify reads"_s),
             there_proof == u"size"_s);
}

void tst_Deploy::a_damaged_file_there_is_found_and_sent_again_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("verify"); // --verify
    QTest::addColumn<bool>("found");
    QTest::newRow("a local folder") << u"folder"_s << false << true;
    QTest::newRow("rsync through a remote shell, by its checksum") << u"rsync"_s << false << true;
    QTest::newRow("rsync over ssh, by its checksum") << u"ssh"_s << false << true;
    QTest::newRow("rsync over ssh, read back") << u"ssh"_s << true << true;
    QTest::newRow("rclone's local backend, by its hash") << u"rclone"_s << false << true;
    QTest::newRow("SFTP without hashes: its size alone proves nothing")
        << u"sftp"_s << false << false;
    QTest::newRow("SFTP without hashes, read back") << u"sftp"_s << true << true;
    QTest::newRow("WebDAV without hashes: its size alone proves nothing")
        << u"webdav"_s << false << false;
    QTest::newRow("WebDAV without hashes, read back") << u"webdav"_s << true << true;
}

// Regression: a byte flipped in a package there (size and time kept) was never seen by push,
// and the operator had to delete the file by hand.
void tst_Deploy::a_damaged_file_there_is_found_and_sent_again()
{
    QFETCH(QString, transport);
    QFETCH(bool, verify);
    QFETCH(bool, found);
    const QString update_dir = path(u"upd"_s);
    const QString served = path(u"served"_s);
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v1"_s)}).code, 0);
    const QString destination = destination_for(transport);
    QVERIFY(!destination.isEmpty());
    QCOMPARE(publish({u"push"_s, update_dir, destination}, environment).code, 0);
    QVERIFY(flip_a_byte(served + u"/game-1.zip"_s));

    QStringList arguments{u"push"_s, update_dir, destination};
    if (verify)
        arguments.append(u"--verify"_s);
    int code = -1;
    const QJsonObject pushed = published_json(arguments, code, environment);
    QCOMPARE(code, 0);
    QCOMPARE(pushed[u"damaged"_s].toArray().contains(u"game-1.zip"_s), found);
    QCOMPARE(read_all(served + u"/game-1.zip"_s) == read_all(update_dir + u"/game-1.zip"_s), found);
    if (verify)
        for (const QJsonObject &row : rows_of(pushed))
            QVERIFY2(row[u"proof"_s].toString().contains(u"read back"_s),
                     QJsonDocument(row).toJson().constData());
}

// A destination that reads back other index files than push wrote there does not pass for a
// push, whatever the transport said of its writes. Here an rclone union reads first from a
// read-only layer that keeps the previous index files, as a cache in front of the folder would.
void tst_Deploy::an_index_read_back_otherwise_fails_the_push()
{
    const QString update_dir = path(u"upd"_s);
    const QString served = path(u"served"_s);
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v1"_s)}).code, 0);
    QCOMPARE(publish({u"push"_s, update_dir, served}).code, 0);
    QVERIFY(QDir().mkpath(path(u"cache"_s)));
    for (const QString &name : {u"Updates.xml"_s, u"version.txt"_s})
        QVERIFY(QFile::copy(served + u'/' + name, path(u"cache/"_s) + name));
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v2"_s)}).code, 0);
    const QString destination = u":union,upstreams='%1:ro %2':"_s.arg(path(u"cache"_s), served);
    const Outcome pushed = publish({u"push"_s, update_dir, destination});
    QVERIFY2(pushed.code == 1
                 && pushed.output.contains(u"Updates.xml, version.txt read back from "_s
                                           + destination
                                           + u" after the rename is not what push wrote there"_s),
             qPrintable(pushed.output));
}

void tst_Deploy::push_reads_the_index_back_through_the_url_data()
{
    QTest::addColumn<bool>("stale"); // the server keeps the previous index files
    QTest::newRow("served as pushed") << false;
    QTest::newRow("a cache keeps the previous publication") << true;
}

// With --url, the index files are read as players read them, through the launcher's own client:
// a cache in front that keeps the old ones fails the push, named.
void tst_Deploy::push_reads_the_index_back_through_the_url()
{
    QFETCH(bool, stale);
    const QString update_dir = path(u"upd"_s);
    const QStringList sign{u"--sign"_s, path(u"key.pem"_s)};
    QCOMPARE(publish(QStringList{u"add"_s, update_dir, path(u"v1"_s)} + sign).code, 0);
    const QMap<QString, QByteArray> first = tree_of(update_dir);
    QCOMPARE(publish(QStringList{u"add"_s, update_dir, path(u"v2"_s)} + sign).code, 0);
    TestHttpServer server;
    QVERIFY(server.listen());
    const QMap<QString, QByteArray> served = stale ? first : tree_of(update_dir);
    for (auto it = served.cbegin(); it != served.cend(); ++it)
        server.serve("/Launcher/" + it.key().toUtf8(), it.value());

    int code = -1;
    const QJsonObject pushed = published_json(
        {u"push"_s, update_dir, path(u"served"_s), u"--url"_s, server.base_url()}, code);
    QCOMPARE(code, stale ? 1 : 0);
    QCOMPARE(rows_of(pushed)[u"Updates.xml"_s][u"served"_s].toBool(), !stale);
    const QString said = pushed[u"problems"_s].toArray().isEmpty()
                             ? QString()
                             : pushed[u"problems"_s][0][u"message"_s].toString();
    QCOMPARE(said.contains(u"serves another Updates.xml, version.txt, publication.txt: a cache "
                           "in front most likely keeps an older copy"_s),
             stale);
    for (const QByteArray &head : server.request_heads)
        QVERIFY2(head.contains("User-Agent: GameLauncher/")
                     && head.contains("Cache-Control: no-cache"),
                 head.constData());
}

void tst_Deploy::check_of_a_url_compares_with_what_was_published_data()
{
    QTest::addColumn<QString>("served");      // what the server holds
    QTest::addColumn<QStringList>("options"); // KEY stands for key.pem, PUBLIC for its public key
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected"); // a line of what check says
    QTest::newRow("the latest publication") << u"latest"_s << QStringList{u"--expect"_s, u"UPD"_s}
                                            << 0 << u"serves the publication UPD holds (serial"_s;
    QTest::newRow("a cache keeps a whole, consistent older publication")
        << u"older"_s << QStringList{u"--expect"_s, u"UPD"_s} << 1
        << u"serves an older publication (serial"_s;
    QTest::newRow("an older publication, without --expect, looks in order")
        << u"older"_s << QStringList{} << 0 << u"latest version 1, everything a launcher needs"_s;
    QTest::newRow("an unsigned folder's older version")
        << u"older unsigned"_s << QStringList{u"--expect"_s, u"UPD"_s} << 1
        << u"serves an older publication (version 1) than UPD holds (version 2)"_s;
    QTest::newRow("the statement runs out within the renewal margin")
        << u"expiring"_s << QStringList{} << 0 << u"warning: the served publication expires on"_s;
    QTest::newRow("the text names the key that signed")
        << u"latest"_s << QStringList{} << 0 << u"signed by the key it names, PUBLIC"_s;
    QTest::newRow("pinned to the key that signed, by its public half")
        << u"latest"_s << QStringList{u"--public-key"_s, u"PUBLIC"_s} << 0
        << u"The publication is signed by the key PUBLIC."_s;
    QTest::newRow("pinned to the key that signed, by its key file")
        << u"latest"_s << QStringList{u"--sign"_s, u"KEY"_s} << 0
        << u"The publication is signed by the key PUBLIC."_s;
    QTest::newRow("pinned to another key") << u"latest"_s << QStringList{u"--sign"_s, u"OTHER"_s}
                                           << 1 << u"problem: publication.txt"_s;
}

// A cache that ignores Cache-Control serves an older publication whole and consistent: only the
// folder that was pushed tells it from the latest. And what the served statement says of its
// key and its end is told as a local check tells it.
void tst_Deploy::check_of_a_url_compares_with_what_was_published()
{
    QFETCH(QString, served);
    QFETCH(QStringList, options);
    QFETCH(int, code);
    QFETCH(QString, expected);
    const QString update_dir = path(u"upd"_s);
    QStringList sign{u"--sign"_s, path(u"key.pem"_s)};
    if (served == u"older unsigned"_s)
        sign.clear();
    if (served == u"expiring"_s)
        sign += {u"--expires"_s, u"3"_s};
    QCOMPARE(publish(QStringList{u"add"_s, update_dir, path(u"v1"_s)} + sign).code, 0);
    const QMap<QString, QByteArray> first = tree_of(update_dir);
    QCOMPARE(publish(QStringList{u"add"_s, update_dir, path(u"v2"_s)} + sign).code, 0);
    QVERIFY(test_support::run(QStringLiteral(PUBLISH_TOOL), {u"keygen"_s, path(u"other.pem"_s)}));
    const QString key =
        sign.isEmpty() ? QString()
                       : QString::fromLatin1(
                           updater::parse_publication(read_all(update_dir + u"/publication.txt"_s))
                               .key.toBase64());

    TestHttpServer server;
    QVERIFY(server.listen());
    server.serves_ranges = true;
    const QMap<QString, QByteArray> files =
        served.startsWith(u"older"_s) ? first : tree_of(update_dir);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        TestHttpServer::Response response;
        response.body = it.value();
        const bool index = !it.key().endsWith(u".zip"_s) && !it.key().startsWith(u"files-"_s);
        response.headers.append({"Cache-Control", QByteArray(index ? "no-cache"
                                                                   : "public, max-age=31536000, "
                                                                     "immutable")});
        server.route("/Launcher/" + it.key().toUtf8(), response);
    }
    for (QString &option : options) {
        if (option == u"UPD"_s)
            option = update_dir;
        else if (option == u"KEY"_s)
            option = path(u"key.pem"_s);
        else if (option == u"OTHER"_s)
            option = path(u"other.pem"_s);
        else if (option == u"PUBLIC"_s)
            option = key;
    }
    const Outcome checked = publish(QStringList{u"check"_s, server.base_url()} + options);
    expected.replace(u"UPD"_s, update_dir).replace(u"PUBLIC"_s, key);
    QVERIFY2(checked.code == code && checked.output.contains(expected), qPrintable(checked.output));
}

void tst_Deploy::command_line_mistakes_exit_with_2_data()
{
    QTest::addColumn<QStringList>("arguments"); // UPD stands for a published folder
    QTest::addColumn<QString>("expected");
    QTest::newRow("check of a URL with --simulate")
        << QStringList{u"check"_s, u"http://127.0.0.1:1/Launcher/"_s, u"--simulate"_s, u"UPD"_s}
        << u"--simulate runs an update from a local folder"_s;
    QTest::newRow("check with a public key that is not one")
        << QStringList{u"check"_s, u"UPD"_s, u"--public-key"_s, u"not-a-key"_s}
        << u"--public-key takes Ed25519 public keys"_s;
    QTest::newRow("check of a URL expecting a folder that holds none")
        << QStringList{u"check"_s, u"http://127.0.0.1:1/Launcher/"_s, u"--expect"_s, u"nowhere"_s}
        << u"--expect takes the update directory"_s;
    QTest::newRow("push --url that is no web address")
        << QStringList{u"push"_s, u"UPD"_s, u"served"_s, u"--url"_s, u"served"_s}
        << u"--url takes the http:// or https:// address"_s;
    QTest::newRow("a wait that is no number")
        << QStringList{u"add"_s, u"UPD"_s, u"v2"_s, u"--wait"_s, u"soon"_s}
        << u"--wait must be a whole number of seconds"_s;
    QTest::newRow("a grace that is no number")
        << QStringList{u"prune"_s, u"UPD"_s, u"--older-than"_s, u"a day"_s}
        << u"--older-than must be a whole number of hours"_s;
    QTest::newRow("a package name of other characters")
        << QStringList{u"add"_s, u"UPD"_s, u"v2"_s, u"--name"_s, u"my game"_s}
        << u"--name must be letters"_s;
    QTest::newRow("squash at no version")
        << QStringList{u"squash"_s, u"UPD"_s, u"--at"_s, u"latest"_s}
        << u"--at must be a version number"_s;
}

// The tool's exit codes say 2 for a wrong command line, also when only the command can tell.
void tst_Deploy::command_line_mistakes_exit_with_2()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    for (QString &argument : arguments)
        if (argument == u"UPD"_s || argument == u"v2"_s || argument == u"served"_s)
            argument = path(argument.toLower());
    const Outcome refused = publish(arguments);
    QVERIFY2(refused.code == 2 && refused.output.contains(expected), qPrintable(refused.output));
}

void tst_Deploy::writers_wait_for_a_running_push_data()
{
    QTest::addColumn<QString>("wait"); // --wait
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected");
    QTest::newRow("add waits, says for what, then publishes")
        << u"120"_s << 0 << u"waiting for process PID (PUSH) to finish with UPD"_s;
    QTest::newRow("add told not to wait says what holds the folder")
        << u"0"_s << 1 << u"a publish is under way: process PID (PUSH) still holds UPD after 0 s"_s;
}

// Regression: an add during a long push failed after 30 s although push only reads. The push
// here stays under way while its server is stopped.
void tst_Deploy::writers_wait_for_a_running_push()
{
    QFETCH(QString, wait);
    QFETCH(int, code);
    QFETCH(QString, expected);
    const QString update_dir = path(u"upd"_s);
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v1"_s)}).code, 0);
    const QString destination = destination_for(u"webdav"_s);
    QVERIFY(!destination.isEmpty());
    QProcess *server = last_server();
    QVERIFY(::kill(static_cast<pid_t>(server->processId()), SIGSTOP) == 0);
    QProcess pushing;
    const QStringList push_arguments{u"push"_s, update_dir, destination};
    pushing.start(QStringLiteral(PUBLISH_TOOL), push_arguments);
    QVERIFY(pushing.waitForStarted());
    // Its transport runs once it holds the folder.
    QTRY_VERIFY_WITH_TIMEOUT(!descendants_of(pushing.processId()).isEmpty(), 30000);

    QProcess adding;
    adding.setProcessChannelMode(QProcess::MergedChannels);
    adding.start(QStringLiteral(PUBLISH_TOOL),
                 {u"add"_s, update_dir, path(u"v2"_s), u"--wait"_s, wait});
    QString said;
    expected.replace(u"PID"_s, QString::number(pushing.processId()))
        .replace(u"PUSH"_s, QStringLiteral(PUBLISH_TOOL) + u' ' + push_arguments.join(u' '))
        .replace(u"UPD"_s, update_dir);
    QTRY_VERIFY_WITH_TIMEOUT((said += QString::fromUtf8(adding.readAll())).contains(expected),
                             30000);
    QVERIFY(::kill(static_cast<pid_t>(server->processId()), SIGCONT) == 0);
    // Either may have ended already while the test waited for the line.
    QVERIFY(pushing.state() == QProcess::NotRunning || pushing.waitForFinished(120000));
    QCOMPARE(pushing.exitCode(), 0);
    QVERIFY(adding.state() == QProcess::NotRunning || adding.waitForFinished(120000));
    said += QString::fromUtf8(adding.readAll());
    QVERIFY2(adding.exitCode() == code, qPrintable(said));
    QCOMPARE(QFileInfo::exists(update_dir + u"/game-2.zip"_s), code == 0);
}

void tst_Deploy::push_ends_its_transport_with_it_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<int>("signal");
    QTest::newRow("rclone, push killed by its pid") << u"webdav"_s << int(SIGTERM);
    QTest::newRow("rclone, push killed outright") << u"webdav"_s << int(SIGKILL);
    QTest::newRow("rsync and its ssh, push killed by its pid") << u"ssh"_s << int(SIGTERM);
    QTest::newRow("rsync and its ssh, push killed outright") << u"ssh"_s << int(SIGKILL);
}

// Regression: killing push by its pid left its rclone copy uploading. Its server stopped, the
// transport waits; whatever ends push ends it too.
void tst_Deploy::push_ends_its_transport_with_it()
{
    QFETCH(QString, transport);
    QFETCH(int, signal);
    const QString update_dir = path(u"upd"_s);
    QCOMPARE(publish({u"add"_s, update_dir, path(u"v1"_s)}).code, 0);
    const QString destination = destination_for(transport);
    QVERIFY(!destination.isEmpty());
    QVERIFY(::kill(static_cast<pid_t>(last_server()->processId()), SIGSTOP) == 0);
    QProcess pushing;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(environment);
    pushing.setProcessEnvironment(all);
    pushing.start(QStringLiteral(PUBLISH_TOOL), {u"push"_s, update_dir, destination});
    QVERIFY(pushing.waitForStarted());
    // rsync starts its ssh at once; rclone has no children of its own.
    const int expected_count = transport == u"ssh"_s ? 2 : 1;
    QList<qint64> transport_processes;
    QTRY_VERIFY_WITH_TIMEOUT((transport_processes = descendants_of(pushing.processId())).size()
                                 == expected_count,
                             30000);
    QVERIFY(::kill(static_cast<pid_t>(pushing.processId()), signal) == 0);
    QVERIFY(pushing.state() == QProcess::NotRunning || pushing.waitForFinished(30000));
    for (const qint64 pid : transport_processes)
        QTRY_VERIFY2_WITH_TIMEOUT(!running(pid), qPrintable(u"process %1 runs on"_s.arg(pid)),
                                  30000);
}

void tst_Deploy::progress_moves_while_a_large_file_travels_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("rclone's own statistics") << u"rclone"_s;
    QTest::newRow("rsync's running total") << u"folder"_s;
}

// Regression: rclone's progress said 0.0 MiB until a file had gone whole. One large file at
// 1 MiB/s: a line shows part of its bytes before it ends. Progress written to a pipe comes every
// five seconds.
void tst_Deploy::progress_moves_while_a_large_file_travels()
{
    QFETCH(QString, transport);
    QVERIFY(write_all(path(u"large/game/video.bin"_s), test_support::random_bytes(9 << 20, 3)));
    const QString update_dir = path(u"upd"_s);
    QCOMPARE(publish({u"add"_s, update_dir, path(u"large"_s)}).code, 0);
    const QString destination = destination_for(transport);
    if (transport == u"rclone"_s) {
        environment.insert(u"RCLONE_BWLIMIT"_s, u"1M"_s);
    } else {
        // The real rsync at the pace of an upload.
        const QString slow = path(u"slow/rsync"_s);
        write_all(slow, "#!/bin/sh\nexec /usr/bin/rsync --bwlimit=1024 \"$@\"\n");
        QFile::setPermissions(slow, QFile::permissions(slow) | QFileDevice::ExeOwner);
        environment.insert(u"PATH"_s, path(u"slow"_s) + u':' + qEnvironmentVariable("PATH"));
    }
    const Outcome pushed = publish({u"push"_s, update_dir, destination}, environment);
    QVERIFY2(pushed.code == 0, qPrintable(pushed.output));
    static const QRegularExpression line(
        u"^pushing: (\\d+)/(\\d+) files, ([0-9.]+)/([0-9.]+) MiB, ([0-9.]+) MiB/s$"_s,
        QRegularExpression::MultilineOption);
    bool moving = false;
    for (auto it = line.globalMatch(pushed.output); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const double done = match.captured(3).toDouble();
        moving = moving
                 || (done > 0 && done < match.captured(4).toDouble()
                     && match.captured(5).toDouble() > 0);
    }
    QVERIFY2(moving, qPrintable(pushed.output));
}

LAUNCHER_GUILESS_TEST_MAIN(tst_Deploy)
#include "tst_deploy.moc"
