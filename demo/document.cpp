#include "document.h"

#include "editrun.h"
#include "fixrequest.h"

#include "pdf/document.h"
#include "pdf/fonts/fontname.h"
#include "pdf/relayout.h"
#include "pdf/textlayout.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>

#include <poppler-qt5.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace lumodemo {

namespace {

// Ligatures come out of the renderer as single characters; the editor and
// the checks work on the letters.
QString spelledOut(QString text)
{
    for (int i = text.size() - 1; i >= 0; --i) {
        const ushort code = text.at(i).unicode();
        if (code >= 0xFB00 && code <= 0xFB06)
            text.replace(i, 1, text.mid(i, 1).normalized(QString::NormalizationForm_KC));
    }
    return text;
}

QString fromUtf8(const std::vector<char> &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

// How much the words of `block` look like what `box` draws: the width they
// share with it, each word weighed by how near its middle is to the box's
// middle vertically. The words of the line an item draws share its band;
// a line of another block that runs over it sits off that band, even when
// it covers as much of it.
qreal coverage(const QRectF &box, const TextBlock &block)
{
    const qreal half = std::max<qreal>(box.height() / 2, 0.5);
    qreal score = 0;
    for (const TextLine &line : block.lines) {
        if (!line.box.intersects(box))
            continue;
        for (const Word &word : line.words) {
            const qreal width = std::min(word.box.right(), box.right())
                - std::max(word.box.left(), box.left());
            const qreal off = std::abs(word.box.center().y() - box.center().y());
            if (width > 0 && off < half)
                score += width * (1 - off / half);
        }
    }
    return score;
}

// Which text items of a page draw block `block`: those that look
// like its words more than any other block's; an item over no word belongs
// to the block whose box alone holds its centre.
QVector<bool> blockItems(const QVector<lumopdf::TextItem> &items, const QVector<TextBlock> &blocks,
                         int block)
{
    QVector<bool> own;
    for (const lumopdf::TextItem &item : items) {
        qreal best = 0;
        int owner = -1;
        for (int b = 0; b < blocks.size(); ++b) {
            const qreal area = coverage(item.box, blocks[b]);
            if (area > best) {
                best = area;
                owner = b;
            }
        }
        if (owner < 0) {
            for (int b = 0; b < blocks.size(); ++b) {
                if (blocks[b].box.contains(item.box.center()))
                    owner = owner < 0 ? b : -2;
            }
        }
        own << (owner == block);
    }
    return own;
}

DrawnItem drawnItem(const lumopdf::TextItem &item)
{
    return DrawnItem { item.box, item.fontSize, item.characters, item.renderMode };
}

bool sameItem(const lumopdf::TextItem &item, const DrawnItem &drawn)
{
    constexpr qreal e = 0.001;
    const QRectF &a = item.box;
    const QRectF &b = drawn.box;
    return item.characters == drawn.characters && item.renderMode == drawn.renderMode
        && std::abs(item.fontSize - drawn.fontSize) < e && std::abs(a.left() - b.left()) < e
        && std::abs(a.top() - b.top()) < e && std::abs(a.right() - b.right()) < e
        && std::abs(a.bottom() - b.bottom()) < e;
}

// Marks in `marks` (one per item) with `value` the items that are the drawn
// ones, each drawn item matched once.
void markDrawn(const QVector<lumopdf::TextItem> &items, const QVector<DrawnItem> &drawn,
               QVector<int> *marks, int value)
{
    for (const DrawnItem &d : drawn) {
        for (int i = 0; i < items.size(); ++i) {
            if ((*marks)[i] == -1 && sameItem(items[i], d)) {
                (*marks)[i] = value;
                break;
            }
        }
    }
}

// The items of `after` that are not in `before`: what a drawing added.
QVector<DrawnItem> addedItems(const QVector<lumopdf::TextItem> &before,
                              const QVector<lumopdf::TextItem> &after)
{
    QVector<DrawnItem> had;
    for (const lumopdf::TextItem &item : before)
        had << drawnItem(item);
    QVector<int> marks(after.size(), -1);
    markDrawn(after, had, &marks, 0);
    QVector<DrawnItem> added;
    for (int i = 0; i < after.size(); ++i) {
        if (marks[i] == -1)
            added << drawnItem(after[i]);
    }
    return added;
}

// Takes the text of block `block` out of page `page`, and nothing else:
// removeText takes what has its centre in a rectangle, so the rectangles
// are drawn round the block's own items, all at once or else a row at a
// time where no other item's centre falls inside, else one item at a time.
// The block's items are those the editor drew for it when it did (`drawn`),
// else those that look like its words, among the items the editor drew for
// no other block; what is left of a block the editor drew (text that could
// only be whitened) looks like that block's words before it was drawn.
// Returns the block's items as they were; `error` is set on failure.
// `drewThis` tells whether they are the editor's drawing, `undrawn` gets the
// page's items that are not (the page's own text, the block's among them
// when the editor never drew it).
QVector<lumopdf::TextItem> takeOutBlockText(lumopdf::Document &pdf, int page,
                                            const QVector<TextBlock> &blocks, int block,
                                            const QVector<DrawnBlock> &drawn, bool *drewThis,
                                            QVector<lumopdf::TextItem> *undrawn, QString *error)
{
    error->clear();
    const QVector<lumopdf::TextItem> items = pdf.textItems(page, error);
    if (!error->isEmpty())
        return {};
    // Each item's block where the editor drew it, else -1.
    QVector<int> drawer(items.size(), -1);
    *drewThis = false;
    QVector<TextBlock> owners = blocks;
    for (const DrawnBlock &d : drawn) {
        if (d.blockCount == blocks.size()) {
            markDrawn(items, d.items, &drawer, d.block);
            *drewThis = *drewThis || d.block == block;
            owners[d.block] = d.original;
        }
    }
    undrawn->clear();
    for (int i = 0; i < items.size(); ++i) {
        if (drawer[i] == -1)
            *undrawn << items[i];
    }
    QVector<bool> mine(items.size(), false);
    if (*drewThis) {
        for (int i = 0; i < items.size(); ++i)
            mine[i] = drawer[i] == block;
    } else {
        QVector<lumopdf::TextItem> rest;
        QVector<int> at;
        for (int i = 0; i < items.size(); ++i) {
            if (drawer[i] == -1) {
                rest << items[i];
                at << i;
            }
        }
        const QVector<bool> looks = blockItems(rest, owners, block);
        for (int k = 0; k < rest.size(); ++k)
            mine[at[k]] = looks[k];
    }
    QVector<lumopdf::TextItem> own;
    QVector<QPointF> others;
    for (int i = 0; i < items.size(); ++i) {
        if (mine[i])
            own << items[i];
        else
            others << items[i].box.center();
    }
    auto around = [](const QPointF &centre) {
        return QRectF(centre - QPointF(0.01, 0.01), QSizeF(0.02, 0.02));
    };
    // Rows of items by their centre's height, each as the span of its centres.
    QVector<QVector<QPointF>> rows;
    for (const lumopdf::TextItem &item : own) {
        if (!item.exactWidths)
            continue;
        const QPointF c = item.box.center();
        auto row = std::find_if(rows.begin(), rows.end(), [&](const QVector<QPointF> &r) {
            return std::abs(r.first().y() - c.y()) < 0.5;
        });
        if (row == rows.end())
            rows.append({ c });
        else
            row->append(c);
    }
    auto spanOf = [&](const QVector<QPointF> &centres) {
        QRectF span = around(centres.first());
        for (const QPointF &c : centres)
            span = span.united(around(c));
        return span;
    };
    auto clear = [&](const QRectF &span) {
        return std::none_of(others.begin(), others.end(),
                            [&](const QPointF &c) { return span.contains(c); });
    };
    // Mostly the whole block is clear of the others: one pass over the page.
    QVector<QPointF> all;
    for (const QVector<QPointF> &row : rows)
        all += row;
    if (!all.isEmpty() && clear(spanOf(all))) {
        if (pdf.removeText(page, spanOf(all), error) < 0)
            return {};
        rows.clear();
    }
    for (const QVector<QPointF> &row : rows) {
        const QRectF span = spanOf(row);
        if (clear(span)) {
            if (pdf.removeText(page, span, error) < 0)
                return {};
            continue;
        }
        for (const QPointF &c : row) {
            if (pdf.removeText(page, around(c), error) < 0)
                return {};
        }
    }
    return own;
}

// The document's faces for `runs`, drawn in place of a block's text: the
// faces of the block's own items (`own`) when they are the page's text.
// Where they are the editor's drawing, whose faces are those it drew with
// (an installed stand-in where the document's font lacked a character), a
// run takes the face of the page's own text in its font, found by name
// among the items the editor did not draw; the drawing's own faces count
// only where it was drawn in the document's programs (`drawingIsOwn`). A
// run whose font the page no longer has is set in the installed family of
// its name.
void attachOwnFaces(const QVector<lumopdf::TextItem> &own, bool drawnByEditor, bool drawingIsOwn,
                    const QVector<lumopdf::TextItem> &undrawn, QVector<lumopdf::TextRun> *runs)
{
    const QRectF everywhere(QPointF(-1e6, -1e6), QSizeF(2e6, 2e6));
    if (!drawnByEditor)
        lumopdf::attachFaces(own, everywhere, runs);
    QVector<const QVector<lumopdf::TextItem> *> sources { &undrawn };
    if (drawingIsOwn)
        sources << &own;
    for (const QVector<lumopdf::TextItem> *items : sources) {
        for (lumopdf::TextRun &run : *runs) {
            if (!run.face.isEmpty())
                continue;
            const QString key = lumopdf::fontNameKey(lumopdf::parseFontName(run.font).base);
            QVector<lumopdf::TextItem> named;
            for (const lumopdf::TextItem &item : *items) {
                if (!item.font.isEmpty() && lumopdf::fontNameKey(item.font.baseName) == key)
                    named << item;
            }
            QVector<lumopdf::TextRun> one { run };
            lumopdf::attachFaces(named, everywhere, &one);
            run.face = one.first().face;
        }
    }
}

} // namespace

struct PdfDocument::Render
{
    QByteArray pdf; // keeps the bytes the renderer reads alive
    std::unique_ptr<Poppler::Document> pages;
    QHash<int, PageText> texts;
    QHash<int, QPair<qreal, QImage>> images;
};

QVector<Word> readWords(const QByteArray &pdf, int page, QSizeF *pageSize)
{
    QVector<Word> words;
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), pdf.size()));
    if (!document || page < 0 || page >= document->pages())
        return words;
    std::unique_ptr<poppler::page> p(document->create_page(page));
    if (!p)
        return words;
    if (pageSize) {
        const poppler::rectf rect = p->page_rect();
        *pageSize = QSizeF(rect.width(), rect.height());
    }
    for (const poppler::text_box &box : p->text_list(poppler::page::text_list_include_font)) {
        const poppler::rectf r = box.bbox();
        Word word;
        word.text = spelledOut(fromUtf8(box.text().to_utf8()));
        word.box = QRectF(r.x(), r.y(), r.width(), r.height());
        word.fontName = QString::fromStdString(box.get_font_name());
        word.fontSize = box.get_font_size();
        word.rotation = box.rotation();
        if (!word.text.trimmed().isEmpty())
            words << word;
    }
    return words;
}

