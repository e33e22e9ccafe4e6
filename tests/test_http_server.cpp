#include "test_http_server.h"

#include <algorithm>

#include <sys/socket.h>

#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

TestHttpServer::TestHttpServer(const QSslConfiguration *tls, QObject *parent)
    : QObject(parent), tls_(tls != nullptr)
{
    if (tls) {
        auto *ssl = new QSslServer(this);
        ssl->setSslConfiguration(*tls);
        // The handshake outcome is the client's business; the server just stops.
        connect(ssl, &QSslServer::errorOccurred, this,
                [](QSslSocket *socket, QAbstractSocket::SocketError) { socket->abort(); });
        connect(ssl, &QSslServer::peerVerifyError, this, [](QSslSocket *, const QSslError &) {});
        server_ = ssl;
    } else {
        server_ = new QTcpServer(this);
    }
    connect(server_, &QTcpServer::pendingConnectionAvailable, this, &TestHttpServer::on_connection);
}

TestHttpServer::~TestHttpServer() = default;

bool TestHttpServer::listen()
{
    return server_->listen(QHostAddress::LocalHost, 0);
}

quint16 TestHttpServer::port() const
{
    return server_->serverPort();
}

QString TestHttpServer::base_url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port())
        .arg(path);
}

void TestHttpServer::route(const QByteArray &path, const Response &response)
{
    routes_.insert(path, response);
}

void TestHttpServer::serve(const QByteArray &path, const QByteArray &body)
{
    Response response;
    response.body = body;
    route(path, response);
}

void TestHttpServer::redirect(const QByteArray &path, const QByteArray &location, int status)
{
    Response response;
    response.status = status;
    response.reason = "Found";
    response.headers = {{"Location", location}};
    route(path, response);
}

void TestHttpServer::on_connection()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        ++connections;
        buffers_.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers_.remove(socket);
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            on_ready_read(socket);
    }
}

