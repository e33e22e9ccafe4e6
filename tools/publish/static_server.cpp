#include "static_server.h"

#include <memory>

#include <QFile>
#include <QTcpSocket>

#include "fs/path_text.h"

namespace publish {

StaticServer::StaticServer(const std::filesystem::path &directory, QObject *parent)
    : QObject(parent), directory_(directory)
{
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end >= 0) {
                    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
                    respond(socket, buffer->left(buffer->indexOf("\r\n")));
                }
            });
        }
    });
}

bool StaticServer::listen()
{
    return server_.listen(QHostAddress::LocalHost, 0);
}

QString StaticServer::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1/Launcher/").arg(server_.serverPort());
}

void StaticServer::respond(QTcpSocket *socket, const QByteArray &request_line)
{
    const QList<QByteArray> parts = request_line.split(' ');
    const QByteArray prefix = "/Launcher/";
    const QByteArray path = parts.size() == 3 ? parts[1] : QByteArray();
    const QString name =
        QString::fromUtf8(QByteArray::fromPercentEncoding(path.mid(prefix.size())));
    auto file = std::make_shared<QFile>();
    const bool plain_name = path.startsWith(prefix) && !name.isEmpty() && !name.contains(u'/')
                            && !name.contains(u'\\') && name != u"." && name != u"..";
    if (parts.value(0) != "GET" || !plain_name
        || (file->setFileName(fs::to_qstring(directory_ / fs::to_path(name))),
            !file->open(QIODevice::ReadOnly))) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(file->size())
                  + "\r\nConnection: close\r\n\r\n");
    // Streamed in pieces as the socket drains, so a large package never sits in memory.
    auto send_more = [socket, file] {
        if (socket->bytesToWrite() > (1 << 20))
            return;
        const QByteArray piece = file->read(1 << 20);
        if (piece.isEmpty())
            socket->disconnectFromHost();
        else
            socket->write(piece);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, send_more);
    send_more();
}

} // namespace publish
