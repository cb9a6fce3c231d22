// Upload stage: both page files are posted in parallel as multipart forms
// with their SHA-1 digest; the endpoint answers with the URL of the stored
// file. The first failure ends the whole request. A large page's digest
// comes from a pool thread, and its form is read from the file as it is sent
// where the network module can take it so (else it is handed over whole). A
// small page is read once, when the stage takes it: hashed here and sent
// from the same bytes.
#include "worker/worker.h"

#include "service/networkmanager.h"
#include "service/replies.h"
#include "worker/tempfiles.h"

#include "pavlink/capabilities.h"
#include "pavlink/pavlink.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <memory>

namespace lumoai {

namespace {

constexpr qint64 uploadTimeoutMs = 120000;

} // namespace

void KAiReflowWorker::uploadPages(const ExportedPages &exported)
{
    m_uploadPages = exported.pages;
    // The pre-edit page goes out first. Small pages are hashed right here,
    // one after the other, each upload sent as soon as its digest is there:
    // both are then on their way within this call, rather than one of them
    // waiting for a pool thread's answer behind whatever the event loop
    // holds (the status bar's first paint). Together they stay within
    // maxInlineHashBytes, so this thread is held no longer than for one
    // small page. Larger pages are hashed on pool threads, both at once.
    // The post-edit page may have been read and hashed already, while the
    // host exported the other one.
    const std::unique_ptr<KAiReflowPageReadAhead> readAhead = std::move(m_postReadAhead);
    if (prepareUpload(m_preUpload, exported.prePath, maxInlineHashBytes)) {
        const qint64 leftHere = m_preUpload.hashHere ? maxInlineHashBytes - m_preUpload.size : 0;
        if (prepareUpload(m_postUpload, exported.postPath, leftHere, readAhead.get())) {
            for (UploadSlot *slot : { &m_preUpload, &m_postUpload }) {
                if (m_finished || !slot->hashHere)
                    continue;
                slot->hashHere = false;
                takeDigest(*slot, slot->early.isValid() ? slot->early : digestOf(slot->bytes));
            }
        }
    }
    // When the stage failed before an upload took its file, nothing else
    // would remove that copy of the user's page before the next clean-up.
    if (m_finished) {
        QString prePath = exported.prePath;
        QString postPath = exported.postPath;
        deleteTempPath(prePath);
        deleteTempPath(postPath);
    }
}

bool KAiReflowWorker::prepareUpload(UploadSlot &slot, const QString &path, qint64 hashHereUpTo,
                                    KAiReflowPageReadAhead *readAhead)
{
    if (!m_network) {
        failUpload(Outcome::NetworkFailed, QStringLiteral("Network manager unavailable"));
        return false;
    }
    // The slot owns the file from here on, so that every failure removes it.
    if (slot.owner)
        slot.owner->deleteLater();
    slot = UploadSlot {};
    slot.localPath = path;
    if (readAhead && readAhead->path() == path) {
        if (std::optional<KAiReflowPageReadAhead::Page> page = readAhead->take()) {
            slot.size = page->bytes.size();
            slot.bytes = std::move(page->bytes);
            slot.early = page->digest;
            slot.hashHere = true;
            return true;
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Failed to open PDF for upload"));
        return false;
    }
    slot.size = file.size();
    if (slot.size <= 0) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Upload file read incomplete"));
        return false;
    }
    if (slot.size <= hashHereUpTo && mayHashPageFileNow(slot.size)) {
        // Read to its end: a file that changed size since shows in the
        // digest's size, as a hash of the file would show it.
        slot.bytes = file.readAll();
        slot.hashHere = true;
        return true;
    }
    file.close();
    // Hashing tens of MiB takes a while: on a pool thread, so the editor
    // stays responsive. Both pages are hashed at once.
    UploadSlot *slotPointer = &slot;
    const quint64 generation = m_startGeneration;
    slot.hashing = hashPageFile(path, this,
                                [this, slotPointer, generation](const AiReflowFileDigest &digest) {
                                    onPageHashed(slotPointer, generation, digest);
                                });
    return true;
}

void KAiReflowWorker::onPageHashed(UploadSlot *slot, quint64 generation,
                                   const AiReflowFileDigest &digest)
{
    // A digest for an earlier start, or for a request that has its outcome.
    if (generation != m_startGeneration || m_finished || !slot->hashing)
        return;
    slot->hashing.reset();
    takeDigest(*slot, digest);
}

void KAiReflowWorker::takeDigest(UploadSlot &slot, const AiReflowFileDigest &digest)
{
    if (m_cancelled.load()) {
        failUpload(Outcome::Stopped, stoppedMessage());
        return;
    }
    // The file must still be what the stage took: all of it read, as long
    // as it was.
    if (!digest.isValid() || digest.size != slot.size) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Upload file read incomplete"));
        return;
    }
    slot.digest = digest;
    sendHashedUploads();
}

