// lumopdf: page extraction and replacement, text positions and covered-text
// removal, the cover-and-draw patch, text layout, fitting and font mapping.
// PDFs are read back with poppler, the way a viewer reads them.
#include "pdf/content/contentscan.h"
#include "pdf/document.h"
#include "pdf/hyphenation.h"
#include "pdf/patch.h"
#include "pdf/textlayout.h"
#include "pdfpages.h"

#include <poppler-qt5.h>

#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <QtCore/QBuffer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>
#include <QtTest/QtTest>

#include <map>
#include <memory>
#include <random>
#include <vector>

using lumopdf::Document;
using lumopdf::TextRun;

using lumopdf::TextLayout;
using lumotest::Block;
using lumotest::makePdf;
using lumotest::Word;
using lumotest::wordsOf;

namespace {

// Sets just the text, size and font name of a run. Tests that need a leading, an indent, an
// alignment or bold assign those fields on the returned copy, so the other fields start from
// TextRun's own defaults.
TextRun run(const QString &text, qreal size = 12,
            const QString &font = QStringLiteral("DejaVuSans"))
{
    TextRun r;
    r.text = text;
    r.size = size;
    r.font = font;
    return r;
}

// Joins a page's words with single blanks in the order wordsOf gives them, so a test can compare a
// whole page with one string. Words that touch come back from poppler as one, and a page without
// words gives an empty string.
QString textOf(const QByteArray &pdf, int page)
{
    QStringList parts;
    for (const Word &word : wordsOf(pdf, page))
        parts << word.text;
    return parts.join(QLatin1Char(' '));
}

// Gives -1 when poppler cannot load the data, so a comparison with an expected count fails with a
// message and no null document is dereferenced.
int popplerPageCount(const QByteArray &pdf)
{
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    return document ? document->numPages() : -1;
}

// A PDF written by hand from its objects, numbered from 1 in order; object 1
// must be the catalog.
QByteArray rawPdf(const QList<QByteArray> &objects)
{
    QByteArray pdf = "%PDF-1.4\n";
    QList<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it is the byte position of its "N
        // 0 obj" line, which is what the cross-reference table must hold. The header is 9 bytes
        // long, so object 1 starts at 9.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // Taken before the word xref is appended, because startxref has to point at that word.
    const int xref = pdf.size();
    // The table has one entry more than there are objects: entry 0 heads the free list. An entry
    // is exactly 20 bytes, ten digits of offset followed by the ten bytes of " 00000 n " and the
    // line feed, and readers seek by that length.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    // /Root is fixed to object 1, which is why the caller must put the catalog first. /Size is the
    // highest object number plus one, so five objects give 6.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1)
        + " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray stream(const QByteArray &dictionary, const QByteArray &content)
{
    // /Length counts the content bytes alone. The line feed before endstream is outside it, so
    // content may be empty or hold binary data without the length going wrong.
    return "<< " + dictionary + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n"
        + content + "\nendstream";
}

// A Helvetica with a width table: 600 for every character but the space.
QByteArray helvetica()
{
    QByteArray widths;
    // Writes 95 widths, one for each code from 32 to 126, and so matches /FirstChar and /LastChar
    // below. Changing the range here means changing both of those too. At 20 points a letter
    // advances 600 / 1000 * 20 = 12 points, a number that later tests count on.
    for (int c = 32; c <= 126; ++c)
        widths += QByteArray::number(c == 32 ? 278 : 600) + ' ';
    return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 "
           "/Widths ["
        + widths + "] >>";
}

// A one-page PDF with that Helvetica as /F1 and the given content stream, so
// the test knows every operator on the page.
QByteArray handWrittenPdfWithStream(const QByteArray &contentObject)
{
    // The objects are numbered by their place in the list: 3 is the page, 4 the content and 5 the
    // font. The content object is passed in whole, dictionary included, so that a caller can give
    // it a filter. The page is 792 points tall, so a baseline at 700 lies 92 from the top.
    return rawPdf({ "<< /Type /Catalog /Pages 2 0 R >>",
                    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                    "/F1 5 0 R >> >> /Contents 4 0 R >>",
                    contentObject, helvetica() });
}

QByteArray handWrittenPdf(const QByteArray &content)
{
    // No filter is named, so the content stands in the file as it is and its size counts towards
    // the size of the PDF.
    return handWrittenPdfWithStream(stream("", content));
}

// Flate data of `size` blanks followed by `tail`: a few KiB on the disk.
QByteArray deflated(int size, const QByteArray &tail = QByteArray())
{
    // Without its first four bytes the result is a plain zlib stream, the form /FlateDecode
    // expects. Blanks are white space in a content stream, so the decoded data stays valid content
    // however long the run of them is.
    return qCompress(QByteArray(size, ' ') + tail, 9).mid(4); // qCompress adds a length
}

// A one-page PDF whose page draws object 6 (an empty dictionary used as a
// property list), kept in an object stream that decodes to `padding` bytes
// and more, with a cross-reference stream to say where it is.
QByteArray objectStreamPdf(int padding)
{
    QByteArray pdf = "%PDF-1.7\n";
    const QList<QByteArray> objects {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Properties << /P 6 "
        "0 R >> >> /Contents 4 0 R >>",
        stream("", "BT ET"),
        helvetica(),
    };
    // Collects positions for the cross-reference rows in the order of the object numbers, so that
    // object N is found at index N - 1.
    QList<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // The header of the object stream says that object 6 starts at offset 0 counted from /First.
    // It is 4 bytes long, which is the value of /First. The padding follows it and is skipped as
    // white space before the empty dictionary.
    const QByteArray header = "6 0 ";
    // The -1 holds the place of object 6 so that object 7 still lands at index 6. It is not read,
    // since the loop below writes a different kind of row for 6.
    offsets << -1 << pdf.size(); // 6 is compressed, 7 is the object stream
    pdf += "7 0 obj\n"
        + stream("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode",
                 qCompress(header + QByteArray(padding, ' ') + "<< >>", 9).mid(4))
        + "\nendobj\n";
    const int xref = pdf.size();
    // A row is 6 bytes wide, as /W [1 4 1] says: one byte of type, four of the field and one more
    // at the end. The row for object 0 is all zeros, and type 0 means free.
    QByteArray rows(6, '\0'); // object 0, free
    const auto entry = [&rows](char type, int field, char last) {
        rows += type;
        // Writes the field with its highest byte first, as cross-reference streams require. An
        // offset of 0x1234 becomes the bytes 00 00 12 34.
        for (int shift = 24; shift >= 0; shift -= 8)
            rows += char((field >> shift) & 0xff);
        rows += last;
    };
    // A row of type 2 names the object stream that holds the object and its index there: 7 and 0
    // for object 6. The others are of type 1, a byte offset and generation 0. Object 8 is the
    // cross-reference stream itself, which has no entry in offsets, so its position comes from
    // xref.
    for (int number = 1; number <= 8; ++number) {
        if (number == 6)
            entry(2, 7, 0);
        else
            entry(1, number == 8 ? xref : offsets[number - 1], 0);
    }
    // The stream's dictionary does the work of the trailer too, so it carries /Root and /Size: 9
    // for the objects 0 to 8. startxref gives the position of this object.
    pdf += "8 0 obj\n" + stream("/Type /XRef /Size 9 /W [1 4 1] /Root 1 0 R", rows)
        + "\nendobj\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// Whether content is read without qpdf's tokenizer; where it is, the
// tokens must be those qpdf's tokenizer reads (a test failure otherwise).
bool sameTokensAsQpdf(const QByteArray &content)
{
    lumopdf::internal::ContentTokens::Tokens tokens;
    // A false result means that this content is left to qpdf's tokenizer, and there is nothing to
    // compare. Callers that care compare the returned value with the one they expect.
    if (!lumopdf::internal::ContentTokens::tokenize(
            std::string_view(content.constData(), size_t(content.size())), &tokens))
        return false;
    auto input = std::make_shared<BufferInputSource>(
        "content", std::string(content.constData(), size_t(content.size())));
    QPDFTokenizer tokenizer;
    // With allowEOF the end of the data comes as a token of its own, and with includeIgnorable the
    // white space does too. Both are needed for the two token lists to match one for one.
    tokenizer.allowEOF();
    tokenizer.includeIgnorable();
    const std::string_view text = tokens.text;
    for (const auto &token : tokens.tokens) {
        // The last argument lets a malformed token come back as a bad token where qpdf would
        // otherwise throw, so a difference shows up as a failed comparison.
        const QPDFTokenizer::Token expected = tokenizer.readToken(input, "content", true);
        // QCOMPARE leaves the enclosing function with a bare return, which a function returning
        // bool cannot have. The comparisons therefore run in a lambda, and whether they failed is
        // asked for afterwards.
        [&] {
            QCOMPARE(int(token.type), int(expected.getType()));
            QCOMPARE(std::string(text.substr(token.value, token.valueSize)), expected.getValue());
            QCOMPARE(std::string(text.substr(token.raw, token.rawSize)), expected.getRawValue());
        }();
        // Still true, because the content was read without qpdf's tokenizer. The mismatch is
        // already on record as a test failure, and going on would only report tokens that are out
        // of step.
        if (QTest::currentTestFailed())
            return true;
    }
    // The loop runs over our own tokens, so this checks that they go up to the end of the data.
    // Since the types matched pair by pair, qpdf has then reached its end as well.
    [&] { QCOMPARE(int(tokens.tokens.back().type), int(QPDFTokenizer::tt_eof)); }();
    return true;
}

// The subtypes of the XObjects page `index` uses, and whether it has images.
QStringList xobjectSubtypes(const QByteArray &pdf, int index)
{
    QStringList subtypes;
    QPDF qpdf;
    qpdf.setSuppressWarnings(true);
    qpdf.processMemoryFile("test", pdf.constData(), size_t(pdf.size()));
    QPDFPageObjectHelper page = QPDFPageDocumentHelper(qpdf).getAllPages().at(size_t(index));
    // Images are asked for through the page helper as well as through the resource dictionary
    // below, so an image can be listed twice. An empty list means that neither way found anything.
    if (!page.getImages().empty())
        subtypes << QStringLiteral("/Image");
    // getAttribute also finds resources inherited from the page tree. The false means that shared
    // resources are not copied first, which reading does not need.
    QPDFObjectHandle resources = page.getAttribute("/Resources", false);
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    // A missing /XObject key comes back as a null object, not as an error, so a page without any
    // gives no subtypes.
    if (xobjects.isDictionary())
        for (const std::string &key : xobjects.getKeys())
            subtypes << QString::fromStdString(
                xobjects.getKey(key).getDict().getKey("/Subtype").getName());
    return subtypes;
}

// An input of the pdf fuzz corpus, where the hostile files are kept.
QByteArray corpusFile(const char *name)
{
    QFile file(QStringLiteral(LUMO_FUZZ_CORPUS_DIR "/pdf/") + QLatin1String(name));
    // A file that cannot be opened gives an empty array and no message, so a test that depends on
    // the contents has to check for that itself.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool within(const QRectF &inner, const QRectF &outer, qreal tolerance = 0.75)
{
    // Lets the inner rectangle stick out by up to the tolerance on each of the four sides. The
    // values are points, so the default allows three quarters of a point.
    return outer.adjusted(-tolerance, -tolerance, tolerance, tolerance).contains(inner);
}

} // namespace

// Needed for QTest::addColumn and QFETCH to carry lists of page indices. The macro specialises a
// Qt template, so it has to stand outside the unnamed namespace and before its first use.
Q_DECLARE_METATYPE(std::vector<int>)

class TestPdf : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void extractsAndReplacesPages()
    {
        // Each inner list is one page, and its pairs are a box and the text for it. One distinct
        // word a page makes it plain which page ended up where.
        const QByteArray three
            = makePdf({ { { QRectF(72, 72, 300, 40), QStringLiteral("Alpha") } },
                        { { QRectF(72, 72, 300, 40), QStringLiteral("Bravo") } },
                        { { QRectF(72, 72, 300, 40), QStringLiteral("Charlie") } } });
        QString error;
        const Document document = Document::fromData(three, &error);
        QVERIFY2(document.isValid(), qPrintable(error));
        QCOMPARE(document.pageCount(), 3);
        QCOMPARE(document.pageSize(0), QSizeF(612, 792));

        // Document counts pages from 0, and the order of the indices is the order of the result: {
        // 2, 0 } puts Charlie before Alpha.
        const Document picked = document.extract({ 2, 0 }, &error);
        QVERIFY2(picked.isValid(), qPrintable(error));
        const QByteArray pickedPdf = picked.toData(&error);
        QCOMPARE(popplerPageCount(pickedPdf), 2);
        QCOMPARE(textOf(pickedPdf, 0), QStringLiteral("Charlie"));
        QCOMPARE(textOf(pickedPdf, 1), QStringLiteral("Alpha"));

        // Index 3 is the first one past the end of three pages. Asking for the same page twice,
        // below, is refused as well.
        QVERIFY(!document.extract({ 3 }, &error).isValid());
        QVERIFY(error.contains(QLatin1String("does not exist")));
        QVERIFY(!document.extract({ 1, 1 }, &error).isValid());

        // Files, pages counted from 1 as a host counts them.
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("source.pdf"));
        const QString other = dir.filePath(QStringLiteral("other.pdf"));
        const QString out = dir.filePath(QStringLiteral("out.pdf"));
        QVERIFY(document.save(source, &error));
        QVERIFY(Document::fromData(
                    makePdf({ { { QRectF(72, 72, 300, 40), QStringLiteral("Xray") } },
                              { { QRectF(72, 72, 300, 40), QStringLiteral("Yankee") } } }))
                    .save(other, &error));
        // Source page 2 takes the first page of the other file and page 3 its second, so the lists
        // pair up in order. Page 1 is not named and keeps Alpha.
        QVERIFY2(lumopdf::replacePages(source, { 2, 3 }, other, out, &error), qPrintable(error));
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray replaced = file.readAll();
        QCOMPARE(popplerPageCount(replaced), 3);
        QCOMPARE(textOf(replaced, 0), QStringLiteral("Alpha"));
        QCOMPARE(textOf(replaced, 1), QStringLiteral("Xray"));
        QCOMPARE(textOf(replaced, 2), QStringLiteral("Yankee"));

        QVERIFY(lumopdf::extractPages(out, { 3 }, dir.filePath(QStringLiteral("one.pdf")), &error));
        QCOMPARE(Document::fromFile(dir.filePath(QStringLiteral("one.pdf"))).pageCount(), 1);
        // Three pages cannot be filled from a file of two. The call fails, and its message tells
        // how many pages the replacement has.
        QVERIFY(!lumopdf::replacePages(source, { 1, 2, 3 }, other, out, &error));
        QVERIFY(error.contains(QLatin1String("replacement has 2")));
    }

    // Pages put in place straight from another document, the copied pages
    // keeping their links to them; the documents copied from stay as they were.
    // Pages taken out of a file keep their links to the pages taken with
    // them, at those pages' new numbers, and lose those to the pages left.
    void extractsLinksToThePagesItTakes_data()
    {
        // QTest calls a slot named with _data first and then runs the test once for each row it
        // added. The column names and types here must be the ones that QFETCH asks for.
        QTest::addColumn<QString>("file");
        QTest::addColumn<std::vector<int>>("indices");
        QTest::addColumn<QString>("links"); // "page>target", 1-based in the result
        const QString office = QStringLiteral("links-libreoffice.pdf");
        const QString tex = QStringLiteral("links-pdflatex.pdf");
        QTest::newRow("page objects, in order")
            << office << std::vector<int> { 0, 1, 2 } << QStringLiteral("1>3 1>2 3>1");
        // Turned round, old page 1 becomes 3, old page 3 becomes 1 and 2 stays. The old links 1>3,
        // 1>2 and 3>1 thus read 3>1, 3>2 and 1>3, listed by the page they stand on.
        QTest::newRow("page objects, turned round")
            << office << std::vector<int> { 2, 1, 0 } << QStringLiteral("1>3 3>1 3>2");
        // Old page 3 is now page 2, so 1>3 becomes 1>2 and 3>1 becomes 2>1. The old link from 1 to
        // 2 is gone along with its target.
        QTest::newRow("page objects, the middle left out")
            << office << std::vector<int> { 0, 2 } << QStringLiteral("1>2 2>1");
        // The one link on old page 3 led to page 1, which is not taken, so no link is expected in
        // the result.
        QTest::newRow("page objects, the last alone") << office << std::vector<int> { 2 } << QString();
        QTest::newRow("named, in order")
            << tex << std::vector<int> { 0, 1, 2 } << QStringLiteral("1>3 1>2 1>2 3>1");
        // Old page 3 is now page 1, and its link named a place on the old first page, which is
        // left out. A link made by name stays in the list with target 0, while one made to a page
        // object, as in the rows above, drops out of it.
        QTest::newRow("named, the first left out")
            << tex << std::vector<int> { 2, 1 } << QStringLiteral("1>0");
    }
    void extractsLinksToThePagesItTakes()
    {
        QFETCH(QString, file);
        QFETCH(std::vector<int>, indices);
        QFETCH(QString, links);
        QString error;
        const Document document
            = Document::fromFile(QStringLiteral(LUMO_TEST_DATA_DIR "/links/") + file, &error);
        QVERIFY2(document.isValid(), qPrintable(error));
        const Document extracted = document.extract(indices, &error);
        QVERIFY2(extracted.isValid(), qPrintable(error));
        // The whole list is compared as one string, so the order of the links and the number of
        // them count as well as their targets.
        QCOMPARE(lumotest::linksOf(extracted.toData()).join(QLatin1Char(' ')), links);
    }

    void replacesPagesStraightFromAnotherDocument_data()
    {
        QTest::addColumn<std::vector<int>>("replaced"); // told to extract
        QTest::addColumn<std::vector<int>>("indices");
        QTest::addColumn<std::vector<int>>("from");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("linkTarget"); // page 2's link, 1-based; 0: none
        // Page 1 is replaced and page 2 is kept with its link. The link must now lead to the new
        // page 1, not to the one that was taken away.
        QTest::newRow("one page of two, said")
            << std::vector<int> { 0 } << std::vector<int> { 0 } << std::vector<int> { 1 }
            << QStringList { QStringLiteral("Yankee"), QStringLiteral("Bravo") } << 1;
        QTest::newRow("one page of two, unsaid")
            << std::vector<int> {} << std::vector<int> { 0 } << std::vector<int> { 0 }
            << QStringList { QStringLiteral("Xray"), QStringLiteral("Bravo") } << 1;
        // Page 2, which held the link, is itself replaced by a page without one, so no link is
        // expected. Crossed indices show that from[i] goes to indices[i]: page 1 gets Yankee and
        // page 2 gets Xray.
        QTest::newRow("every page, turned round")
            << std::vector<int> { 0, 1 } << std::vector<int> { 0, 1 } << std::vector<int> { 1, 0 }
            << QStringList { QStringLiteral("Yankee"), QStringLiteral("Xray") } << 0;
    }
    void replacesPagesStraightFromAnotherDocument()
    {
        QFETCH(std::vector<int>, replaced);
        QFETCH(std::vector<int>, indices);
        QFETCH(std::vector<int>, from);
        QFETCH(QStringList, texts);
        QFETCH(int, linkTarget);
        // Page 2 links to page 1.
        const QByteArray linked = rawPdf(
            { "<< /Type /Catalog /Pages 2 0 R >>",
              "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] "
              "/Resources << /Font << /F1 7 0 R >> >> >>",
              "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
              "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Annots [8 0 R] >>",
              stream("", "BT /F1 12 Tf 72 700 Td (Alpha) Tj ET"),
              stream("", "BT /F1 12 Tf 72 700 Td (Bravo) Tj ET"), helvetica(),
              "<< /Type /Annot /Subtype /Link /Rect [72 690 200 712] /Border [0 0 0] "
              "/Dest [3 0 R /Fit] >>" });
        const Document document = Document::fromData(linked);
        const Document other = Document::fromData(
            makePdf({ { { QRectF(72, 72, 300, 40), QStringLiteral("Xray") } },
                      { { QRectF(72, 72, 300, 40), QStringLiteral("Yankee") } } }));
        QString error;
        // The third argument tells extract which pages are about to be replaced, counted from 0.
        // It may be left empty, and the second row does so; the replacement that follows has to
        // work either way.
        Document result = document.extract({ 0, 1 }, &error, replaced);
        QVERIFY2(result.isValid(), qPrintable(error));
        QVERIFY2(result.replacePages(indices, other, from, &error), qPrintable(error));
        const QByteArray pdf = result.toData(&error);
        QCOMPARE(popplerPageCount(pdf), 2);
        QCOMPARE(textOf(pdf, 0), texts[0]);
        QCOMPARE(textOf(pdf, 1), texts[1]);
        // The poppler document has to outlive the page and the links read from it. It is declared
        // first, and so it is destroyed after the page.
        std::unique_ptr<Poppler::Document> read(Poppler::Document::loadFromData(pdf));
        std::unique_ptr<Poppler::Page> second(read->page(1));
        // In poppler's Qt5 interface the caller owns the returned links, hence the qDeleteAll once
        // they have been looked at.
        const QList<Poppler::Link *> links = second->links();
        QCOMPARE(links.size(), linkTarget > 0 ? 1 : 0);
        if (linkTarget > 0) {
            // The type is checked before the cast, since only a Goto link is a LinkGoto. Its page
            // number counts from 1, whereas page(1) above counts from 0 and is the second page.
            QCOMPARE(links[0]->linkType(), Poppler::Link::Goto);
            QCOMPARE(static_cast<Poppler::LinkGoto *>(links[0])->destination().pageNumber(),
                     linkTarget);
        }
        qDeleteAll(links);

        // The two documents copied from are written out again after the replacement, which shows
        // that linking in their pages changed nothing in them.
        const QByteArray before = document.toData();
        QCOMPARE(textOf(before, 0), QStringLiteral("Alpha"));
        QCOMPARE(textOf(before, 1), QStringLiteral("Bravo"));
        QCOMPARE(textOf(other.toData(), 1), QStringLiteral("Yankee"));

        // Index 2 is past the two pages of the other document. The call has to fail with the same
        // wording about the count as the file version.
        QVERIFY(!result.replacePages({ 0 }, other, { 2 }, &error));
        QVERIFY(error.contains(QLatin1String("replacement has 2")));
    }

    // Pages replaced one call at a time from one source share what they
    // shared there: a font, here also named by a form's own resources.
    void replacedPagesShareTheirSourcesObjects_data()
    {
        // The second page shows Bravo either straight from its own content or by drawing form X1.
        // The form names font object 7 in resources of its own, so the font is reached by another
        // route than on page 1.
        QTest::addColumn<QByteArray>("second");
        QTest::newRow("page content") << stream("", "BT /F1 12 Tf 72 700 Td (Bravo) Tj ET");
        QTest::newRow("through a form") << stream("", "/X1 Do");
    }
    void replacedPagesShareTheirSourcesObjects()
    {
        QFETCH(QByteArray, second);
        const Document source = Document::fromData(rawPdf(
            { "<< /Type /Catalog /Pages 2 0 R >>",
              "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] "
              "/Resources << /Font << /F1 7 0 R >> /XObject << /X1 8 0 R >> >> >>",
              "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
              "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
              stream("", "BT /F1 12 Tf 72 700 Td (Alpha) Tj ET"), second, helvetica(),
              stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                     "/Resources << /Font << /F1 7 0 R >> >>",
                     "BT /F1 12 Tf 72 700 Td (Bravo) Tj ET") }));
        const Document other = Document::fromData(
            makePdf({ { { QRectF(72, 72, 300, 40), QStringLiteral("Xray") } },
                      { { QRectF(72, 72, 300, 40), QStringLiteral("Yankee") } } }));
        QString error;
        Document result = other.extract({ 0, 1 }, &error);
        // Two separate calls, with the later page first. The second call must recognise the font
        // that the first one copied and refer to that copy.
        QVERIFY2(result.replacePages({ 1 }, source, { 1 }, &error), qPrintable(error));
        QVERIFY2(result.replacePages({ 0 }, source, { 0 }, &error), qPrintable(error));
        const QByteArray pdf = result.toData(&error);
        QCOMPARE(textOf(pdf, 0), QStringLiteral("Alpha"));
        QCOMPARE(textOf(pdf, 1), QStringLiteral("Bravo"));
        // Counts in the written bytes, where the font's dictionary stands as plain text. A font
        // copied once per call would make this 2.
        QCOMPARE(pdf.count("/BaseFont /Helvetica"), 1);
    }

