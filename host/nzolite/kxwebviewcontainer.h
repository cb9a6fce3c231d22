// The host's embedded browser container. It lives as a child of the widget
// that shows the page and dies with it.
//
// Where a browser engine can run (a build with QtWebEngine, on a display
// platform), createBrowser makes a QWebEngineView in the host widget, loads
// the address and emits browserCreated once the page has loaded, so that
// nobody shows an empty view; a page that cannot load (or whose renderer
// dies) emits browserFailed instead. The view stays hidden until whoever
// handles browserCreated shows it. With the extension bit of the
// JavaScript API flag, every extension registered with KZuvExtentionAPIMgr
// is put into the page under its name through a QWebChannel: the page
// calls name.method(args...) and gets a Promise of the value that the
// native callback delivered to its return-value slot (rejected, with
// .status and .hr, when the call failed).
//
// Where no engine can run, engineAvailable() says so before anyone commits
// to a web surface. Containers then fall back to a scripted stand-in:
// createBrowser records the address and, on a later turn of the event
// loop, makes a plain child widget and emits browserCreated; the page's
// script context (jsContext()) lets a host or a test act as the page.
#pragma once

#include "nzolite/nzolite.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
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
    // What this container offers beyond the host's own, also as properties,
    // so that a plug-in can ask for them by name (QObject::property) and
    // work against a container that lacks them: whether containers show
    // pages here and why not, whether they are the scripted stand-in, and
    // the page's current script context (its address, 0 while there is
    // none) with the address of the document it belongs to.
    Q_PROPERTY(bool canShowPages READ canShowPages)
    Q_PROPERTY(QString engineUnavailableReason READ engineUnavailableReason)
    Q_PROPERTY(bool scriptedPages READ scriptedPagesForTesting)
    Q_PROPERTY(qulonglong jsContextAddress READ jsContextAddress)
    Q_PROPERTY(QUrl jsContextUrl READ jsContextUrl)
public:
    // The identifier names the browser in the host's diagnostics; profile
    // selects the browser's profile (in the engine: one in-memory profile
    // per name, shared by the containers that name it).
    KxWebViewContainer(QWidget *parent, KxWebViewImplementationType type, const QString &identifier,
                       KxWebViewCefJsApiFlag jsApiFlag, const QString &profile);
    ~KxWebViewContainer() override;

    void disableScrollBar(bool disable) { m_scrollBarDisabled = disable; }
    void setOsrEnable(bool enable) { m_osrEnabled = enable; }
    void setUseQOsrWidget(bool use) { m_useQOsrWidget = use; }
    // Lets a local page fetch from any origin and read local files. Read
    // when the browser is made, like the other settings.
    void setAccessControlAllowAllOrigin(bool allow) { m_allowAllOrigins = allow; }
    void setEnableCompensateSize(bool enable) { m_compensateSize = enable; }

    // Loads the address. The first call makes the browser; browserCreated
    // follows on a later turn of the event loop (in the engine: once the
    // page has loaded, or browserFailed when it did not within 15 s). Later
    // calls only change the address. False for an empty address.
    // In the engine: the user agent applies to the container's profile;
    // the engine has no proxy per view and uses the application's (a
    // proxy given here is only noted in the log); custom headers are not
    // sent.
    bool createBrowser(const QString &url, KxWebViewLinkClickPolicy linkClickPolicy,
                       KxWebViewCustomHeaderPolicy customHeaderPolicy, const QNetworkProxy &proxy,
                       const QString &userAgent, const QString &customHeaders);

    // The browser's widget, a child of the host widget; null until the
    // browser exists.
    virtual QWidget *getWebView();

    // The page's script context; null until the browser exists, and for
    // containers without the extension bit. In the engine it belongs to the
    // document the page shows, and is made anew when it navigates.
    KJSContext *jsContext() const { return m_jsContext.get(); }
    qulonglong jsContextAddress() const;
    QUrl jsContextUrl() const;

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
    // True when this container browses with the real engine.
    bool usesEngine() const { return m_usesEngine; }

    // Whether a browser engine can run in this process: built with one, on
    // a display platform, with its helper process installed and its sandbox
    // able to start. Decided once per process.
    static bool engineAvailable();
    // Why not, for the host's log; empty when it can.
    static QString engineUnavailableReason();
    // Whether containers show pages to the user: with the engine, or when
    // the host has asked for the scripted stand-in.
    static bool canShowPages();
    // The host's side: every container made afterwards uses the scripted
    // stand-in, engine or not, and canShowPages() answers true. For hosts
    // and tests that act as the page themselves.
    static void setScriptedPagesForTesting(bool on);
    static bool scriptedPagesForTesting();

Q_SIGNALS:
    void browserCreated();
    // The page could not be shown: it failed to load, or the engine's
    // renderer ended. The view is hidden again and browserCreated is not
    // (or no longer) to be relied on.
    void browserFailed(const QString &reason);

private:
    void makeBrowser();
    void makeEngineBrowser();
    void loadInEngine();
    void onEngineLoadFinished(bool ok);
    void failEngine(const QString &reason);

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
    bool m_usesEngine = false;
    bool m_failed = false;
    QPointer<QWidget> m_view;
    std::unique_ptr<KJSContext> m_jsContext;
    // The engine side (view, page, channel); null for the stand-in.
    class EngineParts;
    friend class EngineParts;
    std::unique_ptr<EngineParts> m_engine;
};