PdfDocument::PdfDocument(const QString &path) : m_path(QFileInfo(path).absoluteFilePath()) { }

PdfDocument::~PdfDocument() = default;

std::unique_ptr<PdfDocument> PdfDocument::open(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = tr("cannot read %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    std::unique_ptr<PdfDocument> document(new PdfDocument(path));
    if (!document->load(file.readAll(), error))
        return nullptr;
    return document;
}

bool PdfDocument::load(const QByteArray &pdf, QString *error)
{
    auto render = std::make_unique<Render>();
    render->pdf = pdf;
    render->pages.reset(Poppler::Document::loadFromData(render->pdf));
    if (!render->pages || render->pages->isLocked() || render->pages->numPages() < 1) {
        if (error)
            *error = tr("%1 is not a PDF that can be shown").arg(fileName());
        return false;
    }
    render->pages->setRenderHint(Poppler::Document::Antialiasing);
    render->pages->setRenderHint(Poppler::Document::TextAntialiasing);
    m_render = std::move(render);
    if (m_states.isEmpty())
        m_states.append(State { pdf, StateKind::Opened, tr("opened"), nullptr, 0, {}, {} });
    return true;
}

PdfDocument::Render &PdfDocument::render()
{
    if (!m_render || m_render->pdf.constData() != current().pdf.constData()) {
        QString ignored;
        load(current().pdf, &ignored);
    }
    return *m_render;
}

QString PdfDocument::fileName() const
{
    return QFileInfo(m_path).fileName();
}

int PdfDocument::pageCount() const
{
    return m_render && m_render->pages ? m_render->pages->numPages() : 0;
}

QSizeF PdfDocument::pageSize(int page) const
{
    if (!m_render || page < 0 || page >= pageCount())
        return QSizeF();
    std::unique_ptr<Poppler::Page> p(m_render->pages->page(page));
    return p ? p->pageSizeF() : QSizeF();
}

const PageText &PdfDocument::pageText(int page)
{
    Render &r = render();
    auto it = r.texts.find(page);
    if (it == r.texts.end()) {
        PageText text;
        text.words = readWords(r.pdf, page, &text.size);
        // After an edit or a fix the other blocks keep what they were, and
        // the changed block is what is left, even while it runs into a
        // neighbour: editing it again must not take in the neighbour's lines.
        const std::shared_ptr<const BlockEdit> &edit = current().edit;
        if (edit && edit->page == page)
            text.blocks = blocksAfterChange(edit->pageBefore.blocks, edit->block, text.words);
        else
            text.blocks = groupWords(text.words);
        it = r.texts.insert(page, text);
    }
    return it.value();
}

QRectF PdfDocument::body(int page)
{
    auto it = m_bodies.find(page);
    if (it != m_bodies.end())
        return it.value();
    QSizeF size;
    const QVector<Word> words = readWords(m_states.first().pdf, page, &size);
    const QRectF body = pageBody(size, groupWords(words));
    m_bodies.insert(page, body);
    return body;
}

QImage PdfDocument::renderPage(int page, qreal scale)
{
    Render &r = render();
    auto it = r.images.find(page);
    if (it != r.images.end() && qFuzzyCompare(it->first, scale))
        return it->second;
    std::unique_ptr<Poppler::Page> p(r.pages->page(page));
    if (!p)
        return QImage();
    const QImage image = p->renderToImage(72.0 * scale, 72.0 * scale);
    r.images.insert(page, qMakePair(scale, image));
    return image;
}

namespace {

// Takes the darkest pixel of `box` (page points, on an image rendered at
// `scale` pixels a point) into `darkest` where it is darker than `value`.
void darkenBy(const QImage &image, const QRectF &box, qreal scale, QColor *darkest, int *value)
{
    const QRect area
        = QRectF(box.topLeft() * scale, box.size() * scale).toAlignedRect().intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.value() < *value) {
                *value = pixel.value();
                *darkest = pixel;
            }
        }
    }
}

} // namespace

