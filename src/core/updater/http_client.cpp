#include "updater/http_client.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include "updater/update_error.h"
#include "updater/update_sources.h"

namespace updater {

using namespace Qt::Literals::StringLiterals;

HttpResponse::HttpResponse(QNetworkReply *reply, const QString &redirect_failure_code,
                           ShortBody short_body)
    : reply_(reply), redirect_failure_code_(redirect_failure_code), short_body_(short_body)
{
}

HttpResponse::~HttpResponse()
{
    if (reply_) {
        if (!reply_->isFinished()) {
            aborted_ = true;
            reply_->abort();
        }
        delete reply_.data();
    }
}

QUrl HttpResponse::final_url() const
{
    return reply_->url();
}

std::optional<QString> HttpResponse::content_type() const
{
    if (!reply_->hasRawHeader("Content-Type"))
        return std::nullopt;
    return QString::fromLatin1(reply_->rawHeader("Content-Type"));
}

std::optional<QByteArray> HttpResponse::raw_content_length() const
{
    if (!reply_->hasRawHeader("Content-Length"))
        return std::nullopt;
    return reply_->rawHeader("Content-Length");
}

// Waits for the next thing the reply has to say: data, its end, or a redirect hop. Never spins:
// a local loop that returns with nothing new means the thread is being stopped.
void HttpResponse::wait()
{
    if (reply_->isFinished() || reply_->bytesAvailable() > 0)
        return;
    QEventLoop loop;
    bool woken = false;
    auto wake = [&] {
        woken = true;
        loop.quit();
    };
    QObject::connect(reply_, &QNetworkReply::readyRead, &loop, wake);
    QObject::connect(reply_, &QNetworkReply::finished, &loop, wake);
    QObject::connect(reply_, &QNetworkReply::redirected, &loop, wake);
    loop.exec();
    if (!woken && !reply_->isFinished() && reply_->bytesAvailable() == 0) {
        aborted_ = true;
        reply_->abort();
        throw RunCancelled();
    }
    if (QThread::currentThread()->isInterruptionRequested()) {
        aborted_ = true;
        reply_->abort();
        throw RunCancelled();
    }
}

void HttpResponse::wait_for_head()
{
    for (;;) {
        wait();
        if (reply_->isFinished()) {
            if (reply_->error() != QNetworkReply::NoError)
                throw_failure();
            break;
        }
        // Approved redirect hops are followed inside Qt; the first data is the final answer's.
        if (reply_->bytesAvailable() > 0)
            break;
    }
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.toInt();
    if (!status.isValid())
        throw MalformedExchangeError("no HTTP status in the response");
    if (code < 200 || code > 299) {
        const QString reason =
            reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        aborted_ = true;
        reply_->abort();
        throw HttpStatusError(code, reason);
    }
}

void HttpResponse::throw_failure()
{
    const QNetworkReply::NetworkError error = reply_->error();
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const std::string description = reply_->errorString().toStdString();
    if (error == QNetworkReply::OperationCanceledError) {
        if (foreign_redirect_)
            throw UpdateError(redirect_failure_code_, u"Redirecionamento externo bloqueado."_s);
        if (aborted_)
            throw RunCancelled();
        // Qt reports its transfer time-out like an abort.
        throw NetworkError("the server did not answer in time");
    }
    // A redirect status that Qt did not follow (no target, too many hops) is final too.
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        throw HttpStatusError(
            status.toInt(),
            reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    switch (error) {
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        throw MalformedExchangeError(description);
    case QNetworkReply::RemoteHostClosedError:
        // After the head, a cut body: the announced length was not reached, or a chunked body
        // broke off. Before any head, Qt cannot tell a broken status line from a dropped
        // connection; the next source is the safer answer to both.
        if (!status.isValid())
            throw NetworkError(description);
        if (short_body_ == ShortBody::Complete && raw_content_length())
            return;
        throw MalformedExchangeError(description);
    default:
        throw NetworkError(description);
    }
}

QByteArray HttpResponse::read(qint64 max_size)
{
    for (;;) {
        if (reply_->bytesAvailable() > 0) {
            return reply_->read(max_size);
        }
        if (reply_->isFinished()) {
            if (reply_->error() != QNetworkReply::NoError)
                throw_failure();
            return {};
        }
        wait();
    }
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : manager_(std::make_unique<QNetworkAccessManager>()), timeout_(timeout)
{
    manager_->setAutoDeleteReplies(false);
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpResponse> HttpClient::get(const QString &url,
                                              const QString &redirect_failure_code,
                                              HttpResponse::ShortBody short_body)
{
    QNetworkRequest request = _request(url);
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    if (!request.url().isValid())
        throw MalformedExchangeError("the URL cannot be sent: " + url.toStdString());
    QNetworkReply *reply = manager_->get(request);
    reply->setReadBufferSize(DOWNLOAD_CHUNK_SIZE);
    std::unique_ptr<HttpResponse> response(
        new HttpResponse(reply, redirect_failure_code, short_body));
    HttpResponse *raw = response.get();
    // Each hop is judged before it is sent, so a foreign host is never even contacted.
    QObject::connect(reply, &QNetworkReply::redirected, reply,
                     [raw, reply, url](const QUrl &target) {
                         if (_same_origin(url, target.toString(QUrl::FullyEncoded))) {
                             Q_EMIT reply->redirectAllowed();
                         } else {
                             raw->foreign_redirect_ = true;
                             reply->abort();
                         }
                     });
    response->wait_for_head();
    return response;
}

} // namespace updater
