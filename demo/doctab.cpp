/*
 * Shows a document's pages on a canvas in a scroll area and lets one block at a time be edited in
 * a text box laid over it. Page points become canvas pixels by multiplying with m_zoom and adding
 * the page's top-left corner, so m_zoom and the canvas's zoom must change together. Double clicks
 * lead to beginEdit; keys, clicks on the page, zooming and document changes close the editor
 * through endEdit. That only emits the new text: the document itself is changed by whoever handles
 * editRequested.
 */
#include "doctab.h"

#include "editrun.h"
#include "pagescanvas.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTextEdit>

#include <algorithm>
#include <cmath>

using lumodemo::PagesCanvas;
using lumodemo::PdfDocument;
using lumodemo::TextBlock;

namespace {

constexpr qreal kMinZoom = 0.25;
constexpr qreal kMaxZoom = 4.0;
// Pixels of editor frame around the block's text.
constexpr int kEditorPadding = 4;

} // namespace

KDocTab::KDocTab(std::unique_ptr<PdfDocument> document, QWidget *parent)
    : QScrollArea(parent), m_document(std::move(document))
{
    setObjectName(QStringLiteral("demoDocView"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_canvas = new PagesCanvas(m_document.get(), this);
    setWidget(m_canvas);
    connect(m_canvas, &PagesCanvas::blockDoubleClicked, this,
            [this](int page, int block) { beginEdit(page, block); });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &KDocTab::geometryChanged);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &KDocTab::geometryChanged);
    connect(m_document.get(), &PdfDocument::changed, this, [this] {
        // The block under an open editor may be gone in the new state.
        if (m_editor)
            endEdit(false);
    });
    m_canvas->installEventFilter(this);
}

// Left to the base class destructor, the canvas would be deleted after m_document and hold a
// dangling pointer until then.
KDocTab::~KDocTab()
{
    // The canvas refers to the document; it goes first.
    delete takeWidget();
}

void KDocTab::setZoom(qreal zoom)
{
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (qFuzzyCompare(zoom, m_zoom))
        return;
    // Keep the point at the top-left of the view where it is on the page.
    const QPointF anchor
        = QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value()) / m_zoom;
    // The editor's font and geometry were computed for the old zoom, so it is closed and its text
    // dropped.
    if (m_editor)
        endEdit(false);
    m_zoom = zoom;
    m_canvas->setZoom(zoom);
    // Scrolled to 300 at zoom 1.0, the anchor is 300 and the bar goes to 600 at zoom 2.0. The
    // canvas gets its zoom first, because a scroll bar clamps values to its current range.
    horizontalScrollBar()->setValue(int(anchor.x() * zoom));
    verticalScrollBar()->setValue(int(anchor.y() * zoom));
    Q_EMIT zoomChanged(zoom);
    Q_EMIT geometryChanged();
}

void KDocTab::fitWidth()
{
    qreal widest = 0;
    for (int i = 0; i < m_document->pageCount(); ++i)
        widest = std::max(widest, m_document->pageSize(i).width());
    // Room for a hidden vertical bar is set aside too, since the new zoom may bring it up. With
    // 900 pixels available and a widest page of 600 points, the zoom becomes 1.5.
    const int available = viewport()->width() - 2 * PagesCanvas::kGap
        - (verticalScrollBar()->isVisible() ? 0 : verticalScrollBar()->sizeHint().width());
    if (widest > 0 && available > 0)
        setZoom(available / widest);
}

QRectF KDocTab::pageRectOnCanvas(int page) const
{
    return m_canvas->pageRect(page);
}

QRect KDocTab::mapPageRectToGlobal(int page, const QRectF &rect) const
{
    const QRectF pageRect = m_canvas->pageRect(page);
    if (pageRect.isNull())
        return QRect();
    const QRectF onCanvas(pageRect.topLeft() + rect.topLeft() * m_zoom, rect.size() * m_zoom);
    // Rounds outwards, so partly covered pixels count: a left edge at 20.5 with width 40 becomes
    // 20 with width 41.
    const QRect local = onCanvas.toAlignedRect();
    return QRect(m_canvas->mapToGlobal(local.topLeft()), local.size());
}

