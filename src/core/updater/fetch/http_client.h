#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "updater/update_error.h"

namespace updater {

// The head of the final response of a request, after every redirect hop.
struct ResponseHead {
    QString final_url; // the URL of the last request of the chain
    int status = 0;
    std::optional<QString> content_type;
    std::optional<QByteArray> content_length; // as the server wrote it, a whole number
    std::optional<QByteArray> content_range;  // of a 206 answer to a range, as written
    std::optional<QByteArray> cache_control;  // how long caches on the way may keep it
    bool chunked = false;
};

// The least a transfer must bring over any window of this length, once it has run that long:
// an idle time-out alone lets a server that trickles a byte now and then hold a run for days. No
// working connection, however poor, falls below 4 KiB a minute.
struct ThroughputFloor {
    qint64 bytes = 4096;
    std::chrono::milliseconds window = std::chrono::seconds(60);
};

// What a body that ends cleanly before its announced Content-Length is.
enum class ShortBody { Malformed, Complete };

// One GET: what is asked for and who takes the answer. `on_head` is told once, with a 2xx head,
// then `on_data` each piece of the body as it arrives.
struct GetRequest {
    QString url;
    // What a redirect hop to another origin fails with; the hop is never sent.
    FailureCode redirect_failure_code = FailureCode::NetworkUnavailable;
    ShortBody short_body = ShortBody::Malformed;
    // The client, not libcurl, reads the Content-Length and ends the body there, so the request
    // is sent once whatever the length says (libcurl refuses a negative one, which would cost a
    // second request); the connection is then not kept. For packages: one GET per attempt.
    bool own_length = false;
    // "FIRST-LAST" asks for those bytes alone; the head's status says whether the server
    // answered with them (206) or with the whole resource (200).
    QByteArray range = {};
    std::function<void(const ResponseHead &)> on_head;
    std::function<void(QByteArrayView)> on_data;
};

// The worker's HTTP client on libcurl: one connection cache for the requests of a run (keep-alive),
// every request blocking the thread that makes it. Used by one thread at a time.
class HttpClient {
public:
    using SilenceHandler = std::function<void(bool silent)>;

    // `timeout` bounds connecting (TLS included) and every single wait for data; `floor` bounds
    // how slowly data may come.
    explicit HttpClient(std::chrono::milliseconds timeout, ThroughputFloor floor = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Sends the GET, follows redirects within its origin, and reads the response into the
    // request's handlers. An exception from a handler ends the transfer and leaves this call as
    // it is. Failures: NetworkError, HttpStatusError, MalformedExchangeError, RunCancelled when
    // the thread is asked to stop, and UpdateError(`redirect_failure_code`, "Redirecionamento
    // externo bloqueado.") for a hop to another origin. Their texts are ours, curl's or the
    // system's, never the server's (no reason phrase, header or certificate name): support reads
    // them in the last-run record.
    void get(const GetRequest &request);

    // Told `true` once a request has waited `after` without a byte (connecting included), and
    // `false` when bytes come again or the request ends, so the player learns that the launcher
    // is waiting.
    void set_silence_handler(std::chrono::milliseconds after, SilenceHandler handler);

    // The keys a keyed launcher trusts, named on every request from now on (the value of
    // LAUNCHER_KEYS_HEADER); none while empty, as for an unkeyed launcher or the tool.
    void set_launcher_keys(const QByteArray &value) { launcher_keys_ = value; }

    // Every byte of every answer this client has read, heads and bodies, of failed requests and
    // redirect hops too: what the run cost the connection.
    qint64 received_bytes() const { return received_; }

private:
    struct Exchange;
    void perform(Exchange &exchange);

    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::chrono::milliseconds timeout_;
    ThroughputFloor floor_;
    std::chrono::milliseconds silence_after_{0};
    SilenceHandler on_silence_;
    QByteArray launcher_keys_;
    qint64 received_ = 0;
};

} // namespace updater
