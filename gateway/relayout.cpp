#include "relayout.h"

#include "pdf/relayout.h"

#include <QtCore/QJsonArray>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>

namespace lumogw {

namespace {

// Points to the hundredth, as they are drawn.
double rounded(qreal value)
{
    return std::round(value * 100) / 100;
}

QJsonArray boxJson(const QRectF &box)
{
    return QJsonArray { rounded(box.left()), rounded(box.top()), rounded(box.right()),
                        rounded(box.bottom()) };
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
    if (record.textUnchanged)
        return true;
    return record.hasNewBox && inside(record.newBox, record.box);
}

QString percent(qreal scale)
{
    QString text = QString::number(scale * 100, 'f', 1);
    if (text.endsWith(QLatin1String(".0")))
        text.chop(2);
    return text + QStringLiteral(" %");
}

} // namespace

qreal bodyBottom(const lumopdf::Document &page, int index)
{
    return lumopdf::bodyBottom(page, index);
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

    // The file after the edit, with each page that holds a block in place
    // of its own: the page before the edit, copied straight into it, where
    // the blocks of the page are patched on in order. Made when the first
    // block's page is found fit to lay out.
    std::vector<int> replaced;
    for (const BlockRecord &record : request.records)
        if (!alreadyFits(record)
            && std::find(replaced.begin(), replaced.end(), record.index) == replaced.end())
            replaced.push_back(record.index);
    lumopdf::Document corrected;
    std::vector<int> copied; // the pages already in place
    // What the page before the edit is laid out in: the request's language,
    // else the file's.
    QString language = request.language;
    if (language.isEmpty())
        language = preEdit.language();
    if (language.isEmpty())
        language = QStringLiteral("en-US");
    QJsonArray blocks;
    QStringList summary;
    for (int i = 0; i < request.records.size(); ++i) {
        const BlockRecord &record = request.records[i];
        const auto where = [i] { return QStringLiteral("modify[%1]").arg(i); };
        if (alreadyFits(record))
            continue;
        const int rotation = preEdit.pageRotation(record.index);
        if (rotation != 0)
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1: page %2 is rotated by %3 degrees; only unrotated "
                                       "pages are re-laid out")
                            .arg(where())
                            .arg(record.index + 1)
                            .arg(rotation));
        const QSizeF size = preEdit.pageSize(record.index);
        const QRectF frame(QPointF(0, 0), size);
        if (!inside(record.box, frame))
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1.bbox [%2, %3, %4, %5] does not lie on the page of %6 x "
                                       "%7 points")
                            .arg(where())
                            .arg(record.box.left())
                            .arg(record.box.top())
                            .arg(record.box.right())
                            .arg(record.box.bottom())
                            .arg(size.width())
                            .arg(size.height()));
        QString error;
        if (!corrected.isValid()) {
            std::vector<int> all;
            for (int p = 0; p < postCount; ++p)
                all.push_back(p);
            corrected = postEdit.extract(all, &error, replaced);
            if (!corrected.isValid())
                return fail(CodeInternal,
                            QStringLiteral("cannot read the file after the edit: %1").arg(error));
        }
        if (std::find(copied.begin(), copied.end(), record.index) == copied.end()) {
            if (!corrected.replacePages({ record.index }, preEdit, { record.index }, &error))
                return fail(CodeInternal,
                            QStringLiteral("cannot read page %1 of the file before "
                                           "the edit: %2")
                                .arg(record.index + 1)
                                .arg(error));
            copied.push_back(record.index);
        }

        // No lock around the layout and the drawing: QtGui's font database
        // locks itself, its font engines and caches are per thread, and the
        // QPdfWriter and its painter belong to this request alone (a
        // process-wide lock here made 8 clients barely 2x one; see
        // bench/bench_gateway). What lumopdf caches across requests guards
        // itself.
        lumopdf::BlockOptions options;
        options.language = language;
        const lumopdf::BlockFix fix
            = lumopdf::fixBlock(corrected, record.index, record.box, record.newRuns, options);
        // A page beyond the scan's budget is refused, not half-read.
        if (fix.unreadable)
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1: page %2 cannot be read: %3")
                            .arg(where())
                            .arg(record.index + 1)
                            .arg(fix.message));
        if (!fix.drawn && !fix.fit.fits())
            return fail(CodeCannotLayOut,
                        QStringLiteral("%1: the new text does not fit: at %2 of its size it %3 "
                                       "(down to y %4, above the next text or the page's body "
                                       "end)")
                            .arg(where())
                            .arg(percent(fix.fit.scale))
                            .arg(fix.message)
                            .arg(fix.maximumBottom, 0, 'f', 1));
        if (!fix.drawn)
            return fail(CodeInternal,
                        QStringLiteral("%1: cannot draw the block: %2").arg(where(), fix.message));
        if (progress)
            progress(20 + 60 * (i + 1) / request.records.size(), QStringLiteral("layout"));

        const lumopdf::FitResult &fit = fix.fit;
        qreal largest = 0;
        qreal drawnLargest = 0;
        QJsonArray sizes;
        for (int r = 0; r < record.newRuns.size(); ++r) {
            const qreal drawn = r < fix.sizes.size() ? fix.sizes[r] : record.newRuns[r].size;
            sizes.append(rounded(drawn));
            if (record.newRuns[r].size > largest) {
                largest = record.newRuns[r].size;
                drawnLargest = drawn;
            }
        }
        // The scale of what is drawn: the largest run's drawn size to its own.
        const double scale
            = largest > 0 ? std::round(drawnLargest / largest * 10000) / 10000 : 1.0;
        QJsonObject block;
        block.insert(QStringLiteral("index"), record.index);
        block.insert(QStringLiteral("fit"),
                     fit.kind == lumopdf::FitResult::AsIs         ? QStringLiteral("as-is")
                         : fit.kind == lumopdf::FitResult::Shrunk ? QStringLiteral("shrunk")
                                                                  : QStringLiteral("grown"));
        block.insert(QStringLiteral("strategy"), fix.strategy);
        block.insert(QStringLiteral("scale"), scale);
        block.insert(QStringLiteral("sizes"), sizes);
        // Per run: the font drawn with, and whether it is the document's own.
        block.insert(QStringLiteral("fonts"), QJsonArray::fromStringList(fix.fonts));
        QJsonArray embedded;
        for (const bool own : fix.embedded)
            embedded.append(own);
        block.insert(QStringLiteral("embedded"), embedded);
        // A scanned page's text layer, set invisible again over its image.
        block.insert(QStringLiteral("invisible"), fix.invisible);
        block.insert(QStringLiteral("lines"), fit.lines);
        block.insert(QStringLiteral("hyphens"), fit.hyphens);
        block.insert(QStringLiteral("language"), fix.language);
        block.insert(QStringLiteral("shrunk"), fit.scale < 1.0);
        block.insert(QStringLiteral("grown"), fit.kind == lumopdf::FitResult::Grown);
        block.insert(QStringLiteral("bbox"), boxJson(fit.box));
        blocks.append(block);
        QStringList fonts = fix.fonts;
        fonts.removeDuplicates();
        summary << QStringLiteral("%1 at %2 in %3")
                       .arg(fix.strategy, percent(scale), fonts.join(QStringLiteral(" and ")));
    }

    if (progress)
        progress(90, QStringLiteral("render"));
    QString error;
    result.pdf = corrected.toData(&error);
    if (result.pdf.isEmpty())
        return fail(CodeInternal, QStringLiteral("cannot write the result: %1").arg(error));
    result.code = CodeSuccess;
    result.message = QStringLiteral("re-laid out: ") + summary.join(QStringLiteral(", "));
    result.details.insert(QStringLiteral("blocks"), blocks);
    return result;
}

} // namespace lumogw
