// Replace stage: the host puts the downloaded pages in; the file is removed
// once the host has taken them.
#include "worker/worker.h"

#include "worker/tempfiles.h"

namespace lumoai {

void KAiReflowWorker::replacePages(const DownloadedPage &downloaded)
{
    if (stopIfCancelled())
        return;
    if (!m_replacePages) {
        finish(Outcome::Replaced, QStringLiteral("Downloaded (no replace handler)"));
        return;
    }
    if (!m_replacePages(downloaded.pages, downloaded.path.toStdWString())) {
        finish(Outcome::LocalFailure, QStringLiteral("Page replacement failed"));
        return;
    }

    m_pageReplaced.store(true);
    m_resultPath.clear();
    if (removeFileIfExists(downloaded.path))
        unregisterTempFile(downloaded.path);
    else
        registerTempFile(downloaded.path);
    // A stop that came while the host was replacing (its callback may run an
    // event loop) is still a stop: the controller undoes the replacement.
    if (stopIfCancelled())
        return;
    finish(Outcome::Replaced, QString());
}

} // namespace lumoai
