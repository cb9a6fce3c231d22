// One open PDF of the demo editor: its states (the file as opened, then one
// state per edit or accepted AI replacement, for undo), the text of each
// page as the renderer reads it, page images, and the changes the editor
// makes: a block edited in place, pages exported, pages replaced.
//
// The document is held in memory; the file on disk changes only on save.
#pragma once

#include "textblocks.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <memory>
#include <vector>

namespace lumodemo {

struct StyledText;

struct PageText
{
    QSizeF size; // points
    QVector<Word> words;
    QVector<TextBlock> blocks;
};

// A text-showing operation that an edit drew on a page, known by where it
// lands and what it shows: the page's other operations keep their places
// when text is taken out around them, so the next edit of the block finds
// exactly these again.
struct DrawnItem
{
    QRectF box;
    qreal fontSize = 0;
    int characters = 0;
    int renderMode = 0;
};

// What the editor drew for a block of a page, until the page is replaced:
// the block by its place in a list of `blockCount` blocks, and the block as
// it was before the editor first drew it, with the colour its text had.
struct DrawnBlock
{
    int block = -1;
    int blockCount = 0;
    QVector<DrawnItem> items;
    TextBlock original;
    QColor color;
    QVector<QColor> wordColors; // of original's words, in the order of its words()
    // Drawn in the document's own font programs only, so the drawing's
    // faces are the block's own fonts (else some are installed stand-ins).
    bool ownPrograms = false;
};

// An edit of one block, as the editor made it. Kept with the states it
// leads to, so that the fix request and the check of an AI result can be
// made later against the page as it was before the edit.
//
// Edits of the same block one after another are one edit to the AI fix and
// its check: the block's text against the page before the first of them
// (its box there, its neighbours, what overlapped already), for the fix is
// asked for the block as the user left it, not for the last step.
struct BlockEdit
{
    int page = -1; // 0-based
    int block = -1; // into pageBefore.blocks
    PageText pageBefore;
    QByteArray pdfBefore; // the document pageBefore was read from
    // What the editor had drawn on that page before (see DrawnBlock).
    QVector<DrawnBlock> drawnBefore;
    QRectF body; // the page body the block must stay in
    QString newText;
    QRectF newExtent; // where the new text lies: the block's top-left and width, as tall as it runs
    QColor color;
    // The colour of each word of the edited block before the edit, in the
    // order of its words().
    QVector<QColor> wordColors;
    // The block's own words, where pageBefore holds the editor's drawing of
    // it (one style, ragged): the block as it was before the editor first
    // drew it, and their colours. The request takes its runs' fonts, sizes,
    // weights, slants and colours, its alignment and spacing from these.
    // Empty when pageBefore's block is the block's own text.
    TextBlock ownWords;
    QVector<QColor> ownColors;
    LayoutProblem problem;
};

class PdfDocument : public QObject
{
    Q_OBJECT
public:
    enum class StateKind { Opened, Edit, Replacement };
    struct State
    {
        QByteArray pdf;
        StateKind kind = StateKind::Opened;
        QString what; // for the status line: "edit of block 4 on page 1"
        std::shared_ptr<const BlockEdit> edit; // set for Edit and Replacement
        int serial = 0;
        // For a Replacement: the blocks of edit->page that AI fixes set, all
        // of them when one change fixed several blocks of the page.
        QVector<int> fixedBlocks;
        // By page: the blocks whose text the editor drew, and what it drew.
        // An edit of such a block takes out those items and nothing else;
        // no other block's edit takes them.
        QHash<int, QVector<DrawnBlock>> drawn;
    };

    ~PdfDocument() override;

    // Null with `error` set when the file is not a PDF the renderer reads.
    static std::unique_ptr<PdfDocument> open(const QString &path, QString *error);

    QString path() const { return m_path; }
    QString fileName() const;
    int pageCount() const;
    QSizeF pageSize(int page) const;
    // The words and blocks of a page in the current state.
    const PageText &pageText(int page);
    // The page body, taken from the page as it was opened, so edits never move it.
    QRectF body(int page);
    // The page at `scale` pixels per point.
    QImage renderPage(int page, qreal scale);
    // The colour the block's text is printed in, read from the rendering.
    QColor blockColor(int page, const TextBlock &block);
    // The same for each word of the block, in the order of its words().
    QVector<QColor> wordColors(int page, const TextBlock &block);

    const State &current() const { return m_states.last(); }
    bool canUndo() const { return m_states.size() > 1; }
    bool isModified() const { return current().serial != m_savedSerial; }

