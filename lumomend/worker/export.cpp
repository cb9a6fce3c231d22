// Export stage: the pages after and before the edit as PDF files, ready-made
// by the host or exported through its callback into files the add-on made.
#include "worker/worker.h"

#include "worker/tempfiles.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace lumoai {

std::optional<KAiReflowWorker::ExportedPages> KAiReflowWorker::exportPages()
{
    ExportedPages exported;
    exported.pages = m_pages;
    if (!producePageFile(m_request.postEditPdfPath, "post", exported.pages, exported.postPath)) {
        finish(Outcome::LocalFailure, QStringLiteral("Post-edit page export failed"));
        return std::nullopt;
    }
    // The post-edit page is final now: a small one is read and hashed on a
    // pool thread while the host exports the other, so its upload need not
    // wait for its digest after the pre-edit page's.
    const qint64 postSize = QFileInfo(exported.postPath).size();
    if (postSize > 0 && mayHashPageFileNow(postSize))
        m_postReadAhead = std::make_unique<KAiReflowPageReadAhead>(exported.postPath);
    if (!producePageFile(m_request.preEditPdfPath, "pre", exported.pages, exported.prePath)) {
        deleteTempPath(exported.postPath);
        finish(Outcome::LocalFailure, QStringLiteral("Pre-edit page export failed"));
        return std::nullopt;
    }
    // The host may have changed the list; that list is the one replaced.
    m_pages = exported.pages;
    // The host's callback may run an event loop in which the user stops.
    if (m_cancelled.load()) {
        deleteTempPath(exported.prePath);
        deleteTempPath(exported.postPath);
        finish(Outcome::Stopped, stoppedMessage());
        return std::nullopt;
    }
    return exported;
}

bool KAiReflowWorker::producePageFile(QString &readyMadePath, const char *kind,
                                      std::vector<int> &pages, QString &localPath)
{
    if (!readyMadePath.isEmpty() && QFile::exists(readyMadePath)) {
        // Registered by start(); the local path owns it from here on.
        localPath = readyMadePath;
        readyMadePath.clear();
        return true;
    }
    // A ready-made path whose file is missing is dropped; the host exports.
    deleteTempPath(readyMadePath);

    // The host writes into a file that the add-on has created for it, so that
    // two sessions never share a name and no planted link is followed.
    localPath = m_exportPages ? createTempPdf(kind) : QString();
    registerTempFile(localPath);
    // The host may change the page list; what it leaves there is the list
    // that is later replaced.
    if (!localPath.isEmpty() && m_exportPages(pages, localPath.toStdWString())) {
        // A host may have replaced the file rather than written into it.
        makePrivate(localPath);
        return true;
    }
    deleteExportFiles();
    deleteTempPath(localPath);
    return false;
}

} // namespace lumoai