void KAiReflowWorker::sendHashedUploads()
{
    // In their order, pre-edit first, each as soon as its digest is there.
    for (UploadSlot *slot : { &m_preUpload, &m_postUpload }) {
        if (m_finished || !slot->digest.isValid())
            return;
        if (!slot->sent && !sendUpload(*slot))
            return;
    }
}

bool KAiReflowWorker::sendUpload(UploadSlot &slot)
{
    slot.sent = true;
    const QString fileName = QFileInfo(slot.localPath).fileName();
    auto body = slot.bytes.isEmpty()
        ? std::make_unique<KAiReflowMultipartBody>(slot.localPath, fileName, slot.digest.fsha,
                                                   slot.digest.size)
        : std::make_unique<KAiReflowMultipartBody>(slot.bytes, fileName, slot.digest.fsha);
    // The body holds the bytes now, for as long as the module keeps it.
    slot.bytes = QByteArray();
    if (!body->open(QIODevice::ReadOnly)) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Failed to open PDF for upload"));
        return false;
    }
    const QString contentType = body->contentType();
    // Where the module can read the form from a device while it sends it,
    // only a few KiB of it are in memory at a time. Every other module takes
    // the form whole, as the common setBody() gives it: then the form is in
    // memory once, for as long as the module keeps it.
    const bool streamed = networkHas(m_network, pavlink::CapabilityBodyDevice);
    QByteArray wholeBody;
    if (!streamed) {
        const qint64 bodySize = body->size();
        wholeBody = body->readAll();
        body.reset();
        if (wholeBody.size() != bodySize) {
            failUpload(Outcome::UploadFailed, QStringLiteral("Upload file read incomplete"));
            return false;
        }
    }
    // The answer is taken as it arrives, only up to its limit, where the
    // module hands every unbuffered request's body to a data handler;
    // otherwise it is read whole at the end, as every module gives it.
    const bool unbuffered = networkHas(m_network, pavlink::CapabilityUnbufferedAnyRequest);

    if (!m_proxy.isValid())
        m_proxy = readProxySettings();
    RequestSetup setup { pavlink::MethodPost, uploadTimeoutMs,
                         QStringLiteral("ai_reflow_upload") };
    setup.headers.insert(QStringLiteral("Content-Type"), contentType);
    setup.body = [&](AiNetworkRequest *request) {
        if (streamed) {
            const qint64 bodySize = body->size();
            // The manager owns the device from here on.
            request->setBodyDevice(body.release(), bodySize, contentType);
        } else {
            request->setBody(wholeBody, contentType);
        }
    };
    AiNetworkRequest *request = createRequest(m_network, m_proxy, uploadEndpoint(), setup);
    wholeBody = QByteArray();
    if (!request) {
        failUpload(Outcome::NetworkFailed, QStringLiteral("Failed to create upload request"));
        return false;
    }
    if (unbuffered)
        request->setBuffered(false);
    slot.owner = new QObject(this);
    UploadSlot *slotPointer = &slot;
    if (unbuffered) {
        m_network->setDataHandler(slot.owner, [slotPointer](INetworkReply *reply) {
            if (!reply || slotPointer->replyTooLarge)
                return;
            slotPointer->reply += reply->readAvailable();
            if (slotPointer->reply.size() > maxUploadReplyBytes) {
                slotPointer->replyTooLarge = true;
                slotPointer->reply.clear();
            }
        });
    }
    const qint64 handle
        = m_network->send(request, slot.owner, [this, slotPointer](INetworkReply *reply) {
              onUploadReply(slotPointer, reply);
          });
    if (handle == 0) {
        failUpload(Outcome::NetworkFailed, QStringLiteral("Failed to start upload request"));
        return false;
    }
    slot.handle = handle;
    return true;
}

