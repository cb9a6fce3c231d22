// Stream stage: the gateway's event stream, read whole once it has ended,
// gives either the corrected page's URL for the download or the outcome.
#include "worker/worker.h"

#include "service/replies.h"

#include "pavlink/pavlink.h"

namespace lumoai {

void KAiReflowWorker::onStreamEnded(INetworkReply *reply)
{
    // Late, repeated or foreign calls find no request in flight.
    if (!reply || !m_stream || m_finished)
        return;
    StreamStage stream = std::move(*m_stream);
    m_stream.reset();
    m_network->setDataHandler(this, [](INetworkReply *) {});
    m_activeHandle.store(0);
    if (stopIfCancelled())
        return;

    stream.tail.append(reply->readAvailable());
    const ReplyAnswer answer
        = interpretGatewayReply(reply->error(), reply->httpStatus(), stream.tail);
    if (!answer.proceed) {
        finish(answer.outcome, answer.message);
        return;
    }
    ResultLocation result;
    result.url = answer.url;
    result.pages = std::move(stream.pages);
    download(result);
}

} // namespace lumoai
