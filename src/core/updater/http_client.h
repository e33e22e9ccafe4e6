#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace updater {

class HttpClient;

// One response, read synchronously on the thread that owns the client. Failures throw
// NetworkError, HttpStatusError, MalformedExchangeError or RunCancelled.
class HttpResponse {
public:
    // What a body that ends before its announced Content-Length is.
    enum class ShortBody { Malformed, Complete };

    ~HttpResponse();
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;

    QUrl final_url() const;
    std::optional<QString> content_type() const;
    // The raw header, as the server sent it; Qt cannot parse every form that is refused here.
    std::optional<QByteArray> raw_content_length() const;

    // Up to `max_size` bytes of the body; an empty result is its end.
    QByteArray read(qint64 max_size);

private:
    friend class HttpClient;
    HttpResponse(QNetworkReply *reply, const QString &redirect_failure_code, ShortBody short_body);
    void wait();
    void wait_for_head();
    // Throws the failure the finished reply stands for; returns when its end is acceptable.
    void throw_failure();

    QPointer<QNetworkReply> reply_;
    QString redirect_failure_code_;
    ShortBody short_body_;
    bool foreign_redirect_ = false;
    bool aborted_ = false;
};

// The worker's HTTP client: a QNetworkAccessManager used synchronously, with a local event loop
// per wait, so it lives and is used on one thread only.
class HttpClient {
public:
    // `timeout` bounds connecting (TLS included) and every single wait for data.
    explicit HttpClient(std::chrono::milliseconds timeout);
    ~HttpClient();

    // Sends the GET and waits for the response head. A redirect hop to another origin is refused
    // before it is sent: UpdateError(`redirect_failure_code`, "Redirecionamento externo
    // bloqueado.").
    std::unique_ptr<HttpResponse> get(const QString &url, const QString &redirect_failure_code,
                                      HttpResponse::ShortBody short_body);

private:
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::chrono::milliseconds timeout_;
};

} // namespace updater