    // Replaces the text of a block: the old block covered (and its text taken
    // out of the page), the new text drawn from the block's top-left in its
    // font, size, line pitch and width, as long as it runs. One new state.
    // A block the editor drew before keeps the place and style it had before
    // that; an edit right after one of the same block is made on the page
    // before that one, as if it were the only edit.
    bool editBlock(int page, int block, const QString &text, QString *error);
    // Writes the 1-based pages into a new PDF at `path`.
    bool exportPages(const std::vector<int> &pages, const QString &path, QString *error) const;
    // The same pages as they were before the last change, which must be an
    // edit (before the first of the edits of that block in a row).
    bool exportPagesBeforeEdit(const std::vector<int> &pages, const QString &path,
                               QString *error) const;
    // The same pages as they were before `edit`, the last edit or one that
    // fixOfBlock made.
    static bool exportPagesBefore(const BlockEdit &edit, const std::vector<int> &pages,
                                  const QString &path, QString *error);
    // Checks the pages of the PDF at `path` against the edit that awaits a fix
    // and, when they pass, puts them in place of the 1-based `pages` as one
    // new state. `verdict` says what the check found.
    bool replacePages(const std::vector<int> &pages, const QString &path,
                      ReplacementVerdict *verdict, QString *error);
    // The same for the fix of `edit`, which need not be the last change: the
    // returned page is checked against edit.pageBefore and takes the place
    // of the page as it is now.
    bool replacePagesFor(const BlockEdit &edit, const std::vector<int> &pages, const QString &path,
                         ReplacementVerdict *verdict, QString *error);

    // The blocks of a page that an edit made run into another block or out
    // of the body and that no fix has set since, in reading order. Overlaps
    // a block had before the user changed it are the page's, not the edit's.
    QVector<int> blocksAwaitingFix(int page);
    // The edit to ask a fix for so that block `block` fits again, as if the
    // user had just typed its present text: the page as it is now with the
    // block as it was before the user's edits, and its text as the user
    // left it. The last edit, when it is that block's. Null with `error`
    // set when the block has no edit to fix.
    std::shared_ptr<const BlockEdit> fixOfBlock(int page, int block, QString *error);
    // The changes after the first `count` states become one, so that one
    // undo takes them all back (the fixes of one page). False when there
    // are none.
    bool joinChangesSince(int count, const QString &what);
    int stateCount() const { return m_states.size(); }
    // Ctrl+Z: back to the state before the last change.
    bool undo();
    // Back to the state before the last replacement, only while that
    // replacement is the last change.
    bool undoReplacement(QString *error);

    bool save(QString *error);
    bool saveAs(const QString &path, QString *error);
    // SHA-1 of the file on disk, hexadecimal; empty when it cannot be read.
    QString fileSha1() const;

Q_SIGNALS:
    // The current state changed (edit, replacement, undo).
    void changed();

private:
    struct Render;
    explicit PdfDocument(const QString &path);
    bool load(const QByteArray &pdf, QString *error);
    void push(State state);
    // The first and the last edit of block `block` of `page` since an AI fix
    // last set it; false when the block was not edited since.
    bool editsOf(int page, int block, int blockCount, std::shared_ptr<const BlockEdit> *first,
                 std::shared_ptr<const BlockEdit> *last) const;
    static bool exportPagesOf(const QByteArray &pdf, const std::vector<int> &pages,
                              const QString &path, QString *error);
    Render &render();
    // editBlock, with the text set in `styled` (its runs' text is `text`)
    // rather than in the block's main style.
    bool drawEdit(int page, int block, const QString &text, const QVector<StyledText> *styled,
                  QString *error);
    // Where edit->pageBefore holds the editor's drawing of the block, makes
    // it the page as it is with the block's own text put back instead: its
    // words before the editor first drew them, in their runs and fonts.
    // False, and `edit` as it was, where there is no such drawing or the
    // text cannot be put back.
    bool putBackOwnText(int page, int block, BlockEdit *edit);

    QString m_path;
    QVector<State> m_states;
    int m_savedSerial = 0;
    int m_nextSerial = 1;
    std::unique_ptr<Render> m_render; // for the current state
    QHash<int, QRectF> m_bodies;
};

// Words of one page of a PDF, as poppler reads them, ligatures spelled out.
QVector<Word> readWords(const QByteArray &pdf, int page, QSizeF *pageSize = nullptr);

} // namespace lumodemo
