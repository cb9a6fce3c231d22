// The words of a PDF page and their boxes, read with poppler the way a viewer
// reads them. Header-only: only tests that link poppler include it.
#pragma once

#include <poppler-qt5.h>

#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <memory>

namespace lumotest {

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

} // namespace lumotest