QVector<QColor> PdfDocument::wordColors(int page, const TextBlock &block)
{
    constexpr qreal scale = 2.0;
    const QImage image = renderPage(page, scale).convertToFormat(QImage::Format_RGB32);
    QVector<QColor> colors;
    for (const Word &word : block.words()) {
        // The darkest pixel is the ink: the edges of a glyph are blended
        // with the paper.
        QColor darkest = Qt::black;
        int darkestValue = 256;
        darkenBy(image, word.box, scale, &darkest, &darkestValue);
        // Grey within a few steps of black is black, as it was meant.
        if (darkest.value() < 40 && darkest.hsvSaturation() < 64)
            darkest = Qt::black;
        colors << darkest;
    }
    return colors;
}

QColor PdfDocument::blockColor(int page, const TextBlock &block)
{
    constexpr qreal scale = 2.0;
    const QImage image = renderPage(page, scale).convertToFormat(QImage::Format_RGB32);
    QColor darkest = Qt::black;
    int darkestValue = 256;
    int looked = 0;
    for (const Word &word : block.words()) {
        darkenBy(image, word.box, scale, &darkest, &darkestValue);
        if (++looked == 8)
            break;
    }
    return darkest;
}

void PdfDocument::push(State state)
{
    state.serial = m_nextSerial++;
    m_states.append(std::move(state));
    Q_EMIT changed();
}

