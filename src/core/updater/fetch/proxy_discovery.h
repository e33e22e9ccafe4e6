#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace updater {

// A proxy in curl's form, with its login when it asks for one.
struct ProxyChoice {
    QByteArray url; // empty: curl applies the environment's proxies itself
    QByteArray user;
    QByteArray password;
};

// Which proxy a request takes: the one the system names for its URL (with the login the
// environment gives for that proxy when the system gives none), else none, so that curl applies
// http_proxy, https_proxy and no_proxy itself.
class ProxyDiscovery {
public:
    // The answer is kept per scheme and host: asking may take long (proxy auto-discovery), and a
    // run asks about the same one or two origins over and over.
    const ProxyChoice &proxy_for(const QString &url);

private:
    QHash<QString, ProxyChoice> known_;
};

} // namespace updater