void TestHttpServer::on_ready_read(QTcpSocket *socket)
{
    QByteArray &buffer = buffers_[socket];
    buffer += socket->readAll();
    for (qsizetype end = buffer.indexOf("\r\n\r\n"); end >= 0; end = buffer.indexOf("\r\n\r\n")) {
        const QByteArray head = buffer.left(end + 4);
        buffer.remove(0, end + 4);
        request_heads.append(head);
        const QList<QByteArray> request_line = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray path = request_line.size() > 1 ? request_line[1] : QByteArray("/");
        request_paths.append(path);
        if (!proxy_login.isEmpty()
            && !head.contains(
                QByteArray("\r\nProxy-Authorization: Basic " + proxy_login.toBase64() + "\r\n"))) {
            socket->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        respond(socket, path, head);
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
    }
}

void TestHttpServer::respond(QTcpSocket *socket, const QByteArray &path,
                             const QByteArray &request_head)
{
    Response response;
    // A route "NAME?" answers NAME asked with any query; without one, NAME's own route does.
    const qsizetype query_at = path.indexOf('?');
    auto it = routes_.constFind(path);
    if (it == routes_.constEnd() && query_at >= 0)
        it = routes_.constFind(path.first(query_at + 1));
    if (it == routes_.constEnd() && query_at >= 0)
        it = routes_.constFind(path.first(query_at));
    if (it != routes_.constEnd()) {
        response = *it;
    } else {
        response.status = 404;
        response.reason = "Not Found";
        response.body = "no such file";
    }
    if (response.kind == Kind::Silent)
        return;
    const qsizetype range_at = request_head.indexOf("\r\nRange: bytes=");
    const auto range_body = range_bodies.constFind(path);
    if (serves_ranges && range_at >= 0 && range_body != range_bodies.constEnd()) {
        response = Response();
        response.body = *range_body;
    }
    if (serves_ranges && range_at >= 0 && response.kind == Kind::Normal && response.status == 200) {
        const qsizetype start = range_at + 15;
        const QList<QByteArray> bounds =
            request_head.mid(start, request_head.indexOf("\r\n", start) - start).split('-');
        const qint64 first = bounds.value(0).toLongLong();
        const qint64 asked_last = bounds.value(1).toLongLong();
        const qint64 last =
            endless_ranges ? asked_last : std::min<qint64>(asked_last, response.body.size() - 1);
        const QByteArray range = QByteArray::number(first) + '-' + QByteArray::number(last);
        response.status = 206;
        response.reason = "Partial Content";
        response.headers.append(
            {"Content-Range", "bytes " + range + '/' + QByteArray::number(response.body.size())});
        response.body = response.body.mid(first, last - first + 1);
        if (break_off_range_over >= 0 && response.body.size() > break_off_range_over) {
            response.kind = Kind::CloseEarly;
            break_off_range_over = -1;
        }
        if (endless_ranges) {
            response.kind = Kind::Endless;
            if (response.body.isEmpty())
                response.body = QByteArray(1024, '\0');
        }
    }
    if (response.kind == Kind::MalformedStatus) {
        socket->write("HTTX/1.1 abc\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    const QByteArray length =
        "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    switch (response.kind) {
    case Kind::Normal:
        socket->write(head + length + "\r\n" + response.body);
        return;
    case Kind::Late:
        QTimer::singleShot(
            response.drip_ms, socket,
            // A QByteArray, not the builder expression, which would refer to this frame's locals.
            [socket, answer = QByteArray(head + length + "\r\n" + response.body)] {
                socket->write(answer);
            });
        return;
    case Kind::Pause:
        socket->write(head + length + "\r\n" + response.body.left(response.body.size() / 2));
        QTimer::singleShot(
            response.drip_ms, socket,
            [socket, rest = response.body.mid(response.body.size() / 2)] { socket->write(rest); });
        return;
    case Kind::NoLength:
        socket->write(head + "Connection: close\r\n\r\n" + response.body);
        socket->disconnectFromHost();
        return;
    case Kind::RawLength:
        socket->write(head + "Content-Length: " + response.raw_length + "\r\n\r\n" + response.body);
        socket->disconnectFromHost();
        return;
    case Kind::CloseEarly:
        socket->write(head + length + "\r\n" + response.body.left(response.body.size() / 2));
        socket->disconnectFromHost();
        return;
    case Kind::Reset: {
        socket->write(head + length + "\r\n" + response.body.left(response.body.size() / 2));
        socket->flush();
        // A zero linger time makes the close a reset instead of an orderly end.
        QTimer::singleShot(50, socket, [socket] {
            const linger abrupt{1, 0};
            ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &abrupt, sizeof abrupt);
            socket->abort();
        });
        return;
    }
    case Kind::BadChunkSize:
        socket->write(head + "Transfer-Encoding: chunked\r\n\r\n1\r\n" + response.body.left(1)
                      + "\r\nzz\r\n" + response.body.mid(1) + "\r\n0\r\n\r\n");
        return;
    case Kind::Chunked:
    case Kind::BreakChunk: {
        QByteArray out = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (qsizetype at = 0; at < response.body.size(); at += 1000) {
            const QByteArray piece = response.body.mid(at, 1000);
            out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        if (response.kind == Kind::BreakChunk) {
            out += "400\r\n" + QByteArray(100, 'x');
            socket->write(out);
            socket->disconnectFromHost();
            return;
        }
        socket->write(out + "0\r\n\r\n");
        return;
    }
    case Kind::Drip:
    case Kind::DripAll: {
        QByteArray dripped = response.body;
        if (response.kind == Kind::Drip)
            socket->write(head + length + "\r\n");
        else
            dripped.prepend(head + length + "\r\n");
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = dripped] {
            if (*sent >= body.size()) {
                timer->stop();
                return;
            }
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(response.drip_ms);
        return;
    }
    case Kind::Endless: {
        socket->write(head + "\r\n");
        const bool chunked = head.contains("Transfer-Encoding: chunked");
        const QByteArray piece =
            chunked ? QByteArray::number(response.body.size(), 16) + "\r\n" + response.body + "\r\n"
                    : response.body;
        // Keeps about a megabyte queued: as fast as the client reads, and no faster.
        auto feed = [this, socket, piece] {
            while (socket->state() == QAbstractSocket::ConnectedState
                   && socket->bytesToWrite() < 1024 * 1024) {
                socket->write(piece);
                body_sent += piece.size();
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        feed();
        return;
    }
    case Kind::MalformedStatus:
    case Kind::Silent:
        return;
    }
}
