#include "service/networkmanager.h"

#include "log.h"

#include "pavlink/capabilities.h"
#include "pavlink/pavlink.h"
#include "pxr/pxr.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSettings>

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace lumoai {

namespace {

// The platform's loader, for the module file that pxr's plug-in lookup did
// not find. The host's pxr has no general loader of its own.
void *openModuleFile(const QString &path)
{
#if defined(_WIN32)
    return LoadLibraryW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()));
#else
    void *module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        LUMO_CDEBUG(lcLumoService) << "module not loaded:" << QString::fromLocal8Bit(dlerror());
    return module;
#endif
}

void *moduleSymbol(void *module, const char *name)
{
    if (!module)
        return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

struct NetworkModule
{
    PavlinkCreateNetworkManager create = nullptr;
    quint32 capabilities = 0;
};

NetworkModule findNetworkModule()
{
    void *module = pxr::loadPluginModule(QStringLiteral("pavlink"), QString());
    if (!module) {
        const QString path = pxr::dirs::frameworks(QString(), nullptr) + QLatin1Char('/')
            + pxr::dirs::getLibRelativePath(QStringLiteral("pavlink"), QString());
        if (QFile::exists(path))
            module = openModuleFile(path);
    }
    NetworkModule found;
    found.create = reinterpret_cast<PavlinkCreateNetworkManager>(
        moduleSymbol(module, "createNetworkManager"));
    // Asked on the same module: a host's module that lacks the function
    // offers nothing beyond the common operations.
    if (found.create) {
        if (const auto capabilities = reinterpret_cast<PavlinkCapabilities>(
                moduleSymbol(module, "pavlink_capabilities")))
            found.capabilities = capabilities();
    }
    LUMO_CDEBUG(lcLumoService) << "network module" << (found.create ? "found" : "missing")
                               << "capabilities" << found.capabilities;
    return found;
}

struct TestFactory
{
    NetworkManagerFactory make;
    quint32 capabilities = 0;
};

QMutex &factoryMutex()
{
    static QMutex mutex;
    return mutex;
}

TestFactory &managerFactory()
{
    static TestFactory factory;
    return factory;
}

// What the module of each manager made here offers. Kept by the manager's
// address, which a later manager may take over: every manager made here
// writes its own entry. The entries of released managers are never looked
// at again; past a bound the table starts afresh, and a manager that then
// finds no entry keeps to the common operations, which every module has.
constexpr int maxRememberedManagers = 256;

QMutex &capabilityMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<const AiNetworkManager *, quint32> &capabilityTable()
{
    static QHash<const AiNetworkManager *, quint32> table;
    return table;
}

AiNetworkManager *remember(AiNetworkManager *manager, quint32 capabilities)
{
    if (!manager)
        return nullptr;
    QMutexLocker lock(&capabilityMutex());
    QHash<const AiNetworkManager *, quint32> &table = capabilityTable();
    if (table.size() >= maxRememberedManagers && !table.contains(manager))
        table.clear();
    table.insert(manager, capabilities);
    return manager;
}

} // namespace

void setNetworkManagerFactory(NetworkManagerFactory factory)
{
    setNetworkManagerFactory(std::move(factory), pavlink::moduleCapabilities);
}

void setNetworkManagerFactory(NetworkManagerFactory factory, quint32 capabilities)
{
    QMutexLocker lock(&factoryMutex());
    managerFactory() = TestFactory { std::move(factory), capabilities };
}

quint32 networkCapabilities(const AiNetworkManager *manager)
{
    if (!manager)
        return 0;
    QMutexLocker lock(&capabilityMutex());
    return capabilityTable().value(manager, 0);
}

bool networkHas(const AiNetworkManager *manager, quint32 capability)
{
    return capability != 0 && (networkCapabilities(manager) & capability) == capability;
}

AiNetworkManager *loadNetworkManager()
{
    TestFactory factory;
    {
        QMutexLocker lock(&factoryMutex());
        factory = managerFactory();
    }
    if (factory.make)
        return remember(factory.make(), factory.capabilities);
    // Every worker makes its own manager, but the module is found once: it
    // stays loaded (nothing unloads it), and looking for it again is a
    // directory lookup and a load call per session. A module that was not
    // found is looked for again next time.
    static std::atomic<PavlinkCreateNetworkManager> found { nullptr };
    static std::atomic<quint32> foundCapabilities { 0 };
    PavlinkCreateNetworkManager create = found.load();
    if (!create) {
        const NetworkModule module = findNetworkModule();
        foundCapabilities.store(module.capabilities);
        found.store(module.create);
        create = module.create;
    }
    if (!create)
        return nullptr;
    AiNetworkManager *manager = nullptr;
    create(QString(), QString(), QString(), QString(), &manager);
    return remember(manager, foundCapabilities.load());
}

AiNetworkRequest *createRequest(AiNetworkManager *network, const ProxySettings &proxy,
                                const QString &url, const RequestSetup &setup)
{
    if (!network)
        return nullptr;
    network->setProxy(makeProxy(proxy));
    AiNetworkRequest *request = network->createRequest(url);
    if (!request)
        return nullptr;
    request->setMethod(setup.method);
    if (!setup.headers.isEmpty())
        request->setHeaders(setup.headers);
    if (setup.body)
        setup.body(request);
    request->setTimeout(setup.timeoutMs);
    request->setScene(setup.scene);
    return request;
}

namespace {

QString endpoint(const char *variable, const QString &key, const QString &fallback)
{
    const QString fromEnvironment = QString::fromLocal8Bit(qgetenv(variable)).trimmed();
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString fromSettings = QSettings().value(key).toString().trimmed();
    return fromSettings.isEmpty() ? fallback : fromSettings;
}

} // namespace

QString uploadEndpoint()
{
    return endpoint("LUMO_AI_UPLOAD_ENDPOINT", QStringLiteral("lumomend/uploadEndpoint"),
                    QStringLiteral("http://127.0.0.1:8790/upload"));
}

QString gatewayEndpoint()
{
    return endpoint("LUMO_AI_GATEWAY_ENDPOINT", QStringLiteral("lumomend/gatewayEndpoint"),
                    QStringLiteral("http://127.0.0.1:8790/v1/reflow"));
}

} // namespace lumoai
