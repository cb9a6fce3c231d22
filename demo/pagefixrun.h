// "Fix all on this page": the blocks of one page that an edit made overflow
// or overlap, fixed one after another, each through the add-on as one fix
// (the host interface carries one block), then joined into one change.
//
// The run only keeps the books; its owner asks the add-on for each fix and
// tells the run how it ended:
//   next() gives the edit to ask a fix for, or null when no block is left;
//   fixed() / failed() after that fix; stop() when the user stopped it;
//   finish() joins the fixes into one undo step and summary() says what
//   happened, in the user's language.
// The blocks move as each fix lands, so next() finds the next block on the
// page as it is then; a block is tried once.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <memory>

namespace lumodemo {

class PdfDocument;
struct BlockEdit;

class PageFixRun
{
    Q_DECLARE_TR_FUNCTIONS(PageFixRun)
public:
    // `document` outlives the run; `page` is 0-based.
    PageFixRun(PdfDocument *document, int page);

    int page() const { return m_page; }
    // The block whose fix runs, -1 between fixes.
    int currentBlock() const { return m_current; }

    // The edit for the next block to fix. A block whose fix cannot even be
    // asked for is counted as failed and the next one is looked for.
    std::shared_ptr<const BlockEdit> next();
    void fixed(const QString &outcome);
    void failed(const QString &reason);
    // The last fix was taken back (the user's undo, or a stop after the page
    // came back): the block is as it was.
    void fixUndone(const QString &reason);
    void stop() { m_stopped = true; }
    bool stopped() const { return m_stopped; }

    // The fixes of the run become one change. Call once, at the end.
    void finish();
    int fixedCount() const { return m_fixed.size(); }
    int failedCount() const { return m_failed.size(); }
    // Block numbers (1-based) and what became of them.
    QString summary() const;
    // Why a fix failed, as a clause of the summary: the service's message
    // (a block that cannot fit says by how much, in words to cut).
    static QString reasonOf(const QString &serviceMessage, int wordCount);

private:
    struct Entry
    {
        int block = -1;
        QString text; // the outcome or the reason
    };
    PdfDocument *m_document;
    int m_page;
    int m_startCount;
    int m_current = -1;
    bool m_stopped = false;
    QSet<int> m_tried;
    QVector<Entry> m_fixed;
    QVector<Entry> m_failed;
};

} // namespace lumodemo
