// The re-layout of edited blocks: the page before the edit, its block's
// original box covered and the new runs drawn fitted into it; the other pages
// from the file after the edit.
#pragma once

#include "reflowrequest.h"

#include "pdf/document.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <functional>

namespace lumogw {

struct RelayoutResult
{
    int code = CodeInternal; // CodeSuccess, CodeAlreadyFits or an error code
    QString message;
    QByteArray pdf; // the corrected document, for CodeSuccess
    QJsonObject details; // how each block was fitted, for the answer's "data"
};

// How much of the body of a page a block may grow into, from the page's own
// text: the bottom margin is the distance from the lowest text to the page's
// bottom edge, held between 36 and 72 points.
qreal bodyBottom(const lumopdf::Document &page, int index);
// The same, from the page's size and its text already read.
qreal bodyBottom(const QSizeF &size, const QVector<lumopdf::TextItem> &items);

// Re-lays out every record of the request. `sameFile`: both URLs name one
// file, so the page before the edit is not there to draw on. `progress` (may
// be empty) hears of each block as its layout is found and as it is drawn.
RelayoutResult relayout(const lumopdf::Document &preEdit, const lumopdf::Document &postEdit,
                        bool sameFile, const ReflowRequest &request,
                        const std::function<void(int percent, const QString &stage)> &progress);

} // namespace lumogw
