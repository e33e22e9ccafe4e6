#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_status.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// A listener whose accept queue is full: further connection attempts get no answer at all.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(fd_, 0) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Fill the queue; the first connections that fit are never accepted.
        for (int i = 0; i < 3; ++i) {
            auto *socket = new QTcpSocket;
            socket->connectToHost(QHostAddress::LocalHost, port_);
            socket->waitForConnected(200);
            fillers_.emplace_back(socket);
        }
    }
    ~SilentListener() { ::close(fd_); }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    std::vector<std::unique_ptr<QTcpSocket>> fillers_;
};

quint16 closed_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

class tst_ServerStatus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusals_data();
    void refusals();
    void open_port_is_online_even_if_closed_at_once();
    void closed_port_answers_at_once();
    void silent_host_waits_for_the_time_out_floor_data();
    void silent_host_waits_for_the_time_out_floor();
    void each_address_gets_its_own_time_out();
    void a_name_is_resolved();
    void worker_emits_result_then_finished();
};

void tst_ServerStatus::refusals_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error");
    QTest::newRow("spaces only") << u"   "_s << 80 << u"IP/domínio do servidor não configurado."_s;
    QTest::newRow("both invalid: the host wins")
        << QString() << 0 << u"IP/domínio do servidor não configurado."_s;
    QTest::newRow("port 0") << u"127.0.0.1"_s << 0 << u"Porta do servidor inválida."_s;
    QTest::newRow("port 65536") << u"127.0.0.1"_s << 65536 << u"Porta do servidor inválida."_s;
}

void tst_ServerStatus::refusals()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, error);
    const auto [online, text] = server_status::check_server_online(host, port, 2.0);
    QVERIFY(!online);
    QCOMPARE(text, error);
}

void tst_ServerStatus::open_port_is_online_even_if_closed_at_once()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, &server,
            [&] { delete server.nextPendingConnection(); });
    const auto [online, error] =
        server_status::check_server_online(u"  127.0.0.1 \t"_s, server.serverPort(), 2.0);
    QVERIFY(online);
    QCOMPARE(error, QString());
}

void tst_ServerStatus::closed_port_answers_at_once()
{
    QElapsedTimer clock;
    clock.start();
    const auto [online, error] =
        server_status::check_server_online(u"127.0.0.1"_s, closed_port(), 30.0);
    QVERIFY(!online);
    QVERIFY(!error.isEmpty());
    // Far below the time-out: the refusal itself ends the attempt.
    QVERIFY(clock.elapsed() < 10000);
}

void tst_ServerStatus::silent_host_waits_for_the_time_out_floor_data()
{
    QTest::addColumn<double>("timeout");
    QTest::addColumn<int>("at_least_ms");
    QTest::newRow("zero is raised to 0.2 s") << 0.0 << 190;
    QTest::newRow("negative is raised to 0.2 s") << -3.0 << 190;
    QTest::newRow("0.1 is raised to 0.2 s") << 0.1 << 190;
    QTest::newRow("0.5 stays") << 0.5 << 490;
}

void tst_ServerStatus::silent_host_waits_for_the_time_out_floor()
{
    QFETCH(double, timeout);
    QFETCH(int, at_least_ms);
    SilentListener silent;
    QVERIFY(silent.port() != 0);
    QElapsedTimer clock;
    clock.start();
    const auto [online, error] =
        server_status::check_server_online(u"127.0.0.1"_s, silent.port(), timeout);
    QVERIFY(!online);
    QVERIFY(!error.isEmpty());
    QVERIFY2(clock.elapsed() >= at_least_ms, qPrintable(QString::number(clock.elapsed())));
}

void tst_ServerStatus::each_address_gets_its_own_time_out()
{
    SilentListener silent;
    QVERIFY(silent.port() != 0);
    QTcpServer second;
    QVERIFY(second.listen(QHostAddress(u"127.0.0.2"_s), silent.port()));
    const auto [online, error] = server_status::probe_addresses(
        {QHostAddress(u"127.0.0.1"_s), QHostAddress(u"127.0.0.2"_s)}, silent.port(), 300);
    QVERIFY2(online, qPrintable(error));
    const auto refused_then_open = server_status::probe_addresses(
        {QHostAddress(u"127.0.0.3"_s), QHostAddress(u"127.0.0.2"_s)}, silent.port(), 300);
    QVERIFY(refused_then_open.first);
}

void tst_ServerStatus::a_name_is_resolved()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QVERIFY(server_status::check_server_online(u"localhost"_s, server.serverPort(), 2.0).first);
    const auto [online, error] =
        server_status::check_server_online(u"no-such-host.invalid"_s, 80, 2.0);
    QVERIFY(!online);
    QVERIFY(!error.isEmpty());
}

void tst_ServerStatus::worker_emits_result_then_finished()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QThread thread;
    auto *worker = new server_status::ServerStatusWorker(u"127.0.0.1"_s, server.serverPort(), 2.0);
    QCOMPARE(worker->parent(), nullptr);
    worker->moveToThread(&thread);
    QStringList order;
    connect(
        worker, &server_status::ServerStatusWorker::result, this,
        [&](bool online, const QString &) { order.append(online ? u"online"_s : u"offline"_s); });
    connect(worker, &server_status::ServerStatusWorker::finished, this,
            [&] { order.append(u"finished"_s); });
    connect(&thread, &QThread::started, worker, &server_status::ServerStatusWorker::run);
    connect(worker, &server_status::ServerStatusWorker::finished, &thread, &QThread::quit);
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QSignalSpy done(&thread, &QThread::finished);
    thread.start();
    QVERIFY(done.wait(10000));
    QTRY_COMPARE(order, (QStringList{u"online"_s, u"finished"_s}));
}

QTEST_GUILESS_MAIN(tst_ServerStatus)
#include "tst_server_status.moc"
