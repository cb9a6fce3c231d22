// The demo editor on pages made by real producers (see tests/data/MANIFEST):
// its blocks against the paragraphs a reader sees, the numbers of an edit
// that runs long, and its verdict on the reference service's fix against an
// independent reading of the returned page with poppler.
#include "document.h"
#include "editrun.h"
#include "fixrequest.h"
#include "samplepdf.h"

#include "pdf/document.h"
#include "reflowrequest.h"
#include "relayout.h"
#include "service/requestbody.h"

#include <poppler-qt5.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <memory>

using namespace lumodemo;

namespace {

const char kAdded[] = " An added sentence makes the paragraph longer than the space it had "
                      "on the page, so that it runs on below its old end.";

// The pages of tests/data, each made by a real producer (see its MANIFEST).
const char *const kCorpus[] = { "libreoffice",
                                "latex-logo",
                                "latex-twocolumn",
                                "tex-section",
                                "groff",
                                "cairo",
                                "cairo-tight",
                                "libreoffice-styles",
                                "libreoffice-mono",
                                "libreoffice-cjk",
                                "latex-hanging",
                                "latex-threecolumn",
                                "latex-footer",
                                "cairo-hyphen" };

QString corpusPath(const QString &name)
{
    return QStringLiteral(LUMO_DEMO_CORPUS "/") + name;
}

QStringList expectedParagraphs(const QString &name)
{
    QFile file(corpusPath(name + QStringLiteral(".txt")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString lettersOf(const QString &text)
{
    QString letters;
    for (QChar c : text) {
        if (c.isLetterOrNumber())
            letters += c;
    }
    return letters;
}

// The page as poppler's Qt reader has it, apart from the editor's own code.
struct PopplerWord
{
    QString text;
    QRectF box;
};

QVector<PopplerWord> popplerWords(const QByteArray &pdf, QSizeF *size = nullptr)
{
    QVector<PopplerWord> words;
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    if (!document || document->numPages() < 1)
        return words;
    std::unique_ptr<Poppler::Page> page(document->page(0));
    if (size)
        *size = page->pageSizeF();
    const QList<Poppler::TextBox *> boxes = page->textList();
    for (Poppler::TextBox *box : boxes) {
        // Turned or outsized watermark letters are not part of any paragraph.
        if (box->boundingBox().height() < 40)
            words.append({ box->text(), box->boundingBox() });
    }
    qDeleteAll(boxes);
    return words;
}

// The words of a page with their fonts' names, as poppler's C++ reader has them.
struct FontWord
{
    QString text;
    QRectF box;
    QString font;
};

QVector<FontWord> fontWords(const QByteArray &pdf)
{
    QVector<FontWord> words;
    std::unique_ptr<poppler::document> d(
        poppler::document::load_from_raw_data(pdf.constData(), pdf.size()));
    std::unique_ptr<poppler::page> page(d ? d->create_page(0) : nullptr);
    if (!page)
        return words;
    for (const poppler::text_box &box : page->text_list(poppler::page::text_list_include_font)) {
        const poppler::rectf r = box.bbox();
        const std::vector<char> utf8 = box.text().to_utf8();
        words.append({ QString::fromUtf8(utf8.data(), int(utf8.size())),
                       QRectF(r.x(), r.y(), r.width(), r.height()),
                       QString::fromStdString(box.get_font_name()) });
    }
    return words;
}

// Where a paragraph's text lies: the words whose letters, in poppler's
// order, spell the paragraph's letters.
//
// Poppler gives right-to-left words glyph by glyph from the left, and the
// words of such a line from the left: the letters are read here from the
// right, as the line is written.
bool rightToLeft(const QString &text)
{
    int rtl = 0;
    int ltr = 0;
    for (QChar c : text) {
        rtl += c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
        ltr += c.direction() == QChar::DirL;
    }
    return rtl > ltr;
}

QVector<int> readingOrder(const QVector<PopplerWord> &words)
{
    QVector<int> order;
    int i = 0;
    while (i < words.size()) {
        // Poppler's words of one line come one after another.
        int end = i + 1;
        QString line = words[i].text;
        while (end < words.size()
               && std::abs(words[end].box.center().y() - words[i].box.center().y())
                   < words[i].box.height() / 2) {
            line += words[end].text;
            ++end;
        }
        for (int k = 0; k < end - i; ++k)
            order << (rightToLeft(line) ? end - 1 - k : i + k);
        i = end;
    }
    return order;
}

QVector<int> locate(const QVector<PopplerWord> &words, const QString &paragraph)
{
    QString all;
    QVector<int> owner;
    for (int i : readingOrder(words)) {
        QString letters = lettersOf(words[i].text.normalized(QString::NormalizationForm_KC));
        if (rightToLeft(letters))
            std::reverse(letters.begin(), letters.end());
        all += letters;
        owner += QVector<int>(letters.size(), i);
    }
    const QString wanted = lettersOf(paragraph);
    const int at = all.indexOf(wanted);
    QVector<int> found;
    if (at < 0 || wanted.isEmpty())
        return found;
    for (int i = at; i < at + wanted.size(); ++i) {
        if (found.isEmpty() || found.last() != owner[i])
            found << owner[i];
    }
    return found;
}

QRectF unionOf(const QVector<PopplerWord> &words, const QVector<int> &which)
{
    QRectF box;
    for (int i : which)
        box = box.isNull() ? words[i].box : box.united(words[i].box);
    return box;
}

QString sortedLetters(const QString &text)
{
    QString letters = lettersOf(text.normalized(QString::NormalizationForm_KC));
    std::sort(letters.begin(), letters.end());
    return letters;
}

// The words of `after` that are not the other paragraphs' words in their
// places on `before`: the edited paragraph's text as it is now. `others`
// gets the other paragraphs' boxes on the page before.
struct ChangedText
{
    QVector<PopplerWord> words;
    QRectF box;
    QString letters; // sorted: the same letters once, in any order
    QVector<QRectF> others;
    QRectF was; // the edited paragraph's box on the page before
    QRectF margins; // the page less its narrower margin on each axis, a point more
    QString problem; // set when another paragraph moved or is lost
};

ChangedText changedText(const QByteArray &before, const QStringList &paragraphs, int edited,
                        const QByteArray &after)
{
    ChangedText changed;
    QSizeF size;
    const QVector<PopplerWord> old = popplerWords(before, &size);
    const QVector<PopplerWord> now = popplerWords(after);
    QVector<bool> used(now.size(), false);
    // The margins of the text, a page number at the foot left out: the text
    // may not run on into the footer either.
    QRectF text;
    double footer = size.height();
    for (int p = 0; p < paragraphs.size(); ++p) {
        const QRectF box = unionOf(old, locate(old, paragraphs[p]));
        const bool pageNumber = p == paragraphs.size() - 1 && p > 0
            && lettersOf(paragraphs[p]).size() < 4 && lettersOf(paragraphs[p]).toInt() > 0;
        if (pageNumber)
            footer = box.top();
        else if (!box.isNull())
            text = text.isNull() ? box : text.united(box);
    }
    const double h = std::min(text.left(), size.width() - text.right());
    const double v = std::min(text.top(), size.height() - text.bottom());
    changed.margins = QRectF(QPointF(0, 0), size).adjusted(h - 1, v - 1, 1 - h, 1 - v);
    changed.margins.setBottom(std::min(changed.margins.bottom(), footer));
    for (int p = 0; p < paragraphs.size(); ++p) {
        const QVector<int> where = locate(old, paragraphs[p]);
        if (where.isEmpty()) {
            changed.problem
                = QStringLiteral("paragraph %1 not found on the page before").arg(p + 1);
            return changed;
        }
        if (p == edited) {
            changed.was = unionOf(old, where);
            continue;
        }
        changed.others << unionOf(old, where);
        for (int i : where) {
            bool found = false;
            for (int j = 0; j < now.size() && !found; ++j) {
                const QPointF d = now[j].box.center() - old[i].box.center();
                if (!used[j] && now[j].text == old[i].text && std::abs(d.x()) <= 1.5
                    && std::abs(d.y()) <= 1.5)
                    used[j] = found = true;
            }
            if (!found) {
                changed.problem = QStringLiteral("\"%1\" of paragraph %2 moved or lost")
                                      .arg(old[i].text)
                                      .arg(p + 1);
                return changed;
            }
        }
    }
    QString letters;
    for (int j = 0; j < now.size(); ++j) {
        if (used[j])
            continue;
        changed.words << now[j];
        letters += now[j].text;
        changed.box = changed.box.isNull() ? now[j].box : changed.box.united(now[j].box);
    }
    changed.letters = sortedLetters(letters);
    return changed;
}

// A page is right when the other paragraphs are where they were, the new
// text is on it once, clear of the other paragraphs (but for what the
// paragraph overlapped before) and inside the margins the page had (the
// narrower one on each axis), give or take a point of rounding.
bool pageIsRight(const QByteArray &before, const QStringList &paragraphs, int edited,
                 const QString &newText, const QByteArray &after, QString *why)
{
    const ChangedText changed = changedText(before, paragraphs, edited, after);
    if (!changed.problem.isEmpty()) {
        *why = changed.problem;
        return false;
    }
    if (changed.letters != sortedLetters(newText)) {
        *why = QStringLiteral("the page does not hold the new text once");
        return false;
    }
    if (!changed.margins.contains(changed.box)) {
        *why = QStringLiteral("the new text reaches past the margins");
        return false;
    }
    for (const QRectF &other : changed.others) {
        const QRectF shared = other.intersected(changed.box);
        const QRectF before = other.intersected(changed.was);
        const bool more
            = shared.height() - before.height() > 1 || shared.width() - before.width() > 1;
        if (shared.width() > 1 && shared.height() > 1 && more) {
            *why = QStringLiteral("the new text overlaps another paragraph by %1 pt")
                       .arg(shared.height());
            return false;
        }
    }
    return true;
}

// The edited paragraph's lines on `after` as poppler has them, top to
// bottom: each line's box, from the words that are not the other
// paragraphs' in their places on `before`.
QVector<QRectF> editedLines(const QByteArray &before, const QStringList &paragraphs, int edited,
                            const QByteArray &after, QString *problem)
{
    const ChangedText changed = changedText(before, paragraphs, edited, after);
    *problem = changed.problem;
    QVector<QRectF> lines;
    for (const PopplerWord &word : changed.words) {
        auto line = std::find_if(lines.begin(), lines.end(), [&](const QRectF &box) {
            return std::abs(box.center().y() - word.box.center().y()) < box.height() / 2;
        });
        if (line == lines.end())
            lines << word.box;
        else
            *line = line->united(word.box);
    }
    std::sort(lines.begin(), lines.end(),
              [](const QRectF &a, const QRectF &b) { return a.top() < b.top(); });
    return lines;
}

// The wire form of the editor's request, as the add-on's own serializer
// writes it.
QByteArray requestBody(const lumoai::AiReflowRequest &request)
{
    lumoai::AiReflowRequestBody body;
    body.pdfUrl = QStringLiteral("http://127.0.0.1/pre");
    body.pdfSavedUrl = QStringLiteral("http://127.0.0.1/post");
    body.modify << lumoai::modifyRecordFor(request.firstBlock, request.secondBlock);
    return lumoai::serializeRequestBody(body);
}

// The block to lengthen: the longest one with a block below it, else the last.
int blockToEdit(const QVector<TextBlock> &blocks)
{
    int best = -1;
    for (int i = 0; i < blocks.size(); ++i) {
        bool below = false;
        for (int j = 0; j < blocks.size(); ++j) {
            const QRectF a = blocks[i].box;
            const QRectF b = blocks[j].box;
            below = below
                || (j != i && b.top() > a.bottom() && b.left() < a.right() && b.right() > a.left());
        }
        if (below && (best < 0 || blocks[i].lines.size() > blocks[best].lines.size()))
            best = i;
    }
    return best >= 0 ? best : int(blocks.size()) - 1;
}

// Lengthens block `edited` until it runs into another block or out of the
// body; false when four sentences more do neither.
bool lengthenUntilProblem(PdfDocument &document, int edited, QString *newText, QString *error)
{
    *newText = document.pageText(0).blocks[edited].text();
    for (int more = 0; more < 4; ++more) {
        if (more > 0 && !document.undo())
            return false;
        *newText += QString::fromLatin1(kAdded);
        if (!document.editBlock(0, edited, *newText, error))
            return false;
        if (document.current().edit->problem.any())
            return true;
    }
    return false;
}

// The reference service's fix of the document's last edit, as a file in
// `dir`; empty when the service finds no fit.
QString serviceFix(PdfDocument &document, const QTemporaryDir &dir, QString *error,
                   int *code = nullptr)
{
    lumogw::ReflowRequest request;
    lumogw::RequestError requestError;
    if (!lumogw::parseReflowRequest(requestBody(reflowRequestFor(*document.current().edit)),
                                    &request, &requestError)) {
        *error = requestError.message;
        return QString();
    }
    const QString pre = dir.filePath(QStringLiteral("pre.pdf"));
    const QString post = dir.filePath(QStringLiteral("post.pdf"));
    if (!document.exportPagesBeforeEdit({ 1 }, pre, error)
        || !document.exportPages({ 1 }, post, error))
        return QString();
    const lumogw::RelayoutResult result = lumogw::relayout(
        lumopdf::Document::fromFile(pre), lumopdf::Document::fromFile(post), false, request, {});
    if (code)
        *code = result.code;
    if (result.code != lumogw::CodeSuccess) {
        *error = result.message;
        return QString();
    }
    const QString fixed = dir.filePath(QStringLiteral("fixed.pdf"));
    QFile out(fixed);
    if (!out.open(QIODevice::WriteOnly) || out.write(result.pdf) != result.pdf.size())
        return QString();
    return fixed;
}

// The page objects a file holds, reachable or not from its page tree, as
// qpdf reads it, and how many of them the page tree has.
int pageObjectsOf(const QString &path, int *inTree)
{
    QPDF qpdf;
    qpdf.setSuppressWarnings(true);
    qpdf.processFile(path.toLocal8Bit().constData());
    *inTree = int(QPDFPageDocumentHelper(qpdf).getAllPages().size());
    int pages = 0;
    for (QPDFObjectHandle object : qpdf.getAllObjects()) {
        if (object.isDictionaryOfType("/Page"))
            ++pages;
    }
    return pages;
}

// The font programs of a file (the streams of /FontFile, /FontFile2 and
// /FontFile3), raw, as qpdf reads them.
QVector<QByteArray> fontProgramsOf(const QByteArray &pdf)
{
    QPDF qpdf;
    qpdf.setSuppressWarnings(true);
    qpdf.processMemoryFile("fonts", pdf.constData(), size_t(pdf.size()));
    QVector<QByteArray> programs;
    for (QPDFObjectHandle object : qpdf.getAllObjects()) {
        if (!object.isDictionaryOfType("/FontDescriptor"))
            continue;
        for (const char *key : { "/FontFile", "/FontFile2", "/FontFile3" }) {
            QPDFObjectHandle file = object.getKey(key);
            if (file.isStream()) {
                const std::shared_ptr<Buffer> raw = file.getRawStreamData();
                programs << QByteArray(reinterpret_cast<const char *>(raw->getBuffer()),
                                       int(raw->getSize()));
            }
        }
    }
    return programs;
}

} // namespace

class TestDemoCorpus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void corpus_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : kCorpus)
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void blocksAreTheReadersParagraphs_data() { corpus_data(); }
    void blocksAreTheReadersParagraphs()
    {
        QFETCH(QString, name);
        QString error;
        auto document = PdfDocument::open(corpusPath(name + QStringLiteral(".pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        QStringList found;
        QString boxes;
        for (const TextBlock &block : document->pageText(0).blocks) {
            found << block.text();
            boxes += QStringLiteral("%1 %2 %3 %4 %6 %7 %5\n")
                         .arg(block.box.left())
                         .arg(block.box.top())
                         .arg(block.box.right())
                         .arg(block.box.bottom())
                         .arg(block.text())
                         .arg(blockAlignment(block))
                         .arg(block.linePitch());
        }
        // The blocks' boxes, to be drawn on a rendering of the page.
        if (qEnvironmentVariableIsSet("DEMO_KEEP")) {
            QFile out(QStringLiteral("/tmp/dem-blocks-") + name + QStringLiteral(".txt"));
            if (out.open(QIODevice::WriteOnly))
                out.write(boxes.toUtf8());
        }
        QCOMPARE(found, expectedParagraphs(name));
    }

    // `edited` -1: the longest block with another below it; else the block.
    void longerEditAndItsFix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("edited");
        for (const char *name : kCorpus)
            QTest::newRow(name) << QString::fromLatin1(name) << -1;
        // The paragraph above the page number, which runs on into the footer.
        QTest::newRow("latex-footer, last paragraph") << QStringLiteral("latex-footer") << 1;
    }
    void longerEditAndItsFix()
    {
        QFETCH(QString, name);
        QFETCH(int, edited);
        QString error;
        auto document = PdfDocument::open(corpusPath(name + QStringLiteral(".pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        const QByteArray original = document->current().pdf;
        const QStringList paragraphs = expectedParagraphs(name);
        const QVector<TextBlock> blocks = document->pageText(0).blocks;
        QCOMPARE(blocks.size(), paragraphs.size());
        if (edited < 0)
            edited = blockToEdit(blocks);
        // Longer until it overlaps or leaves the body: a column with nothing
        // below it has room to grow first.
        QString newText = blocks[edited].text();
        for (int more = 0; more < 4; ++more) {
            if (more > 0)
                QVERIFY(document->undo());
            newText += QString::fromLatin1(kAdded);
            QVERIFY2(document->editBlock(0, edited, newText, &error), qPrintable(error));
            if (document->current().edit->problem.any())
                break;
        }
        const BlockEdit &edit = *document->current().edit;

        // The numbers, against where poppler finds the new text; the text
        // layer holds it once, the old text gone.
        const ChangedText drawn
            = changedText(original, paragraphs, edited, document->current().pdf);
        QVERIFY2(drawn.problem.isEmpty(), qPrintable(drawn.problem));
        QCOMPARE(drawn.letters, sortedLetters(newText));
        const QString said = describeLayoutProblem(edited, edit.problem, blocks);
        QVERIFY2(edit.problem.any(), qPrintable(said));
        if (edit.problem.overlaps()) {
            const QRectF other = blocks[edit.problem.overlappedBlock].box;
            const double covered = std::min(drawn.box.bottom(), other.bottom()) - other.top();
            QVERIFY2(std::abs(edit.problem.overlapHeight - covered) < 2.0,
                     qPrintable(said + QStringLiteral(" / poppler: %1").arg(covered)));
        } else {
            const double past = drawn.box.bottom() - drawn.margins.bottom() - 1;
            QVERIFY2(std::abs(edit.problem.pastBody - past) < 2.0,
                     qPrintable(said + QStringLiteral(" / poppler: %1").arg(past)));
        }
        // The edited block is still the one block, with its own text and no
        // neighbour's, while it runs into the neighbour.
        const QVector<TextBlock> after = document->pageText(0).blocks;
        QCOMPARE(after.size(), blocks.size());
        QCOMPARE(sortedLetters(after[edited].text()), sortedLetters(newText));

        // The fix, by the reference service's re-layout.
        lumogw::ReflowRequest request;
        lumogw::RequestError requestError;
        QVERIFY2(lumogw::parseReflowRequest(requestBody(reflowRequestFor(edit)), &request,
                                            &requestError),
                 qPrintable(requestError.message));
        QTemporaryDir dir;
        const QString pre = dir.filePath(QStringLiteral("pre.pdf"));
        const QString post = dir.filePath(QStringLiteral("post.pdf"));
        QVERIFY(document->exportPagesBeforeEdit({ 1 }, pre, &error));
        QVERIFY(document->exportPages({ 1 }, post, &error));
        const lumogw::RelayoutResult result
            = lumogw::relayout(lumopdf::Document::fromFile(pre), lumopdf::Document::fromFile(post),
                               false, request, {});
        if (result.code != lumogw::CodeSuccess) {
            qInfo("%s: the service found no fit: %s", qPrintable(name), qPrintable(result.message));
            return;
        }
        const QString fixed = dir.filePath(QStringLiteral("fixed.pdf"));
        QFile out(fixed);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(result.pdf) == result.pdf.size());
        out.close();
        if (qEnvironmentVariableIsSet("DEMO_KEEP"))
            QFile::copy(fixed, QStringLiteral("/tmp/dem-fix-") + name + QStringLiteral(".pdf"));
        QString why;
        const bool right = pageIsRight(original, paragraphs, edited, newText, result.pdf, &why);
        ReplacementVerdict verdict;
        const bool accepted = document->replacePages({ 1 }, fixed, &verdict, &error);
        qInfo("%s: %s", qPrintable(name), qPrintable(verdict.reason));
        QVERIFY2(accepted == right,
                 qPrintable(QStringLiteral("editor: %1; poppler: %2")
                                .arg(verdict.reason, right ? QStringLiteral("right") : why)));
        if (accepted) {
            const ChangedText now
                = changedText(original, paragraphs, edited, document->current().pdf);
            QCOMPARE(now.letters, sortedLetters(newText));
            QCOMPARE(document->pageText(0).blocks.size(), blocks.size());
        }
    }

    // A block drawn by an edit, then another block's edit fixed by the
    // service, then the first block edited again: it is set in its own
    // place and its own words' fonts, as one edit of its text on the page
    // as opened sets it, not in what the editor drew it with last (an
    // installed stand-in where its first text had a letter the document's
    // font lacks), and the request carries its words' styles. Its page
    // before, where the service reads the block's fonts, has the block's own
    // text in them, where the page still has text in them
    // (`ownFontsOnPage`: not the mono paragraph's, the only one in its font,
    // nor a serif that the service's fix of the other paragraph set anew).
    void reEditAfterAnotherFixKeepsItsFonts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("edited");
        QTest::addColumn<int>("fixed");
        QTest::addColumn<bool>("ownFontsOnPage");
        QTest::newRow("libreoffice-mono, serif after mono")
            << QStringLiteral("libreoffice-mono") << 1 << 0 << true;
        QTest::newRow("libreoffice-mono, mono after serif")
            << QStringLiteral("libreoffice-mono") << 0 << 1 << false;
        QTest::newRow("libreoffice, paragraph after paragraph")
            << QStringLiteral("libreoffice") << 2 << 1 << true;
        QTest::newRow("libreoffice-styles, styled after plain")
            << QStringLiteral("libreoffice-styles") << 1 << 2 << false;
    }
    void reEditAfterAnotherFixKeepsItsFonts()
    {
        QFETCH(QString, name);
        QFETCH(int, edited);
        QFETCH(int, fixed);
        QFETCH(bool, ownFontsOnPage);
        const QString path = corpusPath(name + QStringLiteral(".pdf"));
        QString error;
        auto document = PdfDocument::open(path, &error);
        QVERIFY2(document, qPrintable(error));
        auto once = PdfDocument::open(path, &error);
        QVERIFY2(once, qPrintable(error));
        const QString text
            = document->pageText(0).blocks.value(edited).text() + QStringLiteral(" More.");
        // Letters the documents' subsets lack: the first drawing is in an
        // installed stand-in, the last one's text is held by the document's font.
        QVERIFY2(
            document->editBlock(0, edited, text + QStringLiteral(" First, in italics."), &error),
            qPrintable(error));
        QString longer;
        QVERIFY2(lengthenUntilProblem(*document, fixed, &longer, &error), qPrintable(error));
        QTemporaryDir dir;
        const QString fix = serviceFix(*document, dir, &error);
        QVERIFY2(!fix.isEmpty(), qPrintable(error));
        ReplacementVerdict verdict;
        QVERIFY2(document->replacePages({ 1 }, fix, &verdict, &error), qPrintable(error));
        QVERIFY2(document->editBlock(0, edited, text, &error), qPrintable(error));
        QVERIFY2(once->editBlock(0, edited, text, &error), qPrintable(error));

        // The block's words where the single edit puts them, as poppler reads them.
        const QRectF extent = once->current().edit->newExtent.adjusted(-1, -1, 1, 1);
        auto wordsIn = [&](const QByteArray &pdf) {
            QVector<PopplerWord> in;
            for (const PopplerWord &word : popplerWords(pdf)) {
                if (extent.contains(word.box.center()))
                    in << word;
            }
            return in;
        };
        const QVector<PopplerWord> got = wordsIn(document->current().pdf);
        const QVector<PopplerWord> wanted = wordsIn(once->current().pdf);
        QCOMPARE(got.size(), wanted.size());
        for (int i = 0; i < got.size(); ++i) {
            const QRectF a = got[i].box;
            const QRectF b = wanted[i].box;
            QVERIFY2(got[i].text == wanted[i].text && std::abs(a.left() - b.left()) < 0.1
                         && std::abs(a.right() - b.right()) < 0.1
                         && std::abs(a.top() - b.top()) < 0.1,
                     qPrintable(QStringLiteral("\"%1\" at %2..%3, %4; alone \"%5\" at %6..%7, %8")
                                    .arg(got[i].text)
                                    .arg(a.left(), 0, 'f', 2)
                                    .arg(a.right(), 0, 'f', 2)
                                    .arg(a.top(), 0, 'f', 2)
                                    .arg(wanted[i].text)
                                    .arg(b.left(), 0, 'f', 2)
                                    .arg(b.right(), 0, 'f', 2)
                                    .arg(b.top(), 0, 'f', 2)));
        }
        // The new text in the runs of the block's own styles, as alone.
        auto styles = [](const PdfDocument &d) {
            QStringList said;
            for (const lumoai::AiReflowTextBlock &t :
                 reflowRequestFor(*d.current().edit).secondBlock.texts)
                said << QStringLiteral("%1 %2 b%3 i%4 %5 [%6]")
                            .arg(t.run.font)
                            .arg(t.run.fontSize)
                            .arg(t.run.bold)
                            .arg(t.run.italic)
                            .arg(t.run.align, t.run.content);
            return said;
        };
        QCOMPARE(styles(*document), styles(*once));

        if (ownFontsOnPage) {
            const QRectF own = once->current().edit->pageBefore.blocks[edited].box;
            auto fontsIn = [&](const QByteArray &pdf) {
                QSet<QString> fonts;
                for (const FontWord &word : fontWords(pdf)) {
                    if (own.adjusted(-1, -1, 1, 1).contains(word.box.center()))
                        fonts << word.font;
                }
                return fonts;
            };
            QCOMPARE(fontsIn(document->current().edit->pdfBefore),
                     fontsIn(once->current().edit->pdfBefore));
        }
    }

    // Fix all asks for a block edited before later changes against the page
    // as it is now with the block's old text put back: that page before is
    // where the service reads the old block's fonts, so the old text is
    // drawn back in its runs and alignment, its bold and italic words in
    // bold and italic fonts where they stood, as poppler reads them.
    void rebuiltPageBeforeKeepsTheRuns()
    {
        QString error;
        auto document
            = PdfDocument::open(corpusPath(QStringLiteral("libreoffice-styles.pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        const QByteArray original = document->current().pdf;
        QString longer;
        QVERIFY2(lengthenUntilProblem(*document, 1, &longer, &error), qPrintable(error));
        // A later change elsewhere on the page: the heading, one word for another.
        QVERIFY2(document->editBlock(0, 0, QStringLiteral("Notes on the garden"), &error),
                 qPrintable(error));
        QCOMPARE(document->blocksAwaitingFix(0), QVector<int> { 1 });
        const std::shared_ptr<const BlockEdit> edit = document->fixOfBlock(0, 1, &error);
        QVERIFY2(edit, qPrintable(error));
        QVERIFY(edit->pdfBefore != document->current().pdf);
        if (qEnvironmentVariableIsSet("DEMO_KEEP")) {
            QFile out(QStringLiteral("/tmp/dem-rebuilt-libreoffice-styles.pdf"));
            if (out.open(QIODevice::WriteOnly))
                out.write(edit->pdfBefore);
        }
        auto find = [](const QVector<FontWord> &words, const QString &text) {
            for (const FontWord &word : words) {
                if (word.text == text)
                    return word;
            }
            return FontWord();
        };
        const QVector<FontWord> was = fontWords(original);
        const QVector<FontWord> rebuilt = fontWords(edit->pdfBefore);
        // `off`: how far the word may stand from its old left edge. The blank
        // before a word goes in that word's run, so after the last line's
        // plain "file" a monospace blank, wider than the plain one, comes
        // before "harvest.txt".
        const struct
        {
            const char *word;
            const char *style;
            double off;
        } styled[] = { { "February,", "Bold", 1.5 },
                       { "heavy", "Italic", 1.5 },
                       { "crop,", "Italic", 1.5 },
                       { "harvest.txt", "Mono", 4.5 },
                       { "pruned", nullptr, 1.5 } };
        for (const auto &[word, style, off] : styled) {
            const FontWord before = find(was, QString::fromLatin1(word));
            const FontWord now = find(rebuilt, QString::fromLatin1(word));
            const QString said = QStringLiteral("%1: %2 at %3, %4; was %5 at %6, %7")
                                     .arg(QLatin1String(word), now.font)
                                     .arg(now.box.left(), 0, 'f', 1)
                                     .arg(now.box.top(), 0, 'f', 1)
                                     .arg(before.font)
                                     .arg(before.box.left(), 0, 'f', 1)
                                     .arg(before.box.top(), 0, 'f', 1);
            QVERIFY2(!now.text.isEmpty() && !before.text.isEmpty(), qPrintable(said));
            if (style)
                QVERIFY2(now.font.contains(QLatin1String(style)), qPrintable(said));
            else
                QVERIFY2(!now.font.contains(QLatin1String("Bold"))
                             && !now.font.contains(QLatin1String("Italic")),
                         qPrintable(said));
            // In its old place, justified as it was (a stand-in's box may
            // reach higher or lower on the same line).
            QVERIFY2(std::abs(now.box.center().y() - before.box.center().y()) < 1.5
                         && std::abs(now.box.left() - before.box.left()) < off,
                     qPrintable(said));
        }
    }

    // The request says what the block is: one run per style, the bold,
    // italic, red and monospace words of the page's source as they are set,
    // in the text before the edit and in the new text where it keeps them.
    void requestKeepsTheStyles()
    {
        QString error;
        auto document
            = PdfDocument::open(corpusPath(QStringLiteral("libreoffice-styles.pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        const TextBlock block = document->pageText(0).blocks.value(1);
        QVERIFY(block.text().startsWith(QLatin1String("The old trees")));
        const QString newText = block.text() + QString::fromLatin1(kAdded);
        QVERIFY2(document->editBlock(0, 1, newText, &error), qPrintable(error));
        lumogw::ReflowRequest request;
        lumogw::RequestError requestError;
        QVERIFY2(
            lumogw::parseReflowRequest(requestBody(reflowRequestFor(*document->current().edit)),
                                       &request, &requestError),
            qPrintable(requestError.message));
        const lumogw::BlockRecord &record = request.records.first();
        // plain, bold, plain, italic, plain, red, plain, monospace, plain
        QCOMPARE(record.originalRuns.size(), 9);
        for (int side = 0; side < 2; ++side) {
            const QVector<lumopdf::TextRun> &runs
                = side == 0 ? record.originalRuns : record.newRuns;
            QString all;
            for (const lumopdf::TextRun &run : runs)
                all += run.text;
            auto runOf = [&](const char *word) {
                for (const lumopdf::TextRun &run : runs) {
                    if (run.text.contains(QLatin1String(word)))
                        return run;
                }
                return lumopdf::TextRun();
            };
            auto isBlack
                = [](const QColor &c) { return c.red() < 60 && c.green() < 60 && c.blue() < 60; };
            auto isMono = [](const lumopdf::TextRun &run) {
                return run.font.contains(QLatin1String("Mono"));
            };
            const lumopdf::TextRun plain = runOf("pruned");
            QVERIFY(!plain.bold && !plain.italic && isBlack(plain.color) && !isMono(plain));
            const lumopdf::TextRun bold = runOf("February");
            QVERIFY2(bold.bold && !bold.italic && isBlack(bold.color), qPrintable(bold.font));
            QCOMPARE(bold.text, QStringLiteral(" February,")); // poppler's word, comma and all
            const lumopdf::TextRun italic = runOf("heavy");
            QVERIFY2(italic.italic && !italic.bold, qPrintable(italic.font));
            QCOMPARE(italic.text, QStringLiteral(" heavy crop,"));
            const lumopdf::TextRun red = runOf("almost");
            QVERIFY2(red.color.red() > 150 && red.color.green() < 60 && red.color.blue() < 60,
                     qPrintable(red.color.name()));
            QCOMPARE(red.text, QStringLiteral(" almost none at all"));
            const lumopdf::TextRun mono = runOf("harvest.txt");
            QVERIFY2(isMono(mono) && !mono.bold, qPrintable(mono.font));
            QCOMPARE(mono.text, QStringLiteral(" harvest.txt"));
            // The runs hold the text once, in order, spaces where the reader
            // sees them; the added sentence is in the text's own style.
            QCOMPARE(all, side == 0 ? block.text() : newText);
        }
        const lumopdf::TextRun added = record.newRuns.last();
        QVERIFY(added.text.endsWith(QString::fromLatin1(kAdded)));
        QVERIFY(!added.bold && !added.italic && added.color.value() < 60
                && !added.font.contains(QLatin1String("Mono")));
    }

    // A new text keeps the style of each word it keeps from the old one, as
    // a difference of the two texts matches them: words taken out or added
    // around a bold word leave it bold; a word added takes the style of the
    // word before it.
    void newTextKeepsTheWordsStyles_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("bold"); // the bold runs, blanks before them included
        QTest::newRow("unchanged")
            << QStringLiteral("one two Three four") << QStringList { QStringLiteral(" Three") };
        QTest::newRow("a word taken out before it")
            << QStringLiteral("one Three four") << QStringList { QStringLiteral(" Three") };
        QTest::newRow("a word added after it") << QStringLiteral("one two Three more four")
                                               << QStringList { QStringLiteral(" Three more") };
        QTest::newRow("the word replaced") << QStringLiteral("one two 3 four") << QStringList {};
        QTest::newRow("repeated words") << QStringLiteral("two two Three Three four")
                                        << QStringList { QStringLiteral(" Three Three") };
        QTest::newRow("all new") << QStringLiteral("five six") << QStringList {};
    }
    void newTextKeepsTheWordsStyles()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, bold);
        QVector<Word> words;
        double x = 50;
        for (const char *word : { "one", "two", "Three", "four" }) {
            const QString font = QLatin1String(word) == QLatin1String("Three")
                ? QStringLiteral("ABCDEF+LiberationSerif-Bold")
                : QStringLiteral("ABCDEF+LiberationSerif");
            words << Word { QString::fromLatin1(word), QRectF(x, 50, 20, 12), font, 10 };
            x += 24;
        }
        const QVector<TextBlock> blocks = groupWords(words);
        QCOMPARE(blocks.size(), 1);
        QString all;
        QStringList found;
        for (const StyledText &run : newTextRuns(blocks.first(), {}, Qt::black, text)) {
            all += run.text;
            if (run.style.bold)
                found << run.text;
        }
        QCOMPARE(all, text);
        QCOMPARE(found, bold);
    }

    // Justified where the lines reach both edges (as each page's source sets
    // them), the indents (a hanging one too) and the leading of the
    // paragraph's own lines as poppler places them, not a step across a
    // paragraph gap or to a raised mark.
    void requestAlignmentAndLeading_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("paragraph");
        QTest::addColumn<int>("align");
        QTest::newRow("LibreOffice, justified")
            << QStringLiteral("libreoffice-styles") << 1 << int(Qt::AlignJustify);
        QTest::newRow("LibreOffice, two justified lines")
            << QStringLiteral("libreoffice") << 1 << int(Qt::AlignJustify);
        QTest::newRow("LibreOffice, monospace")
            << QStringLiteral("libreoffice-mono") << 0 << int(Qt::AlignLeft);
        QTest::newRow("LibreOffice, narrow justified")
            << QStringLiteral("libreoffice-mono") << 1 << int(Qt::AlignJustify);
        QTest::newRow("pdfTeX, three columns")
            << QStringLiteral("latex-threecolumn") << 0 << int(Qt::AlignJustify);
        QTest::newRow("pdfTeX, ragged right")
            << QStringLiteral("latex-twocolumn") << 0 << int(Qt::AlignLeft);
        QTest::newRow("pdfTeX, a raised logo")
            << QStringLiteral("latex-logo") << 0 << int(Qt::AlignJustify);
        QTest::newRow("pdfTeX, hanging indent")
            << QStringLiteral("latex-hanging") << 0 << int(Qt::AlignJustify);
        QTest::newRow("groff") << QStringLiteral("groff") << 0 << int(Qt::AlignJustify);
        QTest::newRow("LibreOffice, Hebrew set to the right")
            << QStringLiteral("libreoffice-cjk") << 1 << int(Qt::AlignRight);
        QTest::newRow("cairo, ragged") << QStringLiteral("cairo") << 0 << int(Qt::AlignLeft);
    }
    void requestAlignmentAndLeading()
    {
        QFETCH(QString, name);
        QFETCH(int, paragraph);
        QFETCH(int, align);
        QString error;
        auto document = PdfDocument::open(corpusPath(name + QStringLiteral(".pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        const QByteArray original = document->current().pdf;
        const QString text = document->pageText(0).blocks.value(paragraph).text();
        QCOMPARE(text, expectedParagraphs(name).value(paragraph));
        QVERIFY2(document->editBlock(0, paragraph, text + QString::fromLatin1(kAdded), &error),
                 qPrintable(error));
        lumogw::ReflowRequest request;
        lumogw::RequestError requestError;
        QVERIFY2(
            lumogw::parseReflowRequest(requestBody(reflowRequestFor(*document->current().edit)),
                                       &request, &requestError),
            qPrintable(requestError.message));
        const lumogw::BlockRecord &record = request.records.first();

        // The step between the lines' feet: each line's foot where most of
        // its letters stand, so that a raised mark or a lowered letter of a
        // logo does not move it.
        const QVector<PopplerWord> words = popplerWords(original);
        QVector<QHash<int, int>> lines; // foot in tenths of a point: letters
        QVector<double> lefts; // each line's left edge
        double lineMiddle = 0;
        double lineHeight = 0;
        for (int i : locate(words, text)) {
            const QRectF box = words[i].box;
            if (lines.isEmpty() || std::abs(box.center().y() - lineMiddle) > lineHeight / 2) {
                lines.append(QHash<int, int>());
                lineMiddle = box.center().y();
                lineHeight = box.height();
            }
            lines.last()[qRound(box.bottom() * 10)] += words[i].text.size();
            if (lefts.size() < lines.size())
                lefts << box.left();
            lefts.last() = std::min(lefts.last(), box.left());
        }
        QVector<double> feet;
        for (const QHash<int, int> &line : lines) {
            int foot = 0;
            int most = -1;
            for (auto it = line.cbegin(); it != line.cend(); ++it) {
                if (it.value() > most) {
                    most = it.value();
                    foot = it.key();
                }
            }
            feet << foot / 10.0;
        }
        QVector<double> steps;
        for (int i = 1; i < feet.size(); ++i)
            steps << feet[i] - feet[i - 1];
        std::sort(steps.begin(), steps.end());
        QVERIFY(!steps.isEmpty());
        const double leading = steps[(steps.size() - 1) / 2];
        // The indents, for text set from the left: the lines after the first
        // from the paragraph's left edge, and the first one from them.
        double lineIndent = 0;
        double firstLineIndent = 0;
        if (align != int(Qt::AlignRight)) {
            const double left = *std::min_element(lefts.cbegin(), lefts.cend());
            const double rest = *std::min_element(lefts.cbegin() + 1, lefts.cend());
            lineIndent = rest - left;
            firstLineIndent = lefts.first() - left - lineIndent;
        }
        for (const QVector<lumopdf::TextRun> &runs : { record.originalRuns, record.newRuns }) {
            for (const lumopdf::TextRun &run : runs) {
                QCOMPARE(int(run.align), align);
                QVERIFY2(std::abs(run.lineIndent - lineIndent) < 0.6
                             && std::abs(run.firstLineIndent - firstLineIndent) < 0.6,
                         qPrintable(QStringLiteral("indents %1, %2 sent; poppler's %3, %4")
                                        .arg(run.lineIndent)
                                        .arg(run.firstLineIndent)
                                        .arg(lineIndent)
                                        .arg(firstLineIndent)));
                QVERIFY2(std::abs(run.leading - leading) < 0.3,
                         qPrintable(QStringLiteral("%1 sent, poppler's lines %2 apart")
                                        .arg(run.leading)
                                        .arg(leading)));
            }
        }
    }

    // The block, once it runs into the one below, is edited again: its own
    // text is what the edit replaces, the neighbour's lines under it stay
    // (in the text layer and on the saved file), and the overlap is said.
    // `edited` -1: the longest block with another below it; else the block.
    // `lead` goes before the text, so that every line of it moves.
    void reEditKeepsTheNeighbour_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("edited");
        QTest::addColumn<QString>("lead");
        for (const char *name : kCorpus)
            QTest::newRow(name) << QString::fromLatin1(name) << -1 << QString();
        // A heading in large bold over a paragraph in small type: the
        // heading's lines that run over the paragraph lie on the paragraph's
        // lines, where they look like its words.
        for (const char *name : { "libreoffice", "libreoffice-styles" })
            QTest::newRow(qPrintable(QString::fromLatin1(name) + QStringLiteral(", heading")))
                << QString::fromLatin1(name) << 0 << QStringLiteral("Now ");
    }
    void reEditKeepsTheNeighbour()
    {
        QFETCH(QString, name);
        QFETCH(int, edited);
        QFETCH(QString, lead);
        QString error;
        auto document = PdfDocument::open(corpusPath(name + QStringLiteral(".pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        const QByteArray original = document->current().pdf;
        const QStringList paragraphs = expectedParagraphs(name);
        if (edited < 0)
            edited = blockToEdit(document->pageText(0).blocks);
        QString newText;
        QVERIFY2(lengthenUntilProblem(*document, edited, &newText, &error), qPrintable(error));
        if (!document->current().edit->problem.overlaps())
            QSKIP("the block runs out of the body before it meets another");
        newText = lead + newText + QStringLiteral(" Again.");
        QVERIFY2(document->editBlock(0, edited, newText, &error), qPrintable(error));
        QVERIFY(document->current().edit->problem.overlaps());

        QTemporaryDir dir;
        const QString saved = dir.filePath(QStringLiteral("saved.pdf"));
        QVERIFY2(document->saveAs(saved, &error), qPrintable(error));
        if (qEnvironmentVariableIsSet("DEMO_KEEP"))
            QFile::copy(saved, QStringLiteral("/tmp/dem-reedit-") + name + QStringLiteral(".pdf"));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const ChangedText now = changedText(original, paragraphs, edited, file.readAll());
        QVERIFY2(now.problem.isEmpty(), qPrintable(now.problem));
        QCOMPARE(now.letters, sortedLetters(newText));
        // The service sees the overlap too: it has something to fix.
        int code = 0;
        serviceFix(*document, dir, &error, &code);
        QVERIFY2(code != lumogw::CodeAlreadyFits, qPrintable(error));
    }

    // Edits of a block one after another set it as one edit of the last
    // text would: each is laid out in the block's place, width and style
    // before the first, not in the lines the last one drew, which end short
    // of the block's edges and would narrow it a little more each time.
    // In `edits`, %1 is the block's text and %2 the same without its last
    // three words.
    void editsInARowAreOneEdit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("edited");
        QTest::addColumn<QStringList>("edits");
        const QStringList longer { QStringLiteral("%1 And one."),
                                   QStringLiteral("%1 And one, and two more words."),
                                   QStringLiteral("%1 And one, and two more words, three.") };
        QTest::newRow("cairo-hyphen") << QStringLiteral("cairo-hyphen") << 0 << longer;
        QTest::newRow("cairo-hyphen, shorter first")
            << QStringLiteral("cairo-hyphen") << 0
            << QStringList { QStringLiteral("%2"), QStringLiteral("%1 Again.") };
        QTest::newRow("libreoffice-styles, justified and styled")
            << QStringLiteral("libreoffice-styles") << 1
            << QStringList { QStringLiteral("%2"), QStringLiteral("%1 Again, and more."),
                             QStringLiteral("%2 Then once more.") };
        QTest::newRow("latex-hanging") << QStringLiteral("latex-hanging") << 0 << longer;
    }
    void editsInARowAreOneEdit()
    {
        QFETCH(QString, name);
        QFETCH(int, edited);
        QFETCH(QStringList, edits);
        const QString path = corpusPath(name + QStringLiteral(".pdf"));
        QString error;
        auto document = PdfDocument::open(path, &error);
        QVERIFY2(document, qPrintable(error));
        auto once = PdfDocument::open(path, &error);
        QVERIFY2(once, qPrintable(error));
        const QByteArray original = document->current().pdf;
        const QStringList paragraphs = expectedParagraphs(name);
        const QString text = document->pageText(0).blocks.value(edited).text();
        QCOMPARE(text, paragraphs.value(edited));
        const QString shorter = text.section(QLatin1Char(' '), 0, -4);
        QString last;
        for (const QString &edit : qAsConst(edits)) {
            last = QString(edit)
                       .replace(QLatin1String("%2"), shorter)
                       .replace(QLatin1String("%1"), text);
            QVERIFY2(document->editBlock(0, edited, last, &error), qPrintable(error));
        }
        QVERIFY2(once->editBlock(0, edited, last, &error), qPrintable(error));

        QString problem;
        const QVector<QRectF> lines
            = editedLines(original, paragraphs, edited, document->current().pdf, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QVector<QRectF> wanted
            = editedLines(original, paragraphs, edited, once->current().pdf, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        if (qEnvironmentVariableIsSet("DEMO_KEEP")) {
            for (const auto &[kept, suffix] : { std::make_pair(document.get(), "row"),
                                                std::make_pair(once.get(), "once") }) {
                QFile out(QStringLiteral("/tmp/dem-inarow-%1-%2.pdf")
                              .arg(QString::fromLatin1(QTest::currentDataTag())
                                       .replace(QRegularExpression(QStringLiteral("\\W+")),
                                                QStringLiteral("-")),
                                   QString::fromLatin1(suffix)));
                if (out.open(QIODevice::WriteOnly))
                    out.write(kept->current().pdf);
            }
        }
        auto describe = [](const QVector<QRectF> &boxes) {
            QString said;
            for (const QRectF &box : boxes)
                said += QStringLiteral(" [%1 %2 w%3]")
                            .arg(box.left(), 0, 'f', 2)
                            .arg(box.top(), 0, 'f', 2)
                            .arg(box.width(), 0, 'f', 2);
            return said;
        };
        const QString said
            = QStringLiteral("in a row:%1; once:%2").arg(describe(lines), describe(wanted));
        QVERIFY2(lines.size() == wanted.size(), qPrintable(said));
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY2(std::abs(lines[i].left() - wanted[i].left()) < 0.1
                         && std::abs(lines[i].top() - wanted[i].top()) < 0.1
                         && std::abs(lines[i].right() - wanted[i].right()) < 0.1,
                     qPrintable(said));
        }
    }

    // The block below a heading that ran into it is edited: the heading's
    // new lines over it are the heading's, and stay.
    void editBelowKeepsTheHeading_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("libreoffice") << QStringLiteral("libreoffice");
        QTest::newRow("libreoffice-styles") << QStringLiteral("libreoffice-styles");
    }
    void editBelowKeepsTheHeading()
    {
        QFETCH(QString, name);
        QString error;
        auto document = PdfDocument::open(corpusPath(name + QStringLiteral(".pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        QStringList paragraphs = expectedParagraphs(name);
        QString heading;
        QVERIFY2(lengthenUntilProblem(*document, 0, &heading, &error), qPrintable(error));
        QCOMPARE(document->current().edit->problem.overlappedBlock, 1);
        paragraphs[0] = heading;
        paragraphs[1] += QStringLiteral(" More.");
        QVERIFY2(document->editBlock(0, 1, paragraphs[1], &error), qPrintable(error));
        QString all;
        for (const PopplerWord &word : popplerWords(document->current().pdf))
            all += word.text;
        QCOMPARE(sortedLetters(all), sortedLetters(paragraphs.join(QLatin1Char(' '))));
    }

    // A fixed document, saved, holds the pages the user sees and nothing
    // else: no page of an earlier state, not the text the edit took out, and
    // the fonts it had (the fix's text in them) rather than new copies.
    void savedFixHoldsOnlyWhatIsSeen_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name :
             { "libreoffice", "latex-logo", "latex-twocolumn", "tex-section", "groff", "cairo",
               "cairo-tight", "libreoffice-styles", "latex-hanging", "cairo-hyphen", "sample" })
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void savedFixHoldsOnlyWhatIsSeen()
    {
        QFETCH(QString, name);
        QString error;
        QTemporaryDir dir;
        QString path = corpusPath(name + QStringLiteral(".pdf"));
        if (name == QLatin1String("sample")) {
            path = dir.filePath(QStringLiteral("sample.pdf"));
            QVERIFY2(writeSampleDocument(path, &error), qPrintable(error));
        }
        auto document = PdfDocument::open(path, &error);
        QVERIFY2(document, qPrintable(error));
        // The sample's paragraphs are checked elsewhere; here they are the
        // editor's.
        QStringList paragraphs = expectedParagraphs(name);
        if (paragraphs.isEmpty()) {
            for (const TextBlock &block : document->pageText(0).blocks)
                paragraphs << block.text();
        }
        const QByteArray original = document->current().pdf;
        const int edited = blockToEdit(document->pageText(0).blocks);
        // The paragraph's first word is taken out; the rest runs long.
        const QString oldText = document->pageText(0).blocks[edited].text();
        const QString removed = oldText.section(QLatin1Char(' '), 0, 0);
        QVERIFY(removed.size() > 2);
        QVERIFY2(document->editBlock(0, edited, oldText.section(QLatin1Char(' '), 1), &error),
                 qPrintable(error));
        QString newText;
        QVERIFY2(lengthenUntilProblem(*document, edited, &newText, &error), qPrintable(error));
        const QString fixedFile = serviceFix(*document, dir, &error);
        if (fixedFile.isEmpty())
            QSKIP(qPrintable(QStringLiteral("the service found no fit: ") + error));
        ReplacementVerdict verdict;
        if (!document->replacePages({ 1 }, fixedFile, &verdict, &error))
            QSKIP(qPrintable(QStringLiteral("the editor refused the fix: ") + verdict.reason));
        const QString saved = dir.filePath(QStringLiteral("saved.pdf"));
        QVERIFY2(document->saveAs(saved, &error), qPrintable(error));
        if (qEnvironmentVariableIsSet("DEMO_KEEP"))
            QFile::copy(saved, QStringLiteral("/tmp/dem-fixed-") + name + QStringLiteral(".pdf"));

        const qint64 size = QFileInfo(saved).size();
        qInfo("%s: %lld bytes saved, %d opened", qPrintable(name), size, int(original.size()));
        int inTree = 0;
        const int pageObjects = pageObjectsOf(saved, &inTree);
        QCOMPARE(pageObjects, inTree);
        std::unique_ptr<Poppler::Document> pdf(Poppler::Document::load(saved));
        QVERIFY(pdf);
        QString text;
        for (int i = 0; i < pdf->numPages(); ++i)
            text += std::unique_ptr<Poppler::Page>(pdf->page(i))->text(QRectF());
        QVERIFY2(!lettersOf(text).contains(lettersOf(oldText.left(30))), qPrintable(text));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const ChangedText now = changedText(original, paragraphs, edited, file.readAll());
        QVERIFY2(now.problem.isEmpty(), qPrintable(now.problem));
        QCOMPARE(now.letters, sortedLetters(newText));

        // The size: the document's own fonts serve again, and a font the fix
        // adds is a subset, a few hundred bytes a character of the new text
        // and some for its dictionaries; the new text is drawn in two bytes
        // a character (its codes, compressed with their positions); all else
        // within a tenth of the original.
        const QVector<QByteArray> had = fontProgramsOf(original);
        file.seek(0);
        qint64 added = 0;
        const int characters = int(QSet<QChar>(newText.begin(), newText.end()).size());
        for (const QByteArray &program : fontProgramsOf(file.readAll())) {
            if (had.contains(program))
                continue;
            QVERIFY2(program.size() < 2048 + 300 * characters,
                     qPrintable(QStringLiteral("a font of %1 bytes added").arg(program.size())));
            added += program.size() + 2048;
        }
        added += 2 * newText.size();
        QVERIFY2(size <= original.size() * 11 / 10 + added,
                 qPrintable(QStringLiteral("%1 bytes saved from %2, %3 of them new fonts")
                                .arg(size)
                                .arg(original.size())
                                .arg(added)));
    }
};

int main(int argc, char **argv)
{
    // The re-layout measures text with Qt's fonts.
    QGuiApplication app(argc, argv);
    TestDemoCorpus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_democorpus.moc"
