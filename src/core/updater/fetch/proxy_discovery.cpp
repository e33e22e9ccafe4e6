#include "updater/fetch/proxy_discovery.h"

#include <tuple>

#include <QList>
#include <QNetworkProxyFactory>
#include <QUrl>

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

// The login the environment gives for the proxy at `host`:`port`: the URL in the variable curl
// reads for `scheme`, as URLs carry a login, percent-encoded.
std::pair<QByteArray, QByteArray> environment_login(const QString &scheme, const QString &host,
                                                    int port)
{
    const QList<QByteArray> names = scheme == u"https"_s
                                        ? QList<QByteArray>{"https_proxy", "HTTPS_PROXY"}
                                        : QList<QByteArray>{"http_proxy"};
    for (const QByteArray &name : names + QList<QByteArray>{"all_proxy", "ALL_PROXY"}) {
        const QByteArray value = qgetenv(name.constData());
        if (value.isEmpty())
            continue;
        QUrl proxy(QString::fromLocal8Bit(value));
        if (proxy.scheme().isEmpty())
            proxy = QUrl(u"http://"_s + QString::fromLocal8Bit(value));
        if (proxy.host().compare(host, Qt::CaseInsensitive) == 0
            && proxy.port(proxy.scheme().startsWith(u"socks"_s) ? 1080 : 80) == port) {
            return {proxy.userName(QUrl::FullyDecoded).toUtf8(),
                    proxy.password(QUrl::FullyDecoded).toUtf8()};
        }
        return {};
    }
    return {};
}

// The proxy the system names for `url`; none when it names none, so that curl applies the
// environment's http_proxy, https_proxy and no_proxy itself.
ProxyChoice system_proxy(const QString &url)
{
    const QUrl target(url);
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(target));
    if (proxies.isEmpty())
        return {};
    const QNetworkProxy &proxy = proxies.first();
    QByteArray scheme;
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
        scheme = "http://";
        break;
    case QNetworkProxy::Socks5Proxy:
        scheme = "socks5h://";
        break;
    default:
        return {};
    }
    QUrl form;
    form.setHost(proxy.hostName());
    form.setPort(proxy.port());
    ProxyChoice choice{scheme + form.toEncoded(QUrl::RemoveScheme).mid(2), proxy.user().toUtf8(),
                       proxy.password().toUtf8()};
    // The system's answer may carry only where the proxy is: a login the environment gives for
    // that proxy goes along.
    if (choice.user.isEmpty())
        std::tie(choice.user, choice.password) =
            environment_login(target.scheme(), proxy.hostName(), proxy.port());
    return choice;
}

} // namespace

const ProxyChoice &ProxyDiscovery::proxy_for(const QString &url)
{
    const QUrl parsed(url);
    const QString origin = parsed.scheme() + u"://"_s + parsed.host();
    auto known = known_.constFind(origin);
    if (known == known_.constEnd())
        known = known_.insert(origin, system_proxy(url));
    return *known;
}

} // namespace updater
