#include "nzolite/kxwebviewcontainer.h"

#include "nzolite/kjspage.h"
#include "nzolite/kzuvextentionapimgr.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <atomic>

#if defined(NZOLITE_HAVE_WEBENGINE)
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QDesktopServices>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineWidgets/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineProfile>
#include <QtWebEngineWidgets/QWebEngineScript>
#include <QtWebEngineWidgets/QWebEngineScriptCollection>
#include <QtWebEngineWidgets/QWebEngineSettings>
#include <QtWebEngineWidgets/QWebEngineView>
#endif

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace {

// Read when a container is constructed, so changing it leaves existing containers in the mode they
// started with.
std::atomic<bool> scriptedPages { false };

#if defined(NZOLITE_HAVE_WEBENGINE)

// Unset, empty and "0" count as off; other values count as on, even "false".
bool flagSet(const char *name)
{
    const QByteArray value = qgetenv(name);
    return !value.isEmpty() && value != "0";
}

// The engine refuses to start as root while its sandbox is on; the host
// must have turned it off deliberately.
bool sandboxOff()
{
    if (flagSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return true;
    // This is a substring search, so the switch is found among other flags; the command-line test
    // below needs a whole argument to match.
    if (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox"))
        return true;
    return QCoreApplication::arguments().contains(QStringLiteral("--no-sandbox"));
}

// The environment's path wins over Qt's install location. Nothing is checked here;
// decideUnavailableReason tests whether the result can be executed.
QString helperProcessPath()
{
    const QString configured = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!configured.isEmpty())
        return configured;
    return QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath)
        + QStringLiteral("/QtWebEngineProcess");
}

#endif

// The checks run in order and the first obstacle becomes the reason; an empty string means the
// engine can run.
QString decideUnavailableReason()
{
#if !defined(NZOLITE_HAVE_WEBENGINE)
    return QStringLiteral("built without a browser engine");
#else
    const QString platform = QGuiApplication::platformName();
    // Platforms without a real window system: the engine has no surface to
    // render into and fails, or aborts, when it starts.
    static const QStringList headless { QStringLiteral("offscreen"), QStringLiteral("minimal"),
                                        QStringLiteral("minimalegl"), QStringLiteral("vnc") };
    if (headless.contains(platform))
        return QStringLiteral("the %1 platform has no window system for it").arg(platform);
    // isExecutable is false for an absent file and also for one without execute permission, so
    // both end with this reason.
    if (!QFileInfo(helperProcessPath()).isExecutable())
        return QStringLiteral("its helper process %1 is missing").arg(helperProcessPath());
#if defined(Q_OS_UNIX)
    if (geteuid() == 0 && !sandboxOff())
        return QStringLiteral("it does not run as root with its sandbox on");
#endif
    return QString();
#endif
}

QString unavailableReason()
{
    // Not decided before the application exists: that would stick.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return QStringLiteral("no widget application");
    // The lambda runs once, on the first call that finds a QApplication. Later calls return the
    // stored text, so the log line appears once and later changes to the environment have no
    // effect.
    static const QString reason = [] {
        const QString r = decideUnavailableReason();
        if (r.isEmpty())
            qInfo().noquote() << "[nzolite] web views use the browser engine";
        else
            qInfo().noquote() << "[nzolite] no browser engine for web views:" << r;
        return r;
    }();
    return reason;
}

} // namespace

#if defined(NZOLITE_HAVE_WEBENGINE)

