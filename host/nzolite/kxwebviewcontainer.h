// The host's embedded browser container. It lives as a child of the widget
// that shows the page and dies with it.
//
// This host carries no browser engine: createBrowser records the address
// and, on a later turn of the event loop, makes the browser, which is a
// plain child widget of the host widget, and emits browserCreated. A
// container created with the extension bit of its JavaScript API flag
// gives the page a script context (jsContext()) in which the registered
// extensions are available, so the host and tests can act as the page.
#pragma once

#include "nzolite/nzolite.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtNetwork/QNetworkProxy>

#include <memory>

class QWidget;
class KJSContext;

enum KxWebViewImplementationType : int {
    KxWebViewImplementationDefault = 0,
};

// Which of the host's script interfaces the page gets.
enum KxWebViewCefJsApiFlag : int {
    KxWebViewJsApiNone = 0,
    KxWebViewJsApiCore = 0x1,
    KxWebViewJsApiExtentions = 0x2,
    KxWebViewJsApiAll = KxWebViewJsApiCore | KxWebViewJsApiExtentions,
};

enum KxWebViewLinkClickPolicy : int {
    // Links navigate inside the view.
    KxWebViewLinkClickNavigate = 0,
    // Links are handed to the system's browser; the view stays on its page.
    KxWebViewLinkClickDelegate = 1,
};

enum KxWebViewCustomHeaderPolicy : int {
    KxWebViewCustomHeaderNone = 0,
    KxWebViewCustomHeaderAll = 1,
};

class NZOLITE_EXPORT KxWebViewContainer : public QObject
{
    Q_OBJECT
public:
    // The identifier names the browser in the host's diagnostics; profile
    // selects the browser's storage profile.
    KxWebViewContainer(QWidget *parent, KxWebViewImplementationType type, const QString &identifier,
                       KxWebViewCefJsApiFlag jsApiFlag, const QString &profile);
    ~KxWebViewContainer() override;

    void disableScrollBar(bool disable) { m_scrollBarDisabled = disable; }
    void setOsrEnable(bool enable) { m_osrEnabled = enable; }
    void setUseQOsrWidget(bool use) { m_useQOsrWidget = use; }
    void setAccessControlAllowAllOrigin(bool allow) { m_allowAllOrigins = allow; }
    void setEnableCompensateSize(bool enable) { m_compensateSize = enable; }

    // Loads the address. The first call makes the browser; browserCreated
    // follows on a later turn of the event loop. Later calls only change
    // the address. False for an empty address.
    bool createBrowser(const QString &url, KxWebViewLinkClickPolicy linkClickPolicy,
                       KxWebViewCustomHeaderPolicy customHeaderPolicy, const QNetworkProxy &proxy,
                       const QString &userAgent, const QString &customHeaders);

    // The browser's widget, a child of the host widget; null until the
    // browser exists.
    virtual QWidget *getWebView();

    // The page's script context; null until the browser exists, and for
    // containers without the extension bit.
    KJSContext *jsContext() const { return m_jsContext.get(); }

    KxWebViewImplementationType implementationType() const { return m_type; }
    QString identifier() const { return m_identifier; }
    KxWebViewCefJsApiFlag jsApiFlag() const { return m_jsApiFlag; }
    QString profile() const { return m_profile; }
    QString url() const { return m_url; }
    KxWebViewLinkClickPolicy linkClickPolicy() const { return m_linkClickPolicy; }
    KxWebViewCustomHeaderPolicy customHeaderPolicy() const { return m_customHeaderPolicy; }
    QNetworkProxy proxy() const { return m_proxy; }
    bool isScrollBarDisabled() const { return m_scrollBarDisabled; }
    bool isOsrEnabled() const { return m_osrEnabled; }
    bool usesQOsrWidget() const { return m_useQOsrWidget; }
    bool allowsAllOrigins() const { return m_allowAllOrigins; }
    bool compensatesSize() const { return m_compensateSize; }
    bool isBrowserCreated() const { return m_browserCreated; }

Q_SIGNALS:
    void browserCreated();

private:
    void makeBrowser();

    QPointer<QWidget> m_hostWidget;
    KxWebViewImplementationType m_type;
    QString m_identifier;
    KxWebViewCefJsApiFlag m_jsApiFlag;
    QString m_profile;
    QString m_url;
    KxWebViewLinkClickPolicy m_linkClickPolicy = KxWebViewLinkClickNavigate;
    KxWebViewCustomHeaderPolicy m_customHeaderPolicy = KxWebViewCustomHeaderNone;
    QNetworkProxy m_proxy;
    QString m_userAgent;
    QString m_customHeaders;
    bool m_scrollBarDisabled = false;
    bool m_osrEnabled = false;
    bool m_useQOsrWidget = false;
    bool m_allowAllOrigins = false;
    bool m_compensateSize = true;
    bool m_browserRequested = false;
    bool m_browserCreated = false;
    QPointer<QWidget> m_view;
    std::unique_ptr<KJSContext> m_jsContext;
};
