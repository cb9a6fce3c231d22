// Download stage of KAiReflowWorker: the corrected PDF is streamed into a
// temporary file as its bytes arrive, checked, and handed to the host to
// replace the pages. The result is never held in memory whole.
#include "worker/worker.h"

#include "worker/tempfiles.h"

#include "pavlink/pavlink.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSharedPointer>

namespace lumoai {

void KAiReflowWorker::download(const QString &url, const std::vector<int> &pages)
{
    if (!m_network || url.isEmpty()) {
        Q_EMIT finished(-4, QStringLiteral("No URL or network manager for download"));
        return;
    }
    readProxySettings();
    m_network->setProxy(makeProxy());
    deleteResultFile();
    // Created exclusively: a file or link that someone placed at this name in
    // the shared temporary directory is never followed or overwritten.
    m_resultPath = createTempPdf("result");
    registerTempFile(m_resultPath);

    AiNetworkRequest *request = m_network->createRequest(url);
    if (!request) {
        deleteResultFile();
        Q_EMIT finished(-4, QStringLiteral("Failed to create download request"));
        return;
    }
    request->setMethod(pavlink::MethodGet);
    request->setTimeout(300000);
    request->setScene(QStringLiteral("ai_reflow_download"));
    request->setBuffered(false);

    // The file is the one just created. Unbuffered, so that every write
    // reaches the file at once and a full disk shows in the write that hit it.
    auto file = QSharedPointer<QFile>::create(m_resultPath);
    if (m_resultPath.isEmpty()
        || !file->open(QIODevice::WriteOnly | QIODevice::ExistingOnly | QIODevice::Unbuffered)) {
        deleteResultFile();
        Q_EMIT finished(-1, QStringLiteral("Failed to open temp file for download"));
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

    m_downloadStarted.store(true);
    m_requestInFlight.store(true);
    const QString resultPath = m_resultPath;
    const std::vector<int> pageList = pages;
    const AiReflowReplaceCallback replace = m_replacePages;
    const qint64 handle = m_network->send(
        request, this,
        [this, file, writeError, resultPath, pageList, replace](INetworkReply *reply) {
            onDownloadFinished(reply, file, writeError, resultPath, pageList, replace);
        });
    m_activeHandle.store(handle);
}

void KAiReflowWorker::onDownloadFinished(INetworkReply *reply, const QSharedPointer<QFile> &file,
                                         const QSharedPointer<bool> &writeError,
                                         const QString &resultPath, const std::vector<int> &pages,
                                         const AiReflowReplaceCallback &replace)
{
    file->close();
    m_network->setDataHandler(this, [](INetworkReply *) {});
    m_requestInFlight.store(false);
    m_downloadStarted.store(false);
    m_activeHandle.store(0);

    const auto fail = [this](int code, const QString &message) {
        deleteResultFile();
        Q_EMIT finished(code, message);
    };
    if (m_cancelled.load())
        return fail(-7, stoppedMessage());
    if (!reply)
        return fail(-4, QStringLiteral("Download reply is null"));
    const int status = reply->httpStatus();
    const qint64 size = QFileInfo(resultPath).size();
    if (*writeError)
        return fail(-1, QStringLiteral("File write error during download"));
    if (status != 200 && status != 201)
        return fail(-4, QStringLiteral("Download failed: HTTP %1").arg(status));
    if (size == 0)
        return fail(-4, QStringLiteral("Downloaded file is empty"));
    if (m_cancelled.load())
        return fail(-7, stoppedMessage());
    if (!replace)
        return fail(0, QStringLiteral("Downloaded (no replace handler)"));
    if (!replace(pages, resultPath.toStdWString()))
        return fail(-1, QStringLiteral("Page replacement failed"));

    m_pageReplaced.store(true);
    m_resultPath.clear();
    if (removeFileIfExists(resultPath))
        unregisterTempFile(resultPath);
    else
        registerTempFile(resultPath);
    // A stop that came while the host was replacing (its callback may run an
    // event loop) is still a stop: the controller undoes the replacement.
    if (m_cancelled.load()) {
        Q_EMIT finished(-7, stoppedMessage());
        return;
    }
    Q_EMIT finished(0, QString());
}

} // namespace lumoai
