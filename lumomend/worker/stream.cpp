// Stream stage: the gateway's event stream, once it has ended, gives either
// the corrected page's URL for the download or the outcome.
#include "worker/worker.h"

#include "service/networkmanager.h"
#include "service/replies.h"

#include "pavlink/capabilities.h"
#include "pavlink/pavlink.h"

namespace lumoai {

void KAiReflowWorker::onStreamEnded(INetworkReply *reply)
{
    // Late, repeated or foreign calls find no request in flight.
    if (!reply || !m_stream || m_finished)
        return;
    StreamStage stream = std::move(*m_stream);
    m_stream.reset();
    const bool unbuffered = networkHas(m_network, pavlink::CapabilityUnbufferedAnyRequest);
    if (unbuffered)
        m_network->setDataHandler(this, [](INetworkReply *) {});
    m_activeHandle.store(0);
    if (stopIfCancelled())
        return;

    // The rest of an unbuffered stream, or the whole body where the module
    // kept it: the same part of it decides either way.
    stream.tail.append(unbuffered ? reply->readAvailable() : reply->readAll());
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
