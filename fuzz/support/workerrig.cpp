/*
 * Runs one worker request against a fake host and a fake network, all on the calling thread, and
 * hands back what came of it. The entry points first clear the proxy variables, then build a Rig
 * and drive it to the point where two uploads are open. From there they complete requests by their
 * index in net.sent: 0 and 1 are the uploads, 2 is the gateway request. Queued work moves only
 * when settle() pumps the event loop, so it must run before a result is read.
 */
#include "workerrig.h"

#include "fakehost.h"
#include "fakenetwork.h"

#include "service/multipartbody.h"
#include "worker/worker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QPointer>

#include <cstdio>
#include <cstdlib>
#include <memory>

using lumotest::FakeHost;
using lumotest::FakeNetwork;

namespace lumofuzz {

namespace {

// An invariant of the worker broke: stop like a crash, so the fuzzer keeps
// the input.
[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "lumofuzz: %s\n", what);
    std::abort();
}

FakeNetwork::Reply reply(int status, const QByteArray &body)
{
    FakeNetwork::Reply r;
    r.status = status;
    r.body = body;
    return r;
}

FakeNetwork::Reply uploaded()
{
    return reply(200, QByteArrayLiteral("{\"url\":\"http://127.0.0.1:8790/files/page.pdf\"}"));
}

// Hashes the page files on the calling thread and hands the digest over on
// the next turn, as the pool hasher would: a fuzz run stays deterministic and
// needs no waiting for threads.
lumoai::AiReflowHashCancel hashHere(const QString &path, QObject *context,
                                    std::function<void(const lumoai::AiReflowFileDigest &)> done)
{
    // Read only when the queued call runs, so a cancel that comes after the hashing still delivers
    // an empty digest. A file that cannot be opened or read gives the same empty digest.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    lumoai::AiReflowFileDigest digest;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QCryptographicHash hash(QCryptographicHash::Sha1);
        if (hash.addData(&file)) {
            digest.fsha = hash.result().toHex();
            digest.size = file.size();
        }
    }
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(
        context,
        [guard, cancel, digest, done = std::move(done)] {
            if (guard)
                done(*cancel ? lumoai::AiReflowFileDigest() : digest);
        },
        Qt::QueuedConnection);
    return cancel;
}

struct Rig
{
    Rig() : networkOverride(&net)
    {
        lumoai::setPageFileHasher(hashHere);
        // Completions may send from inside a callback; keep the records put.
        net.sent.reserve(32);
        worker = std::make_unique<lumoai::KAiReflowWorker>(nullptr);
        worker->setExportCallback([this](std::vector<int> &pages, const std::wstring &path) {
            return host.exportPages(pages, path);
        });
        worker->setPageCount(host.pages);
        QObject::connect(worker.get(), &lumoai::KAiReflowWorker::finished, worker.get(),
                         [this](int, const QString &) { ++outcomes; });
    }

    ~Rig()
    {
        // The worker must still be alive here: the aborted requests and the events they queue can
        // bring a late outcome, and the check below has to count it. One outcome before and one
        // now make 2, which aborts the run.
        net.completeAllOutstanding();
        settle();
        if (outcomes > 1)
            broken("more than one outcome for one request");
        worker.reset();
        lumoai::setPageFileHasher({});
    }

    static void settle()
    {
        QCoreApplication::processEvents();
        // Takes events that handlers in the first pass posted and that pass did not reach.
        QCoreApplication::processEvents();
    }

    // Starts a request and lets it run up to the two uploads.
    void startUploads()
    {
        worker->start(lumotest::sampleRequest(1));
        settle();
        // The callers index net.sent at 0 and 1 without a check of their own and rely on this one.
        if (net.sent.size() != 2 || outcomes != 0)
            broken("the request did not reach its two uploads");
    }

    FakeHost host;
    // Must stay above networkOverride, which holds its address: members are destroyed in reverse
    // order, so the override goes first.
    FakeNetwork net;
    lumotest::NetworkManagerOverride networkOverride;
    std::unique_ptr<lumoai::KAiReflowWorker> worker;
    int outcomes = 0;
};

void clearProxyEnvironment()
{
    for (const char *name : { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" })
        qunsetenv(name);
}

} // namespace

int deliverUploadReply(const QByteArray &body)
{
    clearProxyEnvironment();
    Rig rig;
    rig.startUploads();
    rig.net.complete(rig.net.sent.at(0).handle, reply(200, body));
    rig.net.complete(rig.net.sent.at(1).handle, uploaded());
    Rig::settle();
    // The count is taken before the Rig's destructor aborts what is still open, so an outcome from
    // that abort is not in it.
    return rig.outcomes;
}

int deliverGatewayReply(const QByteArray &body)
{
    clearProxyEnvironment();
    Rig rig;
    rig.startUploads();
    rig.net.complete(rig.net.sent.at(0).handle, uploaded());
    rig.net.complete(rig.net.sent.at(1).handle, uploaded());
    Rig::settle();
    // The input has not been used yet, so a failure here does not depend on it.
    if (rig.net.sent.size() != 3 || !rig.net.sent.at(2).streaming)
        broken("the uploads did not lead to the gateway request");
    rig.net.complete(rig.net.sent.at(2).handle, reply(200, body));
    Rig::settle();
    return rig.outcomes;
}

QNetworkProxy proxyFor(const QByteArray &value)
{
    clearProxyEnvironment();
    // An empty value leaves the variable unset, not set to an empty string.
    if (!value.isEmpty())
        qputenv("LUMO_AI_PROXY", value);
    QNetworkProxy proxy;
    {
        // The inner scope ends the worker while the variable still has its value; the proxy is
        // copied out before that.
        Rig rig;
        rig.startUploads();
        proxy = rig.net.proxy;
    }
    clearProxyEnvironment();
    return proxy;
}

} // namespace lumofuzz
