/*
 * Answers Qt's proxy queries in a fixed order: the start in progress, then announced redirects,
 * then the fallback. startNow() and startedNow() must bracket the call that starts a transfer. An
 * entry added by expect() waits until a query takes it or forget() drops it.
 */
#include "requestproxies.h"

namespace pavlink {
namespace internal {

namespace {

QList<QNetworkProxy> resolved(const QNetworkProxy &proxy, const QNetworkProxyQuery &query)
{
    // "Default" stands for the application's setting; NoProxy stays none.
    if (proxy.type() == QNetworkProxy::DefaultProxy)
        return QNetworkProxyFactory::proxyForQuery(query);
    return { proxy };
}

} // namespace

void RequestProxies::startNow(const QUrl &url, const QNetworkProxy &proxy)
{
    m_startingNow = true;
    m_nowUrl = url;
    m_nowProxy = proxy;
}

void RequestProxies::startedNow()
{
    m_startingNow = false;
}

void RequestProxies::expect(qint64 handle, const QUrl &url, const QNetworkProxy &proxy)
{
    m_expected.prepend(Expected { handle, url, proxy });
}

void RequestProxies::forget(qint64 handle)
{
    // Backwards, so that removeAt() does not shift entries still to be checked.
    for (int i = m_expected.size() - 1; i >= 0; --i) {
        if (m_expected.at(i).handle == handle)
            m_expected.removeAt(i);
    }
}

QList<QNetworkProxy> RequestProxies::queryProxy(const QNetworkProxyQuery &query)
{
    if (m_startingNow && query.url() == m_nowUrl)
        return resolved(m_nowProxy, query);
    // The newest redirect first, matched by its URL.
    for (int i = 0; i < m_expected.size(); ++i) {
        // Taken out, so one announcement answers one query; another query for that URL needs an
        // entry of its own.
        if (m_expected.at(i).url == query.url())
            return resolved(m_expected.takeAt(i).proxy, query);
    }
    return resolved(m_fallback, query);
}

} // namespace internal
} // namespace pavlink
