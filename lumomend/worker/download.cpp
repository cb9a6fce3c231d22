// Download stage: the corrected PDF is streamed into a temporary file as its
// bytes arrive and checked; the replace stage hands it to the host. The
// result is never held in memory whole, and the writing is done on a pool
// thread (worker/filewriter.h).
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

    // The file is the one just created. Its bytes are written on a pool
    // thread as they arrive, so a busy disk never holds the GUI thread.
    m_resultWriter = std::make_unique<KAiReflowFileWriter>(m_resultPath);
    if (m_resultPath.isEmpty() || !m_resultWriter->open()) {
        m_resultWriter.reset();
        finish(Outcome::LocalFailure, QStringLiteral("Failed to open temp file for download"));
        return;
    }

    KAiReflowFileWriter *writer = m_resultWriter.get();
    m_network->setDataHandler(this, [writer](INetworkReply *reply) {
        if (reply)
            writer->write(reply->readAvailable());
    });

    m_downloadRunning.store(true);
    DownloadedPage downloaded;
    downloaded.path = m_resultPath;
    downloaded.pages = result.pages;
    const quint64 generation = m_startGeneration;
    const qint64 handle
        = m_network->send(request, this, [this, generation, downloaded](INetworkReply *reply) {
              if (generation == m_startGeneration)
                  onDownloadFinished(reply, downloaded);
          });
    m_activeHandle.store(handle);
}

void KAiReflowWorker::onDownloadFinished(INetworkReply *reply, const DownloadedPage &downloaded)
{
    m_network->setDataHandler(this, [](INetworkReply *) {});
    m_activeHandle.store(0);
    if (m_finished || !m_resultWriter) {
        m_downloadRunning.store(false);
        return;
    }
    // The reply is gone after this call: what the checks need is taken now,
    // and they run once the last bytes are in the file.
    DownloadEnd end;
    end.replied = reply != nullptr;
    end.status = reply ? reply->httpStatus() : 0;
    // A transfer that failed after its status (cut short, timed out) left a
    // part of the page in the file: never one to put in. Its error code says
    // so; the reply has no text for it in every host's module.
    end.networkError = reply ? reply->error() : 0;
    const quint64 generation = m_startGeneration;
    // Until the file is written and closed a stop leaves it alone (it is
    // still being written); the checks then report the stop.
    m_resultWriter->finish(this, [this, generation, end, downloaded](bool writeError) {
        onResultWritten(generation, end, writeError, downloaded);
    });
}

void KAiReflowWorker::onResultWritten(quint64 generation, const DownloadEnd &end,
                                      bool writeError, const DownloadedPage &downloaded)
{
    if (generation != m_startGeneration)
        return;
    m_resultWriter.reset();
    m_downloadRunning.store(false);
    if (m_finished)
        return;

    if (stopIfCancelled())
        return;
    if (!end.replied) {
        finish(Outcome::NetworkFailed, QStringLiteral("Download reply is null"));
        return;
    }
    if (writeError) {
        finish(Outcome::LocalFailure, QStringLiteral("File write error during download"));
        return;
    }
    if (end.networkError != 0) {
        finish(Outcome::NetworkFailed, QStringLiteral("Download failed: %1")
                                           .arg(end.networkMessage.isEmpty()
                                                    ? QStringLiteral("network error %1")
                                                          .arg(end.networkError)
                                                    : end.networkMessage));
        return;
    }
    if (!isHttpSuccess(end.status)) {
        finish(Outcome::NetworkFailed,
               QStringLiteral("Download failed: HTTP %1").arg(end.status));
        return;
    }
    if (QFileInfo(downloaded.path).size() == 0) {
        finish(Outcome::NetworkFailed, QStringLiteral("Downloaded file is empty"));
        return;
    }
    replacePages(downloaded);
}

} // namespace lumoai
