#include "updater/fetch/http_client.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <QHostAddress>
#include <QList>
#include <QThread>
#include <QUrl>
#include <QtEndian>

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/x509_vfy.h>
#endif

#include "updater/fetch/http_library.h"
#include "updater/fetch/proxy_discovery.h"
#include "updater/fetch/update_sources.h"
#include "updater/update_error.h"
#ifdef _WIN32
#include "win/win_platform.h"
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/tcp.h>
#include <netinet/in.h>
#endif
#endif

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 10;
// How long the loop sleeps at most before it looks at the clock and at a request to stop.
constexpr int POLL_INTERVAL_MS = 50;
// A redirect's own body is read only so the connection can serve the next hop.
constexpr qint64 REDIRECT_BODY_LIMIT = 64 * 1024;

// How many bytes the connection has received, head lines not yet complete included: curl hands
// over a response head only a whole line at a time. Nothing where the system cannot tell.
std::optional<qint64> bytes_received(curl_socket_t socket)
{
    if (socket == CURL_SOCKET_BAD)
        return std::nullopt;
#ifdef _WIN32
    unsigned long long bytes = 0;
    if (!win_platform::socket_bytes_received(static_cast<std::uintptr_t>(socket), bytes))
        return std::nullopt;
    return static_cast<qint64>(bytes);
#elif defined(__linux__)
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return static_cast<qint64>(info.tcpi_bytes_received);
#else
    return std::nullopt;
#endif
}

// A response head whose Content-Length curl would not read, to be read again without it.
struct NegativeLength {};

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool whole_number(QByteArrayView text)
{
    text = text.trimmed();
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text = text.sliced(1);
    return !text.empty()
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a failed transfer tells support, from curl's `message` for it. Where the connection
// itself failed, curl words it from the request's host and port and the system's error; its
// other messages may quote what the server sent (a certificate's subject name), so those
// failures get curl's fixed phrase for the code, and a refused certificate OpenSSL's for why.
std::string failure_text([[maybe_unused]] CURL *easy, CURLcode result, const char *message)
{
    switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        if (message[0] != '\0')
            return message;
        break;
#ifndef _WIN32
    case CURLE_PEER_FAILED_VERIFICATION: {
        // curl's own refusal of the host name leaves the result unspecified.
        long verified = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verified);
        if (verified != X509_V_OK && verified != X509_V_ERR_UNSPECIFIED)
            return std::string(curl_easy_strerror(result)) + ": "
                   + X509_verify_cert_error_string(verified);
        break;
    }
#endif
    default:
        break;
    }
    return curl_easy_strerror(result);
}

} // namespace

struct HttpClient::Handles {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    curl_slist *headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    ProxyDiscovery proxies;

#ifdef _WIN32
    // The host of the request under way when it is https, else empty; and why its server's
    // certificate was refused.
    QString tls_host;
    std::string tls_refusal;

    // Runs once the connection stands, before the request is sent. Schannel is asked to verify
    // the server itself, but not every Schannel does (Wine's does not), so the chain it
    // received is checked here too, against the system's roots and the host, by Windows' SSL
    // policy. A connection refused here is closed, so one that is reused was checked when it
    // was made.
    static int verify_new_connection(void *self, char *, char *, int, int)
    {
        auto *handles = static_cast<Handles *>(self);
        if (handles->tls_host.isEmpty())
            return CURL_PREREQFUNC_OK;
        long made = 0;
        curl_easy_getinfo(handles->easy, CURLINFO_NUM_CONNECTS, &made);
        if (made == 0)
            return CURL_PREREQFUNC_OK;
        curl_certinfo *received = nullptr;
        curl_easy_getinfo(handles->easy, CURLINFO_CERTINFO, &received);
        std::vector<std::string> chain;
        for (int i = 0; received != nullptr && i < received->num_of_certs; ++i) {
            for (curl_slist *field = received->certinfo[i]; field; field = field->next) {
                QByteArray pem(field->data);
                if (!pem.startsWith("Cert:"))
                    continue;
                pem.remove(0, 5)
                    .replace("-----BEGIN CERTIFICATE-----", "")
                    .replace("-----END CERTIFICATE-----", "");
                chain.push_back(QByteArray::fromBase64(pem).toStdString());
            }
        }
        std::string address;
        const QHostAddress literal(handles->tls_host);
        if (literal.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 ipv4 = qToBigEndian(literal.toIPv4Address());
            address.assign(reinterpret_cast<const char *>(&ipv4), sizeof ipv4);
        } else if (literal.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR ipv6 = literal.toIPv6Address();
            address.assign(reinterpret_cast<const char *>(ipv6.c), sizeof ipv6.c);
        }
        const unsigned long refused = win_platform::verify_server_certificate(
            chain, handles->tls_host.toStdWString(), address);
        if (refused == 0)
            return CURL_PREREQFUNC_OK;
        handles->tls_refusal =
            "the server's certificate is not trusted for " + handles->tls_host.toStdString()
            + " (error 0x" + QByteArray::number(static_cast<qulonglong>(refused), 16).toStdString()
            + ")";
        return CURL_PREREQFUNC_ABORT;
    }
#endif

