/*
 * Imitates a web view container without an engine and notes what each container was told in a
 * table keyed by its address. An entry lives from constructor to destructor, and tests read it
 * through recordOf(). createBrowser() fills in the rest of the entry and, if pages show, queues
 * the creation of a plain widget followed by browserCreated(). The table and the switch have no
 * lock, so everything belongs on the GUI thread.
 */
#include "strictweb.h"

#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace strictweb {

namespace {

// Read when createBrowser() is called, so changing it does not stop a page already queued.
bool pagesShow = true;

QHash<const QObject *, Record> &records()
{
    static QHash<const QObject *, Record> all;
    return all;
}

} // namespace

void setPagesShow(bool show)
{
    pagesShow = show;
}

// The pointer leads into the table itself; don't keep it beyond the container's life.
const Record *recordOf(const QObject *container)
{
    const auto found = records().constFind(container);
    return found == records().constEnd() ? nullptr : &found.value();
}

KxWebViewContainer::KxWebViewContainer(QWidget *parent, KxWebViewImplementationType type,
                                       const QString &identifier,
                                       KxWebViewCefJsApiFlag jsApiFlag, const QString &profile)
    : QObject(parent), m_host(parent)
{
    Record &record = records()[this];
    record.type = type;
    record.identifier = identifier;
    record.jsApiFlag = jsApiFlag;
    record.profile = profile;
}

KxWebViewContainer::~KxWebViewContainer()
{
    records().remove(this);
    // The host widget owns the view as well; if it deleted it first, the QPointer is null and this
    // does nothing.
    delete m_view.data();
}

void KxWebViewContainer::disableScrollBar(bool)
{
    ++records()[this].settingsCalls;
}

void KxWebViewContainer::setOsrEnable(bool)
{
    ++records()[this].settingsCalls;
}

void KxWebViewContainer::setUseQOsrWidget(bool)
{
    ++records()[this].settingsCalls;
}

void KxWebViewContainer::setAccessControlAllowAllOrigin(bool)
{
    ++records()[this].settingsCalls;
}

void KxWebViewContainer::setEnableCompensateSize(bool)
{
    ++records()[this].settingsCalls;
}

bool KxWebViewContainer::createBrowser(const QString &url, KxWebViewLinkClickPolicy linkClickPolicy,
                                       KxWebViewCustomHeaderPolicy customHeaderPolicy,
                                       const QNetworkProxy &, const QString &, const QString &)
{
    if (url.isEmpty())
        return false;
    Record &record = records()[this];
    record.url = url;
    record.linkClickPolicy = linkClickPolicy;
    record.customHeaderPolicy = customHeaderPolicy;
    // A repeated call updates the record but never queues a second view. With pages off the call
    // still succeeds, and m_requested stays false, so a later call can show one.
    if (m_requested || !pagesShow)
        return true;
    m_requested = true;
    // Deferred so that the caller can still connect to browserCreated() after this returns; with
    // this as context, destroying the container cancels it.
    QTimer::singleShot(0, this, [this] {
        if (!m_host)
            return;
        m_view = new QWidget(m_host);
        m_view->setObjectName(QStringLiteral("strictWebView"));
        m_view->hide();
        Q_EMIT browserCreated();
    });
    return true;
}

QWidget *KxWebViewContainer::getWebView()
{
    return m_view.data();
}

} // namespace strictweb
