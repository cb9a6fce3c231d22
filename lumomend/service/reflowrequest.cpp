// Reflow request stage of KAiReflowWorker: one POST to the gateway with the
// two uploaded files and the edited block before and after the edit. The
// reply is an event stream, read by onGatewayReply once it has ended.
#include "worker/worker.h"

#include "events/usageevents.h"
#include "log.h"
#include "service/networkmanager.h"

#include "nzolite/kcoreapplication.h"
#include "pavlink/pavlink.h"

#include <QtCore/QDateTime>

namespace lumoai {

// The uid header goes in only when there is an application object, a user info provider, a
// successful lookup and a non-empty login state. Without any one of these the request still
// carries the other five headers.
QMap<QString, QVariant> gatewayHeaders(const QString &requestId)
{
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    headers.insert(QStringLiteral("Client-Request-Id"), requestId);
    headers.insert(QStringLiteral("AI-Gateway-Product-Name"), QStringLiteral("zuv-pdf-pc"));
    headers.insert(QStringLiteral("AI-Gateway-Intention-Code"), QStringLiteral("zuv_pdf_ai_fix"));
    headers.insert(QStringLiteral("AI-Gateway-Audit-From"), QStringLiteral("AI_ZUV_AI_ORGANIZE"));
    KCoreApplication *app = KCoreApplication::instance();
    if (IUserInfoProvider *provider = app ? app->userInfoProvider() : nullptr) {
        KUserInfoRecord record;
        if (provider->getUserInfo(record) && !record.loginState.isEmpty())
            headers.insert(QStringLiteral("AI-Gateway-Uid"), record.userId);
    }
    return headers;
}

// Each path that sends nothing emits finished() once, with a code of Outcome: -7 when stopped, -4
// when the network set-up fails. Once a request is sent, finished() is left to the handling of its
// reply.
void KAiReflowWorker::startReflowRequest(const QString &preEditUrl, const QString &postEditUrl)
{
    if (m_cancelled.load()) {
        Q_EMIT finished(-7, stoppedMessage());
        return;
    }
    AiReflowRequestBody requestBody;
    requestBody.pdfUrl = preEditUrl;
    requestBody.pdfSavedUrl = postEditUrl;
    requestBody.useVlm = true;
    requestBody.modify = { m_modify };
    const QByteArray body = serializeRequestBody(requestBody);

    if (!m_network) {
        Q_EMIT finished(-4, QStringLiteral("Network manager unavailable"));
        return;
    }
    readProxySettings();
    m_network->setProxy(makeProxy());
    AiNetworkRequest *request = m_network->createRequest(gatewayEndpoint());
    if (!request) {
        Q_EMIT finished(-4, QStringLiteral("Failed to create network request"));
        return;
    }
    request->setMethod(pavlink::MethodPost);
    request->setHeaders(gatewayHeaders(m_requestId));
    request->setBody(body, QStringLiteral("application/json"));
    // In milliseconds, so 120000 is two minutes.
    request->setTimeout(120000);
    request->setScene(QStringLiteral("ai_reflow"));

    m_requestStartMs = QDateTime::currentMSecsSinceEpoch();
    // Raised before sending, so that code running as soon as the request leaves already sees it in
    // flight. The handle can only be stored after sendStreaming() has returned it.
    m_requestInFlight.store(true);
    m_activeHandle.store(m_network->sendStreaming(request));

    // The request has been handed over by now, so a missing collector costs only the usage event.
    if (usageCollector())
        postUsageEvent(QStringLiteral("ai_createrequest"), requestEventFields());
}

} // namespace lumoai