    // The connections this handle keeps open, so that the bytes they receive can be counted
    // below curl, which hands over a response head only a whole line at a time.
    std::vector<curl_socket_t> sockets;

    static curl_socket_t open_socket(void *self, curlsocktype, curl_sockaddr *address)
    {
        const curl_socket_t made = ::socket(address->family, address->socktype, address->protocol);
        if (made != CURL_SOCKET_BAD)
            static_cast<Handles *>(self)->sockets.push_back(made);
        return made;
    }

    static int close_socket(void *self, curl_socket_t socket)
    {
        auto &sockets = static_cast<Handles *>(self)->sockets;
        sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
#ifdef _WIN32
        return ::closesocket(socket);
#else
        return ::close(socket);
#endif
    }

    // What every open connection has received; it changes whenever a byte arrives, where the
    // system can tell.
    qint64 bytes_received() const
    {
        qint64 total = 0;
        for (const curl_socket_t socket : sockets)
            total += updater::bytes_received(socket).value_or(0);
        return total;
    }

    ~Handles()
    {
        if (multi)
            curl_multi_cleanup(multi);
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

// One request of a redirect chain, as the callbacks see it.
struct HttpClient::Exchange {
    enum class Stage { Head, Body, Redirect };

    Exchange(const QString &url_, const GetRequest &request)
        : url(url_), short_body(request.short_body), own_length(request.own_length),
          range(request.range), on_head(&request.on_head), on_data(&request.on_data)
    {
    }

    QString url;
    ShortBody short_body;
    // The length is read here and curl told to ignore it: `declared` is the body's length when
    // the head gave one that counts, and `complete` says it has all been handed on, so curl is
    // stopped there (and the connection closed) rather than read to the end of the connection.
    bool own_length = false;
    QByteArray range;
    std::optional<qint64> declared;
    qint64 body_received = 0;
    bool complete = false;
    const std::function<void(const ResponseHead &)> *on_head;
    const std::function<void(QByteArrayView)> *on_data;

    Stage stage = Stage::Head;
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> fields;
    bool chunked = false;
    QByteArray location;
    qint64 redirect_body = 0;
    bool redirect_body_dropped = false;
    std::exception_ptr failure;
    Clock::time_point last_data = Clock::now();
    qint64 received = 0;        // bytes handed to the callbacks, head and body
    bool ignore_length = false; // read the body to the end of the connection
    // Told when the exchange falls silent and when bytes come again; the second before any of
    // the bytes reach the handlers, so the player hears of the transfer before its progress.
    const SilenceHandler *on_silence = nullptr;
    bool silent = false;

    void heard()
    {
        if (silent) {
            silent = false;
            (*on_silence)(false);
        }
    }

    std::optional<QByteArray> field(QByteArrayView name) const
    {
        for (const auto &[key, value] : fields) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return std::nullopt;
    }

    void head_line(QByteArrayView line)
    {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.chop(1);
        if (line.startsWith("HTTP/")) {
            // Every status line starts a new head: interim 1xx answers come first. Its reason
            // phrase is the server's own text and is never kept.
            fields.clear();
            const qsizetype code_at = line.indexOf(' ');
            const QByteArrayView rest = code_at < 0 ? QByteArrayView() : line.sliced(code_at + 1);
            const qsizetype reason_at = rest.indexOf(' ');
            status = rest.first(reason_at < 0 ? rest.size() : reason_at).toInt();
            return;
        }
        if (!line.empty()) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) {
                fields.append({line.first(colon).trimmed().toByteArray(),
                               line.sliced(colon + 1).trimmed().toByteArray()});
            }
            return;
        }
        if (status >= 100 && status < 200)
            return;
        if (own_length)
            declared = counted_length();
        head_complete();
        complete = own_length && declared == 0 && stage != Stage::Head;
    }