void KAiReflowWorker::onUploadReply(UploadSlot *slot, INetworkReply *reply)
{
    if (!slot || m_finished || slot->done)
        return;
    slot->handle = 0;
    if (m_cancelled.load()) {
        failUpload(Outcome::Stopped, stoppedMessage());
        return;
    }
    if (!reply) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Upload reply is null"));
        return;
    }
    // What the data handler has not had yet, or the whole answer where the
    // module keeps it for the end (the same test as in sendUpload()).
    if (networkHas(m_network, pavlink::CapabilityUnbufferedAnyRequest))
        slot->reply += reply->readAvailable();
    else
        slot->reply = reply->readAll();
    if (slot->replyTooLarge || slot->reply.size() > maxUploadReplyBytes) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Upload reply too large"));
        return;
    }
    const QByteArray body = std::move(slot->reply);
    slot->reply.clear();
    const ReplyAnswer answer = interpretUploadReply(reply->error(), reply->httpStatus(), body);
    if (!answer.proceed) {
        failUpload(answer.outcome, answer.message);
        return;
    }
    slot->done = true;
    slot->url = answer.url;

    if (!m_preUpload.done || !m_postUpload.done) {
        // Removed while the other upload is still under way.
        deleteTempPath(slot->localPath);
        return;
    }
    UploadedPages uploaded;
    uploaded.preUrl = m_preUpload.url;
    uploaded.postUrl = m_postUpload.url;
    uploaded.pages = m_uploadPages;
    sendReflowRequest(uploaded);
    // Freeing the last page file's blocks is nothing the gateway waits for.
    // The network module starts a request from the event loop, so the file
    // goes a turn later, once the request is on its way. Until then the
    // slot still owns it: an outcome, a new start() or the destructor
    // removes it as before, and a removal meant for an earlier start()
    // does nothing.
    if (m_finished || slot->localPath.isEmpty())
        return;
    const quint64 generation = m_startGeneration;
    QMetaObject::invokeMethod(
        this,
        [this, slot, generation] {
            if (generation == m_startGeneration)
                deleteTempPath(slot->localPath);
        },
        Qt::QueuedConnection);
}

void KAiReflowWorker::failUpload(Outcome outcome, const QString &message)
{
    abortUploads();
    deleteUploadFiles();
    finish(outcome, message);
}

void KAiReflowWorker::dropUploadOwners()
{
    for (UploadSlot *slot : { &m_preUpload, &m_postUpload }) {
        if (slot->hashing)
            slot->hashing->store(true);
        // Not from inside its own callback: deleted a turn later.
        if (slot->owner)
            slot->owner->deleteLater();
        slot->owner = nullptr;
    }
    m_preUpload = UploadSlot {};
    m_postUpload = UploadSlot {};
}

void KAiReflowWorker::abortUploads()
{
    for (UploadSlot *slot : { &m_preUpload, &m_postUpload }) {
        // A hash in progress stops at its next slice; its digest, if it
        // still comes, finds the request stopped or ended.
        if (slot->hashing)
            slot->hashing->store(true);
        const qint64 handle = slot->handle;
        slot->handle = 0;
        if (handle != 0 && m_network)
            m_network->abort(handle);
    }
}

} // namespace lumoai
