// The re-layout on real documents: a corpus of pages made by real producers
// (tests/data/relayout, see MANIFEST), each with a paragraph edited clearly
// longer and fixed through lumo-gateway over HTTP. The result is read back
// with poppler: the new words inside the allowed area and in the size the
// reply reports, the rest of the page where it was, the old words gone from
// the text layer, and the font's class (serif, sans, mono, bold, italic)
// kept. Where the block's font is embedded and its subset holds every
// character of the new text, the block is drawn in that very font.
// A scanned page's invisible text layer is set invisible again, its page
// painted exactly as before.
#include "gateway/relayout.h"
#include "gateway/server.h"
#include "pdf/hyphenation.h"
#include "pdf/relayout.h"
#include "support/pdfpages.h"

#include <httplib.h>
#include <hyphen.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextCodec>
#include <QtTest/QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct PdfWord
{
    QString text;
    QRectF box;
    QString font;
    double size = 0;
    QRectF first; // of the first character
};

// Words with their font, as poppler reads them.
QVector<PdfWord> wordsWithFonts(const QByteArray &pdf)
{
    QVector<PdfWord> words;
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), pdf.size()));
    if (!document || document->pages() < 1)
        return words;
    std::unique_ptr<poppler::page> page(document->create_page(0));
    for (const poppler::text_box &box : page->text_list(poppler::page::text_list_include_font)) {
        const poppler::rectf r = box.bbox();
        const poppler::byte_array utf8 = box.text().to_utf8();
        const poppler::rectf c = box.char_bbox(0);
        words.append({ QString::fromUtf8(utf8.data(), int(utf8.size())),
                       QRectF(r.x(), r.y(), r.width(), r.height()),
                       QString::fromStdString(box.get_font_name()), box.get_font_size(),
                       QRectF(c.x(), c.y(), c.width(), c.height()) });
    }
    return words;
}

// The rows of `region` (page points) that poppler paints, at 1/20 point:
// the top of the first and the bottom of the last row with ink (more than
// half dark), or an empty pair when there is none. Glyph outlines, not the
// boxes poppler's text reports, which take their ascent and descent from
// the font's description or from defaults.
QPair<qreal, qreal> inkRows(const QByteArray &pdf, const QRectF &region, bool firstRunOnly = false)
{
    const double perPoint = 20;
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), pdf.size()));
    if (!document || document->pages() < 1)
        return {};
    std::unique_ptr<poppler::page> page(document->create_page(0));
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    const int x = int(std::floor(region.left() * perPoint));
    const int y = int(std::floor(region.top() * perPoint));
    const int w = qMax(1, int(std::ceil(region.width() * perPoint)));
    const int h = qMax(1, int(std::ceil(region.height() * perPoint)));
    const poppler::image image
        = renderer.render_page(page.get(), 72 * perPoint, 72 * perPoint, x, y, w, h);
    if (!image.is_valid() || image.format() != poppler::image::format_argb32)
        return {};
    int firstRow = -1;
    int lastRow = -1;
    for (int row = 0; row < image.height(); ++row) {
        const auto *pixels
            = reinterpret_cast<const quint32 *>(image.const_data() + row * image.bytes_per_row());
        bool ink = false;
        for (int column = 0; column < image.width() && !ink; ++column) {
            const quint32 p = pixels[column];
            ink = qGray(int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)) < 128;
        }
        if (ink) {
            firstRow = firstRow < 0 ? row : firstRow;
            lastRow = row;
        } else if (firstRunOnly && firstRow >= 0) {
            break;
        }
    }
    if (firstRow < 0)
        return {};
    return { (y + firstRow) / perPoint, (y + lastRow + 1) / perPoint };
}

// The first page as poppler paints it at 72 dpi.
QByteArray pageImage(const QByteArray &pdf)
{
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), pdf.size()));
    if (!document || document->pages() < 1)
        return {};
    std::unique_ptr<poppler::page> page(document->create_page(0));
    const poppler::image image = poppler::page_renderer().render_page(page.get(), 72, 72);
    return image.is_valid() ? QByteArray(image.const_data(), image.bytes_per_row() * image.height())
                            : QByteArray();
}

// Where a line's baseline is, from the ink of its first letter (one that
// sits on the baseline, as the corpus texts start), between the middle
// fifths of its advance so that no neighbour's ink counts. Set solid, as
// CJK text is, the box reaches into the next line's ink: then only the ink
// that runs on from the letter's top counts.
qreal baselineOf(const QByteArray &pdf, const PdfWord &word, bool solid = false)
{
    const QRectF column(word.first.left() + 0.3 * word.first.width(), word.first.top(),
                        0.4 * word.first.width(), word.first.height());
    return inkRows(pdf, column, solid).second;
}

// The text of `region` (page points) as poppler reads it out, in logical
// order, without the direction marks it puts around runs of one direction.
QString readingOf(const QByteArray &pdf, const QRectF &region)
{
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), pdf.size()));
    if (!document || document->pages() < 1)
        return QString();
    std::unique_ptr<poppler::page> page(document->create_page(0));
    const poppler::byte_array utf8
        = page->text(poppler::rectf(region.x(), region.y(), region.width(), region.height()))
              .to_utf8();
    QString text = QString::fromUtf8(utf8.data(), int(utf8.size()));
    // (Its blank between two runs of one direction may stand inside the
    // marks: a mark counts as a blank.)
    text.replace(QRegularExpression(QStringLiteral("[\\x{200E}\\x{200F}\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]")),
                 QStringLiteral(" "));
    return text;
}

// A line's glyph boxes gathered into words: poppler may report the glyphs
// of joined Arabic letters one by one; a gap of a tenth of the size or more
// separates words. Left to right.
QVector<QRectF> wordBoxes(QVector<PdfWord> line)
{
    std::sort(line.begin(), line.end(),
              [](const PdfWord &a, const PdfWord &b) { return a.box.left() < b.box.left(); });
    QVector<QRectF> boxes;
    for (const PdfWord &glyph : line) {
        if (!boxes.isEmpty() && glyph.box.left() - boxes.back().right() < 0.1 * glyph.size)
            boxes.back() = boxes.back().united(glyph.box);
        else
            boxes << glyph.box;
    }
    return boxes;
}

// Hyphenated line ends put back together (the corpus texts have no hyphens).
QVector<PdfWord> joined(const QVector<PdfWord> &words)
{
    QVector<PdfWord> result;
    for (int i = 0; i < words.size(); ++i) {
        PdfWord word = words[i];
        while (word.text.endsWith(QLatin1Char('-')) && i + 1 < words.size()
               && words[i + 1].box.top() > word.box.center().y()) {
            ++i;
            word.text.chop(1);
            word.text += words[i].text;
        }
        result.append(word);
    }
    return result;
}

// The class of a font by its name, as a reader of the file sees it.
QString classOf(const QString &fontName)
{
    const QString n = fontName.toLower();
    QStringList parts;
    if (QRegularExpression(QStringLiteral("mono|courier|cousine|cmtt")).match(n).hasMatch())
        parts << QStringLiteral("mono");
    else if (!n.contains(QLatin1String("sans"))
             && QRegularExpression(QStringLiteral("serif|roman|times|tinos|cmr|cmti|lmroman|ming|song"))
                    .match(n)
                    .hasMatch())
        parts << QStringLiteral("serif");
    else
        parts << QStringLiteral("sans");
    if (n.contains(QLatin1String("bold")))
        parts << QStringLiteral("bold");
    if (n.contains(QLatin1String("italic")) || n.contains(QLatin1String("oblique")))
        parts << QStringLiteral("italic");
    return parts.join(QLatin1Char(' '));
}

// The points where the installed dictionary of `language` (ll-CC) lets
// `word` break, asked of libhyphen itself in the dictionary's character
// set: positions in the word, at least 2 letters from its start and 3 from
// its end. Empty without a dictionary.
QVector<int> dictionaryPoints(const QString &word, const QString &language)
{
    const QString path = QStringLiteral("/usr/share/hyphen/hyph_%1.dic")
                             .arg(QString(language).replace(QLatin1Char('-'), QLatin1Char('_')));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QTextCodec *codec = QTextCodec::codecForName(file.readLine().trimmed());
    file.close();
    if (!codec)
        return {};
    HyphenDict *dictionary = hnj_hyphen_load(QFile::encodeName(path).constData());
    if (!dictionary)
        return {};
    QVector<int> points;
    // Character by character, so that a position in the dictionary's bytes
    // is one in the word.
    QVector<QByteArray> characters;
    QByteArray bytes;
    for (const QChar c : word.toLower()) {
        characters << codec->fromUnicode(QString(c));
        bytes += characters.back();
    }
    QByteArray hyphens(bytes.size() + 5, '\0');
    char **rep = nullptr;
    int *pos = nullptr;
    int *cut = nullptr;
    if (hnj_hyphen_hyphenate2(dictionary, bytes.constData(), bytes.size(), hyphens.data(), nullptr,
                              &rep, &pos, &cut)
        == 0) {
        int at = 0;
        for (int c = 0; c + 1 < characters.size(); ++c) {
            at += characters[c].size();
            if ((hyphens[at - 1] & 1) && c + 1 >= 2 && characters.size() - c - 1 >= 3)
                points << c + 1;
        }
    }
    if (rep) {
        for (int i = 0; i < bytes.size(); ++i)
            free(rep[i]);
        free(rep);
        free(pos);
        free(cut);
    }
    hnj_hyphen_free(dictionary);
    return points;
}