bool PdfDocument::editBlock(int page, int block, const QString &text, QString *error)
{
    return drawEdit(page, block, text, nullptr, error);
}

bool PdfDocument::drawEdit(int page, int block, const QString &text,
                           const QVector<StyledText> *styled, QString *error)
{
    const PageText before = pageText(page);
    if (block < 0 || block >= before.blocks.size()) {
        if (error)
            *error = tr("page %1 has no block %2").arg(page + 1).arg(block + 1);
        return false;
    }
    const State &last = current();
    auto edit = std::make_shared<BlockEdit>();
    edit->page = page;
    edit->block = block;
    // Edits of one block in a row are one edit: each is made again on the
    // page before the first of them, so that the last one leaves the page as
    // one edit of its text would.
    const bool again = last.kind == StateKind::Edit && last.edit && last.edit->page == page
        && last.edit->block == block
        && last.edit->pageBefore.blocks.size() == before.blocks.size();
    edit->pageBefore = again ? last.edit->pageBefore : before;
    edit->pdfBefore = again ? last.edit->pdfBefore : last.pdf;
    edit->drawnBefore = again ? last.edit->drawnBefore : last.drawn.value(page);
    // A block the editor drew, edited again after other changes, is one
    // edit too: its fix is asked for against the page as it is with the
    // block's own text put back. The page with the editor's last drawing of
    // it would give the service that drawing's fonts (an installed stand-in
    // where the earlier text had a letter the document's font lacks) in one
    // style, and the block would come back set in them.
    const bool putBack = !again && !styled && putBackOwnText(page, block, edit.get());
    const PageText &base = edit->pageBefore;
    // A block the editor drew before is set as it was before that drawing,
    // in its place, width, style and colour: the lines drawn last time end
    // short of its edges and carry one style, and setting the new text in
    // them would narrow the block a little with every edit.
    const DrawnBlock *record = nullptr;
    for (const DrawnBlock &d : edit->drawnBefore) {
        if (d.block == block && d.blockCount == base.blocks.size())
            record = &d;
    }
    const TextBlock &old = record ? record->original : base.blocks[block];
    edit->body = body(page);
    edit->newText = text;
    edit->color = again ? last.edit->color : record ? record->color : blockColor(page, old);
    // The colours go with the words of pageBefore's block.
    edit->wordColors = again ? last.edit->wordColors
        : putBack            ? record->wordColors
                             : wordColors(page, before.blocks[block]);
    // Where pageBefore holds the editor's drawing of the block, the block's
    // own words are the ones it had before that drawing.
    if (again) {
        edit->ownWords = last.edit->ownWords;
        edit->ownColors = last.edit->ownColors;
    } else if (record) {
        edit->ownWords = record->original;
        edit->ownColors = record->wordColors;
    }

    QVector<lumopdf::TextRun> styledRuns;
    if (styled) {
        // Text put back as it was is set as the block's lines were: justified
        // text justified, so its words stand about where they stood.
        const QString align = blockAlignment(old);
        const Qt::Alignment alignment = align == QLatin1String("justify") ? Qt::AlignJustify
            : align == QLatin1String("right")                             ? Qt::AlignRight
            : align == QLatin1String("center")                            ? Qt::AlignHCenter
                                                                          : Qt::AlignLeft;
        for (const StyledText &piece : *styled) {
            styledRuns << drawingRun(piece.style, piece.text);
            styledRuns.last().align = alignment;
        }
    } else {
        styledRuns << drawingRun(editStyle(old, edit->color), text);
    }
    // Drawn as the service draws a block (its fonts, the document's own
    // where they hold the text, exact sizes, paragraphs), but as typed:
    // neither fitted nor hyphenated.
    lumopdf::BlockOptions options;
    options.hyphenate = false;
    // A point around the words' boxes, for glyphs that reach past them: where
    // the old text was.
    const QRectF area = old.box.adjusted(-1, -1, 1, 1);
    // Where the renderer finds the top of a line differs from where the layout
    // puts it (the font's ascent, exact against rounded), so the first patch
    // is read back and, when its text landed off the old top, drawn again
    // shifted: the new text starts where the old one did, and editing the
    // same block again does not creep down the page.
    QPointF drawAt = old.box.topLeft();
    QByteArray data;
    qreal height = 0;
    QVector<DrawnItem> drawnItems;
    bool ownPrograms = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        lumopdf::Document pdf = lumopdf::Document::fromData(edit->pdfBefore, error);
        if (!pdf.isValid())
            return false;
        // Only the block's own text goes: a block edited before may run
        // into its neighbour, and taking out (or whitening) everything in
        // its area would take the neighbour's lines with it.
        QString problem;
        bool drawnByEditor = false;
        QVector<lumopdf::TextItem> undrawn;
        const QVector<lumopdf::TextItem> own = takeOutBlockText(
            pdf, page, base.blocks, block, edit->drawnBefore, &drawnByEditor, &undrawn, &problem);
        const QVector<lumopdf::TextItem> kept
            = problem.isEmpty() ? pdf.textItems(page, &problem) : QVector<lumopdf::TextItem>();
        if (!problem.isEmpty()) {
            if (error)
                *error = problem;
            return false;
        }
        // In the block's own fonts, not in those the editor drew it with last.
        QVector<lumopdf::TextRun> runs = styledRuns;
        attachOwnFaces(own, drawnByEditor, record && record->ownPrograms, undrawn, &runs);
        // Text whose widths are not known cannot be taken out of the content;
        // it is whitened instead.
        QRectF cover;
        for (const lumopdf::TextItem &item : own) {
            if (!item.exactWidths)
                cover = cover.isNull() ? item.box : cover.united(item.box);
        }
        const lumopdf::BlockFix drawn = lumopdf::drawBlock(
            pdf, page, cover, QRectF(drawAt, QSizeF(old.box.width(), 0)), runs, options);
        if (!drawn.drawn) {
            if (error)
                *error = drawn.message;
            return false;
        }
        height = drawn.fit.height;
        ownPrograms = !drawn.embedded.isEmpty()
            && std::all_of(drawn.embedded.begin(), drawn.embedded.end(), [](bool e) { return e; });
        const QVector<lumopdf::TextItem> after = pdf.textItems(page, &problem);
        if (!problem.isEmpty()) {
            if (error)
                *error = problem;
            return false;
        }
        drawnItems = addedItems(kept, after);
        data = pdf.toData(error);
        if (data.isEmpty())
            return false;
        // The new text's own words: a neighbour whose edit runs into the
        // block's place is not where the new text landed.
        const QVector<Word> words = readWords(data, page);
        const QVector<TextBlock> found = blocksAfterChange(base.blocks, block, words);
        const QVector<Word> landing
            = found.size() == base.blocks.size() ? found[block].words() : words;
        qreal landed = -1;
        for (const Word &word : landing) {
            if (area.contains(word.box.center()) && (landed < 0 || word.box.top() < landed))
                landed = word.box.top();
        }
        const qreal off = landed < 0 ? 0 : landed - old.box.top();
        if (std::abs(off) < 0.05 || std::abs(off) > 3 || attempt == 1)
            break;
        drawAt.ry() -= off;
    }
    // Where the new text is, as the renderer reads it back: the same kind of
    // box the other blocks have, so the overlap and body numbers compare
    // like with like.
    edit->newExtent = QRectF(old.box.left(), old.box.top(), old.box.width(),
                             drawAt.y() + height - old.box.top());
    const QVector<TextBlock> now = blocksAfterChange(base.blocks, block, readWords(data, page));
    if (now.size() == base.blocks.size() && !now[block].box.isEmpty())
        edit->newExtent = now[block].box;
    edit->problem = findLayoutProblem(edit->newExtent, block, edit->pageBefore.blocks, edit->body,
                                      edit->pageBefore.blocks[block].box);
    State state { data, StateKind::Edit,
                  tr("edit of block %1 on page %2").arg(block + 1).arg(page + 1), edit,
                  0, {}, current().drawn };
    QVector<DrawnBlock> &onPage = state.drawn[page];
    onPage = edit->drawnBefore;
    onPage.erase(std::remove_if(onPage.begin(), onPage.end(),
                                [&](const DrawnBlock &d) {
                                    return d.block == block
                                        || d.blockCount != base.blocks.size();
                                }),
                 onPage.end());
    onPage << DrawnBlock { block, int(base.blocks.size()), drawnItems, old, edit->color,
                           edit->ownWords.lines.isEmpty() ? edit->wordColors : edit->ownColors,
                           ownPrograms };
    push(std::move(state));
    return true;
}