    // A Content-Length that bounds the body: not beside chunked coding, and not negative, which
    // counts as none.
    std::optional<qint64> counted_length() const
    {
        const std::optional<QByteArray> coding = field("Transfer-Encoding");
        const std::optional<QByteArray> length = field("Content-Length");
        if ((coding && coding->toLower().contains("chunked")) || !length || !whole_number(*length))
            return std::nullopt;
        bool ok = false;
        const qint64 value = length->trimmed().toLongLong(&ok);
        return ok && value >= 0 ? std::optional(value) : std::nullopt;
    }

    void head_complete()
    {
        const std::optional<QByteArray> target = field("Location");
        if (is_redirect(status) && target && !target->isEmpty()) {
            location = *target;
            stage = Stage::Redirect;
            return;
        }
        if (status < 200 || status > 299)
            throw HttpStatusError(status);
        ResponseHead head;
        head.final_url = url;
        head.status = status;
        if (const std::optional<QByteArray> type = field("Content-Type"))
            head.content_type = QString::fromLatin1(*type);
        head.content_length = field("Content-Length");
        head.content_range = field("Content-Range");
        head.cache_control = field("Cache-Control");
        if (head.content_length && !head.content_length->trimmed().isEmpty()
            && !whole_number(*head.content_length)) {
            throw MalformedExchangeError("the Content-Length is not a whole number");
        }
        const std::optional<QByteArray> coding = field("Transfer-Encoding");
        chunked = coding && coding->toLower().contains("chunked");
        head.chunked = chunked;
        stage = Stage::Body;
        (*on_head)(head);
    }

    bool body(QByteArrayView piece)
    {
        switch (stage) {
        case Stage::Body:
            // What a server sends past the length it gave is not the body.
            if (declared)
                piece = piece.first(std::min<qint64>(piece.size(), *declared - body_received));
            body_received += piece.size();
            (*on_data)(piece);
            complete = declared && body_received == *declared;
            return !complete;
        case Stage::Redirect:
            redirect_body += piece.size();
            redirect_body_dropped = redirect_body > REDIRECT_BODY_LIMIT;
            complete = declared && redirect_body >= *declared;
            return !redirect_body_dropped && !complete;
        case Stage::Head:
            break;
        }
        throw MalformedExchangeError("body data before the end of the response head");
    }

    // Handler exceptions cannot cross libcurl: they wait here until the transfer has ended.
    template <typename Step> size_t guarded(size_t size, Step step)
    {
        last_data = Clock::now();
        received += static_cast<qint64>(size);
        try {
            heard();
            return step() ? size : 0;
        } catch (...) {
            failure = std::current_exception();
            return 0;
        }
    }

    static size_t on_header(char *data, size_t size, size_t count, void *self)
    {
        auto *exchange = static_cast<Exchange *>(self);
        const size_t length = size * count;
        return exchange->guarded(length, [&] {
            exchange->head_line(QByteArrayView(data, static_cast<qsizetype>(length)));
            return !exchange->complete;
        });
    }

    static size_t on_body(char *data, size_t size, size_t count, void *self)
    {
        auto *exchange = static_cast<Exchange *>(self);
        const size_t length = size * count;
        return exchange->guarded(length, [&] {
            return exchange->body(QByteArrayView(data, static_cast<qsizetype>(length)));
        });
    }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, ThroughputFloor floor)
    : handles_(std::make_unique<Handles>()), timeout_(timeout), floor_(floor)
{
    ensure_http_library();
    handles_->easy = curl_easy_init();
    handles_->multi = curl_multi_init();
    if (!handles_->easy || !handles_->multi)
        throw std::bad_alloc();
    CURL *easy = handles_->easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handles_->error);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed here, each hop judged before it is sent.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The body is used exactly as it was sent; only the chunked framing is undone.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK_SIZE));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifndef _WIN32
    // As for every OpenSSL program, the environment may name the trust store; otherwise it is
    // the system's. Windows always verifies against the system store.
    const QByteArray ca_file = qgetenv("SSL_CERT_FILE");
    const QByteArray ca_dir = qgetenv("SSL_CERT_DIR");
    if (!ca_file.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.constData());
    if (!ca_dir.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir.constData());
