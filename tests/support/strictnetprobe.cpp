// Calls one operation that a host's network module may not have on the strict
// module, the way the add-on would call it: through our own module's
// declarations. The strict module must end the process, naming the slot.
// Usage: strictnet_probe MODULE request-url|request-setBodyDevice|reply-errorString
#include "pavlink/pavlink.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <cstdio>

#include <dlfcn.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module || dlsym(module, "pavlink_capabilities"))
        return 3;
    const auto create
        = reinterpret_cast<PavlinkCreateNetworkManager>(dlsym(module, "createNetworkManager"));
    AiNetworkManager *manager = nullptr;
    if (create)
        create(QString(), QString(), QString(), QString(), &manager);
    if (!manager)
        return 4;
    const QByteArray call = argv[2];
    // Nothing listens on port 1 of this machine: the request ends at once.
    AiNetworkRequest *request = manager->createRequest(QStringLiteral("http://127.0.0.1:1/"));
    if (!request)
        return 5;
    request->setMethod(pavlink::MethodPost);
    if (call == "request-url") {
        std::printf("%s\n", qPrintable(request->url()));
    } else if (call == "request-setBodyDevice") {
        auto *device = new QBuffer();
        device->setData("x");
        device->open(QIODevice::ReadOnly);
        request->setBodyDevice(device, 1, QStringLiteral("text/plain"));
    } else if (call == "reply-errorString") {
        request->setBody("x", QStringLiteral("text/plain"));
        manager->send(request, &app, [](INetworkReply *reply) {
            if (reply)
                std::printf("%s\n", qPrintable(reply->errorString()));
            QCoreApplication::exit(0);
        });
        app.exec();
    } else {
        return 6;
    }
    // Reached only when the strict module let the call through.
    return 0;
}
