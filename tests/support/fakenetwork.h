// A network manager that sends nothing: it records each request the worker
// makes and lets the test decide when and how each one ends. Used for the
// orderings of stop and completion that a real server cannot produce on
// demand; the worker's real traffic is tested against the loopback fixture.
#pragma once

#include "pavlink/pavlink.h"

#include <QtCore/QIODevice>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <memory>
#include <utility>
#include <vector>

namespace lumotest {

class FakeNetwork : public AiNetworkManager
{
public:
    struct Request : AiNetworkRequest
    {
        QString targetUrl;
        int method = 0;
        QMap<QString, QVariant> headers;
        QByteArray body;
        QString contentType;
        qint64 timeout = 0;
        QString scene;
        bool buffered = true;
        QNetworkProxy proxy;

        void setMethod(int m) override { method = m; }
        void setHeaders(const QMap<QString, QVariant> &h) override { headers = h; }
        void setBody(const QByteArray &b, const QString &type) override
        {
            body = b;
            contentType = type;
        }
        void setTimeout(qint64 ms) override { timeout = ms; }
        void setScene(const QString &s) override { scene = s; }
        void setBuffered(bool b) override { buffered = b; }
        QString url() const override { return targetUrl; }
        // A streamed body is read here, whole, into `body`, so that a test
        // sees the bytes that would go on the wire; the device, taken over
        // as the real manager takes it, is then deleted.
        void setBodyDevice(QIODevice *device, qint64 size, const QString &type) override
        {
            std::unique_ptr<QIODevice> taken(device);
            body = taken ? taken->read(size) : QByteArray();
            bodyDeviceSize = size;
            contentType = type;
        }
        qint64 bodyDeviceSize = -1; // -1: the body came from setBody
    };

    struct Sent
    {
        qint64 handle = 0;
        Request *request = nullptr;
        QPointer<QObject> owner;
        AiNetworkCallback onFinished; // empty for streaming requests
        bool streaming = false;
        bool ended = false;
        bool aborted = false;
    };

    struct Reply : INetworkReply
    {
        int errorCode = 0;
        int status = 200;
        QByteArray body;
        QByteArray pending;
        int error() const override { return errorCode; }
        int httpStatus() const override { return status; }
        QByteArray readAll() override { return body; }
        QByteArray readAvailable() override
        {
            QByteArray out = pending;
            pending.clear();
            return out;
        }
        QString errorString() const override { return QString(); }
    };

    // Test switches.
    bool createFails = false;
    int failCreateCall = -1; // 0-based index of the createRequest call that fails; -1 none
    bool sendFails = false;

    // Records.
    int createCalls = 0; // every createRequest call, failed ones included
    std::vector<std::unique_ptr<Request>> created;
    std::vector<Sent> sent;
    std::vector<qint64> aborts;
    QNetworkProxy proxy;
    bool released = false;
    QPointer<QObject> replyOwner;
    AiNetworkCallback replyHandler;
    QPointer<QObject> dataOwner;
    AiNetworkCallback dataHandler; // the latest one set
    std::vector<std::pair<QPointer<QObject>, AiNetworkCallback>> dataHandlers;

