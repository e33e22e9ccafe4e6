#pragma once

#include <utility>

#include <QObject>
#include <QString>

namespace server_status {

// Does `host` accept TCP connections on `port` right now? Connects and closes at once, sending
// nothing. Each resolved address gets the time-out (at least 0.2 s) of its own. Returns
// (online, a short failure description); never fails otherwise.
std::pair<bool, QString> check_server_online(const QString &host, int port, double timeout);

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