#else
    curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Handles::verify_new_connection);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, handles_.get());
#endif
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Handles::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, handles_.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Handles::close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, handles_.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
}

HttpClient::~HttpClient() = default;

void HttpClient::get(const GetRequest &request)
{
    const QString &url = request.url;
    const QString origin = normal_url(url);
    QString current = url;
    bool ignore_length = false;
    for (int hops = 0;; ++hops) {
        Exchange exchange(current, request);
        exchange.ignore_length = ignore_length;
        // Counted however the exchange ends.
        struct Count {
            qint64 &total;
            const Exchange &exchange;
            ~Count() { total += exchange.received; }
        } count{received_, exchange};
        try {
            perform(exchange);
        } catch (const NegativeLength &) {
            // A length below zero counts as none: the same request once more, read to the end
            // of the connection. Nothing of the answer was handed on.
            ignore_length = true;
            --hops;
            continue;
        }
        ignore_length = false;
        if (exchange.stage != Exchange::Stage::Redirect)
            return;
        const QString target =
            QUrl(current, QUrl::TolerantMode)
                .resolved(QUrl(QString::fromLatin1(exchange.location), QUrl::TolerantMode))
                .toString(QUrl::FullyEncoded);
        if (!_same_origin(origin, target))
            throw UpdateError(request.redirect_failure_code,
                              u"Redirecionamento externo bloqueado."_s);
        if (hops == MAX_REDIRECTS)
            throw NetworkError("more than " + std::to_string(MAX_REDIRECTS) + " redirects");
        current = target;
    }
}

void HttpClient::perform(Exchange &exchange)
{
    // However the exchange ends, a silence it fell into ends with it.
    struct SilenceEnds {
        Exchange &exchange;
        ~SilenceEnds() { exchange.heard(); }
    } silence_ends{exchange};
    CURL *easy = handles_->easy;
    CURLM *multi = handles_->multi;
    handles_->error[0] = '\0';
    const HttpRequest request = _request(exchange.url, launcher_keys_);
    curl_slist_free_all(handles_->headers);
    handles_->headers = nullptr;
    for (const QByteArray &header : request.headers) {
        curl_slist *extended = curl_slist_append(handles_->headers, header.constData());
        if (!extended)
            throw std::bad_alloc();
        handles_->headers = extended;
    }
    const QByteArray url = request.url.toUtf8();
    const ProxyChoice &proxy = handles_->proxies.proxy_for(request.url);
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles_->headers);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.url.isEmpty() ? nullptr : proxy.url.constData());
    // Given apart from the URL, so no character of a login needs escaping; never logged.
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME,
                     proxy.user.isEmpty() ? nullptr : proxy.user.constData());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                     proxy.user.isEmpty() ? nullptr : proxy.password.constData());
    curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH,
                     exchange.ignore_length || exchange.own_length ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_RANGE,
                     exchange.range.isEmpty() ? nullptr : exchange.range.constData());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
#ifdef _WIN32
    const QUrl parsed(request.url);
    handles_->tls_host = parsed.scheme() == u"https"_s ? parsed.host() : QString();
    handles_->tls_refusal.clear();
