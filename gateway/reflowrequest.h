// The body of the add-on's reflow request, read and checked field by field.
// Every refusal names the field and says what was expected.
#pragma once

#include "pdf/textlayout.h"

#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QVector>

namespace lumogw {

// Codes of the final data line, besides the add-on's success codes 200 and
// 200004; the numbers follow the HTTP statuses of the same meaning.
enum GatewayCode {
    CodeSuccess = 200,
    CodeAlreadyFits = 200004,
    CodeProgress = 100,
    CodeBadRequest = 400,
    CodeNotFound = 404,
    CodeTooLarge = 413,
    CodeUnsupportedMediaType = 415,
    CodeCannotLayOut = 422,
    CodeInternal = 500,
    CodeInsufficientStorage = 507, // the upload store is full
};

struct BlockRecord
{
    int index = 0; // page of the uploaded files that holds the block
    QRectF box; // "bbox": [left, top, right, bottom], page points, y downward
    QRectF newBox; // "new_bbox"; all zero when absent or zero
    bool hasNewBox = false;
    QVector<lumopdf::TextRun> originalRuns; // "ori_texts"
    QVector<lumopdf::TextRun> newRuns; // "new_texts"
    // The texts after the edit ask for the same runs as before it.
    bool textUnchanged = false;
};

struct ReflowRequest
{
    QString pdfUrl; // the pages before the edit
    QString pdfSavedUrl; // the pages after the edit
    bool useVlm = true;
    // "language": of the hyphenation dictionary ("en-US"); empty takes the
    // document's own /Lang.
    QString language;
    QVector<BlockRecord> records;
};

struct RequestError
{
    int code = CodeBadRequest;
    QString message;
};

// The most characters the new texts of one block may hold together: a dense
// page holds a few thousand; layout time grows with the text, under a lock
// that other requests wait on.
const int maximumBlockCharacters = 20000;

// Reads the body in one pass, keeping only what the request is made of; a
// body of N bytes costs a few times N while it is read, whatever it holds.
bool parseReflowRequest(const QByteArray &body, ReflowRequest *request, RequestError *error);

// Host value formats, read leniently: an unknown colour is black, an unknown
// alignment is left.
QColor parseColor(const QString &text);
Qt::Alignment parseAlignment(const QString &text);

} // namespace lumogw
