// The strict network module: what strictnetwork.h declares, over our own
// module loaded from its file (never linked, so that a lookup on this
// module's handle finds only what this module exports).
#include "strictnetwork.h"

#include "strictnetpaths.h"

#include <QtCore/QFile>
#include <QtCore/QObject>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>

// Our module's own declarations, apart from the strict ones of the same names.
// Every header it includes is in already, so only its own declarations land
// in the namespace, among them forward declarations of QObject and QIODevice
// that stand for Qt's own.
namespace inner {
#include "pavlink/pavlink.h"
}

namespace {

[[noreturn]] void beyond(const char *interface, int slot)
{
    std::fprintf(stderr,
                 "strictnet: %s slot %d called: a host's network module has no such operation\n",
                 interface, slot);
    std::fflush(stderr);
    std::abort();
}

} // namespace

#define STRICTNET_GUARD_BODIES(Interface, first)                                                   \
    void Interface::beyond##first() { beyond(#Interface, first); }                                 \
    void Interface::beyondNext1() { beyond(#Interface, first + 1); }                               \
    void Interface::beyondNext2() { beyond(#Interface, first + 2); }                               \
    void Interface::beyondNext3() { beyond(#Interface, first + 3); }                               \
    void Interface::beyondNext4() { beyond(#Interface, first + 4); }                               \
    void Interface::beyondNext5() { beyond(#Interface, first + 5); }                               \
    void Interface::beyondNext6() { beyond(#Interface, first + 6); }                               \
    void Interface::beyondNext7() { beyond(#Interface, first + 7); }

STRICTNET_GUARD_BODIES(INetworkReply, 4)
STRICTNET_GUARD_BODIES(AiNetworkRequest, 6)
STRICTNET_GUARD_BODIES(AiNetworkManager, 8)

namespace strictnet {
namespace {

// The inner reply, seen through the strict interface during one callback.
class Reply final : public INetworkReply
{
public:
    explicit Reply(inner::INetworkReply *reply) : m_reply(reply) { }
    int error() const override { return m_reply->error(); }
    int httpStatus() const override { return m_reply->httpStatus(); }
    QByteArray readAll() override { return m_reply->readAll(); }
    QByteArray readAvailable() override { return m_reply->readAvailable(); }

private:
    inner::INetworkReply *m_reply;
};

inner::QObject *innerOwner(QObject *owner)
{
    return reinterpret_cast<inner::QObject *>(owner);
}

inner::AiNetworkCallback wrap(const AiNetworkCallback &callback)
{
    if (!callback)
        return inner::AiNetworkCallback();
    return [callback](inner::INetworkReply *reply) {
        if (!reply) {
            callback(nullptr);
            return;
        }
        Reply strict(reply);
        callback(&strict);
    };
}

class Request final : public AiNetworkRequest
{
public:
    explicit Request(inner::AiNetworkRequest *request) : m_inner(request) { }
    void setMethod(int method) override { m_inner->setMethod(method); }
    void setHeaders(const QMap<QString, QVariant> &headers) override
    {
        m_inner->setHeaders(headers);
    }
    void setBody(const QByteArray &body, const QString &contentType) override
    {
        m_inner->setBody(body, contentType);
    }
    void setTimeout(qint64 milliseconds) override { m_inner->setTimeout(milliseconds); }
    void setScene(const QString &scene) override { m_inner->setScene(scene); }
    // What the download relies on, and nothing further: taken up by send().
    void setBuffered(bool buffered) override { m_buffered = buffered; }

    inner::AiNetworkRequest *m_inner;
    bool m_buffered = true;
};

class Manager final : public AiNetworkManager
{
public:
    explicit Manager(inner::AiNetworkManager *manager) : m_inner(manager) { }

    void setDataHandler(QObject *owner, const AiNetworkCallback &handler) override
    {
        m_inner->setDataHandler(innerOwner(owner), wrap(handler));
    }
    void setReplyHandler(QObject *owner, const AiNetworkCallback &handler) override
    {
        m_inner->setReplyHandler(innerOwner(owner), wrap(handler));
    }
    AiNetworkRequest *createRequest(const QString &url) override
    {
        inner::AiNetworkRequest *request = m_inner->createRequest(url);
        if (!request)
            return nullptr;
        m_requests.push_back(std::make_unique<Request>(request));
        return m_requests.back().get();
    }
    qint64 send(AiNetworkRequest *request, QObject *owner,
                const AiNetworkCallback &onFinished) override
    {
        if (!request)
            return m_inner->send(nullptr, innerOwner(owner), wrap(onFinished));
        Request *strict = static_cast<Request *>(request);
        strict->m_inner->setBuffered(strict->m_buffered);
        return m_inner->send(strict->m_inner, innerOwner(owner), wrap(onFinished));
    }
    qint64 sendStreaming(AiNetworkRequest *request) override
    {
        // Buffered whatever the add-on asked: the end brings the whole body.
        return m_inner->sendStreaming(request ? static_cast<Request *>(request)->m_inner
                                              : nullptr);
    }
    void abort(const qint64 &handle) override { m_inner->abort(handle); }
    void setProxy(const QNetworkProxy &proxy) override { m_inner->setProxy(proxy); }
    void release() override
    {
        // Our module frees itself once control is back in the event loop when
        // released from inside a callback; the facade holds nothing that a
        // callback still running needs.
        m_inner->release();
        delete this;
    }

private:
    ~Manager() = default;

    inner::AiNetworkManager *m_inner;
    std::vector<std::unique_ptr<Request>> m_requests;
};

inner::PavlinkCreateNetworkManager innerFactory()
{
    static const inner::PavlinkCreateNetworkManager factory = [] {
        void *module = dlopen(STRICTNET_INNER_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "strictnet: %s not loaded: %s\n", STRICTNET_INNER_MODULE,
                         dlerror());
            return inner::PavlinkCreateNetworkManager(nullptr);
        }
        return reinterpret_cast<inner::PavlinkCreateNetworkManager>(
            dlsym(module, "createNetworkManager"));
    }();
    return factory;
}

} // namespace
} // namespace strictnet

// The one symbol of this module, with the signature a host's module has.
extern "C" Q_DECL_EXPORT void createNetworkManager(const QString &a, const QString &b,
                                                   const QString &c, const QString &d,
                                                   AiNetworkManager **out)
{
    if (!out)
        return;
    const inner::PavlinkCreateNetworkManager create = strictnet::innerFactory();
    if (!create)
        return;
    inner::AiNetworkManager *manager = nullptr;
    create(a, b, c, d, &manager);
    if (manager)
        *out = new strictnet::Manager(manager);
}
