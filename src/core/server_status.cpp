#include "server_status.h"

#include <algorithm>

#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>

namespace server_status {
namespace {

using namespace Qt::Literals::StringLiterals;

bool connect_within(QTcpSocket &socket, const QHostAddress &address, quint16 port, int timeout_ms,
                    QString &error)
{
    socket.connectToHost(address, port);
    if (socket.waitForConnected(timeout_ms)) {
        socket.abort();
        return true;
    }
    error = socket.errorString();
    socket.abort();
    return false;
}

} // namespace

std::pair<bool, QString> check_server_online(const QString &host, int port, double timeout)
{
    const QString name = host.trimmed();
    if (name.isEmpty())
        return {false, u"IP/domínio do servidor não configurado."_s};
    if (port < 1 || port > 65535)
        return {false, u"Porta do servidor inválida."_s};
    const int timeout_ms = static_cast<int>(std::max(timeout, 0.2) * 1000.0);

    QList<QHostAddress> addresses;
    QHostAddress numeric;
    if (numeric.setAddress(name)) {
        addresses.append(numeric);
    } else {
        const QHostInfo info = QHostInfo::fromName(name);
        if (info.error() != QHostInfo::NoError)
            return {false, info.errorString()};
        addresses = info.addresses();
    }
    return probe_addresses(addresses, static_cast<quint16>(port), timeout_ms);
}

std::pair<bool, QString> probe_addresses(const QList<QHostAddress> &addresses, quint16 port,
                                         int timeout_ms)
{
    QString error = u"Host not found"_s;
    for (const QHostAddress &address : addresses) {
        QTcpSocket socket;
        if (connect_within(socket, address, port, timeout_ms, error))
            return {true, QString()};
    }
    return {false, error};
}

ServerStatusWorker::ServerStatusWorker(const QString &host_, int port_, double timeout_)
    : host(host_), port(port_), timeout(timeout_)
{
}

void ServerStatusWorker::run()
{
    const auto [online, error] = check_server_online(host, port, timeout);
    Q_EMIT result(online, error);
    Q_EMIT finished();
}

} // namespace server_status
