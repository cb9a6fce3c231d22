// The order in which a paragraph's characters are shown (pdf/text/bidi.h):
// a paragraph in logical order in, its direction and the line as shown from
// left to right out, mirrored brackets included.
#include "pdf/text/bidi.h"

#include <QtTest/QtTest>

using namespace lumopdf::text;

class TestBidi : public QObject
{
    Q_OBJECT

private slots:
    void showsLinesInVisualOrder_data()
    {
        QTest::addColumn<QString>("logical");
        QTest::addColumn<bool>("rtl");
        QTest::addColumn<QString>("shown");
        // Hebrew letters: right to left, words and letters reversed.
        QTest::newRow("hebrew") << QStringLiteral("אבג דהו") << true << QStringLiteral("והד גבא");
        // Digits inside right-to-left text keep their own order.
        QTest::newRow("hebrew with a number")
            << QStringLiteral("שנת 2024 היא") << true << QStringLiteral("איה 2024 תנש");
        // European digits after Arabic letters count as Arabic numbers, still
        // read left to right.
        QTest::newRow("arabic with a number")
            << QStringLiteral("سنة 2024") << true << QStringLiteral("2024 ةنس");
        QTest::newRow("latin inside hebrew")
            << QStringLiteral("אב abc גד") << true << QStringLiteral("דג abc בא");
        QTest::newRow("hebrew inside latin")
            << QStringLiteral("see אבג now") << false << QStringLiteral("see גבא now");
        // A neutral between the two directions takes the paragraph's.
        QTest::newRow("comma between directions")
            << QStringLiteral("אב, abc") << true << QStringLiteral("abc ,בא");
        // Brackets in right-to-left text are drawn mirrored.
        QTest::newRow("mirrored brackets")
            << QStringLiteral("א(ב)") << true << QStringLiteral("(ב)א");
        // A character outside the basic plane keeps its two halves in order.
        QTest::newRow("surrogate pair")
            << QStringLiteral("א\U0001F600ב") << true << QStringLiteral("ב\U0001F600א");
        // A blank at the line's end stays at the paragraph's end, on the right
        // of left-to-right text, not inside the Hebrew word.
        QTest::newRow("blank at the end")
            << QStringLiteral("abc אב ") << false << QStringLiteral("abc בא ");
        QTest::newRow("latin only") << QStringLiteral("plain (text)") << false
                                    << QStringLiteral("plain (text)");
    }
    void showsLinesInVisualOrder()
    {
        QFETCH(QString, logical);
        QFETCH(bool, rtl);
        QFETCH(QString, shown);
        QCOMPARE(isRightToLeft(logical), rtl);
        const std::vector<unsigned char> levels = bidiLevels(logical, rtl);
        QCOMPARE(int(levels.size()), logical.size());
        QCOMPARE(visualText(logical, levels, 0, logical.size(), rtl), shown);
    }

    // A paragraph's direction is its first strong character's.
    void findsTheParagraphsDirection_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("rtl");
        QTest::newRow("digits, then hebrew") << QStringLiteral("123 אב") << true;
        QTest::newRow("latin, then arabic") << QStringLiteral("abc سنة") << false;
        QTest::newRow("no strong character") << QStringLiteral("12, 34") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void findsTheParagraphsDirection()
    {
        QFETCH(QString, text);
        QFETCH(bool, rtl);
        QCOMPARE(isRightToLeft(text), rtl);
    }

    // Lines of one paragraph are shown each on its own: the second line of
    // a right-to-left paragraph holds its own words only, reversed.
    void showsEachLineOnItsOwn()
    {
        const QString paragraph = QStringLiteral("אב גד הו זח");
        const std::vector<unsigned char> levels = bidiLevels(paragraph, true);
        QCOMPARE(visualText(paragraph, levels, 0, 5, true), QStringLiteral("דג בא"));
        QCOMPARE(visualText(paragraph, levels, 6, 11, true), QStringLiteral("חז וה"));
    }
};

QTEST_APPLESS_MAIN(TestBidi)
#include "tst_bidi.moc"
