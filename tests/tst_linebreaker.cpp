// The line breaker alone: a paragraph and a measure in, line texts and
// break kinds out. Every character is one unit wide (a hyphen too), so the
// expected lines can be counted by hand.
#include "linebreaker_reference.h"
#include "pdf/text/breakopportunities.h"
#include "pdf/text/linebreaker.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

using namespace lumopdf::text;

namespace {

class Monospace : public ParagraphMetrics
{
public:
    explicit Monospace(const QString &text, bool hyphen = true) : m_text(text), m_hyphen(hyphen) { }
    qreal advance(int from, int to) const override
    {
        ++calls;
        return to - from;
    }
    qreal hyphenWidth(int) const override { return m_hyphen ? 1 : -1; }
    mutable int calls = 0;

private:
    QString m_text;
    bool m_hyphen;
};

QString kindName(BreakKind kind)
{
    switch (kind) {
    case BreakKind::Space:
        return QStringLiteral("space");
    case BreakKind::Hyphen:
        return QStringLiteral("hyphen");
    case BreakKind::ExplicitHyphen:
        return QStringLiteral("explicit");
    case BreakKind::Opportunity:
        return QStringLiteral("opportunity");
    case BreakKind::End:
        return QStringLiteral("end");
    case BreakKind::Emergency:
        return QStringLiteral("emergency");
    }
    return QString();
}

struct Broken
{
    BreakResult result;
    QStringList lines; // "text|kind", a drawn hyphen included
    int hyphens = 0;
    int mostInRow = 0;
    qreal loosest = 0; // the largest stretch ratio of a justified line
};

Broken breakText(const QString &text, qreal measure, bool justify, bool hyphenate,
                 bool firstFit = false, qreal firstMeasure = -1)
{
    BreakOptions options;
    options.measure = measure;
    options.firstMeasure = firstMeasure < 0 ? measure : firstMeasure;
    options.justify = justify;
    options.hyphenate = hyphenate;
    options.firstFitOnly = firstFit;
    Broken broken;
    broken.result = breakParagraph(text, Monospace(text), options);
    int inRow = 0;
    for (const BrokenLine &line : broken.result.lines) {
        const bool hyphen = line.kind == BreakKind::Hyphen;
        broken.lines << text.mid(line.from, line.to - line.from)
                + (hyphen ? QStringLiteral("-") : QString()) + QLatin1Char('|')
                + kindName(line.kind);
        broken.hyphens += hyphen ? 1 : 0;
        inRow = hyphen ? inRow + 1 : 0;
        broken.mostInRow = qMax(broken.mostInRow, inRow);
        if (line.kind != BreakKind::End)
            broken.loosest = qMax(broken.loosest, line.ratio);
    }
    return broken;
}

// The words of the lines, their hyphens taken out: the text again.
QString rejoined(const Broken &broken)
{
    QString text;
    for (QString line : broken.lines) {
        const QString kind = line.section(QLatin1Char('|'), -1);
        line = line.section(QLatin1Char('|'), 0, -2);
        if (kind == QLatin1String("hyphen"))
            line.chop(1);
        text += line;
        if (kind == QLatin1String("space"))
            text += QLatin1Char(' ');
    }
    return text;
}

// Widths that differ from character to character, a piece narrower than
// its characters apart (kerning), and fonts without a hyphen at some
// positions: the breaker must measure pieces where they stand.
class Uneven : public ParagraphMetrics
{
public:
    Uneven(const QString &text, quint32 seed, qreal scale) : m_text(text), m_scale(scale)
    {
        QRandomGenerator random(seed);
        for (qreal &w : m_widths)
            w = 0.4 + random.bounded(1.2);
        m_kern = random.bounded(0.2);
        m_hyphen = random.bounded(4) == 0 ? -1 : 0.3 + random.bounded(0.5);
        m_noHyphenEvery = 2 + int(random.bounded(5));
    }
    qreal advance(int from, int to) const override
    {
        qreal width = 0;
        for (int i = from; i < to; ++i)
            width += m_widths[m_text.at(i).unicode() % 64];
        return m_scale * (width - m_kern * qMax(0, to - from - 1));
    }
    qreal hyphenWidth(int at) const override
    {
        return m_hyphen < 0 && at % m_noHyphenEvery == 0 ? -1 : m_scale * qAbs(m_hyphen);
    }

private:
    QString m_text;
    qreal m_scale;
    qreal m_widths[64];
    qreal m_kern = 0;
    qreal m_hyphen = 0;
    int m_noHyphenEvery = 2;
};

// A paragraph of words the dictionary hyphenates, words wider than any
// line, hyphens and dashes, slashes, ideographs, punctuation and blanks.
QString generatedParagraph(QRandomGenerator &random)
{
    static const QStringList words = {
        QStringLiteral("a"), QStringLiteral("of"), QStringLiteral("the"),
        QStringLiteral("line"), QStringLiteral("breaking"), QStringLiteral("paragraph"),
        QStringLiteral("international"), QStringLiteral("considerations"),
        QStringLiteral("telecommunications"), QStringLiteral("responsibilities"),
        QStringLiteral("supercalifragilisticexpialidocious"), QStringLiteral("well-known"),
        QStringLiteral("input/output"), QStringLiteral("1990\u20132000"),
        QStringLiteral("(bracketed)"), QStringLiteral("word,"), QStringLiteral("end."),
        QStringLiteral("\u201cquoted\u201d"), QStringLiteral("10\u00a0km"),
        QStringLiteral("中文的句子，很长。"), QStringLiteral("「引号」"),
        QStringLiteral("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
    };
    QString text;
    if (random.bounded(8) == 0)
        text += QStringLiteral("  ");
    const int count = 1 + int(random.bounded(60));
    for (int i = 0; i < count; ++i) {
        text += words.at(int(random.bounded(words.size())));
        text += random.bounded(10) == 0 ? QStringLiteral("   ") : QStringLiteral(" ");
    }
    if (random.bounded(2) == 0)
        text.chop(1);
    return text;
}

const QString ladder = QStringLiteral(
    "Considerable administrative responsibilities accompany international "
    "telecommunications organizations everywhere, particularly regarding environmental "
    "considerations");

} // namespace

class TestLineBreaker : public QObject
{
    Q_OBJECT

private slots:
    // Exact lines, kinds and all, for the kinds of break.
    void breaksAsATable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qreal>("measure");
        QTest::addColumn<bool>("justify");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("one line") << QStringLiteral("short text") << qreal(20) << false
                                  << QStringList { QStringLiteral("short text|end") };
        QTest::newRow("blanks kept at the start, dropped at the end")
            << QStringLiteral("  two words  ") << qreal(20) << false
            << QStringList { QStringLiteral("  two words|end") };
        QTest::newRow("blanks only") << QStringLiteral("   ") << qreal(20) << false
                                     << QStringList { QStringLiteral("   |end") };
        QTest::newRow("after a slash") << QStringLiteral("read input/output files") << qreal(11)
                                       << false
                                       << QStringList { QStringLiteral("read input/|opportunity"),
                                                        QStringLiteral("output|space"),
                                                        QStringLiteral("files|end") };
        QTest::newRow("after a hyphen of the text")
            << QStringLiteral("a well-known result") << qreal(8) << false
            << QStringList { QStringLiteral("a well-|explicit"), QStringLiteral("known|space"),
                             QStringLiteral("result|end") };
        QTest::newRow("after a dash") << QStringLiteral("from 1990\u20132000 on") << qreal(10)
                                      << false
                                      << QStringList { QStringLiteral("from 1990\u2013|explicit"),
                                                       QStringLiteral("2000 on|end") };
        QTest::newRow("a no-break space holds")
            << QStringLiteral("page 10\u00a0km away") << qreal(9) << false
            << QStringList { QStringLiteral("page|space"), QStringLiteral("10\u00a0km|space"),
                             QStringLiteral("away|end") };
        QTest::newRow("an overlong word cut where the line is full")
            << QStringLiteral("a supercalifragilistic b") << qreal(8) << false
            << QStringList { QStringLiteral("a superc|emergency"),
                             QStringLiteral("alifragi|emergency"), QStringLiteral("listic b|end") };
        // Hyphenation off, but the word must be cut: at its points, with a
        // hyphen, where they take no more lines than cuts anywhere.
        QTest::newRow("an overlong word cut at its hyphenation points")
            << QStringLiteral("a supercalifragilistic b") << qreal(10) << false
            << QStringList { QStringLiteral("a super-|hyphen"),
                             QStringLiteral("califrag-|hyphen"), QStringLiteral("ilistic b|end") };
        QTest::newRow("ideographs, no line opening with a comma")
            << QStringLiteral("中文的句子，很长。引号测试") << qreal(5) << false
            << QStringList { QStringLiteral("中文的句|opportunity"),
                             QStringLiteral("子，很长。|opportunity"),
                             QStringLiteral("引号测试|end") };
    }
    void breaksAsATable()
    {
        QFETCH(QString, text);
        QFETCH(qreal, measure);
        QFETCH(bool, justify);
        QFETCH(QStringList, lines);
        const Broken broken = breakText(text, measure, justify, false);
        QCOMPARE(broken.lines, lines);
        QVERIFY(broken.result.totalFit);
    }

