/*
 * Turns the state of a block before and after an edit into the JSON body, upload form and headers
 * sent over HTTP. Data runs one way: two page blocks become a modify record, the caller puts
 * records into a request body, and serializing walks down through records, boxes and runs. The
 * upload form and the gateway headers are built separately from that chain. Nothing is kept
 * between calls; apart from their arguments, the functions read the clock for the form's boundary
 * and the application object for the user id.
 */
#include "service/requestbody.h"

#include "events/usageevents.h"

#include "nzolite/kcoreapplication.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

#include <climits>

namespace lumoai {

QVector<AiReflowTextRun> runsOf(const AiReflowPageBlock &block)
{
    QVector<AiReflowTextRun> runs;
    runs.reserve(block.texts.size());
    for (const AiReflowTextBlock &text : block.texts)
        runs.push_back(text.run);
    return runs;
}

AiReflowModifyRecord modifyRecordFor(const AiReflowPageBlock &first,
                                     const AiReflowPageBlock &second)
{
    AiReflowModifyRecord record;
    record.index = 0;
    record.box = first.bounds;
    record.newBox = second.bounds;
    // Only an edit that emptied a block with texts zeroes the new box. If both blocks have no
    // texts, the second block's bounds are kept. hasNewBox is set either way, so the zero box is
    // still sent and can be told from a missing one.
    if (!first.texts.isEmpty() && second.texts.isEmpty())
        record.newBox = AiReflowBox {};
    record.hasNewBox = true;
    record.originalTexts = runsOf(first);
    record.newTexts = runsOf(second);
    return record;
}

} // namespace lumoai

