// What the worker sends to the AI gateway about the edited block.
#pragma once

#include "api/reflowtypes.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

namespace lumoai {

// One modification of one block: its box and runs before the edit, and after.
struct AiReflowModifyRecord
{
    int index = 0;
    AiReflowBox box;
    AiReflowBox newBox;
    bool hasNewBox = false;
    QVector<AiReflowTextRun> originalTexts;
    QVector<AiReflowTextRun> newTexts;
};

// The runs of a block's text blocks, in order.
QVector<AiReflowTextRun> runsOf(const AiReflowPageBlock &block);

// The change description of a request: the first block's box and runs, the
// second block's box and runs. The new box is all zero when the edit removed
// every text block, which means there is nothing to lay out.
AiReflowModifyRecord modifyRecordFor(const AiReflowPageBlock &first,
                                     const AiReflowPageBlock &second);

} // namespace lumoai

namespace lumoai {

// The body of the reflow request.
struct AiReflowRequestBody
{
    QString pdfUrl;
    QString pdfSavedUrl;
    QString pdfContent;
    bool useVlm = true;
    QVector<AiReflowModifyRecord> modify;
};

// Rounds to two decimals, halves toward positive infinity: 0.125 -> 0.13,
// -0.125 -> -0.12, -0.126 -> -0.13.
double roundToHundredths(double value);

QJsonObject runToJson(const AiReflowTextRun &run);
QJsonArray boxToJson(const AiReflowBox &box);
QJsonObject recordToJson(const AiReflowModifyRecord &record);
// Compact UTF-8 JSON; keys in ascending order within each object.
QByteArray serializeRequestBody(const AiReflowRequestBody &body);

// The multipart form of one page upload; contentType, when given, receives
// the matching "multipart/form-data; boundary=..." value.
QByteArray buildMultipartBody(const QByteArray &fileData, const QString &fileName,
                              const QString &fsha, QString *contentType);

// The gateway headers of a request; "AI-Gateway-Uid" only while the host
// describes a signed-in user.
QMap<QString, QVariant> gatewayHeaders(const QString &requestId);

} // namespace lumoai
