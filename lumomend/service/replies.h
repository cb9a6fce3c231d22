// What the upload endpoint's and the gateway's replies mean for the request:
// go on with a URL, or end with an outcome.
#pragma once

#include "service/eventstream.h"
#include "service/outcome.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace lumoai {

// What the add-on keeps of a reply at most. The stream's decisive data line
// and an upload's answer are small; a reply beyond these is a failure.
constexpr int maxStreamTailBytes = 1024 * 1024;
constexpr int maxUploadReplyBytes = 64 * 1024;

// The HTTP statuses the add-on takes as success: 200 and 201.
bool isHttpSuccess(int status);

struct ReplyAnswer
{
    bool proceed = false; // true: go on with url
    QString url;
    Outcome outcome = Outcome::LocalFailure; // when not proceeding
    QString message;
};

// The upload endpoint's JSON answer: the stored file's http(s) URL in "url"
// (or "msg"); otherwise UploadFailed with the endpoint's "msg" when it gave one.
ReplyAnswer interpretUploadReply(int networkError, int httpStatus, const QByteArray &body);

// The gateway's complete event stream: the result's URL to download, or the
// outcome (nothing to change, no result, gateway error).
ReplyAnswer interpretGatewayReply(int networkError, int httpStatus, const QByteArray &body);
// The same for a stream that was kept as it arrived; one that overflowed its
// limit is a gateway error.
ReplyAnswer interpretGatewayReply(int networkError, int httpStatus, const EventStreamTail &tail);

} // namespace lumoai
