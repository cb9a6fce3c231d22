// The gateway's answer to the reflow request: read whole once the stream has
// ended, then either the download of the corrected page or an outcome.
#include "worker/worker.h"

#include "service/eventstream.h"

#include "pavlink/pavlink.h"

namespace lumoai {

void KAiReflowWorker::onGatewayReply(INetworkReply *reply)
{
    // Late, repeated or foreign calls find the request no longer in flight.
    if (!reply || !m_requestInFlight.load() || m_downloadStarted.load())
        return;
    m_requestInFlight.store(false);
    m_activeHandle.store(0);
    if (m_cancelled.load()) {
        Q_EMIT finished(-7, stoppedMessage());
        return;
    }

    const int error = reply->error();
    const int status = reply->httpStatus();
    const QByteArray body = reply->readAll();
    if (error != 0 || (status != 200 && status != 201)) {
        Q_EMIT finished(
            -5, QStringLiteral("HTTP %1: %2").arg(status).arg(QString::fromUtf8(body.left(512))));
        return;
    }

    const AiReflowResult result = parseEventStream(body);
    if (result.code == 200004) {
        Q_EMIT finished(1, QStringLiteral("Already optimal"));
        return;
    }
    if (result.code == 200 || result.code == 200002 || result.code == 200003) {
        if (result.url.isEmpty()) {
            Q_EMIT finished(-6, QStringLiteral("No result URL in response"));
            return;
        }
        download(result.url, m_pages);
        return;
    }
    Q_EMIT finished(-5, QStringLiteral("Server error %1: %2").arg(result.code).arg(result.message));
}

} // namespace lumoai