namespace {

// Long enough for the engine's first start on a slow machine.
constexpr int pageLoadLimitMs = 15000;

// The shared profile of each profile name: in memory only, so pages leave
// nothing on disk and two processes never share storage.
QWebEngineProfile *profileNamed(const QString &name)
{
    // The entries are weak because the profiles belong to qApp: a destroyed profile reads as null
    // here and is made anew on the next request.
    static QHash<QString, QPointer<QWebEngineProfile>> profiles;
    QPointer<QWebEngineProfile> &profile = profiles[name];
    if (!profile) {
        // A profile constructed without a storage name is off the record; the name is kept only as
        // the object name and as the key of the map.
        profile = new QWebEngineProfile(qApp);
        profile->setObjectName(name);
    }
    return profile;
}

// The channel's script from the QtWebChannel module and our own script
// that turns every registered extension into a page object. Both run
// before any script of the page.
const char extentionScript[] = R"JS(
(function () {
  'use strict';
  if (window.__kxExtentionsInstalled) return;
  window.__kxExtentionsInstalled = true;
  var extentions = %1;
  var functions = {};
  var nextFunctionId = 1;
  var ready = new Promise(function (resolve) {
    function connect() {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        var host = channel.objects.kxExtentionHost;
        host.functionCalled.connect(function (id, args) {
          var f = functions[id];
          if (typeof f === 'function') f.apply(null, args || []);
        });
        resolve(host);
      });
    }
    if (typeof qt !== 'undefined' && qt.webChannelTransport) connect();
    else document.addEventListener('DOMContentLoaded', connect);
  });
  // Functions cannot cross the channel: they stay here under a number.
  function wrap(value) {
    if (typeof value !== 'function') return value;
    for (var id in functions) if (functions[id] === value) return { __kxFunction: Number(id) };
    var fresh = nextFunctionId++;
    functions[fresh] = value;
    return { __kxFunction: fresh };
  }
  function call(name, method, args) {
    return ready.then(function (host) {
      return new Promise(function (resolve, reject) {
        host.call(name, method, args.map(wrap), function (r) {
          if (r && r.ok) { resolve(r.value); return; }
          var error = new Error((r && r.message) || (name + '.' + method + ' failed'));
          error.status = r ? r.status : -1;
          error.hr = r ? r.hr : -1;
          reject(error);
        });
      });
    });
  }
  Object.keys(extentions).forEach(function (name) {
    var object = {};
    extentions[name].forEach(function (method) {
      object[method] = function () { return call(name, method, Array.prototype.slice.call(arguments)); };
    });
    Object.defineProperty(window, name, { value: Object.freeze(object), enumerable: true });
  });
})();
)JS";

QString channelLibrary()
{
    // Read once from Qt's resources. A failed open is kept as an empty string and is not tried
    // again.
    static const QString library = [] {
        QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll());
    }();
    return library;
}

} // namespace

// What the page's channel reaches: one method that calls an extension's
// method by name in the page's script context, and a signal that calls a
// page function that the page handed to an extension.
class KxExtentionHost : public QObject
{
    Q_OBJECT
public:
    using ContextFor = std::function<KJSContext *()>;
    // Takes a function and not a context, because the container replaces its KJSContext on
    // navigation and a stored pointer would dangle.
    explicit KxExtentionHost(ContextFor contextFor, QObject *parent)
        : QObject(parent), m_contextFor(std::move(contextFor))
    { }

    // Runs one extension call for the page. The object returned has ok, status and hr on both
    // return paths, and the injected script resolves or rejects its promise by them.
    Q_INVOKABLE QJsonObject call(const QString &name, const QString &method,
                                 const QVariantList &arguments)
    {
        QJsonObject answer { { QStringLiteral("ok"), false },
                             { QStringLiteral("status"), -1 },
                             { QStringLiteral("hr"), 0 } };
        KJSContext *context = m_contextFor();
        // Starts as a failure so that a missing context, where extentionObject is not called at
        // all, also reports a failing hr.
        HRESULT hr = E_FAIL;
        KJSObject *object = context ? context->extentionObject(name, &hr) : nullptr;
        if (!object) {
            // The cast through quint32 keeps a code with its top bit set positive in the JSON:
            // 0x80004005 reaches the page as 2147500037, not as a negative number.
            answer.insert(QStringLiteral("hr"), qint64(quint32(hr)));
            answer.insert(QStringLiteral("message"), QStringLiteral("no extension %1").arg(name));
            return answer;
        }
        QVariantList converted;
        converted.reserve(arguments.size());
        // Only whole arguments are converted, which matches the script's wrap function: it too
        // looks at the top level and not inside objects or arrays.
        for (const QVariant &argument : arguments)
            converted.push_back(fromPage(argument));
        KJSVariant ret;
        hr = object->call(method, converted, &ret);
        answer.insert(QStringLiteral("hr"), qint64(quint32(hr)));
        answer.insert(QStringLiteral("status"), ret.status());
        answer.insert(QStringLiteral("message"), ret.message());
        answer.insert(QStringLiteral("value"), ret.json());
        // Success needs both a succeeding hr and a slot status of -1. With hr 0 and status 5 the
        // promise is rejected, and the page finds 5 in error.status.
        answer.insert(QStringLiteral("ok"), SUCCEEDED(hr) && ret.status() == -1);
        return answer;
    }

Q_SIGNALS:
    // The id is the number the page's script gave the function when it wrapped it; the script
    // ignores an id it does not know.
    void functionCalled(int id, const QVariantList &arguments);

private:
    // A page function becomes a native function value that calls back into
    // the page, from whatever thread the extension calls it on.
    QVariant fromPage(const QVariant &value)
    {
        if (value.userType() != QMetaType::QVariantMap)
            return value;
        const QVariantMap map = value.toMap();
        // The marker must be the only key. {"__kxFunction": 3} becomes a native function for page
        // function 3, while {"__kxFunction": 3, "x": 1} is passed on as an ordinary map.
        if (map.size() != 1 || !map.contains(QStringLiteral("__kxFunction")))
            return value;
        const int id = map.value(QStringLiteral("__kxFunction")).toInt();
        // The extension may keep the function longer than the host lives, so the closure holds a
        // weak pointer and does nothing once the host is gone.
        const QPointer<KxExtentionHost> self(this);
        return QVariant::fromValue(KJSFunction([self, id](const QVariantList &arguments) {
            if (!self)
                return;
            // The queued call makes the signal fire on the host's own thread. Even a caller on
            // that thread returns before the page function runs, so the page function's result is
            // not available to it.
            QMetaObject::invokeMethod(
                self.data(),
                [self, id, arguments] {
                    if (self)
                        Q_EMIT self->functionCalled(id, arguments);
                },
                Qt::QueuedConnection);
        }));
    }

