// A web view container with nothing but the operations that the add-on's
// description gives the host's own container: its constructor, five
// settings, createBrowser, the signal browserCreated() and the virtual
// getWebView(). The host's container offers no more, so neither does this
// one: code built against it that called anything else (an engine probe, a
// failure signal, the page's script context) does not compile, and what
// the add-on asks by name at run time (properties, other signals) finds
// nothing here.
//
// Its pages either show, as the host's do, or never do, as a page in a
// browser that cannot start; a test chooses with setPagesShow(). A page
// that shows gets a plain child widget of the host widget, made on a later
// turn of the event loop, after which browserCreated() is emitted.
//
// It lives in its own namespace, so that a test program can hold it beside
// our nzolite's container; strictweb/nzolite/kxwebviewcontainer.h puts it
// under the host's names for the add-on's sources built against it.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtNetwork/QNetworkProxy>

class QWidget;

namespace strictweb {

enum KxWebViewImplementationType : int {
    KxWebViewImplementationDefault = 0,
};

enum KxWebViewCefJsApiFlag : int {
    KxWebViewJsApiNone = 0,
    KxWebViewJsApiAll = 3,
};

enum KxWebViewLinkClickPolicy : int {
    KxWebViewLinkClickNavigate = 0,
    KxWebViewLinkClickDelegate = 1,
};

enum KxWebViewCustomHeaderPolicy : int {
    KxWebViewCustomHeaderNone = 0,
};

class KxWebViewContainer : public QObject
{
    Q_OBJECT
public:
    KxWebViewContainer(QWidget *parent, KxWebViewImplementationType type, const QString &identifier,
                       KxWebViewCefJsApiFlag jsApiFlag, const QString &profile);
    ~KxWebViewContainer() override;

    void disableScrollBar(bool disable);
    void setOsrEnable(bool enable);
    void setUseQOsrWidget(bool use);
    void setAccessControlAllowAllOrigin(bool allow);
    void setEnableCompensateSize(bool enable);

    bool createBrowser(const QString &url, KxWebViewLinkClickPolicy linkClickPolicy,
                       KxWebViewCustomHeaderPolicy customHeaderPolicy, const QNetworkProxy &proxy,
                       const QString &userAgent, const QString &customHeaders);

    virtual QWidget *getWebView();

Q_SIGNALS:
    void browserCreated();

private:
    QPointer<QWidget> m_host;
    QPointer<QWidget> m_view;
    bool m_requested = false;
};

// The test's side, apart from the container's interface.

// Whether pages made from now on show (the default) or never do.
void setPagesShow(bool show);

// What a container was made with and told, for the test to check.
struct Record
{
    int type = -1;
    QString identifier;
    int jsApiFlag = -1;
    QString profile;
    QString url;
    int linkClickPolicy = -1;
    int customHeaderPolicy = -1;
    int settingsCalls = 0; // the five settings, each call counted
};
// The record of a container still alive, or null.
const Record *recordOf(const QObject *container);

} // namespace strictweb
