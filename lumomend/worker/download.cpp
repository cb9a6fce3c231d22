// Download stage: the corrected PDF is streamed into a temporary file as its
// bytes arrive and checked; the replace stage hands it to the host. The
// result is never held in memory whole.
#include "worker/worker.h"

#include "service/networkmanager.h"
#include "service/replies.h"
#include "worker/tempfiles.h"

#include "pavlink/pavlink.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace lumoai {

namespace {

constexpr qint64 downloadTimeoutMs = 300000;

} // namespace

void KAiReflowWorker::download(const ResultLocation &result)
{
    if (!m_network || result.url.isEmpty()) {
        finish(Outcome::NetworkFailed, QStringLiteral("No URL or network manager for download"));
        return;
    }
    if (!m_proxy.isValid())
        m_proxy = readProxySettings();
    deleteResultFile();
    // Created exclusively: a file or link that someone placed at this name in
    // the shared temporary directory is never followed or overwritten.
    m_resultPath = createTempPdf("result");
    registerTempFile(m_resultPath);

    AiNetworkRequest *request
        = createRequest(m_network, m_proxy, result.url,
                        { pavlink::MethodGet, downloadTimeoutMs,
                          QStringLiteral("ai_reflow_download") });
    if (!request) {
        finish(Outcome::NetworkFailed, QStringLiteral("Failed to create download request"));
        return;
    }
    request->setBuffered(false);

    // The file is the one just created. Unbuffered, so that every write
    // reaches the file at once and a full disk shows in the write that hit it.
    auto file = QSharedPointer<QFile>::create(m_resultPath);
    if (m_resultPath.isEmpty()
        || !file->open(QIODevice::WriteOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
        finish(Outcome::LocalFailure, QStringLiteral("Failed to open temp file for download"));
        return;
    }

    auto writeError = QSharedPointer<bool>::create(false);
    m_network->setDataHandler(this, [file, writeError](INetworkReply *reply) {
        if (*writeError || !reply)
            return;
        const QByteArray bytes = reply->readAvailable();
        if (!bytes.isEmpty() && file->write(bytes) != bytes.size())
            *writeError = true;
    });

    m_downloadRunning.store(true);
    DownloadedPage downloaded;
    downloaded.path = m_resultPath;
    downloaded.pages = result.pages;
    const qint64 handle = m_network->send(
        request, this, [this, file, writeError, downloaded](INetworkReply *reply) {
            onDownloadFinished(reply, file, writeError, downloaded);
        });
    m_activeHandle.store(handle);
}

void KAiReflowWorker::onDownloadFinished(INetworkReply *reply, const QSharedPointer<QFile> &file,
                                         const QSharedPointer<bool> &writeError,
                                         const DownloadedPage &downloaded)
{
    file->close();
    m_network->setDataHandler(this, [](INetworkReply *) {});
    m_downloadRunning.store(false);
    m_activeHandle.store(0);
    if (m_finished)
        return;

    if (stopIfCancelled())
        return;
    if (!reply) {
        finish(Outcome::NetworkFailed, QStringLiteral("Download reply is null"));
        return;
    }
    const int status = reply->httpStatus();
    if (*writeError) {
        finish(Outcome::LocalFailure, QStringLiteral("File write error during download"));
        return;
    }
    if (!isHttpSuccess(status)) {
        finish(Outcome::NetworkFailed, QStringLiteral("Download failed: HTTP %1").arg(status));
        return;
    }
    if (QFileInfo(downloaded.path).size() == 0) {
        finish(Outcome::NetworkFailed, QStringLiteral("Downloaded file is empty"));
        return;
    }
    replacePages(downloaded);
}

} // namespace lumoai