    ContextFor m_contextFor;
};

// Brings the container's rules into the engine: clicked links follow its link policy, and
// main-frame navigations are announced through onMainFrameNavigation. It is made without a parent,
// so the container's destructor has to delete it.
class KxWebEnginePage : public QWebEnginePage
{
public:
    KxWebEnginePage(QWebEngineProfile *profile, KxWebViewContainer *container)
        : QWebEnginePage(profile, nullptr), m_container(container)
    { }

    std::function<void(const QUrl &)> onMainFrameNavigation;
    // Set when a navigation was handed elsewhere: the engine then reports
    // the aborted load as failed, though the page it shows is intact.
    bool refusedNavigation = false;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        // Only navigations the engine reports as link clicks are delegated. A load() or a reload
        // has another type and goes ahead even under the delegate policy. The policy is read at
        // the click, so a later createBrowser call can change it.
        if (type == NavigationTypeLinkClicked && m_container
            && m_container->linkClickPolicy() == KxWebViewLinkClickDelegate) {
            // The surface keeps its page; the link opens where the user
            // browses.
            QDesktopServices::openUrl(url);
            // Noted for the main frame alone, because onEngineLoadFinished uses the flag to
            // swallow one failed load of the page itself.
            if (isMainFrame)
                refusedNavigation = true;
            return false;
        }
        // Called before the navigation is accepted, so the script collection is updated ahead of
        // the new document.
        if (isMainFrame && onMainFrameNavigation)
            onMainFrameNavigation(url);
        return true;
    }

    QWebEnginePage *createWindow(WebWindowType) override
    {
        // A page that opens a window gets a page that hands its first
        // address to the system's browser and goes away.
        auto *popup = new QWebEnginePage(profile(), this);
        // The first address change ends the popup, even an empty one that opens nothing.
        // deleteLater is needed because the popup is still emitting this signal.
        connect(popup, &QWebEnginePage::urlChanged, popup, [popup](const QUrl &url) {
            if (!url.isEmpty())
                QDesktopServices::openUrl(url);
            popup->deleteLater();
        });
        return popup;
    }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message,
                                  int line, const QString &source) override
    {
        // Messages below error level are dropped, and the override keeps them from the engine's
        // default logging.
        if (level == ErrorMessageLevel)
            qDebug().noquote() << "[nzolite] page error:" << message << source << line;
    }

private:
    QPointer<KxWebViewContainer> m_container;
};

// Holds pointers and deletes nothing itself. The container's destructor deletes view and page; the
// channel is a child of the page and the host a child of the container. The view is a weak pointer
// because the host widget may delete it first.
class KxWebViewContainer::EngineParts
{
public:
    QPointer<QWebEngineView> view;
    KxWebEnginePage *page = nullptr;
    QWebChannel *channel = nullptr;
    KxExtentionHost *host = nullptr;
};

#else

// Left empty so that the unique_ptr in the container has a complete type to destroy in a build
// without the engine.
class KxWebViewContainer::EngineParts
{
};

