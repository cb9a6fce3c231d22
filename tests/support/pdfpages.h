// Test PDFs: pages made with blocks of text laid out into their boxes, as an
// editor draws them, and the words of a page with their boxes, read back with
// poppler the way a viewer reads them, and where its links go. Header-only: only tests that link
// lumopdf and poppler include it.
#pragma once

#include "pdf/textlayout.h"

#include <poppler-qt5.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <QtGui/QPageLayout>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#include <memory>

namespace lumotest {

struct Block
{
    QRectF box;
    QString text;
    qreal size = 12;
};

// US Letter pages, one list of blocks per page, in DejaVu Sans.
inline QByteArray makePdf(const QVector<QVector<Block>> &pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    writer.setPageLayout(
        QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QPainter painter(&writer);
    for (int p = 0; p < pages.size(); ++p) {
        if (p > 0)
            writer.newPage();
        for (const Block &block : pages[p]) {
            lumopdf::TextRun run;
            run.text = block.text;
            run.font = QStringLiteral("DejaVuSans");
            run.size = block.size;
            lumopdf::TextLayout layout({ run });
            layout.layout(block.box.width());
            layout.draw(&painter, block.box.topLeft());
        }
    }
    painter.end();
    return bytes;
}

struct Word
{
    QString text;
    QRectF box;
};

inline QVector<Word> wordsOf(const QByteArray &pdf, int page)
{
    QVector<Word> words;
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    if (!document || page >= document->numPages())
        return words;
    std::unique_ptr<Poppler::Page> p(document->page(page));
    const QList<Poppler::TextBox *> boxes = p->textList();
    for (Poppler::TextBox *box : boxes)
        words.append({ box->text(), box->boundingBox() });
    qDeleteAll(boxes);
    return words;
}

// The words with each word that a line break hyphenated put back together:
// a word that ends in a hyphen, followed by a word on a lower line, is one
// word without the hyphen (the texts these tests write have no hyphens of
// their own).
inline QVector<Word> joinHyphenated(const QVector<Word> &words)
{
    QVector<Word> joined;
    for (int i = 0; i < words.size(); ++i) {
        Word word = words[i];
        while (word.text.endsWith(QLatin1Char('-')) && word.text.size() > 1 && i + 1 < words.size()
               && words[i + 1].box.top() > word.box.center().y()) {
            ++i;
            word.text = word.text.left(word.text.size() - 1) + words[i].text;
            word.box = word.box.united(words[i].box);
        }
        joined.append(word);
    }
    return joined;
}

// Every link of the document, page by page, as "page>target" (1-based):
// the page a viewer goes to, a named destination looked up as it does; 0
// for a link that goes nowhere.
inline QStringList linksOf(const QByteArray &pdf)
{
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    if (!document)
        return { QStringLiteral("unreadable") };
    QStringList links;
    for (int p = 0; p < document->numPages(); ++p) {
        std::unique_ptr<Poppler::Page> page(document->page(p));
        const QList<Poppler::Link *> found = page->links();
        for (const Poppler::Link *link : found) {
            int target = -1;
            if (link->linkType() == Poppler::Link::Goto) {
                const Poppler::LinkDestination destination
                    = static_cast<const Poppler::LinkGoto *>(link)->destination();
                target = destination.pageNumber();
                if (!destination.destinationName().isEmpty()) {
                    std::unique_ptr<Poppler::LinkDestination> named(
                        document->linkDestination(destination.destinationName()));
                    target = named ? named->pageNumber() : 0;
                }
            }
            links << QStringLiteral("%1>%2").arg(p + 1).arg(target);
        }
        qDeleteAll(found);
    }
    return links;
}

} // namespace lumotest
