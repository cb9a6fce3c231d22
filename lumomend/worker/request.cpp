// Request stage: one POST to the gateway with the two uploaded files and the
// edited block before and after the edit. The reply is an event stream,
// read by the stream stage once it has ended.
#include "worker/worker.h"

#include "events/usageevents.h"
#include "service/networkmanager.h"
#include "service/replies.h"

#include "pavlink/capabilities.h"
#include "pavlink/pavlink.h"

#include <QtCore/QDateTime>

namespace lumoai {

namespace {

constexpr qint64 gatewayTimeoutMs = 120000;

} // namespace

void KAiReflowWorker::sendReflowRequest(const UploadedPages &uploaded)
{
    if (stopIfCancelled())
        return;
    AiReflowRequestBody requestBody;
    requestBody.pdfUrl = uploaded.preUrl;
    requestBody.pdfSavedUrl = uploaded.postUrl;
    requestBody.useVlm = true;
    requestBody.modify = { m_modify };
    const QByteArray body = serializeRequestBody(requestBody);

    if (!m_network) {
        finish(Outcome::NetworkFailed, QStringLiteral("Network manager unavailable"));
        return;
    }
    if (!m_proxy.isValid())
        m_proxy = readProxySettings();
    RequestSetup setup { pavlink::MethodPost, gatewayTimeoutMs, QStringLiteral("ai_reflow") };
    setup.headers = gatewayHeaders(m_ids.requestId);
    setup.body = [&body](AiNetworkRequest *request) {
        request->setBody(body, QStringLiteral("application/json"));
    };
    AiNetworkRequest *request = createRequest(m_network, m_proxy, gatewayEndpoint(), setup);
    if (!request) {
        finish(Outcome::NetworkFailed, QStringLiteral("Failed to create network request"));
        return;
    }
    m_stream = StreamStage { uploaded.pages, EventStreamTail(maxStreamTailBytes) };
    // Where the module hands the body of any unbuffered request to a data
    // handler, the stream is taken as it arrives and only the part that
    // decides is kept. Every other module keeps the whole body for the
    // reply handler, which the stream stage then reads at once.
    if (networkHas(m_network, pavlink::CapabilityUnbufferedAnyRequest)) {
        request->setBuffered(false);
        m_network->setDataHandler(this, [this](INetworkReply *reply) {
            if (reply && m_stream)
                m_stream->tail.append(reply->readAvailable());
        });
    }

    m_requestStartMs = QDateTime::currentMSecsSinceEpoch();
    m_activeHandle.store(m_network->sendStreaming(request));

    if (usageCollector())
        postUsageEvent(QStringLiteral("ai_createrequest"), requestEventFields());
    if (m_activeHandle.load() != 0 && !m_finished)
        prepareResultFile();
}

QHash<QString, QString> KAiReflowWorker::requestEventFields() const
{
    EventFields fields = eventBase(m_openPosition);
    fields.insert(QStringLiteral("integritycheckvalue"), m_integrityCheckValue);
    fields.insert(QStringLiteral("cloud_file_id"), m_cloudFileId);
    addFunction(fields);
    addSessionIdentifiers(fields, m_ids);
    fields.insert(QStringLiteral("request_source"),
                  m_identifiersGiven ? m_ids.requestSource : appProperty(props::requestSource));
    return fields;
}

void KAiReflowWorker::reportRequestResult(Outcome outcome, const QString &message)
{
    // Only outcomes of a request that reached the gateway are results; a stop
    // is reported by the session's end instead.
    if (m_requestStartMs <= 0)
        return;
    const qint64 duration = QDateTime::currentMSecsSinceEpoch() - m_requestStartMs;
    m_requestStartMs = 0;
    if (outcome == Outcome::Stopped)
        return;
    QString result = QStringLiteral("fail");
    if (outcome == Outcome::Replaced)
        result = QStringLiteral("success");
    else if (outcome == Outcome::NothingToChange)
        result = QStringLiteral("already_optimal");
    else if (outcome == Outcome::NoResult && message.contains(QLatin1String("No result URL")))
        result = QStringLiteral("no_result");
    if (!usageCollector())
        return;
    EventFields fields = requestEventFields();
    fields.insert(QStringLiteral("duration"), QString::number(duration));
    fields.insert(QStringLiteral("result"), result);
    if (result == QLatin1String("fail"))
        fields.insert(QStringLiteral("fail_reason"), QString::number(outcomeCode(outcome)));
    postUsageEvent(QStringLiteral("ai_requestresult"), fields);
}

} // namespace lumoai
