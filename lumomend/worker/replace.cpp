// Replace stage: the host puts the downloaded pages in; the file is removed
// once the host has taken them.
#include "worker/worker.h"

#include "worker/tempfiles.h"

namespace lumoai {

namespace {

void removeReplacedFile(const QString &path)
{
    if (removeFileIfExists(path))
        unregisterTempFile(path);
    else
        registerTempFile(path);
}

} // namespace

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
    const QString path = downloaded.path;
    // Once the host has put the pages in, the request has done its work: a
    // stop or time-out that came while the host was replacing (its callback
    // may run an event loop) no longer turns it into a stop, and the user
    // keeps the result with its "Undo" offer.
    finish(Outcome::Replaced, QString());
    // The file is the registry's, not the worker's, from here on: removed
    // after the outcome went out, so that freeing its blocks does not hold
    // up the session's end (the toast, the host's refresh). Nothing of the
    // worker is touched here; `path` is a copy.
    removeReplacedFile(path);
}

} // namespace lumoai
