// The text of a patch as written into the page in installed fonts, read back
// with poppler: the embedded subsets' types, their text, and the height of
// the boxes readers give the words against the ink of the glyphs.
#include "pdf/document.h"
#include "pdf/patch.h"
#include "pdf/render/numbers.h"
#include "support/pdfpages.h"

#include <poppler-qt5.h>

#include <QtGui/QImage>
#include <QtTest/QtTest>

#include <cstdio>
#include <memory>
#include <random>

using lumopdf::Document;
using lumopdf::TextRun;

namespace {

// The ink's rows inside `region` (points) of page 0 rendered at `dpi`:
// top and bottom in points, null when there is none.
QRectF inkIn(const QByteArray &pdf, const QRectF &region, int dpi = 288)
{
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    if (!document)
        return QRectF();
    std::unique_ptr<Poppler::Page> page(document->page(0));
    const qreal k = dpi / 72.0;
    const QImage image = page->renderToImage(dpi, dpi, int(region.left() * k), int(region.top() * k),
                                             int(region.width() * k), int(region.height() * k));
    int top = -1, bottom = -1, left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) {
                if (top < 0)
                    top = y;
                bottom = y;
                left = qMin(left, x);
                right = qMax(right, x);
            }
    if (top < 0)
        return QRectF();
    return QRectF(region.left() + left / k, region.top() + top / k, (right + 1 - left) / k,
                  (bottom + 1 - top) / k);
}

} // namespace

