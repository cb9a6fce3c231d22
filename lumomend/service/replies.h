// What the upload endpoint's and the gateway's replies mean for the request:
// go on with a URL, or end with an outcome.
#pragma once

#include "service/outcome.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace lumoai {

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

} // namespace lumoai