#endif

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
    // Fixed for the container's life. The scripted setting is tested first, so with it on the
    // engine check is not run from here.
    m_usesEngine = !scriptedPages.load() && engineAvailable();
}

KxWebViewContainer::~KxWebViewContainer()
{
    // The page goes before the browser widget, which its host may already
    // have deleted.
#if defined(NZOLITE_HAVE_WEBENGINE)
    if (m_engine) {
        // Disconnected first, so that signals from a page being torn down do not reach a container
        // that is itself being destroyed.
        if (m_engine->page)
            m_engine->page->disconnect(this);
        // The view (the host widget's child) goes with its container; it
        // only unbinds the page, which it does not own.
        delete m_engine->view.data();
        delete m_engine->page;
    }
#endif
    m_jsContext.reset();
    delete m_view.data();
}

bool KxWebViewContainer::engineAvailable()
{
    return unavailableReason().isEmpty();
}

QString KxWebViewContainer::engineUnavailableReason()
{
    return unavailableReason();
}

bool KxWebViewContainer::canShowPages()
{
    return scriptedPages.load() || engineAvailable();
}

void KxWebViewContainer::setScriptedPagesForTesting(bool on)
{
    scriptedPages.store(on);
}

bool KxWebViewContainer::scriptedPagesForTesting()
{
    return scriptedPages.load();
}

// Stores its arguments on each accepted call, but the engine takes the user agent and looks at the
// proxy only in makeEngineBrowser. After the first call, a new address and link policy take effect
// there and a new user agent does not.
bool KxWebViewContainer::createBrowser(const QString &url, KxWebViewLinkClickPolicy linkClickPolicy,
                                       KxWebViewCustomHeaderPolicy customHeaderPolicy,
                                       const QNetworkProxy &proxy, const QString &userAgent,
                                       const QString &customHeaders)
{
    // Tested before anything is stored, so an empty address leaves the current page and settings
    // as they were.
    if (url.isEmpty())
        return false;
    m_url = url;
    m_linkClickPolicy = linkClickPolicy;
    m_customHeaderPolicy = customHeaderPolicy;
    m_proxy = proxy;
    m_userAgent = userAgent;
    m_customHeaders = customHeaders;
    if (m_usesEngine) {
        if (!m_engine)
            makeEngineBrowser();
        loadInEngine();
        return true;
    }
    if (m_browserCreated) {
        if (m_jsApiFlag & KxWebViewJsApiExtentions)
            m_jsContext = std::make_unique<KJSContext>(QUrl(m_url));
        return true;
    }
    // One timer serves all calls made before it fires, and makeBrowser reads m_url only then:
    // address A followed by B in the same turn gives one browser, with a context for B.
    if (!m_browserRequested) {
        m_browserRequested = true;
        // Dropped by Qt when the container goes first.
        QTimer::singleShot(0, this, [this] { makeBrowser(); });
    }
    return true;
}

qulonglong KxWebViewContainer::jsContextAddress() const
{
    // No context gives 0. A non-zero address is good only until the context is replaced, by a
    // navigation or a new createBrowser call.
    return qulonglong(quintptr(m_jsContext.get()));
}

QUrl KxWebViewContainer::jsContextUrl() const
{
    return m_jsContext ? m_jsContext->url() : QUrl();
}

QWidget *KxWebViewContainer::getWebView()
{
    // On the engine path this stays null until the first page has loaded, though the hidden view
    // exists earlier.
    return m_view.data();
}

void KxWebViewContainer::makeBrowser()
{
    // Without a host widget, because none was given or it was deleted in the meantime, nothing is
    // made and no signal follows.
    if (!m_hostWidget)
        return;
    m_view = new QWidget(m_hostWidget);
    m_view->setObjectName(QStringLiteral("kxWebView"));
    if (m_jsApiFlag & KxWebViewJsApiExtentions)
        m_jsContext = std::make_unique<KJSContext>(QUrl(m_url));
    // Set after the widget and the context are in place, so that a handler of browserCreated can
    // use both at once.
    m_browserCreated = true;
    Q_EMIT browserCreated();
}

#if defined(NZOLITE_HAVE_WEBENGINE)

