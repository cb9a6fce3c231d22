// The demo editor's reading of pages and its checks, on hand-made words.
#include "textblocks.h"

#include <QtTest/QtTest>

using namespace lumodemo;

Q_DECLARE_METATYPE(QVector<lumodemo::Word>)

namespace {

// Words of one line set from `left` with the line's top at `top`: each
// character half the size wide, a space a third of the size.
QVector<Word> line(const QString &text, double left, double top, double size = 10,
                   const QString &font = QStringLiteral("DejaVuSerif"))
{
    QVector<Word> words;
    double x = left;
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const double width = part.size() * size * 0.5;
        words << Word { part, QRectF(x, top, width, size * 1.16), font, size };
        x += width + size / 3;
    }
    return words;
}

// A paragraph of `count` lines, one word as wide as the line each, at a
// pitch of 1.4 times the size: "name1", "name2", ...
QVector<Word> paragraph(const QString &name, int count, double left, double top, double width,
                        double size = 10)
{
    QVector<Word> words;
    for (int i = 0; i < count; ++i)
        words << Word { name + QString::number(i + 1),
                        QRectF(left, top + i * size * 1.4, width, size * 1.16),
                        QStringLiteral("DejaVuSerif"), size };
    return words;
}

// The page of these tests, 420 x 600: a heading, two paragraphs, two
// columns, a closing paragraph. Text from x 50 to 380, y 50 to 260.6.
QVector<Word> page()
{
    QVector<Word> words { Word { QStringLiteral("Heading"), QRectF(50, 50, 200, 20.88),
                                 QStringLiteral("DejaVuSans-Bold"), 18 } };
    words += paragraph(QStringLiteral("first"), 3, 50, 90, 330);
    words += paragraph(QStringLiteral("second"), 3, 50, 145, 330);
    words += paragraph(QStringLiteral("left"), 2, 50, 200, 150);
    words += paragraph(QStringLiteral("right"), 2, 230, 200, 150);
    words += paragraph(QStringLiteral("under"), 2, 50, 235, 330);
    return words;
}

const QSizeF kPage(420, 600);

QStringList firstWords(const QVector<TextBlock> &blocks)
{
    QStringList words;
    for (const TextBlock &block : blocks)
        words << block.lines.first().words.first().text;
    return words;
}

} // namespace

