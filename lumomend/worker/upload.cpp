// Upload stage of KAiReflowWorker: both page files are posted in parallel as
// multipart forms with their SHA-1 digest; the endpoint answers with the URL
// of the stored file. The first failure ends the whole request.
#include "worker/worker.h"

#include "log.h"
#include "service/networkmanager.h"
#include "worker/tempfiles.h"

#include "pavlink/pavlink.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>

namespace lumoai {

QByteArray buildMultipartBody(const QByteArray &fileData, const QString &fileName,
                              const QString &fsha, QString *contentType)
{
    const QByteArray boundary = QByteArrayLiteral("----AiReflowBoundary")
        + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    const QByteArray crlf = QByteArrayLiteral("\r\n");
    QByteArray body;
    body.reserve(fileData.size() + 512);
    body += "--" + boundary + crlf;
    body += QByteArrayLiteral("Content-Disposition: form-data; name=\"fsha\"") + crlf + crlf;
    body += fsha.toLatin1() + crlf;
    body += "--" + boundary + crlf;
    body += QByteArrayLiteral("Content-Disposition: form-data; name=\"file\"; filename=\"");
    body += fileName.toUtf8();
    body += "\"" + crlf;
    body += QByteArrayLiteral("Content-Type: application/pdf") + crlf + crlf;
    body += fileData;
    body += crlf;
    body += "--" + boundary + "--" + crlf;
    if (contentType)
        *contentType = QStringLiteral("multipart/form-data; boundary=") + QLatin1String(boundary);
    return body;
}

bool KAiReflowWorker::upload(AiReflowUploadSlot &slot, const QString &path)
{
    if (!m_network) {
        failUpload(-4, QStringLiteral("Network manager unavailable"));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        slot.localPath = path; // so that the failure clean-up removes it
        failUpload(-3, QStringLiteral("Failed to open PDF for upload"));
        return false;
    }
    slot.localPath = path;
    slot.url.clear();
    slot.done = false;
    slot.handle = 0;

    const qint64 size = file.size();
    const QByteArray data = file.readAll();
    file.close();
    if (data.isEmpty() || data.size() != size) {
        failUpload(-3, QStringLiteral("Upload file read incomplete"));
        return false;
    }
    const QString fsha
        = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
    if (fsha.isEmpty()) {
        failUpload(-3, QStringLiteral("Upload fsha invalid"));
        return false;
    }
    QString contentType;
    const QByteArray body
        = buildMultipartBody(data, QFileInfo(path).fileName(), fsha, &contentType);

    readProxySettings();
    m_network->setProxy(makeProxy());
    AiNetworkRequest *request = m_network->createRequest(uploadEndpoint());
    if (!request) {
        failUpload(-4, QStringLiteral("Failed to create upload request"));
        return false;
    }
    request->setMethod(pavlink::MethodPost);
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("Content-Type"), contentType);
    request->setHeaders(headers);
    request->setBody(body, contentType);
    request->setTimeout(120000);
    request->setScene(QStringLiteral("ai_reflow_upload"));

    AiReflowUploadSlot *slotPointer = &slot;
    const qint64 handle = m_network->send(request, this, [this, slotPointer](INetworkReply *reply) {
        onUploadReply(slotPointer, reply);
    });
    if (handle == 0) {
        failUpload(-4, QStringLiteral("Failed to start upload request"));
        return false;
    }
    slot.handle = handle;
    return true;
}

void KAiReflowWorker::onUploadReply(AiReflowUploadSlot *slot, INetworkReply *reply)
{
    if (!slot || m_uploadFailed || slot->done)
        return;
    slot->handle = 0;
    if (m_cancelled.load()) {
        failUpload(-7, stoppedMessage());
        return;
    }
    if (!reply) {
        failUpload(-3, QStringLiteral("Upload reply is null"));
        return;
    }
    const int status = reply->httpStatus();
    const int error = reply->error();
    const QByteArray bytes = reply->readAll();
    if (error != 0 || (status != 200 && status != 201)) {
        failUpload(-3, QStringLiteral("Upload failed: HTTP %1").arg(status));
        return;
    }

    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    QString url = object.value(QLatin1String("url")).toString();
    if (url.isEmpty())
        url = object.value(QLatin1String("msg")).toString();
    const QUrl parsed(url, QUrl::TolerantMode);
    const bool accepted = parsed.isValid()
        && (parsed.scheme() == QLatin1String("http") || parsed.scheme() == QLatin1String("https"))
        && !parsed.host().isEmpty();
    if (!accepted) {
        const QString message = object.value(QLatin1String("msg")).toString();
        failUpload(-3,
                   message.isEmpty() ? QStringLiteral("Upload completed but no URL returned")
                                     : message);
        return;
    }
    slot->done = true;
    slot->url = url;
    deleteTempPath(slot->localPath);
    continueAfterUploads();
}

void KAiReflowWorker::failUpload(int code, const QString &message)
{
    if (m_uploadFailed)
        return;
    m_uploadFailed = true;
    m_cancelled.store(true);
    abortUploads();
    deleteUploadFiles();
    m_preUpload.done = false;
    m_postUpload.done = false;
    Q_EMIT finished(code, message);
}

void KAiReflowWorker::continueAfterUploads()
{
    if (m_uploadFailed)
        return;
    if (m_cancelled.load()) {
        failUpload(-7, stoppedMessage());
        return;
    }
    if (!m_preUpload.done || !m_postUpload.done)
        return;
    if (m_preUpload.url.isEmpty() || m_postUpload.url.isEmpty()) {
        failUpload(-3, QStringLiteral("Upload completed but no URL returned"));
        return;
    }
    startReflowRequest(m_preUpload.url, m_postUpload.url);
}

void KAiReflowWorker::abortUploads()
{
    for (AiReflowUploadSlot *slot : { &m_preUpload, &m_postUpload }) {
        const qint64 handle = slot->handle;
        slot->handle = 0;
        if (handle != 0 && m_network)
            m_network->abort(handle);
    }
}

} // namespace lumoai