// Builds the page and its view once per container. Scroll bar and origin settings are read here,
// so they have to be made before the first createBrowser call.
void KxWebViewContainer::makeEngineBrowser()
{
    m_engine = std::make_unique<EngineParts>();
    auto *page = new KxWebEnginePage(profileNamed(m_profile), this);
    m_engine->page = page;

    QWebEngineSettings *settings = page->settings();
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, !m_scrollBarDisabled);
    // Without the engine's own error page, a failed load shows up only as loadFinished(false),
    // which onEngineLoadFinished turns into browserFailed.
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    // A local page may fetch from any origin and read local files: what a
    // page built for a web server needs when it is loaded from disk.
    if (m_allowAllOrigins) {
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    }
    // The profile is shared by name, so this changes the agent for other containers on it too. An
    // empty agent keeps whatever the profile already has.
    if (!m_userAgent.isEmpty())
        page->profile()->setHttpUserAgent(m_userAgent);
    if (m_proxy.type() != QNetworkProxy::DefaultProxy)
        // The engine takes the proxy of the whole application; it has no
        // proxy per view.
        qDebug().noquote() << "[nzolite]" << m_identifier
                           << "the browser engine uses the application's proxy";

    // The page paints an opaque background by default, which would cover a translucent host.
    if (m_hostWidget) {
        const QWidget *window = m_hostWidget->window();
        if (m_hostWidget->testAttribute(Qt::WA_TranslucentBackground)
            || (window && window->testAttribute(Qt::WA_TranslucentBackground)))
            page->setBackgroundColor(Qt::transparent);
    }

    if (m_jsApiFlag & KxWebViewJsApiExtentions) {
        m_engine->host = new KxExtentionHost(
            [this]() -> KJSContext * {
                // Always the context of the document the page shows now, so
                // a page that navigated elsewhere is judged by its new
                // address.
                const QUrl current = m_engine && m_engine->page ? m_engine->page->url() : QUrl();
                // The whole address is compared, fragment included: moving from index.html to
                // index.html#a gives a new context on the next call.
                if (!m_jsContext || m_jsContext->url() != current)
                    m_jsContext = std::make_unique<KJSContext>(current);
                return m_jsContext.get();
            },
            this);
        m_engine->host->setObjectName(QStringLiteral("kxExtentionHost"));
        m_engine->channel = new QWebChannel(page);
        // The injected script looks the object up under this name in channel.objects, so both have
        // to change together.
        m_engine->channel->registerObject(QStringLiteral("kxExtentionHost"), m_engine->host);
        page->setWebChannel(m_engine->channel);
        page->onMainFrameNavigation = [this](const QUrl &url) {
            // The next document gets the extensions that serve its address.
            if (!m_engine || !m_engine->page)
                return;
            // loadInEngine calls this itself before load(), and the page may announce the same
            // address again; the repeat ends here and keeps the context and script just made.
            if (m_jsContext && m_jsContext->url() == url)
                return;
            m_jsContext = std::make_unique<KJSContext>(url);
            QJsonObject extentions;
            if (KZuvExtentionAPIMgr *manager = KZuvExtentionAPIMgr::getInstance()) {
                const QStringList names = manager->extentionNames();
                for (const QString &name : names) {
                    // An extension for which the context gives no object is left out, so its name
                    // does not appear in the page.
                    if (KJSObject *object = m_jsContext->extentionObject(name))
                        extentions.insert(name, QJsonArray::fromStringList(object->methodNames()));
                }
            }
            QWebEngineScriptCollection &scripts = m_engine->page->scripts();
            const QList<QWebEngineScript> old
                = scripts.findScripts(QStringLiteral("kxExtentions"));
            // Two scripts must not remain side by side: the __kxExtentionsInstalled guard lets
            // only the one that runs first take effect, which could be the previous document's
            // list.
            for (const QWebEngineScript &script : old)
                scripts.remove(script);
            QWebEngineScript script;
            script.setName(QStringLiteral("kxExtentions"));
            script.setInjectionPoint(QWebEngineScript::DocumentCreation);
            // The page's own scripts see the extension objects only when they are defined in the
            // same script world.
            script.setWorldId(QWebEngineScript::MainWorld);
            script.setRunsOnSubFrames(false);
            // The library comes first because our script uses QWebChannel. Only our script goes
            // through arg(), where %1 becomes a JSON object usable as a JavaScript literal: an
            // extension foo with methods a and b gives {"foo":["a","b"]}.
            script.setSourceCode(channelLibrary() + QLatin1Char('\n')
                                 + QString::fromUtf8(extentionScript)
                                       .arg(QString::fromUtf8(
                                           QJsonDocument(extentions).toJson(QJsonDocument::Compact))));
            scripts.insert(script);
        };
    }

    connect(page, &QWebEnginePage::loadFinished, this,
            [this](bool ok) { onEngineLoadFinished(ok); });
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                // A renderer can end after the page was announced, so browserFailed may follow an
                // earlier browserCreated.
                if (status != QWebEnginePage::NormalTerminationStatus)
                    failEngine(QStringLiteral("the page's renderer ended (%1, code %2)")
                                   .arg(int(status))
                                   .arg(code));
            });

    if (m_hostWidget) {
        auto *view = new QWebEngineView(m_hostWidget);
        view->setObjectName(QStringLiteral("kxWebView"));
        view->setContextMenuPolicy(Qt::NoContextMenu);
        view->setPage(page);
        if (m_hostWidget->testAttribute(Qt::WA_TranslucentBackground))
            view->setAttribute(Qt::WA_TranslucentBackground, true);
        // Shown by whoever handles browserCreated, once there is a page.
        view->hide();
        m_engine->view = view;
    }
}