bool PdfDocument::putBackOwnText(int page, int block, BlockEdit *edit)
{
    const DrawnBlock *record = nullptr;
    for (const DrawnBlock &d : edit->drawnBefore) {
        if (d.block == block && d.blockCount == edit->pageBefore.blocks.size())
            record = &d;
    }
    if (!record)
        return false;
    std::unique_ptr<PdfDocument> scratch(new PdfDocument(m_path));
    QString problem;
    if (!scratch->load(edit->pdfBefore, &problem))
        return false;
    scratch->m_bodies.insert(page, body(page));
    scratch->m_states.first().drawn.insert(page, edit->drawnBefore);
    scratch->render().texts.insert(page, edit->pageBefore);
    const QVector<StyledText> runs
        = blockRuns(record->original, record->wordColors, record->color);
    if (!scratch->drawEdit(page, block, record->original.text(), &runs, &problem))
        return false;
    PageText rebuilt = scratch->pageText(page);
    if (rebuilt.blocks.size() != edit->pageBefore.blocks.size())
        return false;
    // The text put back may end short of where the block reached.
    QRectF &place = rebuilt.blocks[block].box;
    place = place.united(record->original.box);
    edit->pageBefore = rebuilt;
    edit->pdfBefore = scratch->current().pdf;
    edit->drawnBefore = scratch->current().drawn.value(page);
    return true;
}

