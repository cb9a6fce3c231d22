#include "relayout.h"

#include "pdf/patch.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <algorithm>
#include <map>

namespace lumogw {

namespace {

const qreal minimumMargin = 36;
const qreal maximumMargin = 72;
const qreal neighbourGap = 2; // points kept free above the next text below

QJsonArray boxJson(const QRectF &box)
{
    return QJsonArray { qRound(box.left()), qRound(box.top()), qRound(box.right()),
                        qRound(box.bottom()) };
}

bool inside(const QRectF &inner, const QRectF &outer)
{
    return inner.left() >= outer.left() - 0.5 && inner.top() >= outer.top() - 0.5
        && inner.right() <= outer.right() + 0.5 && inner.bottom() <= outer.bottom() + 0.5;
}

// The record needs no change: the block after the edit keeps within its
// original box, or its text did not change at all.
bool alreadyFits(const BlockRecord &record)
{
    if (record.hasNewBox && record.newBox.isNull())
        return true; // nothing to lay out
    if (record.originalJson == record.newJson)
        return true;
    return record.hasNewBox && inside(record.newBox, record.box);
}

// The top of the nearest text below the box that shares some of its width:
// the block may grow down to just above it.
qreal nextTextBelow(const QVector<lumopdf::TextItem> &items, const QRectF &box, qreal fallback)
{
    qreal limit = fallback;
    for (const lumopdf::TextItem &item : items) {
        if (box.contains(item.box.center()))
            continue; // the block's own text
        if (item.box.right() <= box.left() || item.box.left() >= box.right())
            continue;
        if (item.box.top() < box.bottom() - 0.5)
            continue;
        limit = qMin(limit, item.box.top() - neighbourGap);
    }
    return limit;
}

QString percent(qreal scale)
{
    return QString::number(scale * 100, 'f', 1).remove(QRegularExpression(QStringLiteral("\\.0$")))
        + QStringLiteral(" %");
}

} // namespace

qreal bodyBottom(const QSizeF &size, const QVector<lumopdf::TextItem> &items)
{
    qreal lowest = 0;
    for (const lumopdf::TextItem &item : items)
        lowest = qMax(lowest, item.box.bottom());
    const qreal margin = qBound(minimumMargin, size.height() - lowest, maximumMargin);
    return size.height() - margin;
}

qreal bodyBottom(const lumopdf::Document &page, int index)
{
    return bodyBottom(page.pageSize(index), page.textItems(index));
}

RelayoutResult relayout(const lumopdf::Document &preEdit, const lumopdf::Document &postEdit,
                        bool sameFile, const ReflowRequest &request,
                        const std::function<void(int, const QString &)> &progress)
{
    RelayoutResult result;
    const auto fail = [&result](int code, const QString &message) {
        result.code = code;
        result.message = message;
        result.pdf.clear();
        return result;
    };
    const int preCount = preEdit.pageCount();
    const int postCount = postEdit.pageCount();

    bool nothingToDo = true;
    for (int i = 0; i < request.records.size(); ++i) {
        const BlockRecord &record = request.records[i];
        if (record.index >= preCount || record.index >= postCount)
            return fail(CodeCannotLayOut,
                        QStringLiteral("modify[%1].index %2: the file before the edit has %3 "
                                       "pages and the file after it %4")
                            .arg(i)
                            .arg(record.index)
                            .arg(preCount)
                            .arg(postCount));
        if (!alreadyFits(record))
            nothingToDo = false;
    }
    if (nothingToDo) {
        result.code = CodeAlreadyFits;
        result.message = QStringLiteral("the edited text already fits its original box");
        return result;
    }
    // The edited text would show through wherever it ran past its box.
    if (sameFile)
        return fail(CodeCannotLayOut,
                    QStringLiteral("pdf_url and pdf_saved_url are the same file: the pages "
                                   "before the edit are needed to re-lay out the block"));

    // One page of the file before the edit per page that holds a block; the
    // blocks of one page are patched onto it in order.
    std::map<int, lumopdf::Document> patched;
    QJsonArray blocks;
    for (int i = 0; i < request.records.size(); ++i) {
        const BlockRecord &record = request.records[i];
        const QString where = QStringLiteral("modify[%1]").arg(i);
        if (alreadyFits(record))
            continue;
        auto found = patched.find(record.index);
        if (found == patched.end()) {
            QString error;
            lumopdf::Document page = preEdit.extract({ record.index }, &error);
            if (!page.isValid())
                return fail(CodeInternal,
                            QStringLiteral("cannot read page %1 of the file before "
                                           "the edit: %2")
                                .arg(record.index + 1)
                                .arg(error));
            found = patched.emplace(record.index, page).first;
        }
        lumopdf::Document &page = found->second;
        if (page.pageRotation(0) != 0)
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1: page %2 is rotated by %3 degrees; only unrotated "
                                       "pages are re-laid out")
                            .arg(where)
                            .arg(record.index + 1)
                            .arg(page.pageRotation(0)));
        const QSizeF size = page.pageSize(0);
        const QRectF frame(QPointF(0, 0), size);
        if (!inside(record.box, frame))
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1.bbox [%2, %3, %4, %5] does not lie on the page of %6 x "
                                       "%7 points")
                            .arg(where)
                            .arg(record.box.left())
                            .arg(record.box.top())
                            .arg(record.box.right())
                            .arg(record.box.bottom())
                            .arg(size.width())
                            .arg(size.height()));

        // The page's text is read once (pure qpdf work, outside the lock);
        // a page beyond the scan's budget is refused here, not half-read.
        QString scanError;
        const QVector<lumopdf::TextItem> items = page.textItems(0, &scanError);
        if (!scanError.isEmpty())
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1: page %2 cannot be read: %3")
                            .arg(where)
                            .arg(record.index + 1)
                            .arg(scanError));
        lumopdf::FitOptions options;
        const qreal body = bodyBottom(size, items);
        options.maximumBottom = qMax(record.box.bottom(), nextTextBelow(items, record.box, body));
        // Taking the old text out is qpdf's work on this request's own copy
        // of the page: it needs no lock either. (Wasted when the text turns
        // out not to fit, but then the page is thrown away.)
        if (page.removeText(0, record.box, &scanError) < 0)
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1: page %2 cannot be read: %3")
                            .arg(where)
                            .arg(record.index + 1)
                            .arg(scanError));

        // No lock around the layout and the drawing: QtGui's font database
        // locks itself, its font engines and caches are per thread, and the
        // QPdfWriter and its painter belong to this request alone. (A
        // process-wide lock here made 8 clients barely 2x one; see
        // bench/bench_gateway.) Whatever lumopdf's layout caches across
        // requests must guard itself.
        const lumopdf::FitResult fit = lumopdf::fitText(record.newRuns, record.box, options);
        if (!fit.fits())
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1: the new text does not fit: at %2 of its size it needs "
                                       "%3 points of height, and the box can grow to %4 points "
                                       "only (down to y %5, above the next text or the page's "
                                       "body end)")
                            .arg(where)
                            .arg(percent(fit.scale))
                            .arg(fit.height, 0, 'f', 1)
                            .arg(options.maximumBottom - record.box.top(), 0, 'f', 1)
                            .arg(options.maximumBottom, 0, 'f', 1));

        lumopdf::PagePatch patch;
        patch.cover = record.box;
        patch.runs = record.newRuns;
        patch.box = fit.box;
        patch.scale = fit.scale;
        patch.removeCoveredText = false; // done above
        QString error;
        if (!lumopdf::applyPatch(page, 0, patch, &error))
            return fail(CodeInternal,
                        QStringLiteral("%1: cannot draw the block: %2").arg(where, error));
        if (progress)
            progress(20 + 60 * (i + 1) / request.records.size(), QStringLiteral("layout"));

        QJsonObject block;
        block.insert(QStringLiteral("index"), record.index);
        block.insert(QStringLiteral("fit"),
                     fit.kind == lumopdf::FitResult::AsIs         ? QStringLiteral("as-is")
                         : fit.kind == lumopdf::FitResult::Shrunk ? QStringLiteral("shrunk")
                                                                  : QStringLiteral("grown"));
        block.insert(QStringLiteral("scale"), fit.scale);
        block.insert(QStringLiteral("bbox"), boxJson(fit.box));
        blocks.append(block);
    }

    // The file after the edit, with each patched page in place of its own.
    QString error;
    std::vector<int> all;
    for (int p = 0; p < postCount; ++p)
        all.push_back(p);
    lumopdf::Document corrected = postEdit.extract(all, &error);
    if (!corrected.isValid())
        return fail(CodeInternal,
                    QStringLiteral("cannot read the file after the edit: %1").arg(error));
    for (const auto &entry : patched) {
        if (!corrected.replacePages({ entry.first }, entry.second, &error))
            return fail(
                CodeInternal,
                QStringLiteral("cannot put page %1 in place: %2").arg(entry.first + 1).arg(error));
    }
    if (progress)
        progress(90, QStringLiteral("render"));
    result.pdf = corrected.toData(&error);
    if (result.pdf.isEmpty())
        return fail(CodeInternal, QStringLiteral("cannot write the result: %1").arg(error));
    result.code = CodeSuccess;
    QStringList summary;
    for (const QJsonValue &value : blocks) {
        const QJsonObject block = value.toObject();
        summary << QStringLiteral("%1 at %2")
                       .arg(block.value(QStringLiteral("fit")).toString(),
                            percent(block.value(QStringLiteral("scale")).toDouble()));
    }
    result.message = QStringLiteral("re-laid out: ") + summary.join(QStringLiteral(", "));
    result.details.insert(QStringLiteral("blocks"), blocks);
    return result;
}

} // namespace lumogw