QJsonArray corpusCases()
{
    QFile file(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/cases.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

QJsonObject corpusCase(const QString &name)
{
    for (const QJsonValue &value : corpusCases())
        if (value.toObject()
                .value(QStringLiteral("name"))
                .toString(value.toObject().value(QStringLiteral("file")).toString())
            == name)
            return value.toObject();
    return {};
}

// A case's block fixed with lumopdf alone, as the service fixes it, in the
// file given (the case's own when empty).
lumopdf::BlockFix fixCase(const QJsonObject &entry, lumopdf::Document *page,
                          const QByteArray &pdf = QByteArray())
{
    const lumopdf::Document pre = pdf.isEmpty()
        ? lumopdf::Document::fromFile(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/")
                                      + entry.value(QStringLiteral("file")).toString())
        : lumopdf::Document::fromData(pdf);
    *page = pre.extract({ 0 });
    const QJsonArray bbox = entry.value(QStringLiteral("bbox")).toArray();
    const QRectF box(QPointF(bbox.at(0).toDouble(), bbox.at(1).toDouble()),
                     QPointF(bbox.at(2).toDouble(), bbox.at(3).toDouble()));
    lumopdf::TextRun run;
    run.text = entry.value(QStringLiteral("new_text")).toString();
    run.font = entry.value(QStringLiteral("font")).toString();
    run.size = entry.value(QStringLiteral("font_size")).toDouble();
    run.align = entry.value(QStringLiteral("align")).toString() == QLatin1String("justify")
        ? Qt::AlignJustify
        : Qt::AlignLeft;
    run.firstLineIndent = entry.value(QStringLiteral("first_line_indent")).toDouble();
    run.leading = entry.value(QStringLiteral("leading")).toDouble();
    return lumopdf::fixBlock(*page, 0, box, { run });
}

// A corpus case with `added` after its old text, fixed into `page`; false
// (with the reason logged) when the case is missing or nothing was drawn.
bool fixLengthened(const QString &file, const QString &added, QJsonObject *entry,
                   lumopdf::Document *page, lumopdf::BlockFix *fix)
{
    *entry = corpusCase(file);
    if (entry->isEmpty()) {
        qWarning("no corpus case %s", qPrintable(file));
        return false;
    }
    entry->insert(QStringLiteral("new_text"),
                  QString(entry->value(QStringLiteral("ori_text")).toString() + added));
    *fix = fixCase(*entry, page);
    if (!fix->drawn)
        qWarning("%s: %s", qPrintable(file), qPrintable(fix->message));
    return fix->drawn;
}

// The corrected page, written.
QByteArray fixedPage(const QJsonObject &entry)
{
    lumopdf::Document page;
    const lumopdf::BlockFix fix = fixCase(entry, &page);
    return fix.drawn ? page.toData() : QByteArray("not drawn: ") + fix.message.toUtf8();
}

// A corpus file with the font dictionaries whose base name ends in
// `font` changed, written again.
QByteArray withFont(const QString &file, const QString &font,
                    const std::function<void(QPDF &, QPDFObjectHandle)> &change)
{
    QPDF pdf;
    pdf.processFile(QFile::encodeName(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/") + file));
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (!object.isDictionary() || !object.getKey("/Type").isNameAndEquals("/Font")
            || !object.getKey("/BaseFont").isName()
            || !QString::fromStdString(object.getKey("/BaseFont").getName())
                    .endsWith(QLatin1Char('+') + font))
            continue;
        change(pdf, object);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    std::unique_ptr<Buffer> buffer(writer.getBuffer());
    return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()), int(buffer->getSize()));
}

QPDFObjectHandle descriptorOf(QPDFObjectHandle font)
{
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    return descendants.isArray() ? descendants.getArrayItem(0).getKey("/FontDescriptor")
                                 : font.getKey("/FontDescriptor");
}

std::string toStd(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

QByteArray fromStd(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

// A block of the page at `index` edited into a longer text, in the
// paragraph's font and size.
lumogw::BlockRecord longerTextRecord(int index, const QRectF &box, const QString &font, qreal size)
{
    lumogw::BlockRecord record;
    record.index = index;
    record.box = box;
    lumopdf::TextRun run;
    run.text = QStringLiteral("A new and longer text for this paragraph, which has to be "
                              "laid out again in the box it had before the edit.");
    run.font = font;
    run.size = size;
    record.newRuns = { run };
    return record;
}

} // namespace

class TestRelayout : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    std::unique_ptr<lumogw::GatewayServer> m_server;

    QString upload(const QByteArray &pdf)
    {
        const QByteArray sha = QCryptographicHash::hash(pdf, QCryptographicHash::Sha1).toHex();
        const QByteArray boundary = "----CorpusBoundary";
        const QByteArray body = "--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"fsha\"\r\n\r\n" + sha + "\r\n--"
            + boundary
            + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.pdf\"\r\n"
              "Content-Type: application/pdf\r\n\r\n"
            + pdf + "\r\n--" + boundary + "--\r\n";
        httplib::Client client("127.0.0.1", m_server->port());
        const auto res
            = client.Post("/upload", toStd(body),
                          QByteArray("multipart/form-data; boundary=" + boundary).constData());
        if (!res || res->status != 200)
            return QString();
        return QJsonDocument::fromJson(fromStd(res->body))
            .object()
            .value(QStringLiteral("url"))
            .toString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        lumogw::GatewayOptions options;
        options.port = 0;
        options.dataDir = m_tmp.filePath(QStringLiteral("data"));
        options.log = [](const QString &) {};
        m_server = std::make_unique<lumogw::GatewayServer>(options);
        QString error;
        QVERIFY2(m_server->listen(&error), qPrintable(error));
        m_server->start();
    }
    void cleanupTestCase() { m_server.reset(); }

    // Without a lock around them, fixes on several threads at once come out
    // as they do one at a time: whatever lumopdf keeps across fixes (font
    // choices, metrics, dictionaries, the measuring device) is safe to share.
    // First in this test, so that the threads meet lumopdf's caches empty
    // (run under ThreadSanitizer, see the README).
    void fixesAlikeOnManyThreads()
    {
        const QJsonArray cases = corpusCases();
        QVERIFY(!cases.isEmpty());
        const int threads = 6;
        const int rounds = 3;
        std::mutex lock;
        QVector<QPair<int, QByteArray>> outcomes;
        QStringList differing;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r) {
                    // Each thread in an order of its own, so that different
                    // documents and fonts meet.
                    for (int k = 0; k < cases.size(); ++k) {
                        const int c = (k + t * 3 + r) % cases.size();
                        const QByteArray result = fixedPage(cases.at(c).toObject());
                        std::lock_guard<std::mutex> guard(lock);
                        outcomes.append({ c, result });
                    }
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        // Then one at a time.
        QVector<QByteArray> alone;
        for (const QJsonValue &entry : cases) {
            alone << fixedPage(entry.toObject());
            QVERIFY2(alone.back().startsWith("%PDF"), alone.back().constData());
        }
        QCOMPARE(outcomes.size(), threads * rounds * int(cases.size()));
        for (const auto &outcome : outcomes)
            if (outcome.second != alone[outcome.first])
                differing << cases.at(outcome.first)
                                 .toObject()
                                 .value(QStringLiteral("name"))
                                 .toString(cases.at(outcome.first)
                                               .toObject()
                                               .value(QStringLiteral("file"))
                                               .toString());
        differing.removeDuplicates();
        QVERIFY2(differing.isEmpty(), qPrintable(differing.join(QStringLiteral(", "))));
    }

    // A fixed page is copied from the file before the edit into a copy of the
    // file after it: its links, and the other pages' links to it, go on to
    // the same page numbers, whether they name the page or a destination.
    void keepsWhereLinksGo_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("font");
        QTest::addColumn<qreal>("size");
        QTest::addColumn<QVector<int>>("pages"); // 0-based, fixed in order
        QTest::addColumn<QVector<QRectF>>("boxes"); // their blocks
        // The file's links: on page 1 to pages 3 and 2 (TeX's second one
        // broken over two lines), on page 3 back to page 1.
        QTest::addColumn<QString>("links");
        const QString office = QStringLiteral("1>3 1>2 3>1");
        const QString tex = QStringLiteral("1>3 1>2 1>2 3>1");
        const QRectF officeFirst(QPointF(71, 131), QPointF(539, 159));
        const QRectF officeThird(QPointF(71, 91), QPointF(323, 106));
        const QRectF texFirst(QPointF(91, 121), QPointF(521, 143));
        const QRectF texThird(QPointF(106, 109), QPointF(363, 119));
        QTest::newRow("links to pages, first page fixed")
            << QStringLiteral("links-libreoffice.pdf") << QStringLiteral("LiberationSerif") << 11.0 << QVector<int> { 0 }
            << QVector<QRectF> { officeFirst } << office;
        QTest::newRow("links to pages, third page fixed")
            << QStringLiteral("links-libreoffice.pdf") << QStringLiteral("LiberationSerif") << 11.0 << QVector<int> { 2 }
            << QVector<QRectF> { officeThird } << office;
        QTest::newRow("links to pages, both fixed")
            << QStringLiteral("links-libreoffice.pdf") << QStringLiteral("LiberationSerif") << 11.0 << QVector<int> { 2, 0 }
            << QVector<QRectF> { officeThird, officeFirst } << office;
        QTest::newRow("named destinations, first page fixed")
            << QStringLiteral("links-pdflatex.pdf") << QStringLiteral("CMR10") << 10.0 << QVector<int> { 0 }
            << QVector<QRectF> { texFirst } << tex;
        QTest::newRow("named destinations, both fixed")
            << QStringLiteral("links-pdflatex.pdf") << QStringLiteral("CMR10") << 10.0 << QVector<int> { 0, 2 }
            << QVector<QRectF> { texFirst, texThird } << tex;
    }
    void keepsWhereLinksGo()
    {
        QFETCH(QString, file);
        QFETCH(QString, font);
        QFETCH(qreal, size);
        QFETCH(QVector<int>, pages);
        QFETCH(QVector<QRectF>, boxes);
        QFETCH(QString, links);
        QFile in(QStringLiteral(LUMO_TEST_DATA_DIR "/links/") + file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray original = in.readAll();
        QCOMPARE(lumotest::linksOf(original).join(QLatin1Char(' ')), links);

        lumogw::ReflowRequest request;
        for (int i = 0; i < pages.size(); ++i)
            request.records << longerTextRecord(pages[i], boxes[i], font, size);
        // Two readings of one file, as two uploads are.
        const lumogw::RelayoutResult result
            = lumogw::relayout(lumopdf::Document::fromData(original),
                               lumopdf::Document::fromData(original), false, request, {});
        QVERIFY2(result.code == lumogw::CodeSuccess, qPrintable(result.message));
        std::unique_ptr<Poppler::Document> read(Poppler::Document::loadFromData(result.pdf));
        QVERIFY(read && read->numPages() == 3);
        for (int page : pages) {
            const QString text = std::unique_ptr<Poppler::Page>(read->page(page))->text(QRectF());
            QVERIFY2(text.contains(QLatin1String("longer text")), qPrintable(text));
        }
        QCOMPARE(lumotest::linksOf(result.pdf).join(QLatin1Char(' ')), links);
    }

    // As the add-on sends it: the edited page alone, taken out of the files
    // before and after the edit, where its links to other pages go nowhere;
    // the page that comes back, put in place of the edited page, has them go
    // where they went.
    void keepsWhereLinksGoThroughOnePageFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("font");
        QTest::addColumn<qreal>("size");
        QTest::addColumn<int>("page");
        QTest::addColumn<QRectF>("box");
        QTest::addColumn<QString>("links");
        QTest::newRow("links to pages, first page")
            << QStringLiteral("links-libreoffice.pdf") << QStringLiteral("LiberationSerif")
            << 11.0 << 0 << QRectF(QPointF(71, 131), QPointF(539, 159))
            << QStringLiteral("1>3 1>2 3>1");
        QTest::newRow("links to pages, third page")
            << QStringLiteral("links-libreoffice.pdf") << QStringLiteral("LiberationSerif")
            << 11.0 << 2 << QRectF(QPointF(71, 91), QPointF(323, 106))
            << QStringLiteral("1>3 1>2 3>1");
        QTest::newRow("named destinations, first page")
            << QStringLiteral("links-pdflatex.pdf") << QStringLiteral("CMR10") << 10.0 << 0
            << QRectF(QPointF(91, 121), QPointF(521, 143)) << QStringLiteral("1>3 1>2 1>2 3>1");
    }
    void keepsWhereLinksGoThroughOnePageFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, font);
        QFETCH(qreal, size);
        QFETCH(int, page);
        QFETCH(QRectF, box);
        QFETCH(QString, links);
        QString error;
        const lumopdf::Document whole
            = lumopdf::Document::fromFile(QStringLiteral(LUMO_TEST_DATA_DIR "/links/") + file, &error);
        QVERIFY2(whole.isValid(), qPrintable(error));
        const QByteArray alone = whole.extract({ page }, &error).toData(&error);
        QVERIFY2(!alone.isEmpty(), qPrintable(error));

        lumogw::ReflowRequest request;
        request.records << longerTextRecord(0, box, font, size);
        const lumogw::RelayoutResult result
            = lumogw::relayout(lumopdf::Document::fromData(alone),
                               lumopdf::Document::fromData(alone), false, request, {});
        QVERIFY2(result.code == lumogw::CodeSuccess, qPrintable(result.message));

        lumopdf::Document fixed = lumopdf::Document::fromData(whole.toData());
        QVERIFY2(fixed.replacePages({ page }, lumopdf::Document::fromData(result.pdf), &error),
                 qPrintable(error));
        const QByteArray pdf = fixed.toData(&error);
        std::unique_ptr<Poppler::Document> read(Poppler::Document::loadFromData(pdf));
        QVERIFY(read && read->numPages() == 3);
        const QString text = std::unique_ptr<Poppler::Page>(read->page(page))->text(QRectF());
        QVERIFY2(text.contains(QLatin1String("longer text")), qPrintable(text));
        QCOMPARE(lumotest::linksOf(pdf).join(QLatin1Char(' ')), links);
    }

    void fixesRealDocuments_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QFile file(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/cases.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
        QVERIFY(!cases.isEmpty());
        for (const QJsonValue &value : cases) {
            const QJsonObject entry = value.toObject();
            QTest::newRow(qPrintable(entry.value(QStringLiteral("name"))
                                         .toString(entry.value(QStringLiteral("file")).toString())))
                << entry;
        }
    }
    void fixesRealDocuments()
    {
        QFETCH(QJsonObject, entry);
        QFile file(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/")
                   + entry.value(QStringLiteral("file")).toString());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pre = file.readAll();
        // The editor's file after the edit: for this test, the same page (the
        // service takes the edited page from the file before the edit).
        const QByteArray post = pre + "\n% after the edit\n";
        const QString preUrl = upload(pre);
        const QString postUrl = upload(post);
        QVERIFY(!preUrl.isEmpty() && !postUrl.isEmpty());

        const QJsonArray bbox = entry.value(QStringLiteral("bbox")).toArray();
        const QRectF box(QPointF(bbox.at(0).toDouble(), bbox.at(1).toDouble()),
                         QPointF(bbox.at(2).toDouble(), bbox.at(3).toDouble()));
        const double size = entry.value(QStringLiteral("font_size")).toDouble();
        const auto runOf = [&](const QString &text) {
            return QJsonObject {
                { QStringLiteral("content"), text },
                { QStringLiteral("font"), entry.value(QStringLiteral("font")) },
                { QStringLiteral("font_size"), QString::number(size) },
                { QStringLiteral("align"), entry.value(QStringLiteral("align")) },
                { QStringLiteral("first_line_indent"),
                  entry.value(QStringLiteral("first_line_indent")) },
                { QStringLiteral("leading"), entry.value(QStringLiteral("leading")) },
            };
        };
        const QString newText = entry.value(QStringLiteral("new_text")).toString();
        const QJsonObject record {
            { QStringLiteral("index"), 0 },
            { QStringLiteral("bbox"), bbox },
            { QStringLiteral("new_bbox"),
              QJsonArray { bbox.at(0), bbox.at(1), bbox.at(2), bbox.at(3).toInt() + 40 } },
            { QStringLiteral("ori_texts"),
              QJsonArray { runOf(entry.value(QStringLiteral("ori_text")).toString()) } },
            { QStringLiteral("new_texts"), QJsonArray { runOf(newText) } },
        };
        const QJsonObject body { { QStringLiteral("pdf_url"), preUrl },
                                 { QStringLiteral("pdf_saved_url"), postUrl },
                                 { QStringLiteral("modify"), QJsonArray { record } } };
        httplib::Client client("127.0.0.1", m_server->port());
        client.set_read_timeout(30);
        const auto res = client.Post("/v1/reflow",
                                     { { "Client-Request-Id", "corpus" },
                                       { "AI-Gateway-Product-Name", "zuv-pdf-pc" },
                                       { "AI-Gateway-Intention-Code", "zuv_pdf_ai_fix" },
                                       { "AI-Gateway-Audit-From", "AI_ZUV_AI_ORGANIZE" } },
                                     toStd(QJsonDocument(body).toJson(QJsonDocument::Compact)),
                                     "application/json");
        QVERIFY(res);
        const QByteArray stream = fromStd(res->body);
        const int end = stream.indexOf("event:end");
        QVERIFY(end >= 0);
        const QJsonObject answer
            = QJsonDocument::fromJson(stream.mid(stream.indexOf("data:", end) + 5).trimmed())
                  .object();
        QVERIFY2(answer.value(QStringLiteral("code")).toInt() == 200,
                 qPrintable(answer.value(QStringLiteral("msg")).toString()
                            + answer.value(QStringLiteral("message")).toString()));
        const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
        const QJsonObject block = data.value(QStringLiteral("blocks")).toArray().at(0).toObject();
        const QString url = data.value(QStringLiteral("url")).toString();
        const auto got = client.Get(toStd(url.mid(m_server->baseUrl().size()).toUtf8()));
        QVERIFY(got && got->status == 200);
        const QByteArray result = fromStd(got->body);
        const QString output = qEnvironmentVariable("LUMO_RELAYOUT_TEST_OUTPUT");
        if (!output.isEmpty()) {
            QFile out(output + QLatin1Char('/')
                      + entry.value(QStringLiteral("name"))
                            .toString(entry.value(QStringLiteral("file")).toString())
                      + (entry.value(QStringLiteral("name")).isString() ? QStringLiteral(".pdf")
                                                                        : QString()));
            if (out.open(QIODevice::WriteOnly))
                out.write(result);
        }

        // The area the text may take: the box, grown down as far as reported.
        const QJsonArray drawnBox = block.value(QStringLiteral("bbox")).toArray();
        const QRectF area(box.topLeft(),
                          QPointF(box.right(), qMax(box.bottom(), drawnBox.at(3).toDouble())));
        const QVector<PdfWord> before = wordsWithFonts(pre);
        const QVector<PdfWord> after = wordsWithFonts(result);
        QVector<PdfWord> inArea;
        QVector<PdfWord> outside;
        for (const PdfWord &word : after)
            (area.adjusted(-1, -1, 1, 1).contains(word.box.center()) ? inArea : outside) << word;

        // The new words, all of them inside the area: and only they, so the
        // old text is gone from the text layer. Right-to-left text as a
        // reader reads it out, in the logical order it was typed in, and
        // with the letters typed (not the joined forms drawn).
        const bool rtl = entry.value(QStringLiteral("direction")).toString() == QLatin1String("rtl");
        const QRegularExpression blanks(QStringLiteral("\\s+"));
        QStringList texts;
        for (const PdfWord &word : joined(inArea))
            texts << word.text;
        if (rtl) {
            // Poppler reads punctuation in a right-to-left line as a word of
            // its own: blanks next to punctuation do not count.
            const auto words = [&](QString text) {
                text.replace(QRegularExpression(QStringLiteral("\\s*(\\p{P})\\s*")),
                             QStringLiteral("\\1"));
                return text.split(blanks, Qt::SkipEmptyParts);
            };
            QCOMPARE(words(readingOf(result, area.adjusted(-1, -1, 1, 1))), words(newText));
        } else if (entry.value(QStringLiteral("cjk")).toBool()) {
            // CJK text has no blanks between its words: poppler's words there
            // are runs of characters, so the characters are compared.
            QCOMPARE(texts.join(QString()), QString(newText).remove(blanks));
        } else {
            QCOMPARE(texts, newText.split(blanks));
        }
        for (const PdfWord &word : inArea)
            QVERIFY2(word.box.left() >= area.left() - 1 && word.box.right() <= area.right() + 1
                         && word.box.top() >= area.top() - 1,
                     qPrintable(QStringLiteral("%1 at %2, %3 - %4, %5")
                                    .arg(word.text)
                                    .arg(word.box.left())
                                    .arg(word.box.top())
                                    .arg(word.box.right())
                                    .arg(word.box.bottom())));
        // A scanned page's text layer stays invisible over its image: the
        // page looks exactly as before, and the new words, which nothing
        // draws, keep their boxes inside the area and as wide for their
        // letters, at the size drawn, as the old layer's words were (the
        // image's words they stand for).
        const bool invisible = entry.value(QStringLiteral("invisible")).toBool();
        QCOMPARE(block.value(QStringLiteral("invisible")).toBool(), invisible);
        if (invisible) {
            const QByteArray picture = pageImage(pre);
            QVERIFY(!picture.isEmpty());
            QVERIFY2(pageImage(result) == picture, "the new text is seen");
            for (const PdfWord &word : inArea)
                QVERIFY2(word.box.bottom() <= area.bottom() + 1,
                         qPrintable(QStringLiteral("%1 reaches down to %2, the area to %3")
                                        .arg(word.text)
                                        .arg(word.box.bottom())
                                        .arg(area.bottom())));
            const auto perLetter = [](const QVector<PdfWord> &words) {
                qreal width = 0;
                int letters = 0;
                for (const PdfWord &word : words) {
                    width += word.box.width();
                    letters += word.text.size();
                }
                return letters > 0 ? width / letters : 0;
            };
            QVector<PdfWord> oldWords;
            for (const PdfWord &word : before)
                if (box.contains(word.box.center()))
                    oldWords << word;
            const qreal scale = block.value(QStringLiteral("scale")).toDouble();
            const qreal ratio = perLetter(inArea) / scale / perLetter(oldWords);
            qInfo("letters %.3f times as wide as the old layer's, at the same size", ratio);
            QVERIFY2(qAbs(ratio - 1) < 0.05, qPrintable(QString::number(ratio)));
        } else {
            // Below, by the glyphs' ink: poppler's boxes reach as far down as
            // the font's description says, which is often much further.
            QVERIFY2(
                inkRows(result, QRectF(area.left(), area.bottom() + 0.5, area.width(), 1)).first
                    == 0,
                "ink below the area");
        }

        // The paragraphs' look: the first line of each where the old first
        // line started, the others at the old lines' left edge; justified
        // lines (all but a paragraph's last) reach the box's right. Right-to-
        // left text is checked in a mirror image, where its lines start on
        // the left (the word boxes' x negated; the ink stays where it is).
        const auto mirrored = [rtl](QVector<PdfWord> words) {
            if (rtl)
                for (PdfWord &word : words)
                    word.box = QRectF(-word.box.right(), word.box.top(), word.box.width(),
                                      word.box.height());
            return words;
        };
        const qreal boxRight = rtl ? -box.left() : box.right();
        const auto linesOf = [rtl](const QVector<PdfWord> &words) {
            QVector<QVector<PdfWord>> lines;
            for (const PdfWord &word : words) {
                if (lines.isEmpty() || word.box.top() > lines.back().front().box.center().y())
                    lines.append(QVector<PdfWord>());
                lines.back().append(word);
            }
            if (rtl)
                for (QVector<PdfWord> &line : lines)
                    std::stable_sort(line.begin(), line.end(), [](const PdfWord &a, const PdfWord &b) {
                        return a.box.left() < b.box.left();
                    });
            return lines;
        };
        QVector<PdfWord> old;
        for (const PdfWord &word : before)
            if (box.contains(word.box.center()))
                old << word;
        const QVector<QVector<PdfWord>> oldLines = linesOf(mirrored(old));
        const QVector<QVector<PdfWord>> lines = linesOf(mirrored(inArea));
        QVERIFY(lines.size() >= 2 && oldLines.size() >= 2);
        qreal oldEdge = oldLines[1].front().box.left();
        for (const QVector<PdfWord> &line : oldLines.mid(1))
            oldEdge = qMin(oldEdge, line.front().box.left());
        const qreal oldFirst = oldLines[0].front().box.left();
        // Which lines start a paragraph: counted in words of the new text
        // (a word hyphenated at a line's end is two words to poppler).
        QVector<bool> starts(lines.size(), false);
        {
            QVector<int> firstWords;
            int count = 0;
            for (const QString &paragraph : newText.split(QLatin1Char('\n'))) {
                firstWords << count;
                count += paragraph.split(blanks, Qt::SkipEmptyParts).size();
            }
            int word = 0;
            bool continued = false;
            for (int l = 0; l < lines.size(); ++l) {
                starts[l] = !continued && firstWords.contains(word);
                for (const PdfWord &w : lines[l]) {
                    if (!continued || &w != &lines[l].front())
                        ++word;
                    continued = false;
                }
                continued = lines[l].back().text.endsWith(QLatin1Char('-'));
            }
        }
        QVERIFY(starts[0]);
        const bool justified
            = entry.value(QStringLiteral("align")).toString() == QLatin1String("justify");
        qreal mostOff = 0;
        for (int l = 0; l < lines.size(); ++l) {
            const qreal left = lines[l].front().box.left();
            const qreal expected = starts[l] ? oldFirst : oldEdge;
            mostOff = qMax(mostOff, qAbs(left - expected));
            QVERIFY2(qAbs(left - expected) < 0.2,
                     qPrintable(QStringLiteral("line %1 starts at %2, the old one at %3")
                                    .arg(l)
                                    .arg(left)
                                    .arg(expected)));
            const bool last = l + 1 == lines.size() || starts[l + 1];
            if (justified && !last)
                QVERIFY2(qAbs(lines[l].back().box.right() - boxRight) < 1.0,
                         qPrintable(QStringLiteral("line %1 ends at %2, the box at %3")
                                        .arg(l)
                                        .arg(lines[l].back().box.right())
                                        .arg(boxRight)));
        }
        // The first baseline on the old one, by the ink of the first letter
        // (right to left: the right end of the first word, as poppler's
        // first character of a word is not always the first drawn there).
        const bool cjk = entry.value(QStringLiteral("cjk")).toBool();
        const auto firstLetter = [rtl](PdfWord word) {
            if (rtl)
                word.first = QRectF(-word.box.left() - 0.3 * word.size, word.box.top(),
                                    0.25 * word.size, word.box.height());
            return word;
        };
        const qreal oldBaseline = baselineOf(pre, firstLetter(oldLines[0].front()), cjk);
        const qreal newBaseline = baselineOf(result, firstLetter(lines[0].front()), cjk);
        qInfo("placement: first baseline %+.2f pt, left edge %.2f pt off the old text's",
              newBaseline - oldBaseline, mostOff);
        // (Invisible text has no ink of its own: the ink there is the
        // image's.)
        if (!invisible)
            QVERIFY2(oldBaseline > 0 && qAbs(newBaseline - oldBaseline) < 0.2,
                     qPrintable(QStringLiteral("first baseline at %1, the old one at %2")
                                    .arg(newBaseline)
                                    .arg(oldBaseline)));

        // Space between paragraphs as the old block has it: the step from a
        // paragraph's last baseline to the next one's first, less the
        // block's usual step, as before (lines of one font and size, so the
        // boxes' tops step as the baselines do).
        const auto paragraphSpace = [](const QVector<QVector<PdfWord>> &lines,
                                       const QVector<bool> &starts) {
            qreal step = -1;
            qreal space = -1;
            for (int l = 1; l < lines.size(); ++l) {
                const qreal s = lines[l].front().box.top() - lines[l - 1].front().box.top();
                if (starts[l])
                    space = s;
                else
                    step = step < 0 ? s : qMin(step, s);
            }
            return space < 0 || step < 0 ? -1 : space - step;
        };
        if (newText.contains(QLatin1Char('\n'))) {
            QVector<bool> oldStarts(oldLines.size(), false);
            for (int l = 0; l < oldLines.size(); ++l)
                oldStarts[l] = qAbs(oldLines[l].front().box.left() - oldFirst) < 0.5;
            const qreal oldSpace = paragraphSpace(oldLines, oldStarts);
            const qreal newSpace = paragraphSpace(lines, starts);
            qInfo("space between paragraphs %.2f pt, before %.2f pt", newSpace, oldSpace);
            QVERIFY(oldSpace > 1);
            QVERIFY2(qAbs(newSpace - oldSpace) < 0.2,
                     qPrintable(QStringLiteral("%1 pt between paragraphs, %2 before")
                                    .arg(newSpace)
                                    .arg(oldSpace)));
        }

        // The space to the paragraph below kept, as a typesetter counts it:
        // from the block's last baseline, less one step of its leading, to
        // the next paragraph's first baseline. Baselines by the ink of a
        // letter that sits on them (CJK text has none).
        if (!cjk) {
            const auto baselineOfLine = [](const QByteArray &pdf, const QVector<PdfWord> &line) {
                // Letters whose middle reaches down to the baseline.
                const QString flat = QStringLiteral("abcdeilostuzBCDEGILOSTUZ");
                for (const PdfWord &word : line)
                    if (!word.text.isEmpty() && flat.contains(word.text.front()))
                        return baselineOf(pdf, word);
                return qreal(-1);
            };
            const auto pitchOf = [](const QVector<QVector<PdfWord>> &lines) {
                qreal pitch = -1;
                for (int l = 1; l < lines.size(); ++l) {
                    const qreal step = lines[l].front().box.top() - lines[l - 1].front().box.top();
                    pitch = pitch < 0 ? step : qMin(pitch, step);
                }
                return pitch;
            };
            QVector<PdfWord> below;
            for (const PdfWord &word : before)
                if (!box.contains(word.box.center()) && word.box.top() > box.bottom() - 0.5
                    && word.box.right() > box.left() && word.box.left() < box.right()
                    && (below.isEmpty() || qAbs(word.box.top() - below.front().box.top()) < 0.5
                        || word.box.top() < below.front().box.top() - 0.5)) {
                    if (!below.isEmpty() && word.box.top() < below.front().box.top() - 0.5)
                        below.clear();
                    below << word;
                }
            const qreal next = baselineOfLine(pre, below);
            const qreal oldLast = baselineOfLine(pre, oldLines.back());
            const qreal newLast = baselineOfLine(result, lines.back());
            if (next > 0 && oldLast > 0 && newLast > 0 && next - oldLast < 4 * size) {
                const qreal oldSpace = next - oldLast - pitchOf(oldLines);
                const qreal newSpace = next - newLast - pitchOf(lines);
                qInfo("space to the paragraph below %.2f pt, before %.2f pt", newSpace, oldSpace);
                lumopdf::Document page;
                if (fixCase(entry, &page).spaceBelowKept)
                    QVERIFY2(newSpace > oldSpace - 0.3,
                             qPrintable(QStringLiteral("%1 pt to the paragraph below, %2 before")
                                            .arg(newSpace)
                                            .arg(oldSpace)));
            }
        }

        // Every word broken at a line's end is broken at one of the points
        // that the language's dictionary gives the whole word.
        const QString language = entry.value(QStringLiteral("language")).toString(QStringLiteral("en-US"));
        for (int l = 0; l + 1 < lines.size(); ++l) {
            const QString head = lines[l].back().text;
            if (!head.endsWith(QLatin1Char('-')) || starts[l + 1])
                continue;
            QString stem = head.chopped(1);
            QString tail = lines[l + 1].front().text;
            int lead = 0;
            while (lead < stem.size() && !stem.at(lead).isLetter())
                ++lead;
            stem = stem.mid(lead);
            while (!tail.isEmpty() && !tail.back().isLetter())
                tail.chop(1);
            QVERIFY2(dictionaryPoints(stem + tail, language).contains(stem.size()),
                     qPrintable(QStringLiteral("%1 broken as %2 %3, not at a point of the %4 dictionary")
                                    .arg(stem + tail, head, lines[l + 1].front().text, language)));
        }
        // No line starts with closing punctuation nor ends with opening
        // punctuation (which the breaker's rules keep with their neighbours).
        const QString closing = QStringLiteral(",.;:!?)]}\u3001\u3002\uff0c\uff0e\uff1a\uff1b\uff01\uff1f\uff09\u300d\u300f\u300b\u3009\u201d");
        const QString opening = QStringLiteral("([{\uff08\u300c\u300e\u300a\u3008\u201c");
        // (Poppler's right-to-left words are spelled as shown: their logical
        // first character is the last.)
        const auto logical = [rtl](QString text) {
            if (rtl)
                std::reverse(text.begin(), text.end());
            return text;
        };
        for (int l = 0; l < lines.size(); ++l) {
            const QString first = logical(lines[l].front().text);
            const QString end = logical(lines[l].back().text);
            QVERIFY2(!closing.contains(first.front()),
                     qPrintable(QStringLiteral("line %1 starts with %2").arg(l).arg(first)));
            QVERIFY2(!opening.contains(end.back()),
                     qPrintable(QStringLiteral("line %1 ends with %2").arg(l).arg(end)));
        }

        // Hyphens: never more than two line ends in a row, and in ragged text
        // only where they save a shrink (without them the text would come
        // out smaller).
        int hyphenated = 0;
        int inRow = 0;
        int mostInRow = 0;
        for (const QVector<PdfWord> &line : lines) {
            inRow = line.back().text.endsWith(QLatin1Char('-')) ? inRow + 1 : 0;
            hyphenated += inRow > 0 ? 1 : 0;
            mostInRow = qMax(mostInRow, inRow);
        }
        qInfo("%d of %d lines hyphenated, at most %d in a row", hyphenated, int(lines.size()),
              mostInRow);
        QVERIFY2(mostInRow <= 2, qPrintable(QStringLiteral("%1 in a row").arg(mostInRow)));
        const double indent = entry.value(QStringLiteral("first_line_indent")).toDouble();
        if (!justified && hyphenated > 0) {
            lumopdf::Document page = lumopdf::Document::fromData(pre).extract({ 0 });
            lumopdf::TextRun run;
            run.text = newText;
            run.font = entry.value(QStringLiteral("font")).toString();
            run.size = size;
            run.firstLineIndent = indent;
            run.leading = entry.value(QStringLiteral("leading")).toDouble();
            lumopdf::BlockOptions plain;
            plain.hyphenate = false;
            const lumopdf::BlockFix unhyphenated = lumopdf::fixBlock(page, 0, box, { run }, plain);
            QVERIFY2(unhyphenated.fit.scale < block.value(QStringLiteral("scale")).toDouble() - 1e-3,
                     "ragged text hyphenated where it fits without");
        }

        // Every other word where it was.
        QVector<PdfWord> kept;
        for (const PdfWord &word : before)
            if (!box.contains(word.box.center()))
                kept << word;
        QCOMPARE(outside.size(), kept.size());
        for (int i = 0; i < kept.size(); ++i) {
            QCOMPARE(outside[i].text, kept[i].text);
            QVERIFY(qAbs(outside[i].box.left() - kept[i].box.left()) < 0.5);
            QVERIFY(qAbs(outside[i].box.top() - kept[i].box.top()) < 0.5);
        }

        // The size drawn is the size reported, and within the bounds.
        const double reported = block.value(QStringLiteral("sizes")).toArray().at(0).toDouble();
        QVERIFY(reported >= 0.75 * size - 0.005 && reported <= size + 0.005);
        QVERIFY(qAbs(block.value(QStringLiteral("scale")).toDouble() * size - reported) < 0.01);
        for (const PdfWord &word : inArea)
            QVERIFY2(qAbs(word.size - reported) < 0.01,
                     qPrintable(QStringLiteral("%1 drawn at %2, reported %3")
                                    .arg(word.text)
                                    .arg(word.size)
                                    .arg(reported)));

        // The largest size that fits the area the block may grow into: a
        // tenth of a point more does not fit, hyphenated or not, tried
        // through the layout with the runs and the place the fix took.
        {
            lumopdf::Document page;
            const lumopdf::BlockFix fix = fixCase(entry, &page);
            QVERIFY2(fix.drawn, qPrintable(fix.message));
            QVERIFY(qAbs(fix.sizes.value(0) - reported) < 0.005);
            qInfo("scale %.4f, %s", reported / size, qPrintable(fix.strategy));
            // Within the area, and above the next paragraph by the space
            // the fix keeps to it.
            const qreal areaBottom = qMax(box.bottom(), fix.maximumBottom);
            const auto fitsAt = [&](qreal points, bool hyphenate) {
                lumopdf::LayoutOptions options;
                options.hyphenate = hyphenate;
                options.language = fix.language;
                lumopdf::TextLayout layout(fix.runs, points / size, options);
                const qreal height = layout.layout(fix.place.width());
                const qreal top = fix.firstBaseline >= 0
                    ? fix.firstBaseline - layout.firstBaseline()
                    : fix.place.top();
                return top + height <= areaBottom + 0.01
                    && (fix.lastBaseline < 0
                        || top + layout.lastBaseline()
                            <= fix.lastBaseline + fix.lastBaselineRise * (1 - points / size) + 0.01);
            };
            QVERIFY(fitsAt(reported, fix.fit.hyphenated));
            if (reported < size - 0.005)
                for (const bool hyphenate : { false, true })
                    QVERIFY2(!fitsAt(reported + 0.1, hyphenate),
                             qPrintable(QStringLiteral("%1 pt fits too, %2")
                                            .arg(reported + 0.1)
                                            .arg(QLatin1String(hyphenate ? "hyphenated" : "not hyphenated"))));
        }

        // The font's class kept, and the reply names the font drawn.
        const QString expected = entry.value(QStringLiteral("class")).toString();
        for (const PdfWord &word : inArea)
            QCOMPARE(classOf(word.font), expected);
        QCOMPARE(block.value(QStringLiteral("fonts")).toArray().size(), 1);
        QVERIFY(!block.value(QStringLiteral("strategy")).toString().isEmpty());

        // The document's own font where it holds the new text (the other
        // cases need a capital M that no subset of the corpus has): the
        // reply says so, and a reader finds the new words in the font of
        // the text they replace.
        const bool ownFont = entry.value(QStringLiteral("own_font")).toBool();
        QCOMPARE(block.value(QStringLiteral("embedded")).toArray(), QJsonArray { ownFont });
        if (ownFont) {
            QSet<QString> fontsBefore;
            for (const PdfWord &word : before)
                if (box.contains(word.box.center()))
                    fontsBefore << word.font;
            QCOMPARE(fontsBefore.size(), 1);
            for (const PdfWord &word : inArea)
                QCOMPARE(word.font, *fontsBefore.begin());
        }

        // Letters shaped as the producer shaped them: the first line's first
        // words as wide, to scale, as the same words on the old page
        // (Arabic letters set one by one, unjoined, take other widths).
        if (rtl) {
            const QVector<QRectF> oldWords = wordBoxes(oldLines[0]);
            const QVector<QRectF> newWords = wordBoxes(lines[0]);
            QVERIFY(oldWords.size() >= 3 && newWords.size() >= 3);
            for (int w = 0; w < 3; ++w) {
                const qreal expected = oldWords[w].width() * reported / size;
                QVERIFY2(qAbs(newWords[w].width() - expected) < 0.02 * expected + 0.1,
                         qPrintable(QStringLiteral("word %1 is %2 pt wide, the old one %3 to scale")
                                        .arg(w)
                                        .arg(newWords[w].width())
                                        .arg(expected)));
            }
        }
    }

    // Right-to-left paragraphs with left-to-right words and numbers in
    // them, in the document's font (Hebrew) and in an installed one (Arabic,
    // shaped): a reader reads them out as typed, and a ligature of the
    // installed font ("ffi") as its letters.
    void readsMixedDirectionsAsTyped_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("added");
        QTest::newRow("hebrew") << QStringLiteral("hebrew.pdf")
                                << QStringLiteral(" ראו PDF בגרסה 2024 גם.");
        QTest::newRow("arabic") << QStringLiteral("arabic.pdf")
                                << QStringLiteral(" انظر office في 2024 أيضا.");
    }
    void readsMixedDirectionsAsTyped()
    {
        QFETCH(QString, file);
        QFETCH(QString, added);
        QJsonObject entry;
        lumopdf::Document page;
        lumopdf::BlockFix fix;
        QVERIFY(fixLengthened(file, added, &entry, &page, &fix));
        const QString text = entry.value(QStringLiteral("new_text")).toString();
        const QJsonArray bbox = entry.value(QStringLiteral("bbox")).toArray();
        const QRectF area(QPointF(bbox.at(0).toDouble() - 1, bbox.at(1).toDouble() - 1),
                          QPointF(bbox.at(2).toDouble() + 1, qMax(bbox.at(3).toDouble(), fix.maximumBottom) + 1));
        const QRegularExpression blanks(QStringLiteral("\\s+"));
        // Blanks next to punctuation aside, as poppler reads it out.
        const auto words = [&](QString text) {
            text.replace(QRegularExpression(QStringLiteral("\\s*(\\p{P})\\s*")),
                         QStringLiteral("\\1"));
            return text.split(blanks, Qt::SkipEmptyParts);
        };
        QCOMPARE(words(readingOf(page.toData(), area)), words(text));
    }

    // Brackets in right-to-left text drawn mirrored, so that the pair
    // encloses its words: the glyph poppler reads as "(" left of the one it
    // reads as ")" (poppler reads each glyph as the character it shows).
    void mirrorsBracketsInRightToLeftText_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("added");
        QTest::newRow("hebrew") << QStringLiteral("hebrew.pdf")
                                << QStringLiteral(" גם (ראו PDF בגרסה 2024) הכול.");
        QTest::newRow("arabic") << QStringLiteral("arabic.pdf")
                                << QStringLiteral(" أيضا (انظر PDF في نسخة 2024) كله.");
    }
    void mirrorsBracketsInRightToLeftText()
    {
        QFETCH(QString, file);
        QFETCH(QString, added);
        QJsonObject entry;
        lumopdf::Document page;
        lumopdf::BlockFix fix;
        QVERIFY(fixLengthened(file, added, &entry, &page, &fix));
        QVector<PdfWord> words = wordsWithFonts(page.toData());
        std::stable_sort(words.begin(), words.end(), [](const PdfWord &a, const PdfWord &b) {
            return a.box.center().y() < b.box.center().y() - 2
                || (qAbs(a.box.center().y() - b.box.center().y()) <= 2 && a.box.left() < b.box.left());
        });
        QStringList lines;
        qreal y = -100;
        for (const PdfWord &word : words) {
            if (word.box.center().y() > y + 2)
                lines << QString();
            y = word.box.center().y();
            lines.back() += word.text;
        }
        int pairs = 0;
        int brackets = 0;
        for (const QString &line : lines) {
            brackets += int(line.count(QLatin1Char('('))) + int(line.count(QLatin1Char(')')));
            if (line.contains(QLatin1Char('(')) && line.contains(QLatin1Char(')'))) {
                ++pairs;
                QVERIFY2(line.indexOf(QLatin1Char('(')) < line.lastIndexOf(QLatin1Char(')')),
                         qPrintable(line));
            }
        }
        QCOMPARE(brackets, 2);
        QCOMPARE(pairs, 1);
    }

    // An edit typed into a scanned page's text layer, drawn in place as the
    // editor applies it before any fix: invisible like the layer, over the
    // image left as it was, and found by search.
    void drawsAnEditInAScannedPagesLayerInvisible()
    {
        const QJsonObject entry = corpusCase(QStringLiteral("tesseract-ocr.pdf"));
        QVERIFY(!entry.isEmpty());
        QFile file(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/tesseract-ocr.pdf"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pre = file.readAll();
        lumopdf::Document page = lumopdf::Document::fromData(pre).extract({ 0 });
        const QJsonArray bbox = entry.value(QStringLiteral("bbox")).toArray();
        const QRectF box(QPointF(bbox.at(0).toDouble(), bbox.at(1).toDouble()),
                         QPointF(bbox.at(2).toDouble(), bbox.at(3).toDouble()));
        lumopdf::TextRun run;
        run.text = entry.value(QStringLiteral("new_text")).toString();
        run.font = entry.value(QStringLiteral("font")).toString();
        run.size = entry.value(QStringLiteral("font_size")).toDouble();
        const lumopdf::BlockFix fix = lumopdf::drawBlock(page, 0, box, box, { run });
        QVERIFY2(fix.drawn, qPrintable(fix.message));
        QVERIFY(fix.invisible);
        const QByteArray result = page.toData();
        const QByteArray picture = pageImage(pre);
        QVERIFY(!picture.isEmpty());
        QVERIFY2(pageImage(result) == picture, "the typed text is seen");
        // The words of the page less those kept from before, outside the box.
        QVector<PdfWord> kept;
        for (const PdfWord &word : wordsWithFonts(pre))
            if (!box.contains(word.box.center()))
                kept << word;
        QVector<PdfWord> added;
        for (const PdfWord &word : wordsWithFonts(result)) {
            const bool old = std::any_of(kept.begin(), kept.end(), [&word](const PdfWord &k) {
                return k.text == word.text && qAbs(k.box.left() - word.box.left()) < 0.5
                    && qAbs(k.box.top() - word.box.top()) < 0.5;
            });
            if (!old)
                added << word;
        }
        QStringList texts;
        for (const PdfWord &word : joined(added))
            texts << word.text;
        QCOMPARE(texts, run.text.split(QLatin1Char(' ')));
    }

    // A right-to-left paragraph starts on the right: left alignment (the
    // default) sets it flush right, its first-line indent on the right, and
    // a justified paragraph's last line goes to the right too. Left-to-right
    // text stays on the left.
    void startsRightToLeftParagraphsOnTheRight_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("align");
        QTest::addColumn<bool>("right");
        const QString hebrew = corpusCase(QStringLiteral("hebrew.pdf")).value(QStringLiteral("new_text")).toString();
        const QString arabic = corpusCase(QStringLiteral("arabic.pdf")).value(QStringLiteral("new_text")).toString();
        QTest::newRow("hebrew, left") << hebrew << int(Qt::AlignLeft) << true;
        QTest::newRow("arabic, left") << arabic << int(Qt::AlignLeft) << true;
        QTest::newRow("hebrew, justified") << hebrew << int(Qt::AlignJustify) << true;
        // Flush left, asked for as such; the indent stays at the start.
        QTest::newRow("hebrew, left absolute")
            << hebrew << int(Qt::AlignLeft | Qt::AlignAbsolute) << false;
        QTest::newRow("latin, left")
            << corpusCase(QStringLiteral("libreoffice.pdf")).value(QStringLiteral("new_text")).toString()
            << int(Qt::AlignLeft) << false;
    }
    void startsRightToLeftParagraphsOnTheRight()
    {
        QFETCH(QString, text);
        QFETCH(int, align);
        QFETCH(bool, right);
        QVERIFY(!text.isEmpty());
        lumopdf::TextRun run;
        run.text = text;
        run.font = QStringLiteral("DejaVuSans");
        run.size = 10;
        run.align = Qt::Alignment(align);
        run.firstLineIndent = 20;
        const qreal width = 250;
        lumopdf::TextLayout layout({ run });
        layout.layout(width);
        const QVector<QRectF> lines = layout.lineRects();
        QVERIFY(lines.size() >= 3);
        // Right to left but set flush left: the first-line indent is on the
        // right, every line starts at the left edge.
        const bool absolute = align & Qt::AlignAbsolute;
        for (int l = 0; l < lines.size(); ++l) {
            const qreal indent = l == 0 && !absolute ? 20 : 0;
            if (right)
                QVERIFY2(qAbs(lines[l].right() - (width - (l == 0 ? 20 : 0))) < 0.01,
                         qPrintable(QStringLiteral("line %1 ends at %2").arg(l).arg(lines[l].right())));
            else
                QVERIFY2(qAbs(lines[l].left() - indent) < 0.01,
                         qPrintable(QStringLiteral("line %1 starts at %2").arg(l).arg(lines[l].left())));
        }
    }

    // The document's own font is taken only where its program holds every
    // character: read within bounds, and with the document's word for which
    // code draws which glyph, which a subset must back with a real glyph.
    void takesTheDocumentsFontOnlyWhereItHoldsTheText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("font");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("embedded");
        QTest::newRow("as made") << "cairo.pdf in its own font"
                                 << "LiberationSans-Bold"
                                 << "" << true;
        QTest::newRow("a program beyond the decoded limit") << "cairo.pdf in its own font"
                                                            << "LiberationSans-Bold"
                                                            << "bomb" << false;
        QTest::newRow("a program that is no font") << "cairo.pdf in its own font"
                                                   << "LiberationSans-Bold"
                                                   << "garbage" << false;
        // What was read of the changed copies (kept for the next document
        // holding the same font) is not taken for the font as it was made.
        QTest::newRow("as made, after its changed copies") << "cairo.pdf in its own font"
                                                           << "LiberationSans-Bold"
                                                           << "" << true;
        QTest::newRow("ToUnicode names a code whose glyph the subset lacks")
            << "cairo.pdf"
            << "LiberationSans-Bold"
            << "claim M" << false;
        QTest::newRow("a Type 0 font without ToUnicode") << "lualatex.pdf in its own font"
                                                         << "LMRoman10-Italic"
                                                         << "no ToUnicode" << false;
    }
    void takesTheDocumentsFontOnlyWhereItHoldsTheText()
    {
        QFETCH(QString, name);
        QFETCH(QString, font);
        QFETCH(QString, change);
        QFETCH(bool, embedded);
        const QJsonObject entry = corpusCase(name);
        QVERIFY(!entry.isEmpty());
        // Whether the fixture changed anything (of the font dictionaries of
        // that name, a Type 0 font's descendant among them).
        bool changed = change.isEmpty();
        const QByteArray pdf = withFont(
            entry.value(QStringLiteral("file")).toString(), font,
            [&change, &changed](QPDF &, QPDFObjectHandle dictionary) {
                QPDFObjectHandle descriptor = descriptorOf(dictionary);
                QPDFObjectHandle program = descriptor.getKey("/FontFile2");
                if (change == QLatin1String("bomb")) {
                    // 33 MiB of zeros, some 33 KB deflated.
                    const QByteArray zeros(33 << 20, '\0');
                    const QByteArray deflated = qCompress(zeros, 9).mid(4);
                    program.replaceStreamData(toStd(deflated),
                                              QPDFObjectHandle::newName("/FlateDecode"),
                                              QPDFObjectHandle::newNull());
                    changed = changed || program.isStream();
                } else if (change == QLatin1String("garbage")) {
                    program.replaceStreamData("not a font program", QPDFObjectHandle::newNull(),
                                              QPDFObjectHandle::newNull());
                    changed = changed || program.isStream();
                } else if (change == QLatin1String("claim M")) {
                    // Code 254 is not drawn on the page, so the subset has
                    // no glyph for it.
                    QPDFObjectHandle toUnicode = dictionary.getKey("/ToUnicode");
                    std::string cmap = toUnicode.getStreamData()->getBuffer()
                        ? std::string(
                            reinterpret_cast<const char *>(toUnicode.getStreamData()->getBuffer()),
                            toUnicode.getStreamData()->getSize())
                        : std::string();
                    const size_t end = cmap.find("endcmap");
                    changed = changed
                        || (end != std::string::npos && cmap.find("<fe>") == std::string::npos
                            && cmap.find("<FE>") == std::string::npos);
                    if (end != std::string::npos)
                        cmap.insert(end, "1 beginbfchar\n<fe> <004d>\nendbfchar\n");
                    toUnicode.replaceStreamData(cmap, QPDFObjectHandle::newNull(),
                                                QPDFObjectHandle::newNull());
                } else if (change == QLatin1String("no ToUnicode")) {
                    changed = changed || dictionary.hasKey("/ToUnicode");
                    dictionary.removeKey("/ToUnicode");
                }
            });
        QVERIFY(changed);
        lumopdf::Document page;
        const lumopdf::BlockFix fix = fixCase(entry, &page, pdf);
        // Drawn either way; in an installed family where the program does
        // not serve.
        QVERIFY2(fix.drawn, qPrintable(fix.message));
        QCOMPARE(fix.embedded, QVector<bool> { embedded });
        QCOMPARE(fix.fonts.size(), 1);
        QCOMPARE(fix.fonts.first() == font, embedded);
    }

    // The hyphenation language: the request's, else the document's /Lang,
    // else en-US; a language without a dictionary does not hyphenate. The
    // block is laid out on the page taken out of the upload, as the service
    // does, and that page keeps the upload's /Lang.
    // A block drawn as typed, in place of the old one, starts on the old
    // first baseline as a fixed one does.
    void drawsTheTypedBlockOnTheOldBaseline()
    {
        for (const QString &name : { QStringLiteral("libreoffice.pdf"), QStringLiteral("groff.pdf") }) {
            const QJsonObject entry = corpusCase(name);
            QVERIFY(!entry.isEmpty());
            QFile file(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/") + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray pre = file.readAll();
            lumopdf::Document page = lumopdf::Document::fromData(pre).extract({ 0 });
            const QJsonArray bbox = entry.value(QStringLiteral("bbox")).toArray();
            const QRectF box(QPointF(bbox.at(0).toDouble(), bbox.at(1).toDouble()),
                             QPointF(bbox.at(2).toDouble(), bbox.at(3).toDouble()));
            lumopdf::TextRun run;
            run.text = entry.value(QStringLiteral("new_text")).toString();
            run.font = entry.value(QStringLiteral("font")).toString();
            run.size = entry.value(QStringLiteral("font_size")).toDouble();
            run.leading = entry.value(QStringLiteral("leading")).toDouble();
            const lumopdf::BlockFix drawn = lumopdf::drawBlock(page, 0, box, box, { run });
            QVERIFY2(drawn.drawn, qPrintable(drawn.message));
            const QByteArray result = page.toData();
            const auto firstIn = [&box](const QVector<PdfWord> &words) {
                for (const PdfWord &word : words)
                    if (box.contains(word.box.center()))
                        return word;
                return PdfWord();
            };
            const qreal oldBaseline = baselineOf(pre, firstIn(wordsWithFonts(pre)));
            const qreal newBaseline = baselineOf(result, firstIn(wordsWithFonts(result)));
            QVERIFY2(oldBaseline > 0 && qAbs(newBaseline - oldBaseline) < 0.2,
                     qPrintable(QStringLiteral("%1: first baseline at %2, the old one at %3")
                                    .arg(name)
                                    .arg(newBaseline)
                                    .arg(oldBaseline)));
        }
    }

    void takesTheHyphenationLanguage_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("lang"); // written into the catalog; none to keep the file's
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("taken");
        QTest::addColumn<QString>("text");
        const QString english = QStringLiteral("Extraordinary transportation responsibilities "
                                               "necessitate considerable reassessment.");
        QTest::newRow("the document's /Lang") << "libreoffice.pdf" << "" << "" << "en-US" << english;
        QTest::newRow("no /Lang") << "cairo.pdf" << "" << "" << "en-US" << english;
        QTest::newRow("the request's") << "libreoffice.pdf" << "" << "xx-YY" << "xx-YY" << english;
        QTest::newRow("a German /Lang") << "libreoffice.pdf" << "de-DE" << "" << "de-DE"
                                        << QStringLiteral("Die Geschäftshäuser erfordern "
                                                          "außergewöhnliche Größenordnungen "
                                                          "gemütlicher Überlegungen.");
    }
    void takesTheHyphenationLanguage()
    {
        QFETCH(QString, file);
        QFETCH(QString, lang);
        QFETCH(QString, asked);
        QFETCH(QString, taken);
        QFETCH(QString, text);
        if (!lumopdf::canHyphenate(taken) && taken != QLatin1String("xx-YY"))
            QSKIP("no dictionary for the language installed (scripts/setup installs it)");
        QPDF pdf;
        pdf.processFile(QFile::encodeName(QStringLiteral(LUMO_TEST_DATA_DIR "/relayout/") + file));
        if (!lang.isEmpty())
            pdf.getRoot().replaceKey("/Lang", QPDFObjectHandle::newUnicodeString(lang.toStdString()));
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        writer.write();
        std::unique_ptr<Buffer> buffer(writer.getBuffer());
        const lumopdf::Document upload = lumopdf::Document::fromData(
            QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()), int(buffer->getSize())));
        QVERIFY(upload.isValid());
        const QString fileLang = !lang.isEmpty()                       ? lang
            : file == QLatin1String("libreoffice.pdf") ? QStringLiteral("en-US")
                                                       : QString();
        QCOMPARE(upload.language(), fileLang);
        lumopdf::Document page = upload.extract({ 0 });
        QVERIFY(page.isValid());
        QCOMPARE(page.language(), fileLang);
        lumopdf::TextRun run;
        run.text = text;
        run.font = QStringLiteral("LiberationSerif");
        run.size = 11;
        lumopdf::BlockOptions options;
        options.language = asked;
        // No room to grow: hyphenation is what keeps the text at its size.
        options.fit.maximumBottom = 0;
        const lumopdf::BlockFix fix
            = lumopdf::fixBlock(page, 0, QRectF(72, 300, 100, 68), { run }, options);
        QVERIFY(fix.drawn);
        QCOMPARE(fix.language, taken);
        QCOMPARE(fix.fit.hyphenated, taken != QLatin1String("xx-YY"));
        // Every word broken at a line's end is broken at one of the points
        // that the language's dictionary gives the whole word.
        QVector<PdfWord> words;
        for (const PdfWord &word : wordsWithFonts(page.toData()))
            if (QRectF(72, 290, 100, 110).contains(word.box.center()))
                words << word;
        int broken = 0;
        for (int i = 0; i + 1 < words.size(); ++i) {
            const QString &head = words[i].text;
            if (!head.endsWith(QLatin1Char('-')) || words[i + 1].box.top() < words[i].box.center().y())
                continue;
            ++broken;
            QString whole = head.chopped(1) + words[i + 1].text;
            while (!whole.isEmpty() && !whole.back().isLetter())
                whole.chop(1);
            QVERIFY2(lumopdf::hyphenationPoints(whole, taken).contains(head.size() - 1),
                     qPrintable(head + QLatin1Char(' ') + words[i + 1].text));
            QVERIFY2(dictionaryPoints(whole, taken).contains(head.size() - 1),
                     qPrintable(head + QLatin1Char(' ') + words[i + 1].text));
        }
        QCOMPARE(broken, fix.fit.hyphens);
    }
};

QTEST_MAIN(TestRelayout)
#include "tst_relayout.moc"
