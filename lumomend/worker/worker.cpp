/*
 * Drives one reflow job from start() to its single end in finish(). start() clears what an earlier
 * job left and posts run(), which works out the pages and the change record, exports the pages,
 * settles the identifiers and hands the files to the upload stage; the later stages go on from
 * callbacks. Those callbacks test m_finished, m_cancelled and m_startGeneration to learn whether
 * they still count. Owned files are held as path members, and deleting one clears its member, so
 * the clean-up functions can run again on overlapping paths without harm.
 */
#include "worker/worker.h"

#include "events/usageevents.h"
#include "log.h"
#include "service/networkmanager.h"
#include "worker/tempfiles.h"

#include "pavlink/pavlink.h"

#include <QtCore/QTimer>

#include <algorithm>

namespace lumoai {

KAiReflowWorker::KAiReflowWorker(QObject *parent) : QObject(parent)
{
    m_network = loadNetworkManager();
    if (m_network)
        m_network->setReplyHandler(this, [this](INetworkReply *reply) { onStreamEnded(reply); });
}

KAiReflowWorker::~KAiReflowWorker()
{
    // Destroyed mid-way, the job ends without an outcome: nobody is left to
    // hear it.
    m_finished = true;
    m_cancelled.store(true);
    abortOutstanding();
    deleteUploadFiles();
    deleteExportFiles();
    // Closes the result file before it is removed.
    m_resultWriter.reset();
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
    // At least one page: a span of 0 would put the last page before the first in run() and leave
    // the page list empty.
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

void KAiReflowWorker::setSessionIdentifiers(const SessionIdentifiers &ids)
{
    m_ids = ids;
    m_identifiersGiven = true;
}

void KAiReflowWorker::start(const AiReflowRequest &request)
{
    // Must come before dropUploadOwners() below, which resets both slots and so forgets the paths
    // of their files.
    deleteUploadFiles();
    deleteExportFiles();
    m_resultWriter.reset();
    m_downloadRunning.store(false);
    deleteResultFile();

    m_postReadAhead.reset();
    m_request = request;
    // Ready-made files are the add-on's to delete from now on, like exported ones.
    registerTempFile(m_request.preEditPdfPath);
    registerTempFile(m_request.postEditPdfPath);

    m_finished = false;
    m_cancelled.store(false);
    m_pageReplaced.store(false);
    dropUploadOwners();
    // From here on a digest or a postponed file removal that carries the previous number is
    // recognised as late and does nothing.
    ++m_startGeneration;
    m_stream.reset();
    m_activeHandle.store(0);
    m_requestStartMs = 0;

    QTimer::singleShot(0, this, &KAiReflowWorker::run);
}

void KAiReflowWorker::cancel()
{
    m_cancelled.exchange(true);
    abortOutstanding();
    deleteUploadFiles();
    deleteExportFiles();
    // A replaced page's file belongs to the host now, and a running download
    // still writes to its file: both are left to their completion. A file
    // made ahead for a download that has not begun is closed and removed.
    if (!m_pageReplaced.load() && !m_downloadRunning.load()) {
        m_resultWriter.reset();
        deleteResultFile();
    }
}

void KAiReflowWorker::run()
{
    if (stopIfCancelled())
        return;
    m_proxy = readProxySettings();

    const AiReflowPageBlock &anchor
        = m_request.useFirstBlock ? m_request.firstBlock : m_request.secondBlock;
    const int first = anchor.pageIndex + 1;
    // Page indexes count from 0, the list from 1, and it stops at the end of the document. With
    // pageIndex 4, a span of 3 and 6 pages, first is 5, last is min(7, 6) = 6, and the list is 5,
    // 6.
    const int last = std::min(first + m_pageSpan - 1, m_pageCount);
    m_pages.clear();
    for (int page = first; page <= last; ++page)
        m_pages.push_back(page);

    m_modify = modifyRecordFor(m_request.firstBlock, m_request.secondBlock);
    if (m_modify.newBox.isZero()) {
        finish(Outcome::NothingToChange, QStringLiteral("Already optimal"));
        return;
    }

    const std::optional<ExportedPages> exported = exportPages();
    if (!exported)
        return;
    identify();
    uploadPages(*exported);
}

void KAiReflowWorker::identify()
{
    if (m_identifiersGiven)
        return;
    m_ids = SessionIdentifiers::fromApplication();
    // A missing request or session id is made up here and stored back below, so that readers of
    // the application's properties see the ids this job uses.
    if (m_ids.requestId.isEmpty())
        m_ids.requestId = newRequestIdentifier();
    if (m_ids.sessionId.isEmpty())
        m_ids.sessionId = newRequestIdentifier();
    setAppProperty(props::requestId, m_ids.requestId);
    setAppProperty(props::sessionId, m_ids.sessionId);
}

bool KAiReflowWorker::stopIfCancelled()
{
    if (!m_cancelled.load())
        return false;
    finish(Outcome::Stopped, stoppedMessage());
    return true;
}

void KAiReflowWorker::finish(Outcome outcome, const QString &message)
{
    if (m_finished)
        return;
    // Set before the aborts and deletions: should an abort complete its request at once,
    // onUploadReply() finds the job ended and returns, and a nested finish() reports nothing a
    // second time.
    m_finished = true;
    m_postReadAhead.reset();
    abortOutstanding();
    deleteUploadFiles();
    deleteExportFiles();
    m_resultWriter.reset();
    // Empty once the host took the replaced page's file.
    deleteResultFile();
    m_stream.reset();
    reportRequestResult(outcome, message);
    Q_EMIT finished(outcomeCode(outcome), message);
}

void KAiReflowWorker::abortOutstanding()
{
    abortUploads();
    // The exchange takes the handle out in one step, so a second call, such as finish() after
    // cancel(), finds 0 and does not abort the same request again.
    const qint64 active = m_activeHandle.exchange(0);
    if (m_network && active != 0)
        m_network->abort(active);
}

void KAiReflowWorker::deleteExportFiles()
{
    deleteTempPath(m_request.preEditPdfPath);
    deleteTempPath(m_request.postEditPdfPath);
}

void KAiReflowWorker::deleteUploadFiles()
{
    deleteTempPath(m_preUpload.localPath);
    deleteTempPath(m_postUpload.localPath);
}

void KAiReflowWorker::deleteResultFile()
{
    deleteTempPath(m_resultPath);
}

QString KAiReflowWorker::stoppedMessage() const
{
    return tr("Generation stopped");
}

} // namespace lumoai