namespace lumoai {

// Works on value x 100 as an integer and divides back at the end. The bounds stay one short of the
// int limits because the code below still adds 0.5 or subtracts 1 before converting.
double roundToHundredths(double value)
{
    // The nearest 32-bit integer of value x 100; values beyond its range are
    // held at its ends rather than overflowing.
    const double x = qBound(double(INT_MIN) + 1, value * 100.0, double(INT_MAX) - 1);
    int n = 0;
    if (x >= 0) {
        n = int(x + 0.5);
    } else {
        // int() cuts toward zero, which would round negatives the wrong way, so x is first shifted
        // by a whole number k to be positive. For -0.125, x is -12.5 and k is -13; int(0.5 + 0.5)
        // is 1, and 1 - 13 gives -12, so -0.12. For -12.6, int(0.4 + 0.5) is 0, giving -13.
        const int k = int(x - 1);
        n = int(x - k + 0.5) + k;
    }
    return n / 100.0;
}

QJsonObject runToJson(const AiReflowTextRun &run)
{
    QJsonObject object;
    object.insert(QLatin1String("content"), run.content);
    object.insert(QLatin1String("font"), run.font);
    // The size goes out as a string with exactly one decimal, 12 as "12.0", unlike the indents and
    // leading below, which are JSON numbers.
    object.insert(QLatin1String("font_size"), QString::number(run.fontSize, 'f', 1));
    object.insert(QLatin1String("italic"), run.italic);
    object.insert(QLatin1String("bold"), run.bold);
    object.insert(QLatin1String("color"), run.color);
    object.insert(QLatin1String("underline"), run.underline);
    object.insert(QLatin1String("strikethrough"), run.strikethrough);
    object.insert(QLatin1String("superscript"), run.superscript);
    object.insert(QLatin1String("subscript"), run.subscript);
    object.insert(QLatin1String("align"), run.align);
    object.insert(QLatin1String("first_line_indent"), roundToHundredths(run.firstLineIndent));
    object.insert(QLatin1String("line_indent"), roundToHundredths(run.lineIndent));
    object.insert(QLatin1String("leading"), roundToHundredths(run.leading));
    return object;
}

QJsonArray boxToJson(const AiReflowBox &box)
{
    return QJsonArray { box.left, box.top, box.right, box.bottom };
}

QJsonObject recordToJson(const AiReflowModifyRecord &record)
{
    QJsonObject object;
    object.insert(QLatin1String("index"), record.index);
    object.insert(QLatin1String("bbox"), boxToJson(record.box));
    // Without a new box the key is left out altogether, whereas both text arrays are written even
    // when empty.
    if (record.hasNewBox)
        object.insert(QLatin1String("new_bbox"), boxToJson(record.newBox));
    QJsonArray original;
    for (const AiReflowTextRun &run : record.originalTexts)
        original.append(runToJson(run));
    QJsonArray changed;
    for (const AiReflowTextRun &run : record.newTexts)
        changed.append(runToJson(run));
    object.insert(QLatin1String("ori_texts"), original);
    object.insert(QLatin1String("new_texts"), changed);
    return object;
}

QByteArray serializeRequestBody(const AiReflowRequestBody &body)
{
    QJsonObject object;
    // Each of the three PDF fields is sent only when filled. Nothing here checks that at least one
    // is, so that choice rests with the caller; use_vlm and modify are always present.
    if (!body.pdfUrl.isEmpty())
        object.insert(QLatin1String("pdf_url"), body.pdfUrl);
    if (!body.pdfSavedUrl.isEmpty())
        object.insert(QLatin1String("pdf_saved_url"), body.pdfSavedUrl);
    if (!body.pdfContent.isEmpty())
        object.insert(QLatin1String("pdf_content"), body.pdfContent);
    object.insert(QLatin1String("use_vlm"), body.useVlm);
    QJsonArray records;
    for (const AiReflowModifyRecord &record : body.modify)
        records.append(recordToJson(record));
    object.insert(QLatin1String("modify"), records);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray buildMultipartBody(const QByteArray &fileData, const QString &fileName,
                              const QString &fsha, QString *contentType)
{
    const QByteArray boundary = QByteArrayLiteral("----AiReflowBoundary")
        + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    const QByteArray crlf = QByteArrayLiteral("\r\n");
    QByteArray body;
    // The extra 512 bytes are room for the form text around the file; a longer file name only
    // makes the array grow.
    body.reserve(fileData.size() + 512);
    body += "--" + boundary + crlf;
    body += QByteArrayLiteral("Content-Disposition: form-data; name=\"fsha\"") + crlf + crlf;
    body += fsha.toLatin1() + crlf;
    body += "--" + boundary + crlf;
    body += QByteArrayLiteral("Content-Disposition: form-data; name=\"file\"; filename=\"");
    body += fileName.toUtf8();
    body += "\"" + crlf;
    body += QByteArrayLiteral("Content-Type: application/pdf") + crlf + crlf;
    body += fileData;
    // This line break belongs to the delimiter that follows, not to the file, so the PDF bytes
    // arrive unchanged.
    body += crlf;
    // In the body each delimiter is the boundary with two dashes in front, and the last has two
    // more behind. The header value below carries the bare boundary; both must come from the same
    // variable or the form can't be parsed.
    body += "--" + boundary + "--" + crlf;
    if (contentType)
        *contentType = QStringLiteral("multipart/form-data; boundary=") + QLatin1String(boundary);
    return body;
}

QMap<QString, QVariant> gatewayHeaders(const QString &requestId)
{
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    headers.insert(QStringLiteral("Client-Request-Id"), requestId);
    headers.insert(QStringLiteral("AI-Gateway-Product-Name"), usage::productName());
    headers.insert(QStringLiteral("AI-Gateway-Intention-Code"), usage::intentionCode());
    headers.insert(QStringLiteral("AI-Gateway-Audit-From"), QStringLiteral("AI_ZUV_AI_ORGANIZE"));
    // The cast gives null when there is no application object or it is not the host's own class;
    // the headers then go out without a user id.
    KCoreApplication *app = qobject_cast<KCoreApplication *>(QCoreApplication::instance());
    if (IUserInfoProvider *provider = app ? app->userInfoProvider() : nullptr) {
        KUserInfoRecord record;
        if (provider->getUserInfo(record) && !record.loginState.isEmpty())
            headers.insert(QStringLiteral("AI-Gateway-Uid"), record.userId);
    }
    return headers;
}

} // namespace lumoai