    // Closing punctuation never starts a line and opening punctuation never
    // ends one, at any measure.
    void keepsPunctuationWithItsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("Chinese") << QStringLiteral(
            "我们的系统，在很多情况下，都能正确地处理文本。「这是引号」（括号）结束。");
        QTest::newRow("Latin") << QStringLiteral("a (bracketed) word, \u201cquoted\u201d text.");
    }
    void keepsPunctuationWithItsText()
    {
        QFETCH(QString, text);
        const QString closing = QStringLiteral("，。、」）)\u201d,.");
        const QString opening = QStringLiteral("「（(\u201c");
        for (int measure = 3; measure <= 16; ++measure) {
            for (bool justify : { false, true }) {
                const Broken broken = breakText(text, measure, justify, false);
                QCOMPARE(rejoined(broken), text);
                // (A word wider than the line is cut anywhere.)
                for (int l = 1; l < broken.result.lines.size(); ++l) {
                    const BrokenLine &before = broken.result.lines[l - 1];
                    if (before.kind == BreakKind::Emergency)
                        continue;
                    QVERIFY2(!closing.contains(text.at(broken.result.lines[l].from)),
                             qPrintable(broken.lines.join(QLatin1Char('/'))));
                    QVERIFY2(!opening.contains(text.at(before.to - 1)),
                             qPrintable(broken.lines.join(QLatin1Char('/'))));
                }
            }
        }
    }

    // Long words, where hyphens save lines: never more than two hyphenated
    // lines in a row, and in ragged text hyphens only where they save a line.
    void noHyphenLadders_data()
    {
        QTest::addColumn<qreal>("measure");
        QTest::addColumn<bool>("justify");
        for (int measure : { 11, 15, 19, 20, 21, 22, 23, 26, 27, 28 }) {
            QTest::addRow("ragged %d", measure) << qreal(measure) << false;
            QTest::addRow("justified %d", measure) << qreal(measure) << true;
        }
    }
    void noHyphenLadders()
    {
        QFETCH(qreal, measure);
        QFETCH(bool, justify);
        const Broken broken = breakText(ladder, measure, justify, true);
        QVERIFY2(broken.mostInRow <= 2, qPrintable(broken.lines.join(QLatin1Char('/'))));
        QCOMPARE(rejoined(broken), ladder);
        for (const BrokenLine &line : broken.result.lines)
            QVERIFY(line.width <= measure + 1e-9);
        // (Words wider than the line are cut at their hyphenation points
        // either way.)
        const Broken plain = breakText(ladder, measure, justify, false);
        if (!justify && broken.hyphens > plain.hyphens)
            QVERIFY2(broken.lines.size() < plain.lines.size(),
                     qPrintable(broken.lines.join(QLatin1Char('/'))));
        // Never more lines than first-fit takes.
        QVERIFY(broken.lines.size() <= breakText(ladder, measure, justify, true, true).lines.size());
    }
    void laddersWithoutTheRule()
    {
        // The cases above need the rule: without it, fewer lines win.
        for (bool justify : { false, true }) {
            BreakOptions options;
            options.measure = options.firstMeasure = 23;
            options.justify = justify;
            options.hyphenate = true;
            options.mostHyphensInRow = 100;
            const BreakResult free = breakParagraph(ladder, Monospace(ladder), options);
            int inRow = 0;
            int most = 0;
            for (const BrokenLine &line : free.lines) {
                inRow = line.kind == BreakKind::Hyphen ? inRow + 1 : 0;
                most = qMax(most, inRow);
            }
            QVERIFY(most >= 3);
        }
    }

    // Ragged text that fits as well without hyphens gets none, where
    // first-fit hyphenates.
    void raggedTextFitsWithoutHyphens()
    {
        const QString text = QStringLiteral(
            "The committee reviewed the quarterly figures and found that operating costs "
            "remained within the approved budget, although transportation expenses rose "
            "considerably during the winter months.");
        const Broken firstFit = breakText(text, 28, false, true, true);
        QVERIFY(firstFit.hyphens > 0);
        const Broken broken = breakText(text, 28, false, true);
        QCOMPARE(broken.hyphens, 0);
        QCOMPARE(broken.lines.size(), firstFit.lines.size());
    }

    // Justified lines are set evenly: the loosest line stretches less than
    // the loosest of first-fit, and no line shrinks beyond its blanks' give.
    void justifiesTighterThanFirstFit()
    {
        const QString text = QStringLiteral(
            "In olden times when wishing still helped one, there lived a king whose daughters "
            "were all beautiful, but the youngest was so beautiful that the sun itself, which "
            "has seen so much, was astonished whenever it shone in her face.");
        // Where first-fit leaves a loose line that other breaks avoid, and
        // where it does not (the same loosest line).
        for (int measure : { 22, 25, 28, 30, 32, 35, 38, 40, 45 }) {
            const Broken firstFit = breakText(text, measure, true, false, true);
            const Broken broken = breakText(text, measure, true, false);
            const bool avoidable = measure == 22 || measure == 32 || measure == 38;
            QVERIFY2(avoidable ? broken.loosest < firstFit.loosest - 1
                               : broken.loosest <= firstFit.loosest + 1e-9,
                     qPrintable(QStringLiteral("%1: %2 against first-fit %3")
                                    .arg(measure)
                                    .arg(broken.loosest)
                                    .arg(firstFit.loosest)));
            QVERIFY(broken.lines.size() <= firstFit.lines.size());
            for (const BrokenLine &line : broken.result.lines)
                QVERIFY(line.ratio >= -1 - 1e-9);
        }
    }

    // A last line of one short word is avoided when the lines before can
    // give it company.
    void avoidsAShortLastLine()
    {
        const QString text = QStringLiteral("aaaa bbbb cccc dddd eeee ffff gg");
        // First-fit: "aaaa bbbb cccc" / "dddd eeee ffff" / "gg".
        const Broken firstFit = breakText(text, 14, false, false, true);
        QCOMPARE(firstFit.lines.last(), QStringLiteral("gg|end"));
        const Broken broken = breakText(text, 14, false, false);
        QCOMPARE(broken.lines.size(), 3);
        QVERIFY2(broken.result.lines.last().width > 14 * 0.25,
                 qPrintable(broken.lines.join(QLatin1Char('/'))));
    }

    // A justified paragraph's last line is drawn at its natural width, so it
    // never takes its blanks' shrink to fit.
    void lastLineIsNeverShrunk()
    {
        // 14 wide, 13.33 with its two blanks shrunk by a third.
        const Broken broken = breakText(QStringLiteral("aaaa bbbb cccc"), 13.5, true, false);
        QCOMPARE(broken.lines,
                 QStringList({ QStringLiteral("aaaa bbbb|space"), QStringLiteral("cccc|end") }));
        // Lines before it may shrink.
        const Broken shrunk
            = breakText(QStringLiteral("aaaa bbbb cccc dd"), 13.5, true, false);
        QCOMPARE(shrunk.lines,
                 QStringList({ QStringLiteral("aaaa bbbb cccc|space"), QStringLiteral("dd|end") }));
        QVERIFY(shrunk.result.lines.first().ratio < -0.5);
    }

    // The first line has a measure of its own (an indent).
    void firstLineHasItsOwnMeasure()
    {
        const Broken broken = breakText(QStringLiteral("aaa bbb ccc ddd"), 7, false, false,
                                        false, 3);
        QCOMPARE(broken.lines,
                 QStringList({ QStringLiteral("aaa|space"), QStringLiteral("bbb ccc|space"),
                               QStringLiteral("ddd|end") }));
    }

    // A paragraph beyond the bound is broken first-fit, with the work it
    // costs counted: measured pieces linear in the text.
    void longParagraphsFallBackToFirstFit()
    {
        QString text;
        for (int i = 0; i < 3000; ++i)
            text += QStringLiteral("word%1 ").arg(i % 10);
        BreakOptions options;
        options.measure = options.firstMeasure = 40;
        options.maximumOpportunities = 1000;
        const Monospace metrics(text);
        const BreakResult result = breakParagraph(text, metrics, options);
        QVERIFY(!result.totalFit);
        QVERIFY(metrics.calls <= 3 * 3000 + 10);
        QString again;
        for (const BrokenLine &line : result.lines) {
            QVERIFY(line.to - line.from <= 40);
            again += text.mid(line.from, line.to - line.from) + QLatin1Char(' ');
        }
        QCOMPARE(again, text);

        options.maximumOpportunities = 4000;
        const BreakResult total = breakParagraph(text, Monospace(text), options);
        QVERIFY(total.totalFit);
        QVERIFY(total.lines.size() <= result.lines.size());

        // A measure so wide that no break ever stops being a start: the
        // active breaks pass their bound, and first-fit takes over.
        options.measure = options.firstMeasure = 1e9;
        options.maximumActive = 200;
        const BreakResult wide = breakParagraph(text, Monospace(text), options);
        QVERIFY(!wide.totalFit);
        QCOMPARE(wide.lines.size(), 1);
    }

    // Every generated paragraph, at many measures and options, is broken
    // exactly as the breaker as first written breaks it, with a memo kept
    // across measures (as a fit tries sizes) and without one; the bounds on
    // opportunities and active breaks are crossed at the same place.
    void breaksAsTheReferenceDoes()
    {
        QRandomGenerator random(20261226);
        int compared = 0;
        int fallBacks = 0;
        for (int paragraph = 0; paragraph < 300; ++paragraph) {
            const QString text = generatedParagraph(random);
            BreakOptions options;
            options.justify = random.bounded(2) == 0;
            options.hyphenate = random.bounded(3) != 0;
            options.mostHyphensInRow = int(random.bounded(4));
            if (random.bounded(6) == 0)
                options.maximumActive = 2 + int(random.bounded(30));
            if (random.bounded(10) == 0)
                options.maximumOpportunities = int(random.bounded(60));
            const quint32 seed = random.generate();
            BreakMemo memo;
            for (int size = 0; size < 4; ++size) {
                // (A memo forgets its points when the language changes.)
                options.language = random.bounded(5) == 0 ? QStringLiteral("de-DE")
                                                          : QStringLiteral("en-US");
                options.measure = 4 + random.bounded(50.0);
                options.firstMeasure = random.bounded(3) == 0
                    ? qMax<qreal>(1, options.measure - random.bounded(10.0))
                    : options.measure;
                const Uneven metrics(text, seed, 1 + 0.1 * size);
                const BreakResult expected = referenceBreakParagraph(text, metrics, options);
                const BreakResult got
                    = breakParagraph(text, metrics, options, size % 2 == 0 ? &memo : nullptr);
                const QString where = QStringLiteral("paragraph %1 size %2: %3")
                                          .arg(paragraph)
                                          .arg(size)
                                          .arg(text);
                QVERIFY2(got.totalFit == expected.totalFit, qPrintable(where));
                QVERIFY2(got.lines.size() == expected.lines.size(), qPrintable(where));
                for (int l = 0; l < got.lines.size(); ++l) {
                    const BrokenLine &a = got.lines[l];
                    const BrokenLine &b = expected.lines[l];
                    QVERIFY2(a.from == b.from && a.to == b.to && a.kind == b.kind
                                 && a.width == b.width && a.ratio == b.ratio,
                             qPrintable(where + QStringLiteral(" line %1").arg(l)));
                }
                ++compared;
                fallBacks += expected.totalFit ? 0 : 1;
            }
        }
        // Both ways of breaking were compared.
        QVERIFY(fallBacks > 0 && fallBacks < compared);
    }

    // A font without a hyphen: no hyphenation points are taken.
    void noHyphenWhereTheFontHasNone()
    {
        BreakOptions options;
        options.measure = options.firstMeasure = 14;
        options.hyphenate = true;
        const BreakResult result = breakParagraph(ladder, Monospace(ladder, false), options);
        for (const BrokenLine &line : result.lines)
            QVERIFY(line.kind != BreakKind::Hyphen);
    }
};

QTEST_GUILESS_MAIN(TestLineBreaker)
#include "tst_linebreaker.moc"