    void refusesWhatIsNotAPdf_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("hello, world\n");
        // Has a header and an end marker but no objects, so there is no catalog to find pages
        // from. The next row breaks off inside the dictionary of its first object.
        QTest::newRow("header only") << QByteArray("%PDF-1.7\n%%EOF\n");
        QTest::newRow("garbage after header") << QByteArray("%PDF-1.4\n1 0 obj << /Type /Catalog");
        // qpdf would decode it whole, in memory, to find the page's object.
        QTest::newRow("object stream of 40 MiB") << objectStreamPdf(40 << 20);
    }
    void refusesWhatIsNotAPdf()
    {
        QFETCH(QByteArray, data);
        QString error;
        const Document document = Document::fromData(data, &error);
        // Two outcomes count as a refusal: the document does not open, or it opens with no pages.
        // In the first case there also has to be a message.
        QVERIFY(!document.isValid() || document.pageCount() == 0);
        if (!document.isValid())
            QVERIFY(!error.isEmpty());
    }

    void findsWhereTextLands()
    {
        const QRectF box(100, 200, 200, 60);
        const QByteArray pdf = makePdf({ { { box, QStringLiteral("Located words here") } } });
        const Document document = Document::fromData(pdf);
        const QVector<lumopdf::TextItem> items = document.textItems(0);
        QVERIFY(!items.isEmpty());
        for (const lumopdf::TextItem &item : items) {
            // The tolerance is wider than the default because the box belongs to the layout that
            // drew the text, while the item's box is worked out from the font. If this fails, the
            // message gives the place found.
            QVERIFY2(within(item.box, box, 1.5),
                     qPrintable(QStringLiteral("%1,%2 %3x%4")
                                    .arg(item.box.x())
                                    .arg(item.box.y())
                                    .arg(item.box.width())
                                    .arg(item.box.height())));
            // The widths come from the font itself and are not estimated, so positions that are
            // added up from them hold.
            QVERIFY(item.exactWidths);
            QVERIFY(qAbs(item.fontSize - 12) < 0.01);
        }
    }

    // Fonts whose widths the page does not give (or gives broken) are
    // measured by their standard metrics, so their text is found where it is
    // and removed exactly.
    void measuresFontsWithoutUsableWidths_data()
    {
        // The font object is a column, so each row swaps in another font under the same content.
        // The width is the one the text Hello must measure at 10 points.
        QTest::addColumn<QByteArray>("font");
        QTest::addColumn<double>("width"); // of "Hello" at 10 points
        // Helvetica: H 722, e 556, l 222, l 222, o 556.
        QTest::newRow("standard 14 without widths")
            << QByteArray("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                          "/Encoding /WinAnsiEncoding >>")
            << 22.78;
        // Times-Bold: H 778, e 444, l 278, l 278, o 500.
        QTest::newRow("a standard 14 alias, built-in encoding")
            << QByteArray("<< /Type /Font /Subtype /Type1 /BaseFont /TimesNewRoman,Bold >>")
            << 22.78;
        // A first code past every code: the widths are unusable (and once
        // overflowed a signed integer).
        QTest::newRow("FirstChar 2147483647")
            << QByteArray("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar "
                          "2147483647 /LastChar 2147483647 /Widths [1000 1000] >>")
            << 22.78;
        // Code 72, the letter H, is renamed to W, so the width taken must be that of the glyph
        // drawn: 944 in place of 722. The word then measures 2500 thousandths, 25 points, where
        // WinAnsi alone would give 22.78.
        QTest::newRow("differences over WinAnsi")
            << QByteArray("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << "
                          "/BaseEncoding /WinAnsiEncoding /Differences [72 /W] >> >>")
            << 10 * (944 + 556 + 222 + 222 + 556) / 1000.0;
        // Type 3 widths are in the font's own glyph space, 1/100 here:
        // H 60, e 40, l 20, l 20, o 50 (TeX's bitmap fonts count pixels).
        QByteArray widths;
        const std::map<int, int> glyphs { { 'H', 60 }, { 'W', 90 }, { 'd', 50 }, { 'e', 40 },
                                          { 'l', 20 }, { 'o', 50 }, { 'r', 30 } };
        // Writes a width for each code from 72 to 114 so that the array lines up with /FirstChar;
        // codes without a glyph get 0. Hello adds up to 60 + 40 + 20 + 20 + 50 = 190, which times
        // 0.01 and 10 points is 19.
        for (int code = 'H'; code <= 'r'; ++code)
            widths += QByteArray::number(glyphs.count(code) ? glyphs.at(code) : 0) + ' ';
        QTest::newRow("Type 3 under its font matrix")
            << QByteArray("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100] /FontMatrix "
                          "[0.01 0 0 0.01 0 0] /CharProcs << >> /Resources << >> /Encoding << "
                          "/Differences [72 /H 87 /W 100 /d /e 108 /l 111 /o 114 /r] >> "
                          "/FirstChar 72 /LastChar 114 /Widths [")
                + widths + "] >>"
            << 19.0;
    }
    void measuresFontsWithoutUsableWidths()
    {
        QFETCH(QByteArray, font);
        QFETCH(double, width);
        const QByteArray pdf = rawPdf(
            { "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
              "/F1 5 0 R >> >> /Contents 4 0 R >>",
              stream("", "BT /F1 10 Tf 100 700 Td (Hello) Tj (World) Tj ET"), font });
        Document document = Document::fromData(pdf);
        const QVector<lumopdf::TextItem> items = document.textItems(0);
        QCOMPARE(items.size(), 2);
        // Widths taken from the standard metrics or the font matrix count as exact, just like
        // widths given in the file.
        QVERIFY(items[0].exactWidths);
        QVERIFY2(qAbs(items[0].box.width() - width) < 0.01,
                 qPrintable(QString::number(items[0].box.width())));
        // The second word starts where the first one ends.
        QVERIFY(qAbs(items[1].box.left() - (100 + width)) < 0.01);
        // Removing the first keeps the second in place.
        QCOMPARE(document.removeText(0, QRectF(99, 85, width / 2 + 2, 14)), 1);
        const QVector<lumopdf::TextItem> left = document.textItems(0);
        QCOMPARE(left.size(), 1);
        // The second word has no position of its own, just the advance of the first. Removal
        // therefore has to leave that advance behind, or World would move left by the width of
        // Hello.
        QVERIFY(qAbs(left[0].box.left() - (100 + width)) < 0.01);
        QCOMPARE(textOf(document.toData(), 0), QStringLiteral("World"));
    }

    // A two-byte font's widths: lists and ranges of codes anywhere in the
    // code space, a later entry over an earlier one, the default width for
    // codes none gives.
    void measuresTwoByteCodesAcrossTheCodeSpace()
    {
        // The codes are 0x0041 = 65, 0x0142 = 322 and 0x0143 = 323, then 0x0241 = 577 and 0x7FFF,
        // then 65535. Code 577 lies in the range 512 to 767 of width 700, but the later entry
        // gives it 100. 0x7FFF is in no entry and takes the default of 900.
        const QByteArray pdf = rawPdf(
            { "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
              "/F1 5 0 R >> >> /Contents 4 0 R >>",
              stream("", "BT /F1 10 Tf 100 700 Td <004101420143> Tj <02417FFF> Tj <FFFF> Tj ET"),
              "<< /Type /Font /Subtype /Type0 /BaseFont /Wide /Encoding /Identity-H "
              "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Wide "
              "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
              "/DW 900 /W [65 [500] 322 [250 300] 512 767 700 577 [100] 65535 [40]] >>] >>" });
        const Document document = Document::fromData(pdf);
        const QVector<lumopdf::TextItem> items = document.textItems(0);
        QCOMPARE(items.size(), 3);
        const double expected[] = { 10.5, 10, 0.4 }; // (500 + 250 + 300), (100 + 900), 40
        // The three strings follow one another without a gap, so each must start where the widths
        // before it end: at 100, 110.5 and 120.5. One wrong width would shift those after it too.
        double left = 100;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(items[i].exactWidths);
            QVERIFY2(qAbs(items[i].box.width() - expected[i]) < 0.001,
                     qPrintable(QString::number(items[i].box.width())));
            QVERIFY(qAbs(items[i].box.left() - left) < 0.001);
            left += expected[i];
        }
    }

    // Content read before (a page's, a form's drawn again) is read afresh
    // once it changed, even in place: the same stream object with other
    // bytes, or the same bytes under another filter.
    void readsContentAgainOnceItChanged()
    {
        // The page draws form X1 twice, at heights 700 and 600 and both at x 100, so a form whose
        // reading is kept gets used twice within a single scan.
        const QByteArray pdf = rawPdf(
            { "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
              "/F1 5 0 R >> /XObject << /X1 6 0 R >> >> /Contents 4 0 R >>",
              stream("", "q 1 0 0 1 100 700 cm /X1 Do Q q 1 0 0 1 100 600 cm /X1 Do Q"),
              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
              stream("/Type /XObject /Subtype /Form /BBox [0 0 500 50] /Resources << /Font << "
                     "/F1 5 0 R >> >>",
                     "BT /F1 10 Tf 0 0 Td (Hello) Tj ET") });
        Document document = Document::fromData(pdf);
        // Asks the same document afresh on each call and gives the rounded left edge of each item.
        // A stale reading would show as the old numbers.
        const auto lefts = [&document] {
            QList<int> result;
            for (const lumopdf::TextItem &item : document.textItems(0))
                result << qRound(item.box.left());
            return result;
        };
        QCOMPARE(lefts(), QList<int>({ 100, 100 }));
        // Works on the document's own qpdf objects, so the streams below change in place: their
        // object numbers stay the same and only what they hold differs.
        QPDFPageObjectHelper page = QPDFPageDocumentHelper(*document.qpdf()).getAllPages().at(0);
        QPDFObjectHandle content = page.getPageContents().at(0);
        QPDFObjectHandle form
            = page.getAttribute("/Resources", false).getKey("/XObject").getKey("/X1");
        // The null filter and parameters mean that the data is stored as plain content. Starting
        // at 50 inside the form, the text lands at 100 + 50 = 150 in both drawings.
        form.replaceStreamData("BT /F1 10 Tf 50 0 Td (Hello) Tj ET", QPDFObjectHandle::newNull(),
                               QPDFObjectHandle::newNull());
        QCOMPARE(lefts(), QList<int>({ 150, 150 }));
        // The digits are meant for a filter. Stored without one they are read as content that
        // holds no text operator, so the page shows nothing.
        const std::string hex
            = QByteArray("BT /F1 10 Tf 300 500 Td (World) Tj ET").toHex().toStdString();
        content.replaceStreamData(hex, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        QCOMPARE(lefts(), QList<int>());
        // The bytes are the same as a moment ago, and only the filter is new. Whatever decides
        // that content is unchanged must look at the filter too, or the empty result would be
        // kept.
        content.replaceStreamData(hex, QPDFObjectHandle::newName("/ASCIIHexDecode"),
                                  QPDFObjectHandle::newNull());
        QCOMPARE(lefts(), QList<int>({ 300 }));
        // Removal has to work on the content as it stands now. The rectangle runs from x 290 to
        // 390 over the full height of the page, and afterwards both the scan and poppler find
        // nothing.
        QCOMPARE(document.removeText(0, QRectF(290, 0, 100, 792)), 1);
        QCOMPARE(lefts(), QList<int>());
        QCOMPARE(textOf(document.toData(), 0), QString());
    }

    // The content read without qpdf's tokenizer gives the tokens it gives
    // (types, values and text as it came, to the end of the data); what is
    // left to it is said so.
    void tokenizesContentAsQpdfDoes_data()
    {
        QTest::addColumn<QByteArray>("content");
        // True means that our own reading handles the content and must agree with qpdf token by
        // token. False means that it hands the content over, which is a result the row expects and
        // not an error.
        QTest::addColumn<bool>("read"); // without qpdf's tokenizer
        QTest::newRow("text object")
            << QByteArray("BT /F1 12 Tf 72 712.5 Td [(Hel) -20 (lo)] TJ (x(y)z) ' ET") << true;
        QTest::newRow("numbers") << QByteArray("1. .5 -.5 +1 -0 007 +.5 -1. 0.") << true;
        QTest::newRow("words like numbers") << QByteArray("1.2.3 - --1 1e5 1-2 -. . + 12abc 5-")
                                            << true;
        QTest::newRow("hex strings, odd and spaced") << QByteArray("<901FA> < 90 1f > <>") << true;
        // The explicit length of 12 takes in the NUL between q and Q and the one that closes the
        // literal. Built from the pointer alone, the array would end at the first of them. NUL
        // counts as white space in PDF.
        QTest::newRow("blanks of every kind, at the ends")
            << QByteArray(" \t\r\n\f q\0Q \n", 12) << true;
        QTest::newRow("bytes past ASCII") << QByteArray("/a\x80 (\x80\x01) \x80x abc\x7f") << true;
        QTest::newRow("no blank before the end") << QByteArray("[1 2]Q") << true;
        QTest::newRow("comment") << QByteArray("q %c\nQ") << false;
        QTest::newRow("dictionary") << QByteArray("/P <</MCID 0>> BDC") << false;
        // No expected strings are written down for the escapes, since the comparison with qpdf
        // supplies them. In \1234 at most three digits belong to the code, so the 4 is a character
        // by itself.
        QTest::newRow("escapes")
            << QByteArray("(a\\)b\\(\\\\\\n\\r\\t\\b\\f\\x\\0\\12\\123\\1234\\777\\9) Tj") << true;
        QTest::newRow("line ends in a string")
            << QByteArray("(a\rb\r\nc\n\r\\\r\nd\\\re\\\nf\\\n\r) Tj") << true;
        // The backslash is the last byte, so the string is never closed. Content like this goes to
        // qpdf's tokenizer, as does the open string further down.
        QTest::newRow("escape at the end") << QByteArray("(a\\") << false;
        QTest::newRow("code in a name") << QByteArray("/A#41 Do") << false;
        QTest::newRow("inline image") << QByteArray("BI /W 1 ID x EI") << false;
        QTest::newRow("open string") << QByteArray("(abc") << false;
        QTest::newRow("stray closer") << QByteArray("1 ) 2") << false;
        QTest::newRow("boolean") << QByteArray("true") << false;
    }
    void tokenizesContentAsQpdfDoes()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, read);
        QCOMPARE(sameTokensAsQpdf(content), read);
        // Pieces of content strung together at random.
        if (QByteArray(QTest::currentDataTag()) != "text object")
            return;
        // The pieces are chosen to meet badly: brackets without partners, half escapes, a lone
        // number sign and a comment sign. The "\0" piece looks like an empty C string, which the
        // loop below turns into one NUL byte.
        const char *pieces[] = { " ", "\n", "\t", "\0", "[", "]", "(", ")", "<", ">", "/",
                                 "/Ab", "12", "-", ".", "5.", "(a b)", "<0F a>", "Tj", "'",
                                 "\"", "T*", "\x80", "#", "%", "\\", "\r", "{", "e",
                                 "\\n", "\\(", "\\\r", "\\7", "\\18", "(\\053)" };
        // The fixed seed, with a generator whose sequence the C++ standard lays down, gives the
        // same 3000 contents on every run, so a failure can be repeated.
        std::mt19937 random(7);
        int fast = 0;
        for (int k = 0; k < 3000; ++k) {
            QByteArray soup;
            // Counts down from a number between 0 and 11 to 0 inclusive, which strings together 1
            // to 12 pieces.
            for (int n = int(random() % 12); n >= 0; --n) {
                const char *piece = pieces[random() % (sizeof(pieces) / sizeof(*pieces))];
                soup += *piece ? QByteArray(piece) : QByteArray(1, '\0');
            }
            fast += sameTokensAsQpdf(soup) ? 1 : 0;
            // Prints the failing content as hex, because it can hold NULs and bytes that a log
            // would not show.
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(QStringLiteral("content: ") + QString::fromLatin1(soup.toHex())));
        }
        // Guards against a test that passes without comparing: if nearly all of the random
        // contents were left to qpdf, agreement would mean little. More than 300 of the 3000 must
        // have been read by our own code.
        QVERIFY(fast > 300);
        // Every byte between, after and inside tokens.
        for (int b = 0; b < 256; ++b) {
            const QByteArray c(1, char(b));
            // Puts the byte between tokens, inside a string, in front of a hex digit and on both
            // sides of a word. The result is dropped on purpose, since either way of reading is
            // allowed for a given byte and only a mismatch fails.
            sameTokensAsQpdf("1" + c + "/x" + c + "(" + c + ")" + c + "<" + c + "0>" + c + "T" + c);
            if (QTest::currentTestFailed())
                QFAIL(qPrintable(QStringLiteral("byte %1").arg(b)));
        }
    }

    // A Type 3 font draws with procedures of its own, so new text takes an
    // installed stand-in: of the kind its name says, else of the kind its
    // glyphs show (all as wide as each other: monospaced; else serif, and
    // TeX's own design where the glyph names sit in TeX's layout).
    void choosesAStandInForType3Fonts_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("differences");
        QTest::addColumn<QByteArray>("widths"); // codes 72 to 79
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("style");
        // The kinds are enum values, while the column holds an int so that QTest can store and
        // print it. The other rows convert theirs on the spot.
        const int serif = lumopdf::FontClass::Serif;
        // The fi glyph at code 12 is what marks TeX's layout. Its code lies before /FirstChar 72,
        // so it has no width in the array and serves by its name alone.
        QTest::newRow("no name, TeX's ligature at 12")
            << QByteArray() << QByteArray("12 /fi 72 /H /I /J /K /L /M /N /O")
            << QByteArray("60 30 40 60 50 55 72 50") << serif << QStringLiteral("10 Regular");
        // With equal widths for the eight codes the font counts as monospaced, although the glyph
        // names are the same as in the Latin row below.
        QTest::newRow("no name, glyphs alike wide")
            << QByteArray() << QByteArray("72 /H /I /J /K /L /M /N /O")
            << QByteArray("50 50 50 50 50 50 50 50") << int(lumopdf::FontClass::Mono) << QString();
        QTest::newRow("no name, Latin glyphs")
            << QByteArray() << QByteArray("72 /H /I /J /K /L /M /N /O")
            << QByteArray("60 30 40 60 50 55 72 50") << serif << QString();
        // Same glyphs and widths as the Latin row, which gives serif, so the name alone makes the
        // difference here and wins over the glyphs.
        QTest::newRow("a sans name")
            << QByteArray("/Name /DejaVuSans") << QByteArray("72 /H /I /J /K /L /M /N /O")
            << QByteArray("60 30 40 60 50 55 72 50") << int(lumopdf::FontClass::Sans) << QString();
        QTest::newRow("dvips's own name, which says nothing")
            << QByteArray("/Name /Fa") << QByteArray("12 /fi 72 /H /I /J /K /L /M /N /O")
            << QByteArray("60 30 40 60 50 55 72 50") << serif << QStringLiteral("10 Regular");
    }
    void choosesAStandInForType3Fonts()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, differences);
        QFETCH(QByteArray, widths);
        QFETCH(int, kind);
        QFETCH(QString, style);
        // The name column is pasted into the font dictionary as a whole entry, so a row without a
        // name leaves the key out. The page shows HIJ, codes 72 to 74, which the widths array
        // covers.
        const QByteArray pdf = rawPdf(
            { "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
              "/F1 5 0 R >> >> /Contents 4 0 R >>",
              stream("", "BT /F1 10 Tf 100 700 Td (HIJ) Tj ET"),
              "<< /Type /Font /Subtype /Type3 " + name
                  + " /FontBBox [0 0 100 100] /FontMatrix [0.01 0 0 0.01 0 0] /CharProcs << >> "
                    "/Resources << >> /Encoding << /Differences ["
                  + differences + "] >> /FirstChar 72 /LastChar 79 /Widths [" + widths + "] >>" });
        const QVector<lumopdf::TextItem> items = Document::fromData(pdf).textItems(0);
        QCOMPARE(items.size(), 1);
        const lumopdf::FontFace face = items[0].font;
        QVERIFY(!face.isEmpty());
        QCOMPARE(int(lumopdf::classify(face).kind), kind);
        // Rows with an empty style check the kind alone. The others also need the TeX family,
        // which may be listed under either of two names, and its cut for 10 points.
        if (!style.isEmpty()) {
            const QString family = lumopdf::matchFamily(face);
            QVERIFY2(family.startsWith(QLatin1String("Latin Modern Roman"))
                         || family.startsWith(QLatin1String("LM Roman")),
                     qPrintable(family));
            QCOMPARE(lumopdf::matchStyleName(face, family), style);
        }
    }

    void removesCoveredTextAndKeepsTheRest()
    {
        // Three words in one text object, positioned only by their advances.
        const QByteArray content = "BT /F1 20 Tf 100 700 Td (AAA) Tj (BBB) Tj (CCC) Tj ET\n"
                                   "BT /F1 20 Tf 100 600 Td [(DDD) -500 (EEE)] TJ ET\n"
                                   "BT /F1 20 Tf 20 TL 100 500 Td (FFF) ' ET";
        const QByteArray pdf = handWrittenPdf(content);
        Document document = Document::fromData(pdf);
        QVERIFY(document.isValid());
        const QVector<Word> before = wordsOf(pdf, 0);
        // Poppler reports four words where the document has five items, because an item stands for
        // one showing operator. AAA, BBB and CCC make three, the TJ array with DDD and EEE makes
        // one, and FFF makes the fifth.
        QCOMPARE(before.size(), 4); // AAABBBCCC DDD EEE FFF: poppler joins what touches
        QCOMPARE(document.textItems(0).size(), 5);

        // 600 / 1000 * 20 = 12 points per letter: BBB spans x 136 to 172 at
        // y 92 from the top; FFF's line is at y 312 (T* moves 20 down from 500).
        QString error;
        // The rectangle spans x 140 to 170, a little less than BBB's 136 to 172, so the text need
        // not lie wholly inside to be removed. AAA ends at 136 and CCC begins at 172, both
        // outside. The return value is the number of items taken out.
        QCOMPARE(document.removeText(0, QRectF(140, 80, 30, 20), &error), 1);
        QCOMPARE(document.removeText(0, QRectF(100, 300, 40, 20), &error), 1);
        const QByteArray after = document.toData(&error);
        const QVector<Word> words = wordsOf(after, 0);
        QStringList texts;
        for (const Word &word : words)
            texts << word.text;
        // AAA and CCC are now words of their own, since the 36 points that BBB took up lie empty
        // between them. The array with DDD and EEE was not touched.
        QCOMPARE(texts,
                 (QStringList { QStringLiteral("AAA"), QStringLiteral("CCC"), QStringLiteral("DDD"),
                                QStringLiteral("EEE") }));
        // CCC still starts where it did: after the removed BBB's advance.
        QCOMPARE(qRound(words[1].box.left()), 172);
        QCOMPARE(qRound(words[0].box.left()), 100);

        // Nothing inside: nothing removed, the content unchanged.
        QCOMPARE(document.removeText(0, QRectF(400, 400, 10, 10), &error), 0);
    }

    // Operators with operands of another type are passed by as a viewer
    // passes them by; with too many operands, the last ones count. Either
    // way the text after them is found, and removed, where the viewer draws
    // it.
    void followsOperatorsAsAViewerReadsThem_data()
    {
        QTest::addColumn<QByteArray>("operators"); // between the two words
        QTest::newRow("a name for Tc") << QByteArray("/F1 Tc");
        QTest::newRow("a string for Tf's size") << QByteArray("/F1 (x) Tf");
        // The last two operands count, 0 and -30, so the line starts again at x 100 and 30 points
        // lower, at 670. Taking the first two would move it 7 points to the right instead.
        QTest::newRow("too many for Td") << QByteArray("7 0 -30 Td");
        // The font and the size are the last two operands, so BBB is drawn at 15 points and not at
        // 20, and its right edge moves accordingly.
        QTest::newRow("too many for Tf") << QByteArray("3 /F1 15 Tf");
        QTest::newRow("a number for Tj") << QByteArray("(AAA) 5 Tj");
        // The inner array is passed over, DDD is shown, and the -500 moves on by 500 / 1000 * 20 =
        // 10 points before BBB.
        QTest::newRow("an array inside TJ") << QByteArray("[[(CCC)] (DDD) -500] TJ");
    }
    void followsOperatorsAsAViewerReadsThem()
    {
        QFETCH(QByteArray, operators);
        const QByteArray pdf
            = handWrittenPdf("BT /F1 20 Tf 100 700 Td (AAA ) Tj " + operators + " (BBB) Tj ET");
        const QVector<Word> words = wordsOf(pdf, 0);
        QVERIFY(!words.isEmpty());
        const Word &last = words.last();
        QCOMPARE(last.text.right(3), QStringLiteral("BBB"));
        Document document = Document::fromData(pdf);
        const QVector<lumopdf::TextItem> items = document.textItems(0);
        QVERIFY(!items.isEmpty());
        const QRectF found = items.last().box;
        // Poppler's last word is the measure of where the text is. The right edges must agree
        // within half a point, while the centres get 3 points vertically, since the two boxes need
        // not be equally tall.
        QVERIFY2(qAbs(found.right() - last.box.right()) < 0.5
                     && qAbs(found.center().y() - last.box.center().y()) < 3,
                 qPrintable(QStringLiteral("found at %1,%2, drawn at %3,%4")
                                .arg(found.right())
                                .arg(found.center().y())
                                .arg(last.box.right())
                                .arg(last.box.center().y())));
        // Removed, it is gone from what the viewer shows, and the rest stays.
        QCOMPARE(document.removeText(0, found.adjusted(-0.5, -0.5, 0.5, 0.5)), 1);
        const QVector<Word> after = wordsOf(document.toData(), 0);
        QCOMPARE(after.size(), words.size() - 1);
        QVERIFY(!after.last().text.endsWith(QLatin1String("BBB")));
    }

    void removesTextInsideFormsForThisPageOnly()
    {
        // Two pages draw one form; the first also draws text of its own.
        const QByteArray pdf = rawPdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Fx "
            "7 0 R >> /Font << /F1 6 0 R >> >> /Contents 5 0 R >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Fx "
            "7 0 R >> >> /Contents 8 0 R >>",
            stream("", "q 1 0 0 1 0 -100 cm /Fx Do Q BT /F1 20 Tf 100 500 Td (PAGE) Tj ET"),
            helvetica(),
            stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 "
                   "6 0 R >> >>",
                   "BT /F1 20 Tf 100 700 Td (FORM) Tj ET"),
            stream("", "/Fx Do"),
        });
        Document document = Document::fromData(pdf);
        QVERIFY(document.isValid());
        // The form's text lands 100 points lower on the first page.
        const QVector<lumopdf::TextItem> items = document.textItems(0);
        QCOMPARE(items.size(), 2);
        // The form's baseline is 700 - 100 = 600, which is 192 from the top. The box reaches 16
        // points above it, 0.8 of the size of 20, and so its top is at 176.
        QCOMPARE(qRound(items[0].box.top()), 792 - 600 - 16);

        QString error;
        // The area from y 170 to 200 takes in the form's text at 176 and not PAGE, whose baseline
        // lies 292 from the top.
        QCOMPARE(document.removeText(0, QRectF(90, 170, 100, 30), &error), 1);
        const QByteArray after = document.toData(&error);
        QCOMPARE(textOf(after, 0), QStringLiteral("PAGE"));
        // The second page draws the same form object and must still show its text. The removal
        // therefore has to act on a copy that belongs to the first page, not on the shared form.
        QCOMPARE(textOf(after, 1), QStringLiteral("FORM"));
    }

    void opensASmallObjectStream()
    {
        // The counterpart of the refusal above: the same file, small, is a
        // PDF that poppler reads and so do we.
        QCOMPARE(popplerPageCount(objectStreamPdf(1000)), 1);
        QString error;
        const Document document = Document::fromData(objectStreamPdf(1000), &error);
        QVERIFY2(document.isValid(), qPrintable(error));
        QCOMPARE(document.pageCount(), 1);
    }

    void boundsTheWorkOfAHostilePage_data()
    {
        QTest::addColumn<QByteArray>("pdf");
        QTest::addColumn<bool>("stop"); // the thread asks its scans to stop
        QTest::addColumn<QString>("error");
        // The budget the error names ("more than N ..."), at most: a small
        // file gets a small budget, whatever its content asks for.
        QTest::addColumn<qint64>("bound");

        // A form that draws itself twenty times: 20^8 calls within the depth.
        const QByteArray selfDrawing = rawPdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /X "
            "6 0 R >> /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
            stream("", "BT /F1 12 Tf 72 700 Td (Hello) Tj ET /X Do"),
            helvetica(),
            stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << "
                   "/X 6 0 R >> /Font << /F1 5 0 R >> >>",
                   "BT /F1 12 Tf 72 600 Td (x) Tj ET " + QByteArray("/X Do ").repeated(20)),
        });
        // This is an upper limit on the budget named in the error, not the budget itself. Rows
        // that use 0 skip that check, as their errors do not name a budget that depends on the
        // size of the file.
        const qint64 smallPage = 300000; // tokens for a page of a few hundred bytes
        QTest::newRow("a form that draws itself")
            << selfDrawing << false << QStringLiteral("content has more than") << smallPage;
        // The data decodes to 40 MiB of blanks and one line of text, past the limit of 32 MiB. The
        // text stands at the very end, so reading just the allowed part and calling it the whole
        // page would miss it.
        QTest::newRow("content of 40 MiB") << handWrittenPdfWithStream(
            stream("/Filter /FlateDecode", deflated(40 << 20, "BT /F1 12 Tf 72 700 Td (x) Tj ET")))
                                           << false
                                           << QStringLiteral("decodes to more than 32 MiB")
                                           << qint64(0);
        // 70000 numbers pile up before the Tc that would use them, which is more than the 65536
        // operands that the scan will hold.
        QTest::newRow("operands without an operator")
            << handWrittenPdf(QByteArray("1 ").repeated(70000) + "Tc") << false
            << QStringLiteral("more than 65536 operands") << qint64(0);
        // The content itself is ordinary, and the scan ends because the callback says so. Its 2000
        // lines give it enough to do to ask at least once.
        QTest::newRow("told to stop")
            << handWrittenPdf(QByteArray("BT /F1 12 Tf 72 700 Td (x) Tj ET\n").repeated(2000))
            << true << QStringLiteral("stopped") << qint64(0);
        // Found by the fuzzer: forms that enter each other over and over.
        QTest::newRow("fault-form-draws-itself.pdf")
            << corpusFile("fault-form-draws-itself.pdf") << false
            << QStringLiteral("content has more than") << smallPage;
        QTest::newRow("fault-found-form-recursion.pdf")
            << corpusFile("fault-found-form-recursion.pdf") << false
            << QStringLiteral("content has more than") << smallPage;
        QTest::newRow("found-slow-form-recursion.pdf")
            << corpusFile("found-slow-form-recursion.pdf") << false
            << QStringLiteral("content has more than") << smallPage;
    }
    void boundsTheWorkOfAHostilePage()
    {
        QFETCH(QByteArray, pdf);
        QFETCH(bool, stop);
        QFETCH(QString, error);
        QFETCH(qint64, bound);
        QString openError;
        Document document = Document::fromData(pdf, &openError);
        // These files must open. The limits under test belong to scanning a page, and a refusal at
        // opening would leave them untried.
        QVERIFY2(document.isValid(), qPrintable(openError));
        // The scope object stays alive to the end of the function, so its callback covers both
        // textItems and removeText. As a nameless temporary it would be gone before the first of
        // them.
        const lumopdf::StopScope scope([stop] { return stop; });
        QString scanError;
        // A scan that gives up returns no items at all, not even those it had found before the
        // limit, so a caller cannot take a part for the whole page.
        QVERIFY(document.textItems(0, &scanError).isEmpty());
        QVERIFY2(scanError.contains(error), qPrintable(scanError));
        if (bound > 0) {
            // Reads the number out of the message, so the wording "more than N" is part of what is
            // tested. A reworded error has to keep it.
            const QRegularExpressionMatch budget
                = QRegularExpression(QStringLiteral("more than (\\d+)")).match(scanError);
            QVERIFY2(budget.hasMatch() && budget.captured(1).toLongLong() <= bound,
                     qPrintable(scanError));
        }
        // Cleared so that the check after the removal cannot pass on the message of the scan
        // before it.
        scanError.clear();
        // The result -1 stands for failure and differs from 0, which means that nothing was
        // covered. A caller that removes text has to tell the two apart.
        QCOMPARE(document.removeText(0, QRectF(0, 0, 612, 792), &scanError), -1);
        QVERIFY2(scanError.contains(error), qPrintable(scanError));
    }

    // A page of honest content larger than any small file's budget: its
    // budget grows with the bytes it brings.
    void scansALargePageWhole()
    {
        QByteArray content;
        // Seven columns 80 points apart from x 36, and 780 heights from 6 up, so all of the text
        // starts on the page. Row 10 lands at x 36 + 3 * 80 = 276 and y 1 + 6 = 7, and reads
        // 79190. A row has ten tokens without its blanks, so the page has 400000, more than the
        // 300000 allowed to a small file.
        for (int row = 0; row < 40000; ++row)
            content += "BT /F1 9 Tf " + QByteArray::number(36 + row % 7 * 80) + ' '
                + QByteArray::number(row / 7 % 780 + 6) + " Td (" + QByteArray::number(row * 7919)
                + ") Tj ET\n";
        const QByteArray pdf = handWrittenPdfWithStream(
            stream("/Filter /FlateDecode", qCompress(content, 9).mid(4)));
        QString error;
        const QVector<lumopdf::TextItem> items = Document::fromData(pdf).textItems(0, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // One item for each showing operator. A scan that stopped early, or that dropped texts
        // lying on one another, would give fewer.
        QCOMPARE(items.size(), 40000);
    }

    // Writing copies every stream that this library did not make as it is:
    // one that decodes to gigabytes stays the few kilobytes it was (decoded
    // and compressed again, it took seconds and megabytes). The scans stop
    // at their budget; the written file is the size of the input.
    void writesStreamsItDidNotMakeAsTheyAre_data()
    {
        QTest::addColumn<QByteArray>("pdf");
        // The large files come from the corpus already compressed, so the test never builds the
        // decoded data itself.
        QTest::newRow("content of 2 GiB") << corpusFile("fault-stream-bomb.pdf");
        QTest::newRow("image of 2 GiB, never drawn") << corpusFile("fault-undrawn-image-bomb.pdf");
        QTest::newRow("content of 2 GiB on page 6") << corpusFile("fault-bomb-on-a-later-page.pdf");
    }
    void writesStreamsItDidNotMakeAsTheyAre()
    {
        QFETCH(QByteArray, pdf);
        QVERIFY(!pdf.isEmpty());
        QString error;
        Document document = Document::fromData(pdf, &error);
        QVERIFY2(document.isValid(), qPrintable(error));
        for (int page = 0; page < document.pageCount(); ++page) {
            // A page without items is taken to be one whose scan gave up, and then the removal
            // must fail with the message about the content stream. The image row draws no such
            // stream, and its large data should not hinder a scan.
            const QString expected = document.textItems(page).isEmpty()
                ? QStringLiteral("a content stream decodes to more than 32 MiB")
                : QString();
            error.clear();
            // The removal is tried on each page before writing, so the written file comes from a
            // document that has been worked on. The return value is not needed, since the error
            // tells what happened.
            document.removeText(page, QRectF(0, 0, 612, 792), &error);
            QVERIFY2(error.startsWith(expected), qPrintable(error));
        }
        const QByteArray written = document.toData(&error);
        QVERIFY2(!written.isEmpty(), qPrintable(error));
        // The 2048 bytes leave room for a structure written anew, such as other object numbers and
        // another cross-reference table. Compressing the decoded gigabytes again would go far
        // beyond it.
        QVERIFY2(written.size() < pdf.size() + 2048, qPrintable(QString::number(written.size())));
        // The bomb's two layers, byte for byte.
        QCOMPARE(Document::fromData(written).pageCount(), document.pageCount());
        const int start = pdf.indexOf("/Filter [/FlateDecode /FlateDecode]");
        // The 7 is the length of "stream" and its line feed, so data points at the first byte of
        // the stream's raw data, which is compressed twice. The piece up to the line feed before
        // endstream is searched for in the output.
        const int data = pdf.indexOf("stream\n", start) + 7;
        QVERIFY(start > 0);
        QVERIFY(written.contains(pdf.mid(data, pdf.indexOf("\nendstream", data) - data)));
    }

    // The streams this library makes are compressed as it makes them:
    // a page's content without its removed text, a patch's drawing.
    void compressesTheStreamsItMakes()
    {
        Document patched = Document::fromData(
            makePdf({ { { QRectF(72, 100, 228, 30), QStringLiteral("Original") } } }));
        lumopdf::PagePatch patch;
        // The area to clear and the area to draw in are set separately in a patch; here they are
        // the same rectangle.
        patch.cover = patch.box = QRectF(72, 100, 228, 30);
        patch.runs = { run(QStringLiteral("A replacement long enough to take some bytes")) };
        QVERIFY(lumopdf::applyPatch(patched, 0, patch));
        const QByteArray patchedPdf = patched.toData();
        QPDF qpdf;
        qpdf.setSuppressWarnings(true);
        qpdf.processMemoryFile("patched", patchedPdf.constData(), size_t(patchedPdf.size()));
        // The drawing, and its fonts' programs and character maps (the
        // page's own streams are the input's, written as they came).
        QPDFPageObjectHelper page = QPDFPageDocumentHelper(qpdf).getAllPages().at(0);
        // The patch's drawing is appended after the page's own content, so it is the last of the
        // streams. It has to come last to lie over what was there.
        const std::vector<QPDFObjectHandle> contents = page.getPageContents();
        QVERIFY(!contents.empty());
        QPDFObjectHandle fonts = page.getAttribute("/Resources", false).getKey("/Font");
        std::vector<QPDFObjectHandle> streams { contents.back() };
        for (const std::string &name : fonts.getKeys()) {
            QPDFObjectHandle font = fonts.getKey(name);
            // Passes over the fonts that the page had already: rfind with position 0 only matches
            // at the start of the name, so this keeps the ones whose name begins with /LumoFont.
            if (name.rfind("/LumoFont", 0) != 0)
                continue;
            streams.push_back(font.getKey("/ToUnicode"));
            // The fonts made for a patch are composite ones, so the embedded program hangs from
            // the descriptor of the descendant and not from the font itself.
            QPDFObjectHandle descriptor
                = font.getKey("/DescendantFonts").getArrayItem(0).getKey("/FontDescriptor");
            // The program is under /FontFile2 for TrueType outlines or /FontFile3 for the compact
            // formats. A key that is absent gives a null object, which is not a stream, and is
            // left out.
            for (const char *key : { "/FontFile2", "/FontFile3" })
                if (descriptor.getKey(key).isStream())
                    streams.push_back(descriptor.getKey(key));
        }
        // One drawing, one character map and one font program. The number makes sure that the loop
        // found them, because otherwise the check of the filters could pass on the drawing alone.
        QCOMPARE(int(streams.size()), 3);
        for (QPDFObjectHandle stream : streams)
            QVERIFY2(stream.getDict().getKey("/Filter").isName(), stream.getDict().unparse().c_str());

        const QByteArray pdf = handWrittenPdf(
            QByteArray("BT /F1 20 Tf 100 700 Td (AAA) Tj (BBB) Tj ET\n").repeated(2000));
        Document document = Document::fromData(pdf);
        // Lies within BBB, which spans x 136 to 172 with its baseline at y 92. The 2000 text
        // objects are drawn on the same spot, so this one rectangle takes out 2000 strings.
        const QRectF covered(140, 80, 30, 20);
        QCOMPARE(document.removeText(0, covered), 2000);
        const QByteArray written = document.toData();
        // The input holds its content uncompressed. The rewritten content repeats itself 2000
        // times and so compresses to far less than a tenth, but stored plainly it would miss this
        // limit by a wide margin.
        QVERIFY2(written.size() < pdf.size() / 10, qPrintable(QString::number(written.size())));
        const QVector<lumopdf::TextItem> left = Document::fromData(written).textItems(0);
        QCOMPARE(left.size(), 2000);
        for (const lumopdf::TextItem &item : left)
            QVERIFY(!covered.contains(item.box.center()));
    }

    // Text laid over a page has boxes as tall as its glyphs reach, as a
    // page's own text has, not as tall as the font's line spacing (Qt's
    // writer gives that, half as tall again for a TeX face).
    void overlayTextIsAsTallAsItsGlyphs_data()
    {
        QTest::addColumn<QString>("family");
        QTest::newRow("TeX face") << QStringLiteral("Latin Modern Roman");
        QTest::newRow("sans") << QStringLiteral("DejaVu Sans");
    }
    void overlayTextIsAsTallAsItsGlyphs()
    {
        QFETCH(QString, family);
        QFont font(family);
        // Twenty pixels at the writer's 72 dots per inch are 20 points, so the font metrics and
        // the boxes read from the PDF are in the same unit.
        font.setPixelSize(20);
        // Fails if the family is not installed. Qt would silently take another font, and the
        // heights would then be compared for the wrong face.
        QCOMPARE(QFontInfo(font).family(), family);
        QByteArray drawn;
        {
            // The block ends the painter, the writer and the buffer, in that order, before drawn
            // is read. The PDF is complete only once painting has ended.
            QBuffer buffer(&drawn);
            buffer.open(QIODevice::WriteOnly);
            QPdfWriter writer(&buffer);
            writer.setResolution(72);
            writer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                             QMarginsF(0, 0, 0, 0)));
            QPainter painter(&writer);
            painter.setFont(font);
            painter.drawText(QPointF(72, 100), QStringLiteral("Hxdp"));
        }
        // The page below is blank, so the one word that poppler finds must come from the overlay.
        Document page = Document::fromData(makePdf({ {} }));
        QString error;
        QVERIFY2(page.overlayPage(0, Document::fromData(drawn), 0, &error), qPrintable(error));
        const QVector<Word> words = wordsOf(page.toData(), 0);
        QCOMPARE(words.size(), 1);
        // The tight rectangle is the ink of these very letters, from the top of the d to the foot
        // of the p. The reported box may differ from it by less than a point.
        const qreal ink = QFontMetricsF(font).tightBoundingRect(QStringLiteral("Hxdp")).height();
        QVERIFY2(std::abs(words[0].box.height() - ink) < 1.0,
                 qPrintable(QStringLiteral("box %1 pt tall, glyphs %2 pt")
                                .arg(words[0].box.height())
                                .arg(ink)));
    }

    void patchesTheSameBlockTwice()
    {
        // A block patched once is drawn in the page's content; the second
        // patch must take the first one's words out too.
        const QRectF box(72, 100, 228, 30);
        Document document
            = Document::fromData(makePdf({ { { box, QStringLiteral("Original") } } }));
        // The same patch object serves both times with new runs. The second call therefore clears
        // the very area in which the first one drew.
        lumopdf::PagePatch patch;
        patch.cover = box;
        patch.box = box;
        patch.runs = { run(QStringLiteral("First edit")) };
        QString error;
        QVERIFY2(lumopdf::applyPatch(document, 0, patch, &error), qPrintable(error));
        patch.runs = { run(QStringLiteral("Second edit")) };
        QVERIFY2(lumopdf::applyPatch(document, 0, patch, &error), qPrintable(error));
        // Poppler reads covered text as well as visible text. If the first edit were merely
        // painted over, its words would show up here.
        QCOMPARE(textOf(document.toData(&error), 0), QStringLiteral("Second edit"));
    }

    void patchCoversDrawsAndStaysVector()
    {
        const QRectF edited(72, 100, 228, 30);
        const QRectF neighbour(72, 140, 228, 60);
        const QByteArray pdf = makePdf({ { { edited, QStringLiteral("Original words stay short.") },
                                           { neighbour,
                                             QStringLiteral("Neighbour paragraph that "
                                                            "must not move at all.") } } });
        Document document = Document::fromData(pdf);
        lumopdf::PagePatch patch;
        patch.cover = edited;
        patch.box = edited;
        patch.runs = { run(QStringLiteral("Replacement text fits")) };
        QString error;
        QVERIFY2(lumopdf::applyPatch(document, 0, patch, &error), qPrintable(error));
        const QByteArray patched = document.toData(&error);
        QVERIFY(!patched.isEmpty());

        const QVector<Word> words = wordsOf(patched, 0);
        QStringList insideEdited;
        // A word belongs to the block if its centre is inside, so a neighbour's word that touches
        // the edge is not counted. The words that do belong must then fit in with the whole of
        // their boxes.
        for (const Word &word : words) {
            if (edited.contains(word.box.center())) {
                insideEdited << word.text;
                QVERIFY(within(word.box, edited));
            }
        }
        QCOMPARE(insideEdited,
                 (QStringList { QStringLiteral("Replacement"), QStringLiteral("text"),
                                QStringLiteral("fits") }));
        // The neighbour's words, where they were.
        QVector<Word> neighbourBefore;
        for (const Word &word : wordsOf(pdf, 0))
            if (neighbour.contains(word.box.center()))
                neighbourBefore << word;
        QVector<Word> neighbourAfter;
        for (const Word &word : words)
            if (neighbour.contains(word.box.center()))
                neighbourAfter << word;
        // The counts are compared before the loop, which uses one index for both lists and would
        // otherwise read past the shorter one.
        QCOMPARE(neighbourAfter.size(), neighbourBefore.size());
        for (int i = 0; i < neighbourAfter.size(); ++i) {
            QCOMPARE(neighbourAfter[i].text, neighbourBefore[i].text);
            QVERIFY(qAbs(neighbourAfter[i].box.left() - neighbourBefore[i].box.left()) < 0.01);
            QVERIFY(qAbs(neighbourAfter[i].box.top() - neighbourBefore[i].box.top()) < 0.01);
        }
        // Drawn as text into the page itself, no image: the page stays vector.
        QCOMPARE(xobjectSubtypes(patched, 0), QStringList());
    }

    void layoutMeasuresHeightAtWidth()
    {
        const QVector<TextRun> runs { run(QStringLiteral("one two three four five six seven eight "
                                                         "nine ten eleven twelve")) };
        lumopdf::TextLayout layout(runs);
        // Returns the height that the text takes at this width. lineCount and lineRects describe
        // the latest call, so they have to be read before the layout is set to another width.
        const qreal wide = layout.layout(1000);
        QCOMPARE(layout.lineCount(), 1);
        const qreal narrow = layout.layout(120);
        QVERIFY(layout.lineCount() >= 4);
        // One line has become at least four, so the height must be more than three times as large.
        // The bound leaves room for rounding and does not depend on the font's exact line height.
        QVERIFY(narrow > wide * 3);
        for (const QRectF &line : layout.lineRects())
            QVERIFY(line.right() <= 120.01);

        // A leading of 20 points: baselines 20 apart.
        TextRun spaced = runs[0];
        // The leading is set on a copy, so the run in runs stays as it was for the checks that
        // follow. The distance is measured between the second and the third line.
        spaced.leading = 20;
        lumopdf::TextLayout leaded({ spaced });
        leaded.layout(120);
        const QVector<QRectF> lines = leaded.lineRects();
        QVERIFY(lines.size() >= 4);
        QVERIFY(qAbs((lines[2].top() - lines[1].top()) - 20) < 0.01);

        // Indents: every line from 10, the first from 10 + 15.
        TextRun indented = runs[0];
        indented.lineIndent = 10;
        // The indent of the first line is added to the indent of all lines and does not replace
        // it, which gives 25 for the first line and 10 for the second.
        indented.firstLineIndent = 15;
        lumopdf::TextLayout indentedLayout({ indented });
        indentedLayout.layout(150);
        const QVector<QRectF> indentedLines = indentedLayout.lineRects();
        QVERIFY(qAbs(indentedLines[0].left() - 25) < 0.01);
        QVERIFY(qAbs(indentedLines[1].left() - 10) < 0.01);

        // Right alignment ends every line at the width.
        TextRun right = runs[0];
        right.align = Qt::AlignRight;
        lumopdf::TextLayout rightLayout({ right });
        rightLayout.layout(150);
        for (const QRectF &line : rightLayout.lineRects())
            QVERIFY(qAbs(line.right() - 150) < 0.5);

        // A line feed ends a paragraph; a smaller scale takes less height.
        lumopdf::TextLayout two({ run(QStringLiteral("first\nsecond")) });
        two.layout(500);
        QCOMPARE(two.lineCount(), 2);
        // At half the size a line is half as tall and holds about twice as many words, so the
        // height falls to roughly a quarter. The limit of 0.7 leaves ample room for lines that
        // break unevenly.
        lumopdf::TextLayout small(runs, 0.5);
        QVERIFY(small.layout(120) < narrow * 0.7);
    }

    // A layout set again at another scale, after it was laid out at others,
    // is the layout made at that scale: nothing it kept from the sizes
    // before (pieces' widths, breaks, hyphenation points, the scaled
    // leading, the drawn sizes) leaks into it.
    void layoutSetAgainAtAnotherScaleIsTheLayoutMadeThere_data()
    {
        QTest::addColumn<int>("align");
        QTest::addColumn<bool>("hyphenate");
        QTest::newRow("ragged") << int(Qt::AlignLeft) << false;
        QTest::newRow("ragged, hyphenated") << int(Qt::AlignLeft) << true;
        QTest::newRow("justified, hyphenated") << int(Qt::AlignJustify) << true;
    }

    void layoutSetAgainAtAnotherScaleIsTheLayoutMadeThere()
    {
        QFETCH(int, align);
        QFETCH(bool, hyphenate);
        // Two paragraphs, two sizes (rounded to the layout's unit each on
        // its own), a leading that scales and a spacing that does not.
        TextRun body = run(QStringLiteral("Extraordinarily comprehensive documentation accompanies "
                                          "the installation, although administrators occasionally "
                                          "misunderstand configuration requirements.\nA second "),
                           11);
        body.align = Qt::Alignment(align);
        body.leading = 13.2;
        body.paragraphSpacing = 6;
        body.firstLineIndent = 14;
        TextRun smaller = run(QStringLiteral("paragraph continues in a smaller bold run of text."),
                              8.3);
        smaller.bold = true;
        // The paragraph goes on from the first run into the second, so a line can hold two sizes,
        // and a change of scale has to round both.
        const QVector<TextRun> runs { body, smaller };
        lumopdf::LayoutOptions options;
        options.hyphenate = hyphenate;
        // The set of measurements is shared by the reused layout and the fresh ones made from
        // these options. Sharing is part of what is tested, since something kept for one scale
        // could turn up at another.
        options.measures = lumopdf::makeRunMeasures();
        // Measured for itself, sharing nothing: what the shared set keeps
        // of other sizes and widths (the lines it broke) is not taken for
        // this one.
        lumopdf::LayoutOptions own = options;
        own.measures = nullptr;
        lumopdf::TextLayout reused(runs, 1.0, options);
        // Laid out once at full size before the loop, so that the object holds widths and breaks
        // from another scale. Without this the first round would have nothing that could leak.
        reused.layout(170);
        // The scales go up as well as down, return to 1.0, where the layout began, and rise above
        // it, so a result cannot be right merely because the sizes shrink steadily.
        for (const qreal scale : { 0.8137, 0.9, 0.7512, 1.0, 1.9 }) {
            reused.setScale(scale);
            const qreal height = reused.layout(170);
            lumopdf::TextLayout fresh(runs, scale, options);
            // The fresh layout is laid out while this comparison is made, and the comparisons
            // after it read its lines. It has to stay the first of them.
            QCOMPARE(height, fresh.layout(170));
            QCOMPARE(reused.lineRects(), fresh.lineRects());
            QCOMPARE(reused.hyphenCount(), fresh.hyphenCount());
            QCOMPARE(reused.drawnSizes(), fresh.drawnSizes());
            QCOMPARE(reused.firstBaseline(), fresh.firstBaseline());
            // The spacing between paragraphs stays at 6 points at each scale, while the leading of
            // 13.2 is scaled.
            QCOMPARE(reused.paragraphSpacing(), 6.0);
            // Compares with a layout that shares no measurements, which would show an error that
            // reused and fresh have in common through the shared set. The second width makes the
            // reused layout break its lines again at the same scale.
            for (const qreal width : { 170.0, 120.0 }) {
                lumopdf::TextLayout alone(runs, scale, own);
                QCOMPARE(reused.layout(width), alone.layout(width));
                QCOMPARE(reused.lineRects(), alone.lineRects());
                QCOMPARE(reused.hyphenCount(), alone.hyphenCount());
            }
        }
    }

    void fitsTextIntoABox_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qreal>("size");
        QTest::addColumn<QRectF>("box");
        // The lowest y that the box may grow down to. With 0 it lies above the box's own bottom,
        // so the box cannot grow and the text has just the box itself.
        QTest::addColumn<qreal>("maximumBottom");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qreal>("minScale");
        QTest::addColumn<qreal>("maxScale");

        const QString shortText = QStringLiteral("Short text.");
        const QString longer = QStringLiteral("Quarterly results were strong, and grew in every "
                                              "region we serve.");
        const QString longest = longer + QLatin1Char(' ') + longer + QLatin1Char(' ') + longer;
        QTest::newRow("fits as it is") << shortText << 12.0 << QRectF(72, 100, 228, 30) << 0.0
                                       << int(lumopdf::FitResult::AsIs) << 1.0 << 1.0;
        // The box ends at 126 and may not grow, so the size is the one thing that can give. The
        // accepted scales stop just short of 1, so an unshrunk result would fail.
        QTest::newRow("shrinks") << longer << 12.0 << QRectF(72, 100, 228, 26) << 0.0
                                 << int(lumopdf::FitResult::Shrunk) << 0.75 << 0.99;
        // Three times the longer text does not fit into 30 points, but the box may reach down to
        // 300. Growing comes before shrinking, so the scale stays at exactly 1.
        QTest::newRow("grows at its size") << longest << 12.0 << QRectF(72, 100, 228, 30) << 300.0
                                           << int(lumopdf::FitResult::Grown) << 1.0 << 1.0;
        // The box may grow only to 170, which gives 70 points of height. That is too little at
        // full size, so the text shrinks, and the result counts as Shrunk even though the area
        // below the box is used.
        QTest::newRow("shrinks into the area") << longest << 12.0 << QRectF(72, 100, 228, 30)
                                               << 170.0 << int(lumopdf::FitResult::Shrunk) << 0.75
                                               << 0.99;
        // With 40 points in all, even the smallest scale is not enough. The result still reports
        // that scale, 0.75, along with the failure.
        QTest::newRow("does not fit") << longest << 12.0 << QRectF(72, 100, 228, 30) << 140.0
                                      << int(lumopdf::FitResult::DoesNotFit) << 0.75 << 0.75;
        // 7 points may shrink to 6 only: 6 / 7 = 0.857 is the floor.
        QTest::newRow("6 point floor") << longest << 7.0 << QRectF(72, 100, 228, 20) << 0.0
                                       << int(lumopdf::FitResult::DoesNotFit) << 0.857 << 0.858;
    }
    void fitsTextIntoABox()
    {
        QFETCH(QString, text);
        QFETCH(qreal, size);
        QFETCH(QRectF, box);
        QFETCH(qreal, maximumBottom);
        QFETCH(int, kind);
        QFETCH(qreal, minScale);
        QFETCH(qreal, maxScale);
        lumopdf::FitOptions options;
        options.maximumBottom = maximumBottom;
        const lumopdf::FitResult fit = lumopdf::fitText({ run(text, size) }, box, options);
        QCOMPARE(int(fit.kind), kind);
        QVERIFY2(fit.scale >= minScale - 1e-6 && fit.scale <= maxScale + 1e-6,
                 qPrintable(QString::number(fit.scale)));
        // Sizes on the grid of 1/100 point, and shrunk no more than needed:
        // 0.1 point more does not fit the area.
        const qreal steps = size * fit.scale * 100;
        QVERIFY(qAbs(steps - qRound(steps)) < 1e-6);
        if (fit.kind == lumopdf::FitResult::Shrunk) {
            // Lays the same text out with the font 0.1 point larger, turned back into a scale. It
            // has to end below the box or the permitted bottom, whichever is lower, which proves
            // that the fit did not shrink further than it had to.
            lumopdf::TextLayout larger({ run(text, size) }, (size * fit.scale + 0.1) / size);
            QVERIFY(box.top() + larger.layout(box.width())
                    > qMax(box.bottom(), maximumBottom) + 0.01);
        }
        // Where the text fits, the returned box keeps its top and its width, so growing can move
        // the bottom edge alone.
        if (fit.fits()) {
            QVERIFY(fit.height <= fit.box.height() + 0.01);
            QCOMPARE(fit.box.top(), box.top());
            QCOMPARE(fit.box.width(), box.width());
        }
        if (fit.kind == lumopdf::FitResult::Grown)
            QVERIFY(fit.box.bottom() > box.bottom() && fit.box.bottom() <= maximumBottom);
    }

    // Breaking takes one pass over the text: a word wider than the line is
    // cut where each line is full (it once cost time quadratic in its
    // length). A word this long is wider than Qt's fixed-point measure holds
    // at the layout's fine unit: measured whole, it seemed to fit one line.
    void cutsAnOverlongWordWhereEachLineIsFull()
    {
        // A single word with no place to break, so each line end has to be a cut between two
        // letters.
        const int length = 100000;
        TextLayout layout(
            { run(QString(length, QLatin1Char('m')), 10, QStringLiteral("DejaVuSans")) });
        layout.layout(200);
        const QVector<QRectF> lines = layout.lineRects();
        QVERIFY(lines.size() > 100);
        // The advance of one letter, measured with the same font that the layout uses. As the
        // letters are all alike, it gives the width of any number of them.
        const qreal em = QFontMetricsF(lumopdf::fontFor(run(QStringLiteral("m"), 10,
                                                            QStringLiteral("DejaVuSans"))))
                             .horizontalAdvance(QLatin1Char('m'));
        // The last line is left out because it holds the remainder and may be short. On the others
        // the room left over must be less than one letter, so each was filled before it was cut.
        for (int i = 0; i + 1 < lines.size(); ++i) {
            QVERIFY(lines[i].width() <= 200 + 0.01);
            QVERIFY(lines[i].width() > 200 - em - 0.01);
        }
        const int perLine = qRound(lines[0].width() / em);
        // Rounds the division up, so that a remainder gets a line of its own. With 20 letters to a
        // line it gives (100000 + 19) / 20 = 5000.
        QCOMPARE(lines.size(), (length + perLine - 1) / perLine);
    }

    // Languages come from documents: those without a dictionary cost no
    // memory that stays, however many there are.
    void keepsOnlyDictionariesThatExist()
    {
        // Loads the English dictionary before the count is taken, so the number below already
        // includes it and the later use of English does not raise it.
        QVERIFY(lumopdf::canHyphenate(QStringLiteral("en-US")));
        const int loaded = lumopdf::internal::cachedDictionaryCount();
        QVERIFY(loaded >= 1);
        // Tries 26 * 26 = 676 tags, from qaa-ZZ to qzz-ZZ, none of which has a dictionary. A cache
        // that also remembered failures would grow by an entry for each.
        for (char a = 'a'; a <= 'z'; ++a)
            for (char b = 'a'; b <= 'z'; ++b) {
                const QString language = QStringLiteral("q%1%2-ZZ").arg(QLatin1Char(a)).arg(QLatin1Char(b));
                QVERIFY(!lumopdf::canHyphenate(language));
                QVERIFY(lumopdf::hyphenationPoints(QStringLiteral("reassessment"), language)
                            .isEmpty());
            }
        // The exact count from before the loop must come back. After that, English still has to
        // hyphenate, so the misses have not pushed its dictionary out.
        QCOMPARE(lumopdf::internal::cachedDictionaryCount(), loaded);
        QVERIFY(!lumopdf::hyphenationPoints(QStringLiteral("reassessment"), QStringLiteral("en"))
                     .isEmpty());
    }

    void hyphenatesAtTheDictionarysPointsOnly()
    {
        QVERIFY(lumopdf::canHyphenate(QStringLiteral("en-US")));
        // A tag may be written with a hyphen, as documents do, or with an underscore, as
        // dictionary files are named.
        QVERIFY(lumopdf::canHyphenate(QStringLiteral("en_US")));
        QVERIFY(!lumopdf::canHyphenate(QStringLiteral("xx-YY")));
        // The end of this tag is a dictionary that exists, as the lines above show, but the path
        // in front of it must not lead there.
        QVERIFY(!lumopdf::canHyphenate(QStringLiteral("../../en_US")));
        const QString word = QStringLiteral("reassessment");
        const QVector<int> points = lumopdf::hyphenationPoints(word, QStringLiteral("en-US"));
        QVERIFY(!points.isEmpty());
        // A point is the number of letters before the break. For the twelve letters of this word
        // it must lie between 2 and 9, which leaves at least three letters after it.
        for (int point : points)
            QVERIFY(point >= 2 && point <= word.size() - 3);
        // Three letters cannot have two before a break and three after it, so the answer is empty
        // whatever the dictionary holds.
        QVERIFY(
            lumopdf::hyphenationPoints(QStringLiteral("the"), QStringLiteral("en-US")).isEmpty());
    }

    // Each dictionary in its own character set (German's is ISO8859-1,
    // French's UTF-8): breaks only at its points, with at least two letters
    // before a break and three after it.
    void hyphenatesInTheDictionarysOwnSet_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("broken");
        // The expected form has a hyphen at each break. The points for this one are 2, 9 and 12,
        // counted in characters and not in bytes of the dictionary's set, so each umlaut counts as
        // one.
        QTest::newRow("German compound") << "de-DE" << "Geschäftshäuser" << "Ge-schäfts-häu-ser";
        QTest::newRow("German umlaut before a break") << "de" << "übermäßig" << "über-mä-ßig";
        QTest::newRow("German umlaut after a break") << "de-DE" << "Gemütlichkeit"
                                                     << "Ge-müt-lich-keit";
        QTest::newRow("German sharp s, a tag with a variant") << "de-DE-1996" << "Größenordnung"
                                                              << "Grö-ßen-ord-nung";
        QTest::newRow("German, breaks beside umlauts") << "de-DE" << "Schlüsselübergabe"
                                                       << "Schlüs-sel-über-gabe";
        QTest::newRow("German, breaks beside sharp s") << "de-DE" << "Fußgängerzone"
                                                       << "Fuß-gän-ger-zone";
        QTest::newRow("German, capital umlaut") << "de-CH" << "Übergänge" << "Über-gänge";
        // A break after the A would leave one letter on the line, so the word is expected back
        // unchanged, as is the French one that starts with an accent.
        QTest::newRow("German, none after one letter") << "de" << "Abend" << "Abend";
        // The first letters cannot be written in ISO8859-1, so the word cannot be looked up. It
        // must come back whole, not broken at points worked out from substituted letters.
        QTest::newRow("German, a letter beyond its set") << "de" << "Łódźer" << "Łódźer";
        QTest::newRow("French accents") << "fr" << "électricité" << "élec-tri-cité";
        QTest::newRow("French region") << "fr-FR" << "déménagement" << "dé-mé-na-ge-ment";
        QTest::newRow("French, none after one letter") << "fr" << "écrire" << "écrire";
        QTest::newRow("English") << "en-US" << "hyphenation" << "hy-phen-ation";
    }
    void hyphenatesInTheDictionarysOwnSet()
    {
        QFETCH(QString, language);
        QFETCH(QString, word);
        QFETCH(QString, broken);
        // Looks at the part of the tag before the first hyphen, so de-DE-1996 asks for de. Where
        // no dictionary is installed the row is skipped and does not fail.
        if (!lumopdf::canHyphenate(language.section(QLatin1Char('-'), 0, 0)))
            QSKIP("no dictionary for the language installed (scripts/setup installs hyphen-de "
                  "and hyphen-fr)");
        const QVector<int> points = lumopdf::hyphenationPoints(word, language);
        QString got;
        int last = 0;
        // Builds the word again with a hyphen at each point. With the points 2, 9 and 12 the
        // pieces are Ge, schäfts and häu, and the rest, ser, is added after the loop.
        for (const int point : points) {
            QVERIFY(point >= 2 && point <= word.size() - 3);
            got += word.mid(last, point - last) + QLatin1Char('-');
            last = point;
        }
        // Adds what follows the last break. Without any points this is the whole word, which is
        // what the rows without a break expect.
        got += word.mid(last);
        QCOMPARE(got, broken);
    }

    // A text that fits at its size only with hyphenation is hyphenated, not
    // shrunk; without a dictionary it is shrunk.
    void hyphenatesBeforeShrinking()
    {
        const QVector<TextRun> runs { run(
            QStringLiteral("Considerable transportation expenses necessitated extraordinary "
                           "reassessments of international procurement responsibilities."),
            12, QStringLiteral("DejaVuSerif")) };
        lumopdf::LayoutOptions plain;
        lumopdf::LayoutOptions hyphenated;
        hyphenated.hyphenate = true;
        qreal width = 0;
        qreal height = 0;
        // Looks for a width at which hyphenation saves height, because that depends on the
        // installed font. A width of 0 means that none has been found yet, and the first hit ends
        // the loop.
        for (qreal w = 120; w <= 320 && width == 0; w += 2) {
            TextLayout a(runs, 1.0, plain);
            TextLayout b(runs, 1.0, hyphenated);
            const qreal ha = a.layout(w);
            const qreal hb = b.layout(w);
            // Asks for more than a point of difference, so that rounding does not count as a gain.
            // The hyphenated layout must then have drawn at least one hyphen.
            if (hb < ha - 1) {
                width = w;
                height = hb;
                QVERIFY(b.hyphenCount() > 0);
            }
        }
        QVERIFY(width > 0);
        // The box is half a point taller than the hyphenated text. The plain text is more than a
        // point taller than that, so it does not fit, and the fit has to hyphenate or shrink.
        const QRectF box(72, 72, width, height + 0.5);
        lumopdf::FitOptions options;
        // Forbids growing, which would otherwise be a third way to make the text fit at its full
        // size.
        options.maximumBottom = box.bottom();
        lumopdf::FitResult fit = lumopdf::fitText(runs, box, options);
        QCOMPARE(fit.kind, lumopdf::FitResult::AsIs);
        QVERIFY(fit.hyphenated);
        QVERIFY(fit.hyphens > 0);
        QCOMPARE(fit.scale, 1.0);

        // Same text, same box, but a language without a dictionary. Hyphenation is no longer
        // possible, so shrinking is what remains.
        options.language = QStringLiteral("xx");
        fit = lumopdf::fitText(runs, box, options);
        QCOMPARE(fit.kind, lumopdf::FitResult::Shrunk);
        QVERIFY(!fit.hyphenated);
    }

    void mapsFontNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("family");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<bool>("italic");
        // The expected family is the one that the font system lists, with its blank, while the
        // name given is the form found in a PDF, without it.
        QTest::newRow("installed, PostScript form") << "DejaVuSans"
                                                    << "DejaVu Sans" << false << false;
        QTest::newRow("installed with style") << "DejaVuSerif-BoldItalic"
                                              << "DejaVu Serif" << true << true;
        // The six letters and the plus sign mark an embedded subset and are not part of the name.
        // Oblique counts as italic.
        QTest::newRow("subset prefix") << "ABCDEF+DejaVuSans-Oblique"
                                       << "DejaVu Sans" << false << true;
        QTest::newRow("family name") << "Liberation Mono"
                                     << "Liberation Mono" << false << false;
        // The Helvetica, Arial, Times and Courier names are expected to resolve to the matching
        // Liberation family. The style is read from the rest of the name, whether it is written
        // -Bold, -ItalicMT or -BoldMT.
        QTest::newRow("Helvetica") << "Helvetica-Bold"
                                   << "Liberation Sans" << true << false;
        QTest::newRow("Arial") << "ArialMT"
                               << "Liberation Sans" << false << false;
        QTest::newRow("Times") << "TimesNewRomanPS-ItalicMT"
                               << "Liberation Serif" << false << true;
        QTest::newRow("Courier") << "CourierNewPS-BoldMT"
                                 << "Liberation Mono" << true << false;
        // Standard 14 names: a stand-in whose outlines a PDF can embed.
        QTest::newRow("Courier, standard") << "Courier"
                                           << "Liberation Mono" << false << false;
        QTest::newRow("Times, standard") << "Times-Roman"
                                         << "Liberation Serif" << false << false;
        // Families that Qt lists with their foundry ("P052 [urw]").
        QTest::newRow("URW, by its PostScript name") << "P052-Roman"
                                                     << "P052" << false << false;
        // The word for the weight here is Demi, which has to be understood as bold.
        QTest::newRow("URW, bold") << "URWBookman-Demi"
                                   << "URW Bookman" << true << false;
        QTest::newRow("unknown serif") << "SomeFancySerif"
                                       << "Liberation Serif" << false << false;
        QTest::newRow("unknown") << "Zyxwv"
                                 << "Liberation Sans" << false << false;
    }
    void mapsFontNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, family);
        QFETCH(bool, bold);
        QFETCH(bool, italic);
        bool isBold = false;
        bool isItalic = false;
        // The family is the return value, and the style found in the name comes back through the
        // two pointers, so the flags are checked after the call.
        QCOMPARE(lumopdf::resolveFamily(name, &isBold, &isItalic), family);
        QCOMPARE(isBold, bold);
        QCOMPARE(isItalic, italic);
        // The helper sets neither bold nor italic, so the style of the font must come from the
        // name. fontFor has to reach the same family and style as resolveFamily did above.
        TextRun r = run(QStringLiteral("x"), 10, name);
        const QFont font = lumopdf::fontFor(r);
        QCOMPARE(font.family(), family);
        QCOMPARE(font.bold(), bold);
        QCOMPARE(font.italic(), italic);
    }
};

// Supplies main with the application object that Qt's fonts and painting need, and runs the
// private slots. The moc file is included after it because a class with Q_OBJECT in a .cpp file
// needs its generated code in the same translation unit.
QTEST_MAIN(TestPdf)
#include "tst_pdf.moc"
