#pragma once

#include <QByteArray>
#include <QMap>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QTcpServer>

// A small HTTP/1.1 server for tests, plain or TLS, that can also misbehave on purpose.
class TestHttpServer : public QObject {
    Q_OBJECT

public:
    enum class Kind {
        Normal,          // Content-Length and the body; the connection stays open
        NoLength,        // the body, then the connection closes
        Chunked,         // chunked transfer coding in pieces of 1000 bytes
        Drip,            // Content-Length, then one byte every `drip_ms`
        DripAll,         // head and body alike, one byte every `drip_ms`
        CloseEarly,      // Content-Length of the whole body, half of it, then close
        BreakChunk,      // chunked, cut inside a chunk
        BadChunkSize,    // chunked: one chunk of the first byte, then a size line "zz"
        Reset,           // Content-Length of the whole body, half of it, then a reset (RST)
        MalformedStatus, // a status line that is not HTTP
        RawLength,       // `raw_length` as the Content-Length header, then the body
        Silent,          // reads the request and never answers
        Late,            // answers as Normal after `drip_ms`
        Pause,           // Content-Length, half of the body, the rest after `drip_ms`
        Endless,         // the head with `headers` only, then `body` over and over for ever,
                         // chunked when the headers say so
    };

    struct Response {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        Kind kind = Kind::Normal;
        QByteArray raw_length;
        int drip_ms = 0;
    };

    // `tls` set: every connection is TLS with that configuration (certificate and key).
    explicit TestHttpServer(const QSslConfiguration *tls = nullptr, QObject *parent = nullptr);
    ~TestHttpServer() override;

    bool listen();
    quint16 port() const;
    QString base_url(const QString &path = QStringLiteral("/Launcher/")) const;

    // A `path` ending in '?' answers that path asked with any query; a path asked with a query
    // that has no such route gets the path's own answer.
    void route(const QByteArray &path, const Response &response);
    void serve(const QByteArray &path, const QByteArray &body);
    void redirect(const QByteArray &path, const QByteArray &location, int status = 302);

    // Set: the server acts as a proxy that asks for this "user:password" login (Basic).
    QByteArray proxy_login;
    // Set: a "Range: bytes=FIRST-LAST" request of a plain 200 answer gets those bytes (206), as
    // a static web server does; unset, the whole body, as a server that ignores ranges does.
    bool serves_ranges = false;
    // Ranges of these paths are cut from these bytes in place of the path's own answer, as a
    // cache holding an older copy of part of a file may answer.
    QMap<QByteArray, QByteArray> range_bodies;
    // Set with serves_ranges: a range is answered with the range asked for as its Content-Range,
    // its bytes as far as the body has them, then the same again for ever, without a length.
    bool endless_ranges = false;
    // Set with serves_ranges: the next range answer of more bytes than this sends half of them,
    // then the connection closes, as a source that breaks off does; later ones are whole.
    qint64 break_off_range_over = -1;

    QList<QByteArray> request_heads; // every request head received, in order
    QList<QByteArray> request_paths;
    int connections = 0;  // connections accepted so far
    qint64 body_sent = 0; // bytes of endless bodies handed to the sockets

private:
    void on_connection();
    void on_ready_read(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const QByteArray &path, const QByteArray &request_head);

    QTcpServer *server_ = nullptr;
    bool tls_ = false;
    QHash<QByteArray, Response> routes_;
    QHash<QTcpSocket *, QByteArray> buffers_;
};
