#include "service/networkmanager.h"

#include "log.h"

#include "pavlink/pavlink.h"
#include "pxr/pxr.h"

#include <QtCore/QFile>
#include <QtCore/QSettings>

#include <atomic>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace lumoai {

namespace {

NetworkManagerFactory &managerFactory()
{
    static NetworkManagerFactory factory;
    return factory;
}

} // namespace

void setNetworkManagerFactory(NetworkManagerFactory factory)
{
    managerFactory() = std::move(factory);
}

namespace {

PavlinkCreateNetworkManager findManagerFactory()
{
    void *module = pxr::loadPluginModule(QStringLiteral("pavlink"), QString());
    if (!module) {
        const QString path = pxr::dirs::frameworks(QString(), nullptr) + QLatin1Char('/')
            + pxr::dirs::getLibRelativePath(QStringLiteral("pavlink"), QString());
        if (QFile::exists(path)) {
            module = pxr::loadModuleFile(path);
#if !defined(_WIN32)
            if (!module)
                LUMO_CDEBUG(lcLumoService) << "module not loaded:" << QString::fromLocal8Bit(dlerror());
#endif
        }
    }
    return reinterpret_cast<PavlinkCreateNetworkManager>(
        pxr::resolveSymbol(module, "createNetworkManager"));
}

} // namespace

AiNetworkManager *loadNetworkManager()
{
    if (const NetworkManagerFactory &factory = managerFactory())
        return factory();
    // Every worker makes its own manager, but the module is found once: it
    // stays loaded (nothing unloads it), and looking for it again is a
    // directory lookup and a load call per session. A module that was not
    // found is looked for again next time.
    static std::atomic<PavlinkCreateNetworkManager> found { nullptr };
    PavlinkCreateNetworkManager create = found.load();
    if (!create) {
        create = findManagerFactory();
        found.store(create);
    }
    if (!create)
        return nullptr;
    AiNetworkManager *manager = nullptr;
    create(QString(), QString(), QString(), QString(), &manager);
    return manager;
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
