#include "ui/webhosting.h"

#include "log.h"
#include "ui/jsbridge.h"
#include "ui/overlay.h"
#include "ui/statusbar.h"
#include "ui/tipbar.h"

#include "nzolite/kjsextention.h"
#include "nzolite/kxwebviewcontainer.h"
#include "nzolite/kzuvextentionapimgr.h"
#include "pxr/pxr.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVector>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QNetworkProxy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <functional>

namespace lumoai {

namespace {

constexpr int warmUpLifeMs = 5000;

// Hears a container's load failure, connected by name so that a container
// without that signal costs nothing; lives and dies with the container.
class AiReflowBrowserFailureWatch : public QObject
{
    Q_OBJECT
public:
    AiReflowBrowserFailureWatch(std::function<void(const QString &)> onFailure, QObject *parent)
        : QObject(parent), m_onFailure(std::move(onFailure))
    {
        setObjectName(QStringLiteral("aiReflowBrowserFailureWatch"));
    }

public Q_SLOTS:
    void onBrowserFailed(const QString &reason) { m_onFailure(reason); }

private:
    std::function<void(const QString &)> m_onFailure;
};

// An address inside the add-on, from which the host runtime finds the
// add-on's module and so its resource directory.
void resourceAnchor() { }

QMutex &resourceDirMutex()
{
    static QMutex mutex;
    return mutex;
}

QString &cachedResourceDir()
{
    static QString dir;
    return dir;
}

// The page's build tools add these for pages served over the network; a
// page loaded from a local file fails to load its own scripts with them.
const QRegularExpression &crossOriginAttribute()
{
    static const QRegularExpression expression(QStringLiteral("\\s+crossorigin=\"[^\"]*\""));
    return expression;
}

const QRegularExpression &integrityAttribute()
{
    static const QRegularExpression expression(QStringLiteral("\\s+integrity=\"[^\"]*\""));
    return expression;
}

// The browser containers that the add-on made, for telling the bridge's
// callers apart. Touched only on the GUI thread, where the containers live.
QVector<QPointer<QObject>> &ownContainers()
{
    static QVector<QPointer<QObject>> containers;
    return containers;
}

void rememberOwnContainer(QObject *container)
{
    QVector<QPointer<QObject>> &containers = ownContainers();
    containers.erase(std::remove_if(containers.begin(), containers.end(),
                                    [](const QPointer<QObject> &c) { return c.isNull(); }),
                     containers.end());
    containers.push_back(container);
}

bool onGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// What the host's container says about itself beyond its specified
// operations, read by name: an invalid value when it says nothing. The
// question goes to a container that never browses, made once, so that it
// can be answered before any surface commits to a page.
QVariant containerAnswer(const char *name)
{
    if (!onGuiThread())
        return QVariant();
    static QPointer<KxWebViewContainer> probe;
    if (!probe) {
        probe = new KxWebViewContainer(nullptr, KxWebViewImplementationDefault,
                                       QStringLiteral("aiReflowCefProbe"), KxWebViewJsApiNone,
                                       QStringLiteral("promeimg"));
        // Goes with the application, like every container with its window.
        probe->setParent(QCoreApplication::instance());
    }
    return probe->property(name);
}

void onBrowserCreated(int status, const QPointer<KxWebViewContainer> &container,
                      const QPointer<QWidget> &hostWidget)
{
    // The extension manager may have appeared since the view was made.
    registerJsBridge();
    if (!container) {
        LUMO_DEBUG() << "browserCreated: container already destroyed, status=" << status;
        return;
    }
    if (!hostWidget) {
        LUMO_DEBUG() << "browserCreated: parent already destroyed, status=" << status;
        return;
    }
    QWidget *view = container->getWebView();
    if (!view) {
        LUMO_DEBUG() << "browserCreated: getWebView() returned null, status=" << status;
        return;
    }
    view->setGeometry(0, 0, hostWidget->width(), hostWidget->height());
    view->show();
}

// The page could not be shown: the host widget gets the surface's Qt form,
// whose actions go through the relay exactly as the page's would, so the
// user is never left with an empty window.
void onBrowserFailed(int status, const QPointer<KxWebViewContainer> &container,
                     const QPointer<QWidget> &hostWidget, const QString &reason)
{
    LUMO_WARNING() << "web surface failed, Qt form instead, status=" << status << reason;
    if (container)
        container->deleteLater();
    if (!hostWidget || hostWidget->findChild<QWidget *>(QStringLiteral("aiReflowQtFallback")))
        return;
    if (status == PageStatusOverlay) {
        addOverlayBackground(hostWidget, hostWidget->size(), overlayDebugLookWanted());
        if (QWidget *background = hostWidget->findChild<QWidget *>(
                QStringLiteral("aiReflowOverlayBg"), Qt::FindDirectChildrenOnly)) {
            background->setProperty("aiReflowQtFallback", true);
            background->show();
        }
        return;
    }
    // A holder that fills the host, so that a standby host taken over and
    // resized later still centres the form.
    auto *holder = new QWidget(hostWidget);
    holder->setObjectName(QStringLiteral("aiReflowQtFallback"));
    holder->setGeometry(QRect(QPoint(0, 0), hostWidget->size()));
    auto *layout = new QGridLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    KAiReflowJsHandler *relay = KAiReflowJsHandler::instance();
    if (status == PageStatusTipBar) {
        auto *bar = new KAiReflowTipBar(false, nullptr);
        bar->setWindowFlags(Qt::Widget);
        QObject::connect(bar, &KAiReflowTipBar::reflowRequested, relay,
                         &KAiReflowJsHandler::onTriggerReflow, Qt::QueuedConnection);
        layout->addWidget(bar, 0, 0, Qt::AlignCenter);
    } else {
        auto *bar = new KAiReflowStatusBar(nullptr);
        bar->setWindowFlags(Qt::Widget);
        QObject::connect(bar, &KAiReflowStatusBar::stopRequested, relay,
                         &KAiReflowJsHandler::onStopReflow, Qt::QueuedConnection);
        layout->addWidget(bar, 0, 0, Qt::AlignCenter);
    }
    holder->show();
}

// The paths a file address may name to count as the entry page, compared
// after resolving links and "..", so no spelling of another file passes.
QString comparablePath(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

QString resourceDirPath()
{
    QMutexLocker lock(&resourceDirMutex());
    QString &dir = cachedResourceDir();
    if (dir.isEmpty()) {
        dir = pxr::dirs::pluginResourceDirPath(reinterpret_cast<const void *>(&resourceAnchor),
                                               QStringLiteral("lumomend"));
        if (dir.isEmpty())
            dir = QCoreApplication::applicationDirPath() + QStringLiteral("/addons/lumomend");
    }
    return dir;
}

void setResourceDirPathForTesting(const QString &path)
{
    QMutexLocker lock(&resourceDirMutex());
    cachedResourceDir() = path;
}

QString entryPagePath()
{
    // Decided before anything else: a surface must not commit to a page
    // that nothing can show. Only a container that says so is believed; the
    // host's own says nothing and shows pages.
    const QVariant shows = containerAnswer("canShowPages");
    if (shows.isValid() && !shows.toBool()) {
        static const bool logged = [] {
            LUMO_DEBUG() << "no browser engine:"
                         << containerAnswer("engineUnavailableReason").toString()
                         << ", Qt fallback";
            return true;
        }();
        Q_UNUSED(logged);
        return QString();
    }
    // A page fills its whole window, which only a compositor makes see-through
    // outside what the page draws; without one the tip bar would be an
    // opaque white block over the lines above the block and the overlay a
    // solid one over the paragraph being fixed. The Qt forms are shaped by
    // window masks there and act through the same relay.
    if (!surfaceTranslucencyAvailable()) {
        static const bool logged = [] {
            LUMO_DEBUG() << "no compositor blends the surface windows, Qt fallback";
            return true;
        }();
        Q_UNUSED(logged);
        return QString();
    }
    // In a real browser a page without the bridge shows texts that do
    // nothing when clicked; while the host runs no extension service (or
    // no JavaScript core) the Qt forms serve the user better. Pages that a
    // host or a test scripts itself need no bridge.
    if (!containerAnswer("scriptedPages").toBool()) {
        InitJSCoreService(QString());
        if (!registerJsBridge() || !GetNZOJSCore() || !KZuvExtentionAPIMgr::getInstance()) {
            LUMO_DEBUG() << "no page bridge in this host, Qt fallback";
            return QString();
        }
    }
    const QByteArray overridden = qgetenv("LUMO_AI_REFLOW_ENTRY_HTML");
    if (!overridden.isEmpty()) {
        const QString path = QString::fromLocal8Bit(overridden).trimmed();
        // A page of the developer's own is used as it is.
        if (!path.isEmpty() && QFileInfo(path).isFile())
            return QDir::toNativeSeparators(path);
    }
    const QString dir = resourceDirPath() + QStringLiteral("/mui/dist/");
    const QString path = dir + QStringLiteral("entry.html");
    if (!QFileInfo::exists(path)) {
        QDebug line = LUMO_WARNING() << "overlay html not found at";
        line.quote() << dir;
        line.noquote() << ", CEF skipped, Qt fallback";
        return QString();
    }
    // Every time, so that the copy follows the shipped page.
    return cleanedPagePath(path);
}

bool isOwnEntryPage(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    const QString page = comparablePath(url.toLocalFile());
    QStringList own;
    const QByteArray overridden = qgetenv("LUMO_AI_REFLOW_ENTRY_HTML");
    if (!overridden.isEmpty()) {
        const QString path = QString::fromLocal8Bit(overridden).trimmed();
        if (!path.isEmpty() && QFileInfo(path).isFile())
            own << path;
    }
    const QString dir = resourceDirPath() + QStringLiteral("/mui/dist/");
    own << dir + QStringLiteral("entry.html") << dir + QStringLiteral("entry_cleaned.html");
    for (const QString &path : qAsConst(own)) {
        if (comparablePath(path) == page)
            return true;
    }
    return false;
}

bool isOwnEntryPageContext(const void *context)
{
    // The containers are asked on their own thread only; elsewhere the
    // caller's page cannot be told, and nothing is served.
    if (!context || !onGuiThread())
        return false;
    for (const QPointer<QObject> &container : qAsConst(ownContainers())) {
        if (!container)
            continue;
        const QVariant address = container->property("jsContextAddress");
        if (!address.isValid() || address.toULongLong() != qulonglong(quintptr(context)))
            continue;
        return isOwnEntryPage(container->property("jsContextUrl").toUrl());
    }
    return false;
}

QString cleanedPagePath(const QString &htmlPath)
{
    QFile file(htmlPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return htmlPath;
    const QString html = QString::fromUtf8(file.readAll());
    file.close();

    QString cleaned = html;
    cleaned.remove(crossOriginAttribute());
    cleaned.remove(integrityAttribute());
    if (cleaned == html)
        return htmlPath;

    const QFileInfo info(htmlPath);
    const QString target = info.absolutePath() + QLatin1Char('/') + info.baseName()
        + QStringLiteral("_cleaned.") + info.suffix();
    // Written aside and renamed over the earlier copy, so a page never loads
    // a half-written copy.
    QSaveFile copy(target);
    if (!copy.open(QIODevice::WriteOnly | QIODevice::Text))
        return htmlPath;
    const QByteArray bytes = cleaned.toUtf8();
    if (copy.write(bytes) != bytes.size() || !copy.commit())
        return htmlPath;
    return QDir::toNativeSeparators(target);
}

KxWebViewContainer *createWebView(QWidget *hostWidget, const QString &htmlPath, int status)
{
    if (htmlPath.isEmpty())
        return nullptr;
    InitJSCoreService(QString());
    registerJsBridge();

    const QString id = QStringLiteral("aiReflowCef_s") + QString::number(status) + QLatin1Char('_')
        + QString::number(QDateTime::currentMSecsSinceEpoch());
    auto *container = new KxWebViewContainer(hostWidget, KxWebViewImplementationDefault, id,
                                             KxWebViewJsApiAll, QStringLiteral("promeimg"));
    container->disableScrollBar(true);
    container->setOsrEnable(true);
    container->setUseQOsrWidget(true);
    container->setAccessControlAllowAllOrigin(true);
    container->setEnableCompensateSize(false);
    // A container that says it cannot show pages gets no page: the caller
    // takes the surface's Qt form.
    const QVariant shows = container->property("canShowPages");
    if (shows.isValid() && !shows.toBool()) {
        delete container;
        return nullptr;
    }
    rememberOwnContainer(container);

    const QPointer<KxWebViewContainer> guardedContainer(container);
    const QPointer<QWidget> guardedHost(hostWidget);
    QObject::connect(container, &KxWebViewContainer::browserCreated, container,
                     [status, guardedContainer, guardedHost] {
                         onBrowserCreated(status, guardedContainer, guardedHost);
                     });
    // Only a container that reports a page that failed to load is heard;
    // the host's own has no such signal, and its surface then stays as the
    // page left it.
    if (container->metaObject()->indexOfSignal("browserFailed(QString)") >= 0) {
        auto *watch = new AiReflowBrowserFailureWatch(
            [status, guardedContainer, guardedHost](const QString &reason) {
                onBrowserFailed(status, guardedContainer, guardedHost, reason);
            },
            container);
        QObject::connect(container, SIGNAL(browserFailed(QString)), watch,
                         SLOT(onBrowserFailed(QString)));
    }

    // The page learns from its address which surface it is.
    QString url = QUrl::fromLocalFile(htmlPath).toString() + QStringLiteral("?status=")
        + QString::number(status);
    if (QGuiApplication::isRightToLeft())
        url += QStringLiteral("&rtl");
    container->createBrowser(url, KxWebViewLinkClickDelegate, KxWebViewCustomHeaderNone,
                             QNetworkProxy(), QString(), QString());
    return container;
}

QWidget *parentWindow()
{
    QWidget *largest = nullptr;
    qint64 largestArea = -1;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        // The add-on's own surfaces are tool windows and never parents.
        if (!window->isVisible() || window->isMinimized() || window->windowType() == Qt::Tool)
            continue;
        const QRect frame = window->frameGeometry();
        const qint64 area = qint64(frame.width()) * qint64(frame.height());
        if (area > largestArea) {
            largest = window;
            largestArea = area;
        }
    }
    return largest ? largest : QApplication::activeWindow();
}

QWidget *createWarmUpWindow(const QString &htmlPath)
{
    auto *window
        = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    window->setObjectName(QStringLiteral("aiReflowCefWarm"));
    window->setFixedSize(1, 1);
    window->setAttribute(Qt::WA_DontShowOnScreen, true);
    window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    window->show();
    if (!createWebView(window, htmlPath, PageStatusOverlay)) {
        window->deleteLater();
        LUMO_DEBUG() << "prewarmCef failed";
        return nullptr;
    }
    // Long enough for the engine to start and load the page once.
    auto *life = new QTimer(window);
    life->setObjectName(QStringLiteral("aiReflowCefWarmTimer"));
    life->setSingleShot(true);
    QObject::connect(life, &QTimer::timeout, window, &QWidget::close);
    life->start(warmUpLifeMs);
    return window;
}

QWidget *createStandbyHostWindow(const QString &objectName)
{
    auto *host = new QWidget(parentWindow());
    host->setObjectName(objectName);
    applySurfaceWindowSettings(host);
    host->resize(1, 1);
    host->move(-9999, -9999);
    host->show();
    return host;
}

} // namespace lumoai

#include "webhosting.moc"
