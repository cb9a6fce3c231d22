// Download stage: the corrected PDF is streamed into a temporary file as its
// bytes arrive and checked; the replace stage hands it to the host. The
// result is never held in memory whole, and the writing is done on a pool
// thread (worker/filewriter.h). The result is bounded by the pages' sizes,
// and a full disk or a result beyond the bound ends the download as soon as
// the writer finds it, not when the transfer ends.
#include "worker/worker.h"

#include "service/networkmanager.h"
#include "service/replies.h"
#include "worker/tempfiles.h"

#include "pavlink/pavlink.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <limits>

namespace lumoai {

namespace {

constexpr qint64 downloadTimeoutMs = 300000;

// The most a result may be: a few times the larger of the two exported
// pages (the result holds the same pages, laid out again, perhaps with a
// font added), and never less than the floor, which leaves small pages room
// for embedded fonts and images. An answer that goes beyond it is no
// corrected page, and without a bound a hostile or broken service would
// fill the user's temporary directory.
constexpr qint64 resultFloorBytes = qint64(64) * 1024 * 1024;
constexpr qint64 resultPageFactor = 4;

qint64 maxResultBytes(qint64 largestPageBytes)
{
    constexpr qint64 largestScaled = std::numeric_limits<qint64>::max() / resultPageFactor;
    return std::max(resultFloorBytes,
                    std::min(largestPageBytes, largestScaled) * resultPageFactor);
}

} // namespace

void KAiReflowWorker::prepareResultFile()
{
    // Made while the gateway works, so that the download starts as soon as
    // the stream names the result. When anything fails here, nothing is
    // kept, and the download makes its file itself and reports the failure.
    deleteResultFile();
    m_resultWriter.reset();
    m_resultPath = createTempPdf("result");
    registerTempFile(m_resultPath);
    auto writer = std::make_unique<KAiReflowFileWriter>(
        m_resultPath, maxResultBytes(std::max(m_preUpload.size, m_postUpload.size)));
    if (m_resultPath.isEmpty() || !writer->open()) {
        deleteResultFile();
        return;
    }
    m_resultWriter = std::move(writer);
}

void KAiReflowWorker::download(const ResultLocation &result)
{
    if (!m_network || result.url.isEmpty()) {
        finish(Outcome::NetworkFailed, QStringLiteral("No URL or network manager for download"));
        return;
    }
    if (!m_proxy.isValid())
        m_proxy = readProxySettings();
    if (!m_resultWriter) {
        deleteResultFile();
        // Created exclusively: a file or link that someone placed at this
        // name in the shared temporary directory is never followed or
        // overwritten.
        m_resultPath = createTempPdf("result");
        registerTempFile(m_resultPath);
    }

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
    // thread as they arrive, so a busy disk never holds the GUI thread. The
    // upload slots still know the sizes of the pages they sent.
    if (!m_resultWriter) {
        m_resultWriter = std::make_unique<KAiReflowFileWriter>(
            m_resultPath, maxResultBytes(std::max(m_preUpload.size, m_postUpload.size)));
        if (m_resultPath.isEmpty() || !m_resultWriter->open()) {
            m_resultWriter.reset();
            finish(Outcome::LocalFailure, QStringLiteral("Failed to open temp file for download"));
            return;
        }
    }
    // A full disk or a result beyond its bound ends the download at once:
    // nothing that still arrives could make it a page to put in.
    const quint64 generation = m_startGeneration;
    m_resultWriter->onFailure(this, [this, generation](KAiReflowFileWriter::Failure failure) {
        onResultWriteFailed(generation, failure);
    });

    KAiReflowFileWriter *writer = m_resultWriter.get();
    m_network->setDataHandler(this, [writer](INetworkReply *reply) {
        if (reply)
            writer->write(reply->readAvailable());
    });

    m_downloadRunning.store(true);
    DownloadedPage downloaded;
    downloaded.path = m_resultPath;
    downloaded.pages = result.pages;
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
    m_resultWriter->finish(
        this, [this, generation, end, downloaded](KAiReflowFileWriter::Failure failure) {
            onResultWritten(generation, end, failure, downloaded);
        });
}

void KAiReflowWorker::onResultWriteFailed(quint64 generation, KAiReflowFileWriter::Failure failure)
{
    // A report for an earlier start(), or one whose download has already
    // come to its outcome (its completion got there first).
    if (generation != m_startGeneration || m_finished || !m_resultWriter)
        return;
    // The outcome aborts the transfer and closes and removes the file; the
    // transfer's completion then finds the request finished.
    m_network->setDataHandler(this, [](INetworkReply *) {});
    m_downloadRunning.store(false);
    if (stopIfCancelled())
        return;
    failResultWrite(failure);
}

void KAiReflowWorker::failResultWrite(KAiReflowFileWriter::Failure failure)
{
    if (failure == KAiReflowFileWriter::Failure::TooLarge)
        finish(Outcome::NetworkFailed,
               QStringLiteral("Download failed: result larger than %1 bytes")
                   .arg(maxResultBytes(std::max(m_preUpload.size, m_postUpload.size))));
    else
        finish(Outcome::LocalFailure, QStringLiteral("File write error during download"));
}

void KAiReflowWorker::onResultWritten(quint64 generation, const DownloadEnd &end,
                                      KAiReflowFileWriter::Failure failure,
                                      const DownloadedPage &downloaded)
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
    if (failure != KAiReflowFileWriter::Failure::None) {
        failResultWrite(failure);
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
