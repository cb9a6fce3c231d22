// Page export stage of KAiReflowWorker and the deletion of its files.
#include "worker/worker.h"

#include "worker/tempfiles.h"

#include <QtCore/QFile>

namespace lumoai {

bool KAiReflowWorker::producePageFile(QString &readyMadePath, const char *kind, QString &localPath)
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
    if (!localPath.isEmpty() && m_exportPages(m_pages, localPath.toStdWString()))
        return true;
    deleteExportFiles();
    deleteTempPath(localPath);
    return false;
}

void KAiReflowWorker::deleteExportFiles()
{
    deleteTempPath(m_preEditPath);
    deleteTempPath(m_postEditPath);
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

} // namespace lumoai