bool PdfDocument::exportPages(const std::vector<int> &pages, const QString &path,
                              QString *error) const
{
    return exportPagesOf(current().pdf, pages, path, error);
}

bool PdfDocument::exportPagesOf(const QByteArray &data, const std::vector<int> &pages,
                                const QString &path, QString *error)
{
    const lumopdf::Document pdf = lumopdf::Document::fromData(data, error);
    if (!pdf.isValid())
        return false;
    std::vector<int> indices;
    for (int page : pages) {
        if (page < 1 || page > pdf.pageCount()) {
            if (error)
                *error = tr("page %1 does not exist").arg(page);
            return false;
        }
        indices.push_back(page - 1);
    }
    if (indices.empty()) {
        if (error)
            *error = tr("no pages to export");
        return false;
    }
    const lumopdf::Document extracted = pdf.extract(indices, error);
    return extracted.isValid() && extracted.save(path, error);
}

bool PdfDocument::exportPagesBeforeEdit(const std::vector<int> &pages, const QString &path,
                                        QString *error) const
{
    if (current().kind != StateKind::Edit || !current().edit) {
        if (error)
            *error = tr("the last change is not an edit");
        return false;
    }
    return exportPagesBefore(*current().edit, pages, path, error);
}

bool PdfDocument::exportPagesBefore(const BlockEdit &edit, const std::vector<int> &pages,
                                    const QString &path, QString *error)
{
    return exportPagesOf(edit.pdfBefore, pages, path, error);
}

bool PdfDocument::replacePages(const std::vector<int> &pages, const QString &path,
                               ReplacementVerdict *verdict, QString *error)
{
    const std::shared_ptr<const BlockEdit> edit = current().edit;
    if (current().kind != StateKind::Edit || !edit) {
        const QString why = tr("no edit awaits a fix");
        if (verdict) {
            verdict->accepted = false;
            verdict->reason = why;
        }
        if (error)
            *error = why;
        return false;
    }
    return replacePagesFor(*edit, pages, path, verdict, error);
}

