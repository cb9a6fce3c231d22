// Stream stage: the gateway's event stream, read whole once it has ended,
// gives either the corrected page's URL for the download or the outcome.
#include "worker/worker.h"

#include "service/replies.h"

#include "pavlink/pavlink.h"

namespace lumoai {

void KAiReflowWorker::onStreamEnded(INetworkReply *reply)
{
    // Late, repeated or foreign calls find no request in flight.
    if (!reply || !m_streamPages || m_finished)
        return;
    ResultLocation result;
    result.pages = std::move(*m_streamPages);
    m_streamPages.reset();
    m_activeHandle.store(0);
    if (stopIfCancelled())
        return;

    const ReplyAnswer answer
        = interpretGatewayReply(reply->error(), reply->httpStatus(), reply->readAll());
    if (!answer.proceed) {
        finish(answer.outcome, answer.message);
        return;
    }
    result.url = answer.url;
    download(result);
}

} // namespace lumoai