    void setDataHandler(QObject *owner, const AiNetworkCallback &handler) override
    {
        dataOwner = owner;
        dataHandler = handler;
        for (auto &entry : dataHandlers) {
            if (entry.first == owner) {
                entry.second = handler;
                return;
            }
        }
        dataHandlers.push_back({ owner, handler });
    }
    void setReplyHandler(QObject *owner, const AiNetworkCallback &handler) override
    {
        replyOwner = owner;
        replyHandler = handler;
    }
    AiNetworkRequest *createRequest(const QString &url) override
    {
        const int call = createCalls++;
        if (createFails || call == failCreateCall)
            return nullptr;
        auto request = std::make_unique<Request>();
        request->targetUrl = url;
        request->proxy = proxy;
        created.push_back(std::move(request));
        return created.back().get();
    }
    qint64 send(AiNetworkRequest *request, QObject *owner,
                const AiNetworkCallback &onFinished) override
    {
        if (sendFails)
            return 0;
        Sent s;
        s.handle = nextHandle++;
        s.request = static_cast<Request *>(request);
        s.owner = owner;
        s.onFinished = onFinished;
        sent.push_back(s);
        return s.handle;
    }
    qint64 sendStreaming(AiNetworkRequest *request) override
    {
        Sent s;
        s.handle = nextHandle++;
        s.request = static_cast<Request *>(request);
        s.owner = replyOwner;
        s.streaming = true;
        sent.push_back(s);
        return s.handle;
    }
    // Like the real module, an abort ends the request a turn of the event
    // loop later with an error reply, unless the test ended it first; so no
    // worker waits forever for a request its test forgot.
    void abort(const qint64 &handle) override
    {
        aborts.push_back(handle);
        Sent *s = find(handle);
        if (!s)
            return;
        s->aborted = true;
        if (s->owner) {
            const std::weak_ptr<int> alive = m_alive;
            QTimer::singleShot(0, s->owner.data(), [this, alive, handle] {
                if (!alive.expired())
                    completeAborted(handle);
            });
        }
    }
    void setProxy(const QNetworkProxy &p) override { proxy = p; }
    void release() override
    {
        // The test owns this object; release only marks that no further
        // callback may run.
        released = true;
    }

    Sent *find(qint64 handle)
    {
        for (Sent &s : sent) {
            if (s.handle == handle)
                return &s;
        }
        return nullptr;
    }

    // Ends the request with that reply, as the module would: once, and only
    // while the manager is not released and the owner lives. False when the
    // callback did not run.
    bool complete(qint64 handle, Reply reply)
    {
        Sent *s = find(handle);
        if (!s || s->ended || released || !s->owner)
            return false;
        s->ended = true;
        // An unbuffered body goes to its owner's data handler before the
        // end, as the module delivers it; the end itself then has none.
        if (s->request && !s->request->buffered && !reply.body.isEmpty()) {
            deliver(s->owner, reply.body);
            reply.body.clear();
        }
        if (s->streaming) {
            if (replyHandler)
                replyHandler(&reply);
        } else if (s->onFinished) {
            s->onFinished(&reply);
        }
        return true;
    }
    // Hands bytes to the owner's data handler, as arriving body bytes.
    void deliver(QObject *owner, const QByteArray &bytes)
    {
        for (const auto &entry : dataHandlers) {
            if (entry.first == owner && entry.first && entry.second) {
                Reply delivery;
                delivery.pending = bytes;
                const AiNetworkCallback handler = entry.second;
                handler(&delivery);
                return;
            }
        }
    }

    // Ends the request the way an abort does: a reply with an error.
    bool completeAborted(qint64 handle)
    {
        Reply reply;
        reply.errorCode = 5;
        reply.status = 0;
        return complete(handle, reply);
    }

    // Delivers the completion every outstanding request still owes, as the
    // module does after an abort, until nothing is left (a completion may
    // send another request).
    void completeAllOutstanding()
    {
        for (int round = 0; round < 8; ++round) {
            bool any = false;
            for (size_t i = 0; i < sent.size(); ++i) {
                if (!sent[i].ended) {
                    any = true;
                    completeAborted(sent[i].handle);
                }
            }
            if (!any)
                return;
        }
    }

private:
    qint64 nextHandle = 1;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// Makes the add-on's workers use `network` (not owned) until the guard ends;
// a null network makes them see no network module at all.
class NetworkManagerOverride
{
public:
    explicit NetworkManagerOverride(AiNetworkManager *network);
    ~NetworkManagerOverride();
    NetworkManagerOverride(const NetworkManagerOverride &) = delete;
    NetworkManagerOverride &operator=(const NetworkManagerOverride &) = delete;
};

} // namespace lumotest