bool PdfDocument::replacePagesFor(const BlockEdit &edit, const std::vector<int> &pages,
                                  const QString &path, ReplacementVerdict *verdict, QString *error)
{
    auto refuse = [&](const QString &why) {
        if (verdict) {
            verdict->accepted = false;
            verdict->reason = why;
        }
        if (error)
            *error = why;
        return false;
    };
    if (pages.empty())
        return refuse(tr("no pages to replace"));
    if (std::set<int>(pages.begin(), pages.end()).size() != pages.size())
        return refuse(tr("a page is listed twice"));
    for (int page : pages) {
        if (page - 1 != edit.page)
            return refuse(tr("page %1 has no edit awaiting a fix").arg(page));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(tr("cannot read the returned file: %1").arg(file.errorString()));
    const QByteArray returnedBytes = file.readAll();
    QString problem;
    const lumopdf::Document returned = lumopdf::Document::fromData(returnedBytes, &problem);
    if (!returned.isValid())
        return refuse(tr("the returned file is not a PDF: %1").arg(problem));
    if (returned.pageCount() < int(pages.size()))
        return refuse(tr("the returned file has %1 pages, %2 are needed")
                          .arg(returned.pageCount())
                          .arg(pages.size()));

    const int at = 0; // the edited page is the only one listed
    const QSizeF returnedSize = returned.pageSize(at);
    const QSizeF size = edit.pageBefore.size;
    if (std::abs(returnedSize.width() - size.width()) > 1
        || std::abs(returnedSize.height() - size.height()) > 1)
        return refuse(tr("the returned page is %1 x %2 pt, the page is %3 x %4 pt")
                          .arg(returnedSize.width(), 0, 'f', 1)
                          .arg(returnedSize.height(), 0, 'f', 1)
                          .arg(size.width(), 0, 'f', 1)
                          .arg(size.height(), 0, 'f', 1));
    const ReplacementVerdict found = checkReplacement(edit.pageBefore.blocks, edit.block,
                                                      readWords(returnedBytes, at), edit.body,
                                                      1.5, edit.pageBefore.blocks[edit.block].box);
    if (verdict)
        *verdict = found;
    if (!found.accepted) {
        if (error)
            *error = found.reason;
        return false;
    }

    lumopdf::Document pdf = lumopdf::Document::fromData(current().pdf, error);
    if (!pdf.isValid() || !pdf.replacePages({ edit.page }, returned, error))
        return false;
    const QByteArray data = pdf.toData(error);
    if (data.isEmpty())
        return false;
    // The state keeps the edit the fix was checked against: the returned
    // page's blocks are found again from its page before.
    // The fixed block's text is the service's now. The editor's drawings of
    // other blocks stay where the returned page still has every item of
    // them: an edit of such a block later is set in its own words' place
    // and fonts, not in those of the drawing.
    State fixed { data, StateKind::Replacement, tr("AI fix of page %1").arg(edit.page + 1),
                  std::make_shared<const BlockEdit>(edit), 0, { edit.block }, current().drawn };
    fixed.drawn.remove(edit.page);
    const QVector<DrawnBlock> drawnBefore = current().drawn.value(edit.page);
    if (!drawnBefore.isEmpty()) {
        QString unread;
        const QVector<lumopdf::TextItem> items
            = lumopdf::Document::fromData(data, &unread).textItems(edit.page, &unread);
        QVector<int> marks(items.size(), -1);
        QVector<DrawnBlock> kept;
        for (int k = 0; k < drawnBefore.size() && unread.isEmpty(); ++k) {
            const DrawnBlock &d = drawnBefore[k];
            if (d.block == edit.block || d.blockCount != edit.pageBefore.blocks.size())
                continue;
            markDrawn(items, d.items, &marks, k);
            if (marks.count(k) == d.items.size())
                kept << d;
        }
        if (!kept.isEmpty())
            fixed.drawn.insert(edit.page, kept);
    }
    push(std::move(fixed));
    return true;
}

bool PdfDocument::editsOf(int page, int block, int blockCount,
                          std::shared_ptr<const BlockEdit> *first,
                          std::shared_ptr<const BlockEdit> *last) const
{
    first->reset();
    last->reset();
    for (int i = m_states.size() - 1; i > 0; --i) {
        const State &state = m_states[i];
        if (!state.edit || state.edit->page != page)
            continue;
        // Blocks are known by their place in the page's list; where the list
        // changed, the block of that time may be another one.
        if (state.edit->pageBefore.blocks.size() != blockCount)
            break;
        if (state.kind == StateKind::Replacement && state.fixedBlocks.contains(block))
            break;
        if (state.kind == StateKind::Edit && state.edit->block == block) {
            if (!*last)
                *last = state.edit;
            *first = state.edit;
        }
    }
    return bool(*last);
}

QVector<int> PdfDocument::blocksAwaitingFix(int page)
{
    QVector<int> awaiting;
    if (page < 0 || page >= pageCount())
        return awaiting;
    const PageText now = pageText(page);
    const QRectF pageBody = body(page);
    for (int b = 0; b < now.blocks.size(); ++b) {
        std::shared_ptr<const BlockEdit> first;
        std::shared_ptr<const BlockEdit> last;
        if (!editsOf(page, b, now.blocks.size(), &first, &last))
            continue;
        const QRectF was = first->pageBefore.blocks[b].box;
        const QRectF box = now.blocks[b].box;
        // A block that stays inside its old place broke nothing, even where
        // another block's edit now runs over it: that one is the one to fix.
        if (box.isEmpty() || roundedOut(was).adjusted(-kRoundingSlack, -kRoundingSlack,
                                                      kRoundingSlack, kRoundingSlack)
                                 .contains(box))
            continue;
        if (findLayoutProblem(box, b, now.blocks, pageBody, was).any())
            awaiting << b;
    }
    return awaiting;
}

std::shared_ptr<const BlockEdit> PdfDocument::fixOfBlock(int page, int block, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::shared_ptr<const BlockEdit>();
    };
    if (page < 0 || page >= pageCount())
        return fail(tr("page %1 does not exist").arg(page + 1));
    const PageText now = pageText(page);
    if (block < 0 || block >= now.blocks.size())
        return fail(tr("page %1 has no block %2").arg(page + 1).arg(block + 1));
    std::shared_ptr<const BlockEdit> first;
    std::shared_ptr<const BlockEdit> last;
    if (!editsOf(page, block, now.blocks.size(), &first, &last))
        return fail(tr("block %1 was not edited since it was last fixed").arg(block + 1));
    const TextBlock &was = first->pageBefore.blocks[block];
    // The usual case: the last change is the edit of this block, and it
    // knows the page before it as it was.
    if (current().kind == StateKind::Edit && current().edit == last
        && last->pageBefore.blocks[block].box == was.box)
        return last;

    // Other changes came after the block's edit, so the page before it is
    // no longer the page to fix: the page as it is now, with the block's
    // text before the user's edits put back in its place, drawn as the
    // editor draws an edit.
    const QRectF pageBody = body(page);
    std::unique_ptr<PdfDocument> scratch(new PdfDocument(m_path));
    QString problem;
    if (!scratch->load(current().pdf, &problem))
        return fail(problem);
    scratch->m_bodies.insert(page, pageBody);
    scratch->m_states.first().drawn = current().drawn;
    // The old text is drawn from the block's top-left at its old width: the
    // lines of the edited text may end short of it.
    PageText seeded = now;
    seeded.blocks[block].box = seeded.blocks[block].box.united(was.box);
    scratch->render().texts.insert(page, seeded);
    // The old text goes back in its own runs (bold, italic, colours as the
    // edit's request has them) and fonts: the service reads the old block's
    // fonts from this page.
    const QVector<StyledText> oldRuns = originalRuns(*first);
    if (!scratch->drawEdit(page, block, was.text(), &oldRuns, &problem))
        return fail(tr("cannot put back the text of block %1 before the edit: %2")
                        .arg(block + 1)
                        .arg(problem));
    auto edit = std::make_shared<BlockEdit>();
    edit->page = page;
    edit->block = block;
    edit->pageBefore = scratch->pageText(page);
    edit->pdfBefore = scratch->current().pdf;
    edit->drawnBefore = scratch->current().drawn.value(page);
    edit->body = pageBody;
    edit->newText = last->newText;
    edit->newExtent = now.blocks[block].box;
    edit->color = last->color;
    edit->wordColors = last->wordColors;
    edit->ownWords = first->ownWords.lines.isEmpty() ? was : first->ownWords;
    edit->ownColors = first->ownWords.lines.isEmpty() ? first->wordColors : first->ownColors;
    if (edit->pageBefore.blocks.size() != now.blocks.size())
        return fail(tr("block %1 before the edit cannot be told apart from its neighbours")
                        .arg(block + 1));
    // The text drawn back may end short of where the block reached: the
    // block keeps its old place, which the fix may fill again.
    QRectF &place = edit->pageBefore.blocks[block].box;
    place = place.united(was.box);
    edit->problem = findLayoutProblem(edit->newExtent, block, edit->pageBefore.blocks, pageBody,
                                      place);
    return edit;
}

