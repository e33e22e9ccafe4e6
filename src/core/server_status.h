#pragma once

#include <utility>

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

namespace server_status {

// Does `host` accept TCP connections on `port` right now? Connects and closes at once, sending
// nothing. Each resolved address gets the time-out (at least 0.2 s) of its own. Returns
// (online, a short failure description); never fails otherwise.
std::pair<bool, QString> check_server_online(const QString &host, int port, double timeout);

// The connection step of check_server_online: each address in order, each with `timeout_ms`,
// until one accepts.
std::pair<bool, QString> probe_addresses(const QList<QHostAddress> &addresses, quint16 port,
                                         int timeout_ms);

// One probe on a thread of its own: `result` once, then `finished` once.
class ServerStatusWorker : public QObject {
    Q_OBJECT

public:
    ServerStatusWorker(const QString &host, int port, double timeout);

    const QString host;
    const int port;
    const double timeout;

public Q_SLOTS:
    void run();

Q_SIGNALS:
    void result(bool online, const QString &error);
    void finished();
};

} // namespace server_status
