// Upload stage: both page files are posted in parallel as multipart forms
// with their SHA-1 digest; the endpoint answers with the URL of the stored
// file. The first failure ends the whole request.
#include "worker/worker.h"

#include "service/networkmanager.h"
#include "service/replies.h"
#include "worker/tempfiles.h"

#include "pavlink/pavlink.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace lumoai {

namespace {

constexpr qint64 uploadTimeoutMs = 120000;

} // namespace

void KAiReflowWorker::uploadPages(const ExportedPages &exported)
{
    m_uploadPages = exported.pages;
    if (upload(m_preUpload, exported.prePath))
        upload(m_postUpload, exported.postPath);
    // When the stage failed before an upload took its file, nothing else
    // would remove that copy of the user's page before the next clean-up.
    if (m_finished) {
        QString prePath = exported.prePath;
        QString postPath = exported.postPath;
        deleteTempPath(prePath);
        deleteTempPath(postPath);
    }
}

bool KAiReflowWorker::upload(UploadSlot &slot, const QString &path)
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Failed to open PDF for upload"));
        return false;
    }
    const qint64 size = file.size();
    const QByteArray data = file.readAll();
    file.close();
    if (data.isEmpty() || data.size() != size) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Upload file read incomplete"));
        return false;
    }
    const QString fsha
        = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
    if (fsha.isEmpty()) {
        failUpload(Outcome::UploadFailed, QStringLiteral("Upload fsha invalid"));
        return false;
    }
    QString contentType;
    const QByteArray body
        = buildMultipartBody(data, QFileInfo(path).fileName(), fsha, &contentType);

    if (!m_proxy.isValid())
        m_proxy = readProxySettings();
    AiNetworkRequest *request
        = createRequest(m_network, m_proxy, uploadEndpoint(),
                        { pavlink::MethodPost, uploadTimeoutMs,
                          QStringLiteral("ai_reflow_upload") });
    if (!request) {
        failUpload(Outcome::NetworkFailed, QStringLiteral("Failed to create upload request"));
        return false;
    }
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("Content-Type"), contentType);
    request->setHeaders(headers);
    request->setBody(body, contentType);
    // The answer is taken as it arrives and only up to its limit.
    request->setBuffered(false);
    slot.owner = new QObject(this);
    UploadSlot *slotPointer = &slot;
    m_network->setDataHandler(slot.owner, [slotPointer](INetworkReply *reply) {
        if (!reply || slotPointer->replyTooLarge)
            return;
        slotPointer->reply += reply->readAvailable();
        if (slotPointer->reply.size() > maxUploadReplyBytes) {
            slotPointer->replyTooLarge = true;
            slotPointer->reply.clear();
        }
    });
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
    slot->reply += reply->readAvailable();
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
    deleteTempPath(slot->localPath);

    if (!m_preUpload.done || !m_postUpload.done)
        return;
    UploadedPages uploaded;
    uploaded.preUrl = m_preUpload.url;
    uploaded.postUrl = m_postUpload.url;
    uploaded.pages = m_uploadPages;
    sendReflowRequest(uploaded);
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
        const qint64 handle = slot->handle;
        slot->handle = 0;
        if (handle != 0 && m_network)
            m_network->abort(handle);
    }
}

} // namespace lumoai