class TestRender : public QObject
{
    Q_OBJECT

private slots:
    // Each font drawn is embedded once, as a subset Type 0 font of the kind
    // its outlines take; the words read back as typed; and a reader's boxes
    // reach as high and as low as the letters do, not as far as the font's
    // line spacing (LM Roman's is half as tall again as its letters).
    void writesInstalledFonts_data()
    {
        QTest::addColumn<QString>("font");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("type");
        QTest::newRow("glyf outlines, two runs")
            << QStringLiteral("LiberationSerif")
            << QStringList { QStringLiteral("Hamburgefonstiv quickly "),
                             QStringLiteral("jumped over") }
            << int(Poppler::FontInfo::CIDTrueType);
        QTest::newRow("CFF outlines")
            << QStringLiteral("LMRoman10-Regular")
            << QStringList { QStringLiteral("Hamburgefonstiv quickly jumped") }
            << int(Poppler::FontInfo::CIDType0COT);
        // Qt loads the URW family's Type 1 file; its OpenType twin is drawn.
        QTest::newRow("Type 1 beside OpenType")
            << QStringLiteral("URWBookman-Light")
            << QStringList { QStringLiteral("Hamburgefonstiv quickly jumped") }
            << int(Poppler::FontInfo::CIDType0COT);
        QTest::newRow("ideographs in the font Qt falls back on")
            << QStringLiteral("LiberationSerif")
            << QStringList { QStringLiteral("中文排版测试") } << int(Poppler::FontInfo::CIDTrueType);
    }
    void writesInstalledFonts()
    {
        QFETCH(QString, font);
        QFETCH(QStringList, texts);
        QFETCH(int, type);
        const QRectF box(72, 100, 400, 60);
        const QByteArray before = lumotest::makePdf({ { { box, QStringLiteral("Old words") } } });
        Document document = Document::fromData(before);
        lumopdf::PagePatch patch;
        patch.cover = patch.box = box;
        for (const QString &text : texts) {
            TextRun run;
            run.text = text;
            run.font = font;
            run.size = 20;
            run.color = patch.runs.isEmpty() ? QColor(Qt::black) : QColor(Qt::darkBlue);
            patch.runs << run;
        }
        QString error;
        QVERIFY2(lumopdf::applyPatch(document, 0, patch, &error), qPrintable(error));
        const QByteArray pdf = document.toData(&error);
        QVERIFY2(!pdf.isEmpty(), qPrintable(error));

        std::unique_ptr<Poppler::Document> read(Poppler::Document::loadFromData(pdf));
        QVERIFY(read);
        QStringList had;
        for (const Poppler::FontInfo &info :
             std::unique_ptr<Poppler::Document>(Poppler::Document::loadFromData(before))->fonts())
            had << info.name();
        QStringList ours;
        for (const Poppler::FontInfo &info : read->fonts()) {
            if (had.contains(info.name()))
                continue;
            QCOMPARE(int(info.type()), type);
            ours << info.name();
            QVERIFY(info.isEmbedded());
            QVERIFY2(info.isSubset() && info.name().indexOf(QLatin1Char('+')) == 6,
                     qPrintable(info.name()));
        }
        QCOMPARE(ours.size(), 1);

        QStringList words;
        for (const lumotest::Word &word : lumotest::wordsOf(pdf, 0))
            if (box.contains(word.box.center()))
                words << word.text;
        QCOMPARE(words.join(QLatin1Char(' ')).remove(QLatin1Char(' ')),
                 texts.join(QString()).remove(QLatin1Char(' ')));

        // The first line's boxes against the ink of its letters.
        const QVector<lumotest::Word> all = lumotest::wordsOf(pdf, 0);
        QRectF line;
        for (const lumotest::Word &word : all)
            if (box.contains(word.box.center())
                && (line.isNull() || qAbs(word.box.top() - line.top()) < 1))
                line = line.isNull() ? word.box : line.united(word.box);
        QVERIFY(!line.isNull());
        const QRectF ink = inkIn(pdf, line.adjusted(0, -10, 0, 10));
        QVERIFY(!ink.isNull());
        const QString where = QStringLiteral("box %1 to %2, ink %3 to %4")
                                  .arg(line.top()).arg(line.bottom()).arg(ink.top()).arg(ink.bottom());
        QVERIFY2(qAbs(line.top() - ink.top()) < 1 && qAbs(line.bottom() - ink.bottom()) < 1,
                 qPrintable(where));
    }
    // Raised and lowered text is drawn at two thirds of the size, and the
    // layout measures it there: the word after it follows at one blank's
    // width, with no gap the full size's advance would leave.
    // Content streams carry numbers as printf's "%.4f" writes them, less
    // trailing zeros: the same digits at the places where rounding is
    // decided, a binary tie going to the even digit.
    void writesNumbers_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("written");
        QTest::newRow("whole") << 612.0 << "612";
        QTest::newRow("decimals") << 12.5 << "12.5";
        QTest::newRow("rounded up") << 0.12345678 << "0.1235";
        QTest::newRow("negative") << -297.63999 << "-297.64";
        QTest::newRow("tie to even, down") << 0.03125 << "0.0312";
        QTest::newRow("tie to even, up") << 0.09375 << "0.0938";
        QTest::newRow("just below a half") << 2.00005 << "2";
        QTest::newRow("just above a half") << 0.10005 << "0.1001";
        QTest::newRow("too small") << -4.9e-5 << "0";
        QTest::newRow("smallest written") << -5.1e-5 << "-0.0001";
        QTest::newRow("carries") << 9.99996 << "10";
        QTest::newRow("huge") << 1e15 << "1000000000000000";
    }
    void writesNumbers()
    {
        QFETCH(double, value);
        QFETCH(QString, written);
        std::string out = "x";
        lumopdf::render::appendNumber(out, value);
        QCOMPARE(QString::fromStdString(out), QLatin1Char('x') + written);
    }
    void numbersAgreeWithPrintf()
    {
        const auto printed = [](double value) {
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), "%.4f", std::abs(value) < 5e-5 ? 0.0 : value);
            std::string text = buffer;
            while (text.back() == '0')
                text.pop_back();
            if (text.back() == '.')
                text.pop_back();
            return text;
        };
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> page(-2000, 2000);
        for (int k = -200000; k <= 200000; ++k) {
            // Ties and near-ties of the last place, and values anywhere.
            for (const double value : { k / 20000.0, k * 0.00005 + 1e-13, page(random) }) {
                std::string out;
                lumopdf::render::appendNumber(out, value);
                if (out != printed(value))
                    QFAIL(qPrintable(QStringLiteral("%1: %2, not %3")
                                         .arg(value, 0, 'g', 17)
                                         .arg(QString::fromStdString(out),
                                              QString::fromStdString(printed(value)))));
            }
        }
    }

    void raisedTextLeavesNoGap_data()
    {
        QTest::addColumn<bool>("superscript");
        QTest::newRow("superscript") << true;
        QTest::newRow("subscript") << false;
    }
    void raisedTextLeavesNoGap()
    {
        QFETCH(bool, superscript);
        const QRectF box(72, 100, 400, 60);
        Document document
            = Document::fromData(lumotest::makePdf({ { { box, QStringLiteral("Old words") } } }));
        lumopdf::PagePatch patch;
        patch.cover = patch.box = box;
        for (const QString &text :
             { QStringLiteral("mc"), QStringLiteral("22"), QStringLiteral(" after") }) {
            TextRun run;
            run.text = text;
            run.font = QStringLiteral("LiberationSerif");
            run.size = 20;
            const bool raised = patch.runs.size() == 1;
            run.superscript = raised && superscript;
            run.subscript = raised && !superscript;
            patch.runs << run;
        }
        QString error;
        QVERIFY2(lumopdf::applyPatch(document, 0, patch, &error), qPrintable(error));
        const QByteArray pdf = document.toData(&error);
        QRectF before, after;
        for (const lumotest::Word &word : lumotest::wordsOf(pdf, 0)) {
            if (!box.contains(word.box.center()))
                continue;
            if (word.text == QLatin1String("after"))
                after = word.box;
            else if (word.text.endsWith(QLatin1String("22")))
                before = word.box;
        }
        QVERIFY(!before.isNull() && !after.isNull());
        // A blank of Liberation Serif is a quarter of an em: 5 pt at 20 pt.
        // The full size's "22" would leave 20/3 pt more.
        QVERIFY2(qAbs(after.left() - before.right() - 5) < 1,
                 qPrintable(QStringLiteral("gap %1").arg(after.left() - before.right())));
    }
};

QTEST_MAIN(TestRender)
#include "tst_render.moc"