QRect KDocTab::visibleGlobalRect() const
{
    return QRect(viewport()->mapToGlobal(QPoint(0, 0)), viewport()->size());
}

int KDocTab::currentPage() const
{
    // The canvas's position in the viewport is the negative of the scroll offset, so negating it
    // gives the visible part in canvas coordinates.
    const QRect visible(-m_canvas->pos(), viewport()->size());
    int best = -1;
    // Starting below zero lets page 0 win even when no page is in view, as an area of 0 still
    // beats -1. On a tie the earlier page stays.
    qreal bestArea = -1;
    for (int page = 0; page < m_document->pageCount(); ++page) {
        const QRectF shown = m_canvas->pageRect(page).intersected(QRectF(visible));
        const qreal area = shown.width() * shown.height();
        if (area > bestArea) {
            bestArea = area;
            best = page;
        }
    }
    return best;
}

void KDocTab::ensurePageRectVisible(int page, const QRectF &rect)
{
    const QRectF pageRect = m_canvas->pageRect(page);
    if (pageRect.isNull())
        return;
    const QRectF onCanvas(pageRect.topLeft() + rect.topLeft() * m_zoom, rect.size() * m_zoom);
    const QPoint centre = onCanvas.center().toPoint();
    // The margins are half the rectangle plus 24 pixels: one 100 wide centred at 300 asks for 226
    // to 374 to be shown.
    ensureVisible(centre.x(), centre.y(), int(onCanvas.width() / 2) + 24,
                  int(onCanvas.height() / 2) + 24);
}

// A point on a page but on no block gives (page, -1), and one off the pages gives (-1, -1). Boxes
// are widened by 2 points, and where they overlap the first block in the list wins.
QPair<int, int> KDocTab::blockAt(const QPoint &canvasPoint)
{
    for (int page = 0; page < m_document->pageCount(); ++page) {
        if (!m_canvas->pageRect(page).contains(canvasPoint))
            continue;
        const QPointF point = m_canvas->toPage(page, canvasPoint);
        const QVector<TextBlock> &blocks = m_document->pageText(page).blocks;
        for (int i = 0; i < blocks.size(); ++i) {
            if (blocks[i].box.adjusted(-2, -2, 2, 2).contains(point))
                return qMakePair(page, i);
        }
        return qMakePair(page, -1);
    }
    return qMakePair(-1, -1);
}