bool PdfDocument::joinChangesSince(int count, const QString &what)
{
    if (count < 1 || count >= m_states.size())
        return false;
    State joined = m_states.last();
    joined.what = what;
    joined.fixedBlocks.clear();
    for (int i = count; i < m_states.size(); ++i) {
        for (int block : qAsConst(m_states[i].fixedBlocks)) {
            if (!joined.fixedBlocks.contains(block))
                joined.fixedBlocks << block;
        }
    }
    m_states.resize(count);
    // The serial of the last of them stays: the file is as modified as it was.
    m_states.append(std::move(joined));
    Q_EMIT changed();
    return true;
}

bool PdfDocument::undo()
{
    if (m_states.size() < 2)
        return false;
    m_states.removeLast();
    Q_EMIT changed();
    return true;
}

bool PdfDocument::undoReplacement(QString *error)
{
    if (current().kind != StateKind::Replacement) {
        if (error)
            *error = tr("the AI fix is no longer the last change; undo with Ctrl+Z");
        return false;
    }
    return undo();
}

bool PdfDocument::save(QString *error)
{
    return saveAs(m_path, error);
}

bool PdfDocument::saveAs(const QString &path, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(current().pdf) != current().pdf.size()
        || !file.commit()) {
        if (error)
            *error = tr("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    m_path = QFileInfo(path).absoluteFilePath();
    m_savedSerial = current().serial;
    Q_EMIT changed();
    return true;
}

QString PdfDocument::fileSha1() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace lumodemo