void KxWebViewContainer::loadInEngine()
{
    if (!m_engine || !m_engine->page)
        return;
    // A new load gets its own verdict: with the flag cleared, its success or failure is reported
    // again even after an earlier failure.
    m_failed = false;
    // A page that never finishes (a script from a host that does not
    // answer, say) would leave its surface invisible for good.
    if (!m_browserCreated) {
        QTimer *watchdog = findChild<QTimer *>(QStringLiteral("kxWebViewLoadTimer"));
        // The timer is found by object name and reused, so repeated calls do not stack several
        // timeouts.
        if (!watchdog) {
            watchdog = new QTimer(this);
            watchdog->setObjectName(QStringLiteral("kxWebViewLoadTimer"));
            watchdog->setSingleShot(true);
            connect(watchdog, &QTimer::timeout, this, [this] {
                if (!m_browserCreated)
                    failEngine(QStringLiteral("the page did not load within %1 ms: %2")
                                   .arg(pageLoadLimitMs)
                                   .arg(m_url));
            });
        }
        // Starting a running timer restarts it: a new address given after 10 s again has the full
        // 15 s.
        watchdog->start(pageLoadLimitMs);
    }
    const QUrl url(m_url);
    // Prepares the context and the script before the engine starts on the address. The function is
    // unset for containers without the extension bit.
    if (m_engine->page->onMainFrameNavigation)
        m_engine->page->onMainFrameNavigation(url);
    m_engine->page->load(url);
}

void KxWebViewContainer::onEngineLoadFinished(bool ok)
{
    // A delegated link click ends as a failed load although the page is intact. The flag is used
    // up here, so the next real failure is reported.
    if (!ok && m_engine && m_engine->page && m_engine->page->refusedNavigation) {
        m_engine->page->refusedNavigation = false;
        return;
    }
    if (!ok) {
        failEngine(QStringLiteral("the page did not load: %1").arg(m_url));
        return;
    }
    // browserCreated is emitted once per container. A page that finishes after the watchdog has
    // given up, say at 16 s, also stops here, because its failure was already announced.
    if (m_browserCreated || m_failed)
        return;
    if (QTimer *watchdog = findChild<QTimer *>(QStringLiteral("kxWebViewLoadTimer")))
        watchdog->stop();
    m_view = m_engine ? m_engine->view : nullptr;
    m_browserCreated = true;
    Q_EMIT browserCreated();
}

void KxWebViewContainer::failEngine(const QString &reason)
{
    // Limits each load to one report: when a load fails and the watchdog fires afterwards, the
    // second call returns here. loadInEngine clears the flag.
    if (m_failed)
        return;
    m_failed = true;
    qDebug().noquote() << "[nzolite]" << m_identifier << reason;
    // The view may already have been shown by a handler of browserCreated, as when the renderer
    // ends later.
    if (m_engine && m_engine->view)
        m_engine->view->hide();
    Q_EMIT browserFailed(reason);
}

#else

// Without an engine m_usesEngine is false, so createBrowser does not reach these; the empty bodies
// satisfy the calls it still contains.
void KxWebViewContainer::makeEngineBrowser() { }
void KxWebViewContainer::loadInEngine() { }
void KxWebViewContainer::onEngineLoadFinished(bool) { }
void KxWebViewContainer::failEngine(const QString &) { }

#endif

#if defined(NZOLITE_HAVE_WEBENGINE)
#include "kxwebviewcontainer.moc"
#endif
