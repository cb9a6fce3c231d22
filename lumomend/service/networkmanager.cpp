#include "service/networkmanager.h"

#include "service/moduleloader.h"

#include "pavlink/pavlink.h"
#include "pxr/pxr.h"

#include <QtCore/QFile>
#include <QtCore/QSettings>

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

AiNetworkManager *loadNetworkManager()
{
    if (const NetworkManagerFactory &factory = managerFactory())
        return factory();
    ModuleHandle module = pxr::loadPluginModule(QStringLiteral("pavlink"), QString());
    if (!module) {
        const QString path = pxr::dirs::frameworks(QString(), nullptr) + QLatin1Char('/')
            + pxr::dirs::getLibRelativePath(QStringLiteral("pavlink"), QString());
        if (QFile::exists(path))
            module = loadModule(path);
    }
    auto create = reinterpret_cast<PavlinkCreateNetworkManager>(
        resolveModuleSymbol(module, "createNetworkManager"));
    if (!create)
        return nullptr;
    AiNetworkManager *manager = nullptr;
    create(QString(), QString(), QString(), QString(), &manager);
    return manager;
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