bool KDocTab::beginEdit(int page, int block)
{
    // Applying the open edit may change the document before endEdit returns, so the indices are
    // checked and the blocks fetched only afterwards. A false result can therefore still have
    // applied the earlier edit.
    if (m_editor)
        endEdit(true);
    if (page < 0 || page >= m_document->pageCount())
        return false;
    const QVector<TextBlock> &blocks = m_document->pageText(page).blocks;
    if (block < 0 || block >= blocks.size())
        return false;
    const TextBlock &target = blocks[block];
    const QColor color = m_document->blockColor(page, target);
    const lumodemo::EditStyle style = lumodemo::editStyle(target, color);

    m_editPage = page;
    m_editBlock = block;
    // As a child of the canvas, the editor scrolls along with the page.
    auto *editor = new QTextEdit(m_canvas);
    editor->setObjectName(QStringLiteral("demoBlockEditor"));
    editor->setAcceptRichText(false);
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor->setFrameShape(QFrame::NoFrame);
    // A margin of 3 and the style sheet's border of 1 add up to the 4 pixels by which the frame is
    // widened, so the text starts where the block's does.
    editor->document()->setDocumentMargin(kEditorPadding - 1);
    QFont font(lumopdf::resolveFamily(style.font));
    font.setBold(style.bold);
    font.setItalic(style.italic);
    // A size of 11 at zoom 1.5 is 16.5 and rounds to 17. Qt rejects pixel sizes of 0 or less,
    // hence the lower bound.
    font.setPixelSize(std::max(1, qRound(style.size * m_zoom)));
    editor->setFont(font);
    editor->setStyleSheet(QStringLiteral("QTextEdit { background: #FFFFFF; color: %1;"
                                         " border: 1px solid #4A90D9; }")
                              .arg(color.name()));
    editor->setPlainText(target.text());
    // Lines at the block's own pitch, so the editor looks like the page.
    if (style.leading > 0) {
        // Set after the text, because the format goes on the paragraphs present at that moment.
        QTextBlockFormat pitch;
        pitch.setLineHeight(style.leading * m_zoom, QTextBlockFormat::FixedHeight);
        QTextCursor all(editor->document());
        all.select(QTextCursor::Document);
        all.mergeBlockFormat(pitch);
    }
    editor->installEventFilter(this);

    const QRect onCanvas
        = QRectF(m_canvas->pageRect(page).topLeft() + target.box.topLeft() * m_zoom,
                 target.box.size() * m_zoom)
              .toAlignedRect()
              .adjusted(-kEditorPadding, -kEditorPadding, kEditorPadding, kEditorPadding);
    editor->setGeometry(onCanvas);
    // The editor grows with its text and never shrinks below the block.
    auto fit = [editor, onCanvas] {
        editor->document()->setTextWidth(onCanvas.width());
        const int height = int(std::ceil(editor->document()->size().height())) + 2;
        editor->resize(onCanvas.width(), std::max(onCanvas.height(), height));
    };
    // With the editor as context, the connection ends with it and fit never uses a deleted
    // pointer.
    connect(editor->document(), &QTextDocument::contentsChanged, editor, fit);
    fit();
    m_editor = editor;
    editor->show();
    editor->setFocus();
    editor->moveCursor(QTextCursor::End);
    m_canvas->update();
    Q_EMIT message(tr("Editing block %1 on page %2: Ctrl+Return applies, Esc cancels")
                       .arg(block + 1)
                       .arg(page + 1));
    return true;
}

void KDocTab::endEdit(bool apply)
{
    if (!m_editor)
        return;
    QTextEdit *editor = m_editor;
    // Cleared before any signal goes out, so a document change made in answer to editRequested
    // finds no open editor and does not report a cancelled edit. The members are copied to locals
    // first for the same reason.
    m_editor = nullptr;
    const QString text = editor->toPlainText();
    const int page = m_editPage;
    const int block = m_editBlock;
    m_editPage = -1;
    m_editBlock = -1;
    editor->hide();
    // This can run inside the editor's own key event, where deleting it at once would destroy the
    // widget still handling the event.
    editor->deleteLater();
    m_canvas->update();
    if (apply)
        Q_EMIT editRequested(page, block, text);
    else
        Q_EMIT message(QStringLiteral("Edit cancelled"));
}

void KDocTab::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    m_canvas->relayout();
    // Sent after the relayout, so that listeners read the new page positions.
    Q_EMIT geometryChanged();
}

bool KDocTab::eventFilter(QObject *watched, QEvent *event)
{
    if (m_editor && watched == m_editor && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            endEdit(false);
            return true;
        }
        // Without Ctrl, Return reaches the editor as ordinary typing. Returning true keeps the
        // applying key out of it.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & Qt::ControlModifier)) {
            endEdit(true);
            return true;
        }
    }
    // A press on the page outside the editor applies the edit.
    if (m_editor && watched == m_canvas && event->type() == QEvent::MouseButtonPress)
        endEdit(true);
    // QScrollArea follows its widget's resizes through this filter to update the scroll bars, so
    // other events must reach it. The press that applied an edit also goes on to the canvas.
    return QScrollArea::eventFilter(watched, event);
}
