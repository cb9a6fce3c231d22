#pragma once

#include <QtCore/QList>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkProxyFactory>

namespace pavlink {
namespace internal {

// Gives each request that goes through Qt the proxy it was created under.
//
// Qt asks its access manager's proxy factory for a proxy each time a request
// starts: inside get() and the other calls without a body, and right after a
// redirect was announced for the redirect's target. The manager tells this
// factory which proxy to give before each of those moments; a later change of
// the manager's proxy then cannot reach a request that is already on its way.
class RequestProxies final : public QNetworkProxyFactory
{
public:
    // For the start Qt makes inside the call that is about to happen.
    void startNow(const QUrl &url, const QNetworkProxy &proxy);
    void startedNow();
    // For the target of a redirect, which Qt asks for at once.
    void expect(qint64 handle, const QUrl &url, const QNetworkProxy &proxy);
    // The transfer has ended; its expectations, if any are left, go.
    void forget(qint64 handle);
    // For a start that nobody announced.
    void setFallback(const QNetworkProxy &proxy) { m_fallback = proxy; }

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    struct Expected
    {
        qint64 handle;
        QUrl url;
        QNetworkProxy proxy;
    };

    QList<Expected> m_expected;
    bool m_startingNow = false;
    QUrl m_nowUrl;
    QNetworkProxy m_nowProxy;
    QNetworkProxy m_fallback;
};

// Hands every query to one RequestProxies, which the manager keeps: the
// access manager owns its factory. It does not own its target.
class ForwardingProxies final : public QNetworkProxyFactory
{
public:
    explicit ForwardingProxies(RequestProxies *target) : m_target(target) { }
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        return m_target->queryProxy(query);
    }

private:
    RequestProxies *m_target;
};

} // namespace internal
} // namespace pavlink
