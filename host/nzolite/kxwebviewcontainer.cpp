#include "nzolite/kxwebviewcontainer.h"

#include "nzolite/kjspage.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

KxWebViewContainer::KxWebViewContainer(QWidget *parent, KxWebViewImplementationType type,
                                       const QString &identifier, KxWebViewCefJsApiFlag jsApiFlag,
                                       const QString &profile)
    : QObject(parent)
    , m_hostWidget(parent)
    , m_type(type)
    , m_identifier(identifier)
    , m_jsApiFlag(jsApiFlag)
    , m_profile(profile)
{
    setObjectName(identifier);
}

KxWebViewContainer::~KxWebViewContainer()
{
    // The page goes before the browser widget, which its host may already
    // have deleted.
    m_jsContext.reset();
    delete m_view.data();
}

bool KxWebViewContainer::createBrowser(const QString &url, KxWebViewLinkClickPolicy linkClickPolicy,
                                       KxWebViewCustomHeaderPolicy customHeaderPolicy,
                                       const QNetworkProxy &proxy, const QString &userAgent,
                                       const QString &customHeaders)
{
    if (url.isEmpty())
        return false;
    m_url = url;
    m_linkClickPolicy = linkClickPolicy;
    m_customHeaderPolicy = customHeaderPolicy;
    m_proxy = proxy;
    m_userAgent = userAgent;
    m_customHeaders = customHeaders;
    if (m_browserCreated) {
        if (m_jsApiFlag & KxWebViewJsApiExtentions)
            m_jsContext = std::make_unique<KJSContext>(QUrl(m_url));
        return true;
    }
    if (!m_browserRequested) {
        m_browserRequested = true;
        // Dropped by Qt when the container goes first.
        QTimer::singleShot(0, this, [this] { makeBrowser(); });
    }
    return true;
}

QWidget *KxWebViewContainer::getWebView()
{
    return m_view.data();
}

void KxWebViewContainer::makeBrowser()
{
    if (!m_hostWidget)
        return;
    m_view = new QWidget(m_hostWidget);
    m_view->setObjectName(QStringLiteral("kxWebView"));
    if (m_jsApiFlag & KxWebViewJsApiExtentions)
        m_jsContext = std::make_unique<KJSContext>(QUrl(m_url));
    m_browserCreated = true;
    Q_EMIT browserCreated();
}
