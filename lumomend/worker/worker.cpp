#include "worker/worker.h"

#include "controller/identifiers.h"
#include "events/usageevents.h"
#include "log.h"
#include "service/networkmanager.h"
#include "worker/tempfiles.h"

#include "pavlink/pavlink.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimer>

#include <algorithm>

namespace lumoai {

KAiReflowWorker::KAiReflowWorker(QObject *parent) : QObject(parent)
{
    m_network = loadNetworkManager();
    if (m_network)
        m_network->setReplyHandler(this, [this](INetworkReply *reply) { onGatewayReply(reply); });
    // The result usage event is posted from this first connection, so that it
    // reaches the collector before the controller's handler runs.
    connect(this, &KAiReflowWorker::finished, this, &KAiReflowWorker::reportRequestResult,
            Qt::DirectConnection);
}

KAiReflowWorker::~KAiReflowWorker()
{
    m_cancelled.store(true);
    abortOutstanding();
    deleteUploadFiles();
    deleteExportFiles();
    // A destroyed worker keeps no partial download, replaced or not.
    deleteResultFile();
    if (m_network) {
        m_network->release();
        m_network = nullptr;
    }
}

void KAiReflowWorker::setExportCallback(AiReflowExportCallback callback)
{
    m_exportPages = std::move(callback);
}

void KAiReflowWorker::setReplaceCallback(AiReflowReplaceCallback callback)
{
    m_replacePages = std::move(callback);
}

void KAiReflowWorker::setPageCount(int count)
{
    m_pageCount = count;
}

void KAiReflowWorker::setPageSpan(int span)
{
    m_pageSpan = std::max(span, 1);
}

void KAiReflowWorker::setOpenPosition(const QString &position)
{
    m_openPosition = position;
}

void KAiReflowWorker::setFileIdentity(const QString &integrityCheckValue,
                                      const QString &cloudFileId)
{
    m_integrityCheckValue = integrityCheckValue;
    m_cloudFileId = cloudFileId;
}

void KAiReflowWorker::start(const AiReflowRequest &request)
{
    deleteUploadFiles();
    deleteExportFiles();
    deleteResultFile();

    m_useFirstBlock = request.useFirstBlock;
    m_firstBlock = request.firstBlock;
    m_secondBlock = request.secondBlock;
    m_preEditPath = request.preEditPdfPath;
    m_postEditPath = request.postEditPdfPath;
    // Ready-made files are the add-on's to delete from now on, like exported ones.
    registerTempFile(m_preEditPath);
    registerTempFile(m_postEditPath);

    m_cancelled.store(false);
    m_pageReplaced.store(false);
    m_uploadFailed = false;
    m_preUpload.reset();
    m_postUpload.reset();
    m_activeHandle.store(0);

    QTimer::singleShot(0, this, &KAiReflowWorker::run);
}

void KAiReflowWorker::run()
{
    if (m_cancelled.load()) {
        deleteExportFiles();
        Q_EMIT finished(-7, stoppedMessage());
        return;
    }

    readProxySettings();

    const int first = (m_useFirstBlock ? m_firstBlock.pageIndex : m_secondBlock.pageIndex) + 1;
    const int last = std::min(first + m_pageSpan - 1, m_pageCount);
    m_pages.clear();
    for (int page = first; page <= last; ++page)
        m_pages.push_back(page);

    m_modify = modifyRecordFor(m_firstBlock, m_secondBlock);
    if (m_modify.newBox.isZero()) {
        deleteExportFiles();
        Q_EMIT finished(1, QStringLiteral("Already optimal"));
        return;
    }

    m_uploadFailed = false;
    m_preUpload.reset();
    m_postUpload.reset();

    QString postPath;
    if (!producePageFile(m_postEditPath, "post", postPath)) {
        Q_EMIT finished(-1, QStringLiteral("Post-edit page export failed"));
        return;
    }
    QString prePath;
    if (!producePageFile(m_preEditPath, "pre", prePath)) {
        deleteTempPath(postPath);
        Q_EMIT finished(-1, QStringLiteral("Pre-edit page export failed"));
        return;
    }
    m_preEditPath.clear();
    m_postEditPath.clear();

    if (m_cancelled.load()) {
        deleteTempPath(prePath);
        deleteTempPath(postPath);
        Q_EMIT finished(-7, stoppedMessage());
        return;
    }

    identify();

    if (upload(m_preUpload, prePath))
        upload(m_postUpload, postPath);
    // When the stage failed before an upload took its file, nothing else
    // would remove that copy of the user's page before the next clean-up.
    if (m_uploadFailed) {
        deleteTempPath(prePath);
        deleteTempPath(postPath);
    }
}

void KAiReflowWorker::identify()
{
    m_requestId = appProperty(props::requestId);
    m_sessionId = appProperty(props::sessionId);
    m_trackId = appProperty(props::trackId);
    m_actionId = appProperty(props::actionId);
    if (m_requestId.isEmpty())
        m_requestId = newRequestIdentifier();
    if (m_sessionId.isEmpty())
        m_sessionId = newRequestIdentifier();
    setAppProperty(props::requestId, m_requestId);
    setAppProperty(props::sessionId, m_sessionId);
}

void KAiReflowWorker::cancel()
{
    m_cancelled.exchange(true);
    abortOutstanding();
    deleteUploadFiles();
    deleteExportFiles();
    // A replaced page's file belongs to the host now, and a running download
    // still writes to its file: both are left to their completion.
    if (!m_pageReplaced.load() && !m_downloadStarted.load())
        deleteResultFile();
}

void KAiReflowWorker::abortOutstanding()
{
    abortUploads();
    const qint64 active = m_activeHandle.exchange(0);
    if (m_network && active != 0)
        m_network->abort(active);
}

QHash<QString, QString> KAiReflowWorker::requestEventFields() const
{
    EventFields fields = eventBase(m_openPosition);
    fields.insert(QStringLiteral("integritycheckvalue"), m_integrityCheckValue);
    fields.insert(QStringLiteral("cloud_file_id"), m_cloudFileId);
    addFunction(fields);
    fields.insert(QStringLiteral("session_id"), m_sessionId);
    fields.insert(QStringLiteral("request_id"), m_requestId);
    fields.insert(QStringLiteral("track_id"), m_trackId);
    fields.insert(QStringLiteral("action_id"), m_actionId);
    fields.insert(QStringLiteral("request_source"), appProperty(props::requestSource));
    return fields;
}

void KAiReflowWorker::reportRequestResult(int code, const QString &message)
{
    // Only outcomes of a request that reached the gateway are results; a stop
    // is reported by the session's end instead.
    if (m_requestStartMs <= 0)
        return;
    if (code == -7) {
        m_requestStartMs = 0;
        return;
    }
    const qint64 duration = QDateTime::currentMSecsSinceEpoch() - m_requestStartMs;
    m_requestStartMs = 0;
    QString result = QStringLiteral("fail");
    if (code == 0)
        result = QStringLiteral("success");
    else if (code == 1)
        result = QStringLiteral("already_optimal");
    else if (code == -6 && message.contains(QLatin1String("No result URL")))
        result = QStringLiteral("no_result");
    if (!usageCollector())
        return;
    EventFields fields = requestEventFields();
    fields.insert(QStringLiteral("duration"), QString::number(duration));
    fields.insert(QStringLiteral("result"), result);
    if (result == QLatin1String("fail"))
        fields.insert(QStringLiteral("fail_reason"), QString::number(code));
    postUsageEvent(QStringLiteral("ai_requestresult"), fields);
}

QString KAiReflowWorker::stoppedMessage() const
{
    return tr("Generation stopped");
}

} // namespace lumoai