#endif

    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        throw std::bad_alloc();
    struct Detach {
        CURLM *multi;
        CURL *easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy};

    const Clock::time_point start = Clock::now();
    // What had arrived when, a sample at a time, reaching back over one window of the floor.
    std::deque<std::pair<Clock::time_point, qint64>> samples;
    const auto sample_interval =
        std::min<Clock::duration>(std::chrono::seconds(1), floor_.window / 20);
    CURLcode result = CURLE_OK;
    qint64 socket_bytes = -1;
    exchange.on_silence = &on_silence_;
    for (;;) {
        int running = 0;
        const CURLMcode step = curl_multi_perform(multi, &running);
        if (step != CURLM_OK)
            throw NetworkError(curl_multi_strerror(step));
        if (running == 0) {
            int queued = 0;
            while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                    result = message->data.result;
            }
            break;
        }
        if (QThread::currentThread()->isInterruptionRequested())
            throw RunCancelled();
        // Silence is measured from the last byte, or from the end of connecting: a slow but
        // steady server never times out.
        curl_off_t connected_us = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &connected_us);
        // Any byte that arrives counts, also one of a head line still incomplete.
        if (const qint64 arrived = handles_->bytes_received(); arrived != socket_bytes) {
            socket_bytes = arrived;
            exchange.last_data = Clock::now();
            exchange.heard();
        }
        const Clock::time_point quiet_since =
            std::max(exchange.last_data, start + std::chrono::microseconds(connected_us));
        const Clock::time_point now = Clock::now();
        if (on_silence_ && !exchange.silent && now - exchange.last_data >= silence_after_) {
            exchange.silent = true;
            on_silence_(true);
        }
        if (connected_us > 0 && now - quiet_since > timeout_)
            throw NetworkError("the server sent nothing for " + std::to_string(timeout_.count())
                               + " ms");
        if (connected_us > 0) {
            if (samples.empty())
                samples.emplace_back(start + std::chrono::microseconds(connected_us), 0);
            if (now - samples.back().first >= sample_interval)
                samples.emplace_back(now, exchange.received);
            const Clock::time_point window_start = now - floor_.window;
            while (samples.size() > 1 && samples[1].first <= window_start)
                samples.pop_front();
            if (samples.front().first <= window_start
                && exchange.received - samples.front().second < floor_.bytes) {
                throw NetworkError("the server sent less than " + std::to_string(floor_.bytes)
                                   + " bytes in " + std::to_string(floor_.window.count()) + " ms");
            }
        }
        curl_multi_poll(multi, nullptr, 0, POLL_INTERVAL_MS, nullptr);
    }

    if (exchange.failure)
        std::rethrow_exception(exchange.failure);
#ifdef _WIN32
    if (!handles_->tls_refusal.empty())
        throw NetworkError(handles_->tls_refusal);
#endif
    const bool in_body = exchange.stage == Exchange::Stage::Body;
    // With the length read here, curl cannot tell a body that ended before it: the same rule as
    // for curl's own partial transfers.
    if (result == CURLE_OK && exchange.declared && !exchange.complete)
        result = CURLE_PARTIAL_FILE;
    const std::string description = failure_text(easy, result, handles_->error);
    switch (result) {
    case CURLE_OK:
        return;
    case CURLE_WRITE_ERROR:
        if (exchange.redirect_body_dropped || exchange.complete)
            return;
        break;
    case CURLE_PARTIAL_FILE:
        // A plain body that ends early may still be whole enough for its reader; a chunked one
        // that breaks off never is.
        if (exchange.stage == Exchange::Stage::Redirect
            || (in_body && !exchange.chunked && exchange.short_body == ShortBody::Complete))
            return;
        throw MalformedExchangeError(description);
    case CURLE_RECV_ERROR: {
        long os_error = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
        // Without a system error, the chunked framing itself was wrong.
        if (os_error == 0 && in_body && exchange.chunked)
            throw MalformedExchangeError(description);
        throw NetworkError(description);
    }
    case CURLE_WEIRD_SERVER_REPLY:
        // curl refuses any Content-Length it cannot read, a negative one too; which it was, only
        // the head read again without curl's parse can tell (our own check refuses the rest).
        if (!exchange.ignore_length && exchange.stage == Exchange::Stage::Head
            && std::string_view(handles_->error).starts_with("Invalid Content-Length"))
            throw NegativeLength();
        throw MalformedExchangeError(description);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_CONTENT_ENCODING:
        throw MalformedExchangeError(description);
    case CURLE_OUT_OF_MEMORY:
        throw std::bad_alloc();
    default:
        break;
    }
    throw NetworkError(description);
}

void HttpClient::set_silence_handler(std::chrono::milliseconds after, SilenceHandler handler)
{
    silence_after_ = after;
    on_silence_ = std::move(handler);
}

} // namespace updater
