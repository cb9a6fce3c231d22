/*
 * Turns the network error, HTTP status and body of an upload or gateway reply into one
 * ReplyAnswer: go on with a URL, or end with an outcome and a message. Transport failures are
 * judged before the body is parsed. A gateway body given as bytes is first fed to an
 * EventStreamTail, so both forms of the reply follow the same rules. Nothing is kept between
 * calls.
 */
#include "service/replies.h"

#include "service/eventstream.h"
#include "service/json.h"

#include <QtCore/QJsonObject>
#include <QtCore/QUrl>

namespace lumoai {

namespace {

// The gateway's own result codes.
constexpr int gatewayDone = 200;
constexpr int gatewayDoneFromCache = 200002;
constexpr int gatewayDonePartly = 200003;
constexpr int gatewayAlreadyOptimal = 200004;

ReplyAnswer ending(Outcome outcome, const QString &message)
{
    ReplyAnswer answer;
    answer.outcome = outcome;
    answer.message = message;
    return answer;
}

ReplyAnswer going(const QString &url)
{
    ReplyAnswer answer;
    answer.proceed = true;
    answer.url = url;
    return answer;
}

} // namespace

// Other 2xx codes fail too: a 204 has no body to take a URL from.
bool isHttpSuccess(int status)
{
    return status == 200 || status == 201;
}

ReplyAnswer interpretUploadReply(int networkError, int httpStatus, const QByteArray &body)
{
    if (networkError != 0 || !isHttpSuccess(httpStatus))
        return ending(Outcome::UploadFailed, QStringLiteral("Upload failed: HTTP %1").arg(httpStatus));

    const QJsonObject object = parseUntrustedJson(body).document.object();
    QString url = object.value(QLatin1String("url")).toString();
    // "msg" may hold the URL or an error text. With {"msg":"quota exceeded"} the text has no http
    // scheme, is refused as a URL and becomes the failure message below.
    if (url.isEmpty())
        url = object.value(QLatin1String("msg")).toString();
    const QUrl parsed(url, QUrl::TolerantMode);
    const bool accepted = parsed.isValid()
        && (parsed.scheme() == QLatin1String("http") || parsed.scheme() == QLatin1String("https"))
        && !parsed.host().isEmpty();
    if (accepted)
        return going(url);
    const QString message = object.value(QLatin1String("msg")).toString();
    return ending(Outcome::UploadFailed,
                  message.isEmpty() ? QStringLiteral("Upload completed but no URL returned")
                                    : message);
}

ReplyAnswer interpretGatewayReply(int networkError, int httpStatus, const QByteArray &body)
{
    EventStreamTail tail(maxStreamTailBytes);
    tail.append(body);
    return interpretGatewayReply(networkError, httpStatus, tail);
}

ReplyAnswer interpretGatewayReply(int networkError, int httpStatus, const EventStreamTail &tail)
{
    // Comes before the overflow check, so an oversized error page still reports its status.
    if (networkError != 0 || !isHttpSuccess(httpStatus)) {
        return ending(Outcome::GatewayError,
                      QStringLiteral("HTTP %1: %2")
                          .arg(httpStatus)
                          .arg(QString::fromUtf8(tail.head())));
    }
    // An overflowed stream is never parsed, even if the retained part holds a result.
    if (tail.overflowed())
        return ending(Outcome::GatewayError, QStringLiteral("Gateway reply too large"));
    const AiReflowResult result = parseEventStream(tail.retained());
    // Needs no URL, so it is settled before the codes that do.
    if (result.code == gatewayAlreadyOptimal)
        return ending(Outcome::NothingToChange, QStringLiteral("Already optimal"));
    if (result.code == gatewayDone || result.code == gatewayDoneFromCache
        || result.code == gatewayDonePartly) {
        if (result.url.isEmpty())
            return ending(Outcome::NoResult, QStringLiteral("No result URL in response"));
        return going(result.url);
    }
    // The number is filled in first, so a "%1" inside the gateway's message stays as it is.
    return ending(Outcome::GatewayError,
                  QStringLiteral("Server error %1: %2").arg(result.code).arg(result.message));
}

} // namespace lumoai