class TestDemoText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linesSplitAtColumnGaps_data()
    {
        QTest::addColumn<QVector<Word>>("words");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("one line") << line(QStringLiteral("a b c"), 0, 0)
                                  << QStringList { QStringLiteral("a b c") };
        QVector<Word> columns = line(QStringLiteral("left side"), 0, 0);
        columns += line(QStringLiteral("right side"), 200, 0.4);
        QTest::newRow("two columns, same baseline")
            << columns << QStringList { QStringLiteral("left side"), QStringLiteral("right side") };
        QVector<Word> stacked = line(QStringLiteral("upper"), 0, 0);
        stacked += line(QStringLiteral("lower"), 0, 14);
        QTest::newRow("two lines")
            << stacked << QStringList { QStringLiteral("upper"), QStringLiteral("lower") };
        // Words as a renderer may list them, not left to right.
        QVector<Word> shuffled = line(QStringLiteral("one two three"), 0, 0);
        std::reverse(shuffled.begin(), shuffled.end());
        QTest::newRow("any input order")
            << shuffled << QStringList { QStringLiteral("one two three") };
    }
    void linesSplitAtColumnGaps()
    {
        QFETCH(QVector<Word>, words);
        QFETCH(QStringList, lines);
        QStringList found;
        for (const TextLine &l : groupIntoLines(words)) {
            QStringList texts;
            for (const Word &w : l.words)
                texts << w.text;
            found << texts.join(QLatin1Char(' '));
        }
        QCOMPARE(found, lines);
    }

    void readerText_data()
    {
        QTest::addColumn<QVector<Word>>("words");
        QTest::addColumn<QStringList>("blocks");
        // A raised piece in a smaller size, as a superscript or the "A" of a
        // logo: the same line, and one word with the piece before it.
        QVector<Word> raised = line(QStringLiteral("the area r"), 0, 0);
        raised << Word { QStringLiteral("2"), QRectF(raised.last().box.right(), -3, 3.5, 8), {}, 7 };
        raised += line(QStringLiteral("grows"), raised.last().box.right() + 3.3, 0);
        QTest::newRow("superscript") << raised << QStringList { QStringLiteral("the area r2 grows") };
        // Pieces of one word that the extraction split, and a hyphenated
        // line end.
        QVector<Word> split = line(QStringLiteral("thr"), 0, 0);
        split << Word { QStringLiteral("ee"), QRectF(split.last().box.right() + 0.5, 0, 10, 11.6),
                        QStringLiteral("DejaVuSerif"), 10 };
        split += line(QStringLiteral("struc-"), 0, 14);
        split += line(QStringLiteral("ture well-"), 0, 28);
        split += line(QStringLiteral("Known"), 0, 42);
        QTest::newRow("split word and hyphens")
            << split << QStringList { QStringLiteral("three structure well-Known") };
        // Paragraphs: an indented first line, or extra space above a line.
        const QString a = QStringLiteral("a line of a paragraph");
        QVector<Word> indented = line(a, 15, 0);
        indented += line(a, 0, 14);
        indented += line(a, 15, 28);
        indented += line(a, 0, 42);
        QTest::newRow("indented first lines")
            << indented << QStringList { a + QLatin1Char(' ') + a, a + QLatin1Char(' ') + a };
        QVector<Word> spaced = line(a, 0, 0);
        spaced += line(a, 0, 14);
        spaced += line(a, 0, 33);
        spaced += line(a, 0, 47);
        QTest::newRow("extra space")
            << spaced << QStringList { a + QLatin1Char(' ') + a, a + QLatin1Char(' ') + a };
        // Two columns 10 pt apart, one word space is 3.3: the gutter runs
        // down every row.
        QVector<Word> columns;
        for (int i = 0; i < 4; ++i) {
            columns += line(QStringLiteral("left%1 x").arg(i), 0, i * 14);
            columns += line(QStringLiteral("right%1 y").arg(i), columns.last().box.right() + 10, i * 14);
        }
        QTest::newRow("columns by their gutter")
            << columns
            << QStringList { QStringLiteral("left0 x left1 x left2 x left3 x"),
                             QStringLiteral("right0 y right1 y right2 y right3 y") };
        // A watermark word over the text and a turned word are no paragraph.
        QVector<Word> marked = line(QStringLiteral("plain text"), 0, 0);
        marked << Word { QStringLiteral("DRAFT"), QRectF(0, -20, 200, 70), {}, 60 };
        Word turned = line(QStringLiteral("margin"), 300, 0).first();
        turned.rotation = 1;
        marked << turned;
        QTest::newRow("decoration left out") << marked << QStringList { QStringLiteral("plain text") };
    }
    void readerText()
    {
        QFETCH(QVector<Word>, words);
        QFETCH(QStringList, blocks);
        QStringList found;
        for (const TextBlock &block : groupWords(words))
            found << block.text();
        QCOMPARE(found, blocks);
    }

    void editedBlockKeepsItsIdentity()
    {
        // Block 1 ("first") edited to run 20 pt into block 2: read as a page,
        // the two would merge; after the change they stay apart.
        const QVector<TextBlock> before = groupWords(page());
        QVector<Word> words;
        for (const Word &word : page()) {
            if (!word.text.startsWith(QLatin1String("first")))
                words << word;
        }
        words += paragraph(QStringLiteral("longer"), 5, 50, 90, 330);
        const QVector<TextBlock> after = blocksAfterChange(before, 1, words);
        QCOMPARE(after.size(), before.size());
        QCOMPARE(after[1].text(), QStringLiteral("longer1 longer2 longer3 longer4 longer5"));
        QCOMPARE(after[2].text(), before[2].text());
    }

    void fixFailureExplained_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("said");
        QTest::newRow("short form")
            << QStringLiteral("Server error 422: the text needs 70.0 pt, the box can grow to 54.2 pt")
            << QStringLiteral("needs 70.0 pt of height and the block can grow to 54.2 pt only. "
                              "Shorten it by about 12 words");
        QTest::newRow("long form")
            << QStringLiteral("modify[0]: the new text does not fit: at 75 % of its size it needs "
                              "28.0 points of height, and the box can grow to 24.6 points only")
            << QStringLiteral("needs 28.0 pt of height and the block can grow to 24.6 pt only. "
                              "Shorten it by about 7 words");
        QTest::newRow("another reason")
            << QStringLiteral("Server error 500: cannot draw the block")
            << QStringLiteral("did not succeed: cannot draw the block.");
        QTest::newRow("no reason") << QString() << QStringLiteral("without a result");
    }
    void fixFailureExplained()
    {
        QFETCH(QString, message);
        QFETCH(QString, said);
        // Block 3, with 50 words.
        const QString line = explainFixFailure(message, 2, 50);
        QVERIFY2(line.contains(said), qPrintable(line));
        QCOMPARE(parseFitShortfall(message).found, said.contains(QLatin1String("Shorten")));
    }

    void fitOutcomeSaid_data()
    {
        QTest::addColumn<double>("size");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QString>("said");
        // Before the edit: 10 pt in DejaVuSerif. The fixed block comes back
        // in a subset font, its tag dropped from what the user reads.
        QTest::newRow("set smaller") << 8.2 << 4
                                     << QStringLiteral("Set at 82 % in NimbusRoman-Regular, 4 lines");
        QTest::newRow("one line, full size")
            << 10.0 << 1 << QStringLiteral("Set at 100 % in NimbusRoman-Regular, 1 line");
    }
    void fitOutcomeSaid()
    {
        QFETCH(double, size);
        QFETCH(int, lines);
        QFETCH(QString, said);
        const QVector<TextBlock> before = groupWords(paragraph(QStringLiteral("w"), 3, 50, 50, 200));
        QVector<Word> words;
        for (int i = 0; i < lines; ++i)
            words << Word { QStringLiteral("x%1").arg(i + 1),
                            QRectF(50, 50 + i * size * 1.4, 200, size * 1.16),
                            QStringLiteral("ABCDEF+NimbusRoman-Regular"), size };
        const QVector<TextBlock> fixed = groupWords(words);
        QCOMPARE(before.size(), 1);
        QCOMPARE(fixed.size(), 1);
        QCOMPARE(describeFitOutcome(fitOutcomeOf(before[0], fixed[0])), said);
    }

    void blocksInReadingOrder()
    {
        const QVector<TextBlock> blocks = groupWords(page());
        // Paragraph spacing separates blocks, the heading's size sets it
        // apart, and the columns read one after the other.
        QCOMPARE(firstWords(blocks),
                 (QStringList { QStringLiteral("Heading"), QStringLiteral("first1"),
                                QStringLiteral("second1"), QStringLiteral("left1"),
                                QStringLiteral("right1"), QStringLiteral("under1") }));
        QCOMPARE(blocks[1].lines.size(), 3);
        QCOMPARE(blocks[1].linePitch(), 14.0);
        QCOMPARE(blocks[0].mainFontName(), QStringLiteral("DejaVuSans-Bold"));
        QCOMPARE(blocks[1].mainFontSize(), 10.0);
        QCOMPARE(blocks[1].text(), QStringLiteral("first1 first2 first3"));
    }

    void bodyHasTheNarrowestMargins()
    {
        const QVector<TextBlock> blocks = groupWords(page());
        const QRectF body = pageBody(kPage, blocks);
        // Margins of 50 left and 40 right, 50 above and 339.4 below: the
        // narrower one on each axis, on both sides.
        QCOMPARE(body.left(), 40.0);
        QCOMPARE(body.right(), 380.0);
        QCOMPARE(body.top(), 50.0);
        QCOMPARE(body.bottom(), 550.0);
        QCOMPARE(pageBody(kPage, {}), QRectF(QPointF(0, 0), kPage));
        QCOMPARE(baseFontName(QStringLiteral("ABCDEF+DejaVuSerif-Bold")),
                 QStringLiteral("DejaVuSerif-Bold"));
    }

    void layoutProblems_data()
    {
        QTest::addColumn<QRectF>("extent");
        QTest::addColumn<int>("overlapped");
        QTest::addColumn<double>("overlapHeight");
        QTest::addColumn<double>("pastBody");
        QTest::addColumn<QRectF>("was"); // the block before it changed
        // Block 1 ("first") is edited; block 2 ("second") starts at y 145.
        QTest::newRow("fits") << QRectF(50, 90, 330, 40) << -1 << 0.0 << 0.0 << QRectF();
        QTest::newRow("touches the next block")
            << QRectF(50, 90, 330, 55) << -1 << 0.0 << 0.0 << QRectF();
        QTest::newRow("runs 20 pt into the next block")
            << QRectF(50, 90, 330, 75) << 2 << 20.0 << 0.0 << QRectF();
        QTest::newRow("the larger of two overlaps counts")
            << QRectF(50, 170, 150, 60) << 3 << 25.6 << 0.0 << QRectF();
        QTest::newRow("runs 30 pt past the bottom")
            << QRectF(50, 540, 100, 40) << -1 << 0.0 << 30.0 << QRectF();
        QTest::newRow("runs 10 pt past the right")
            << QRectF(60, 300, 330, 10) << -1 << 0.0 << 10.0 << QRectF();
        // Rows of a table set closer than their type: the block overlapped
        // the next by 1.9 pt before; what the change adds is what counts.
        const QRectF tableRow(50, 90, 330, 56.9);
        QTest::newRow("an overlap there before is not the change's")
            << QRectF(50, 90, 330, 57.7) << -1 << 0.0 << 0.0 << tableRow;
        QTest::newRow("more than there before counts, by what it adds")
            << QRectF(50, 90, 330, 60) << 2 << 3.1 << 0.0 << tableRow;
        QTest::newRow("as far past the bottom as before")
            << QRectF(50, 540, 100, 40) << -1 << 0.0 << 0.0 << QRectF(50, 540, 100, 40);
        QTest::newRow("further past the bottom than before")
            << QRectF(50, 540, 100, 45) << -1 << 0.0 << 5.0 << QRectF(50, 540, 100, 40);
    }

    void layoutProblems()
    {
        QFETCH(QRectF, extent);
        QFETCH(int, overlapped);
        QFETCH(double, overlapHeight);
        QFETCH(double, pastBody);
        QFETCH(QRectF, was);
        const QVector<TextBlock> blocks = groupWords(page());
        const QRectF body = pageBody(kPage, blocks);
        const LayoutProblem problem = findLayoutProblem(extent, 1, blocks, body, was);
        QCOMPARE(problem.overlappedBlock, overlapped);
        QCOMPARE(qRound(problem.overlapHeight * 10) / 10.0, overlapHeight);
        QCOMPARE(qRound(problem.pastBody * 10) / 10.0, pastBody);
        QCOMPARE(problem.any(), overlapped >= 0 || pastBody > 0);
        const QString said = describeLayoutProblem(1, problem, blocks);
        if (overlapped >= 0)
            QVERIFY2(said.contains(QStringLiteral("overlaps block %1 by %2 pt")
                                       .arg(overlapped + 1)
                                       .arg(overlapHeight, 0, 'f', 1)),
                     qPrintable(said));
        if (pastBody > 0)
            QVERIFY2(
                said.contains(QStringLiteral("%1 pt past the page body").arg(pastBody, 0, 'f', 1)),
                qPrintable(said));
    }

    void replacementCheck_data()
    {
        QTest::addColumn<QVector<Word>>("returned");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("reason");

        QVector<Word> kept; // every word but those of block 1, as they were
        for (const Word &word : page()) {
            if (!word.text.startsWith(QLatin1String("first")))
                kept << word;
        }
        auto without = [](QVector<Word> words, const QString &text) {
            for (int i = 0; i < words.size(); ++i) {
                if (words[i].text == text)
                    words.remove(i--);
            }
            return words;
        };
        // Four lines at 8 pt in the old box, which ends at y 129.6.
        const QVector<Word> fitted = paragraph(QStringLiteral("fitted"), 4, 50, 90, 330, 8);

        QTest::newRow("fitted into its box")
            << kept + fitted << true << QStringLiteral("inside the body");
        QTest::newRow("smaller but still overlapping")
            << kept + paragraph(QStringLiteral("fitted"), 6, 50, 90, 330, 8) << false
            << QStringLiteral("overlaps block 3");
        QTest::newRow("past the body")
            << kept + paragraph(QStringLiteral("fitted"), 2, 50, 540, 330, 8) << false
            << QStringLiteral("past the page body");
        QTest::newRow("a word of another block lost")
            << without(kept, QStringLiteral("under2")) + fitted << false
            << QStringLiteral("word \"under2\" of block 6 is missing or moved");
        QVector<Word> moved = kept;
        for (Word &word : moved) {
            if (word.text.startsWith(QLatin1String("right")))
                word.box.translate(0, 3);
        }
        QTest::newRow("another block moved by 3 pt")
            << moved + fitted << false << QStringLiteral("word \"right1\" of block 5");
        QVector<Word> nudged = kept;
        for (Word &word : nudged)
            word.box.translate(0.8, -0.8);
        QTest::newRow("rendering jitter within tolerance")
            << nudged + fitted << true << QStringLiteral("unchanged");
        // The request's box is whole points: a block laid out from a floored
        // left edge stands up to a point off the exact body.
        QTest::newRow("placed at the floored body edge")
            << kept + paragraph(QStringLiteral("fitted"), 4, 39.2, 90, 330, 8) << true
            << QStringLiteral("inside the body");
        QTest::newRow("well past the body edge")
            << kept + paragraph(QStringLiteral("fitted"), 4, 37.5, 90, 330, 8) << false
            << QStringLiteral("past the page body");
        QTest::newRow("stray text elsewhere")
            << kept + fitted + line(QStringLiteral("stray"), 200, 400) << false
            << QStringLiteral("text appeared outside the fixed block");
        QTest::newRow("the block's text dropped") << kept << false << QStringLiteral("no text");
    }
    void replacementCheck()
    {
        QFETCH(QVector<Word>, returned);
        QFETCH(bool, accepted);
        QFETCH(QString, reason);
        const QVector<TextBlock> before = groupWords(page());
        QCOMPARE(firstWords(before)[1], QStringLiteral("first1"));
        const QRectF body = pageBody(kPage, before);
        const ReplacementVerdict verdict = checkReplacement(before, 1, returned, body);
        QVERIFY2(verdict.reason.contains(reason), qPrintable(verdict.reason));
        QCOMPARE(verdict.accepted, accepted);
    }

    // The fix is judged on what it changed: an overlap the block had before
    // the edit (table rows) is the page's.
    void replacementCheckOnWhatTheFixChanged_data()
    {
        QTest::addColumn<double>("top");
        QTest::addColumn<bool>("accepted");
        // Four lines at 10 pt from `top`, ending 2.7 pt or 5.7 pt into block
        // 2; the block ran 1.9 pt into it before.
        QTest::newRow("0.8 pt more than before") << 94.1 << true;
        QTest::newRow("3.8 pt more than before") << 97.1 << false;
    }
    void replacementCheckOnWhatTheFixChanged()
    {
        QFETCH(double, top);
        QFETCH(bool, accepted);
        QVector<Word> returned;
        for (const Word &word : page()) {
            if (!word.text.startsWith(QLatin1String("first")))
                returned << word;
        }
        returned += paragraph(QStringLiteral("fitted"), 4, 50, top, 330);
        const QVector<TextBlock> before = groupWords(page());
        const QRectF body = pageBody(kPage, before);
        const QRectF was(50, 90, 330, 56.9);
        const ReplacementVerdict verdict = checkReplacement(before, 1, returned, body, 1.5, was);
        QVERIFY2(verdict.accepted == accepted, qPrintable(verdict.reason));
        // Without the box before, any overlap is the fix's.
        QVERIFY(!checkReplacement(before, 1, returned, body).accepted);
    }
};

QTEST_GUILESS_MAIN(TestDemoText)
#include "tst_demotext.moc"
