#pragma once

#include <filesystem>

#include <QTcpServer>

namespace publish {

// Serves the files of one update directory under "/Launcher/" on loopback, for a simulated
// update run. Plain names only: nothing outside the directory is ever served.
class StaticServer : public QObject {
    Q_OBJECT

public:
    explicit StaticServer(const std::filesystem::path &directory, QObject *parent = nullptr);
    bool listen();
    QString base_url() const;

private:
    void respond(QTcpSocket *socket, const QByteArray &request_line);

    std::filesystem::path directory_;
    QTcpServer server_;
};

} // namespace publish
