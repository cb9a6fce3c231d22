// The network module of a host as the add-on may rely on it: the operations
// of each interface that every host's module has, in the order of their
// slots, and nothing more. Built into the module "strictnet" (a file named
// libpavlink.so in a directory of its own, see CMakeLists.txt), which the
// add-on finds and loads as it finds the host's module.
//
// It is a thin facade over our own module: every request is real HTTP, made
// by pavlink, but the add-on sees only what a host's module offers:
// - no "pavlink_capabilities": the add-on must keep to these operations;
// - every slot after the last one declared here is a guard that ends the
//   process at once, naming the interface and the slot: an add-on that calls
//   an operation a host's module may not have dies there, loudly, instead of
//   landing in whatever the host's module keeps in that place;
// - setBuffered(false) reaches pavlink only for requests started by send():
//   the body of a sendStreaming() request is kept whole for readAll(), and no
//   data handler sees it, as nothing more is promised of a host's module.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkProxy>

#include <functional>

class QObject;

// Guard slots: eight after the last operation of each interface.
#define STRICTNET_GUARDS(first)                                                                    \
    virtual void beyond##first();                                                                  \
    virtual void beyondNext1();                                                                    \
    virtual void beyondNext2();                                                                    \
    virtual void beyondNext3();                                                                    \
    virtual void beyondNext4();                                                                    \
    virtual void beyondNext5();                                                                    \
    virtual void beyondNext6();                                                                    \
    virtual void beyondNext7();

class INetworkReply
{
public:
    virtual int error() const = 0;
    virtual int httpStatus() const = 0;
    virtual QByteArray readAll() = 0;
    virtual QByteArray readAvailable() = 0;
    STRICTNET_GUARDS(4)

protected:
    ~INetworkReply() = default;
};

class AiNetworkRequest
{
public:
    virtual void setMethod(int method) = 0;
    virtual void setHeaders(const QMap<QString, QVariant> &headers) = 0;
    virtual void setBody(const QByteArray &body, const QString &contentType) = 0;
    virtual void setTimeout(qint64 milliseconds) = 0;
    virtual void setScene(const QString &scene) = 0;
    virtual void setBuffered(bool buffered) = 0;
    STRICTNET_GUARDS(6)

protected:
    ~AiNetworkRequest() = default;
};

using AiNetworkCallback = std::function<void(INetworkReply *)>;

class AiNetworkManager
{
public:
    virtual void setDataHandler(QObject *owner, const AiNetworkCallback &handler) = 0;
    virtual void setReplyHandler(QObject *owner, const AiNetworkCallback &handler) = 0;
    virtual AiNetworkRequest *createRequest(const QString &url) = 0;
    virtual qint64 send(AiNetworkRequest *request, QObject *owner,
                        const AiNetworkCallback &onFinished)
        = 0;
    virtual qint64 sendStreaming(AiNetworkRequest *request) = 0;
    virtual void abort(const qint64 &handle) = 0;
    virtual void setProxy(const QNetworkProxy &proxy) = 0;
    virtual void release() = 0;
    STRICTNET_GUARDS(8)

protected:
    ~AiNetworkManager() = default;
};

#undef STRICTNET_GUARDS
