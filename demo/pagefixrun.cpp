/*
 * Works through the blocks of one page that need a fix and files each as fixed or as left alone,
 * with a text. next() makes a block current, and the owner's fixed() or failed() files it and
 * clears it. finish() joins the document's changes since construction, and summary() builds its
 * sentences from the two lists and the stop flag.
 */
#include "pagefixrun.h"

#include "document.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>

namespace lumodemo {

// The state count taken here is where finish() starts joining, so the run must be built before its
// first fix changes the document.
PageFixRun::PageFixRun(PdfDocument *document, int page)
    : m_document(document), m_page(page), m_startCount(document->stateCount())
{
}

std::shared_ptr<const BlockEdit> PageFixRun::next()
{
    m_current = -1;
    if (m_stopped)
        return nullptr;
    // The list is read afresh each round, as an earlier fix can change it. Each round adds a block
    // to m_tried, so the loop ends even if a failed block stays on the list: with 2 and 5 awaiting
    // and 2 tried, 5 is taken.
    for (;;) {
        int block = -1;
        const QVector<int> awaiting = m_document->blocksAwaitingFix(m_page);
        for (int candidate : awaiting) {
            if (!m_tried.contains(candidate)) {
                block = candidate;
                break;
            }
        }
        if (block < 0)
            return nullptr;
        m_tried.insert(block);
        QString error;
        std::shared_ptr<const BlockEdit> edit = m_document->fixOfBlock(m_page, block, &error);
        // A null edit leaves its reason in error, and an edit without a problem needs no fix; both
        // are filed as failed and the search goes on.
        if (edit && edit->problem.any()) {
            m_current = block;
            return edit;
        }
        m_failed.append({ block, edit ? tr("it fits as it is") : error });
    }
}

void PageFixRun::fixed(const QString &outcome)
{
    // A report without a current block is dropped, so reporting the same fix twice adds no second
    // entry.
    if (m_current >= 0)
        m_fixed.append({ m_current, outcome });
    m_current = -1;
}

void PageFixRun::failed(const QString &reason)
{
    if (m_current >= 0)
        m_failed.append({ m_current, reason });
    m_current = -1;
}

void PageFixRun::fixUndone(const QString &reason)
{
    if (m_fixed.isEmpty())
        return;
    // fixed() has already cleared m_current, so the undone block is taken from the newest entry of
    // m_fixed.
    const Entry last = m_fixed.takeLast();
    m_failed.append({ last.block, reason });
}

void PageFixRun::finish()
{
    m_current = -1;
    if (!m_fixed.isEmpty())
        m_document->joinChangesSince(m_startCount,
                                     tr("AI fix of all blocks on page %1").arg(m_page + 1));
}

QString PageFixRun::reasonOf(const QString &serviceMessage, int wordCount)
{
    const FitShortfall fit = parseFitShortfall(serviceMessage);
    // With 120 pt needed, 90 pt possible and 60 words, the cut is 60 * 30 / 120 = 15 words. It is
    // rounded up and stays at least 1 even for a word count of 0.
    if (fit.found && fit.needs > fit.canGrowTo) {
        // As for a single fix: the part of the height that does not fit is
        // about the part of the words to cut.
        const int cut
            = std::max(1, int(std::ceil(wordCount * (fit.needs - fit.canGrowTo) / fit.needs)));
        return tr("even set smaller its text needs %1 pt of height and the block can grow to "
                  "%2 pt only; shorten it by about %3 words or make room below it")
            .arg(QString::number(fit.needs, 'f', 1), QString::number(fit.canGrowTo, 'f', 1))
            .arg(cut);
    }
    // Other messages lose only their prefix: "Server error 500: busy" becomes "busy".
    QString reason = serviceMessage.trimmed();
    static const QRegularExpression prefix(QStringLiteral("^Server error \\d+:\\s*"));
    reason.remove(prefix);
    return reason.isEmpty() ? tr("the fix ended without a result") : reason;
}

QString PageFixRun::summary() const
{
    if (m_fixed.isEmpty() && m_failed.isEmpty())
        return m_stopped ? tr("Fix all on page %1 stopped before any block was fixed.")
                               .arg(m_page + 1)
                         : tr("Fix all on page %1: no edited block overflows or overlaps.")
                               .arg(m_page + 1);
    QStringList numbers;
    for (const Entry &entry : m_fixed)
        numbers << QString::number(entry.block + 1);
    const QString list = numbers.join(QStringLiteral(", "));
    QStringList sentences;
    if (m_fixed.isEmpty())
        sentences << tr("Fix all on page %1: no block fixed.").arg(m_page + 1);
    else if (m_fixed.size() == 1)
        sentences << tr("Fix all on page %1: block %2 fixed.").arg(m_page + 1).arg(list);
    else
        sentences << tr("Fix all on page %1: %2 blocks fixed (%3).")
                         .arg(m_page + 1)
                         .arg(m_fixed.size())
                         .arg(list);
    for (const Entry &entry : m_fixed) {
        if (!entry.text.isEmpty())
            sentences << tr("Block %1: %2.").arg(entry.block + 1).arg(entry.text);
    }
    for (const Entry &entry : m_failed)
        sentences << tr("Block %1 is as it was: %2.").arg(entry.block + 1).arg(entry.text);
    if (m_stopped)
        sentences << tr("Stopped by the user; the blocks not reached are as they were.");
    if (!m_fixed.isEmpty())
        sentences << tr("One undo (Ctrl+Z) takes back the whole page.");
    return sentences.join(QLatin1Char(' '));
}

} // namespace lumodemo
