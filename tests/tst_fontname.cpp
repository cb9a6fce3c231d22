// What font names say: the names producers write, each read once here for
// every part of the PDF library (and the demo) that reads a font's name.
#include "pdf/fonts/fontname.h"

#include <QtTest/QtTest>

using lumopdf::FontName;

// Runs parseFontName over a table of names and compares the parts it returns: base name, subset
// tag, family, stem, weight, slant and kind. readsNames_data fills the table through one lambda
// and readsNames checks a row field by field. The declaration here lets FontName::Kind be stored
// in a QVariant, which a test data column needs, so it has to stand before the class.
Q_DECLARE_METATYPE(FontName::Kind)

class TestFontName : public QObject
{
    Q_OBJECT

private slots:
    void readsNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("stem");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<FontName::Kind>("kind");
        // Five neighbouring parameters are plain strings, so a swapped pair still compiles: keep
        // the order name, base, subset, family, stem, which is also the order of the columns.
        const auto row = [](const char *tag, const char *name, const char *base,
                            const char *subset, const char *family, const char *stem, bool bold,
                            bool italic, FontName::Kind kind) {
            QTest::newRow(tag) << QString::fromUtf8(name) << QString::fromUtf8(base)
                               << QString::fromUtf8(subset) << QString::fromUtf8(family)
                               << QString::fromUtf8(stem) << bold << italic << kind;
        };
        // Office suites: a subset tag and producers' suffixes.
        row("office bold", "ABCDEF+Arial-BoldMT", "Arial-BoldMT", "ABCDEF", "Arial", "Arial", true,
            false, FontName::Sans);
        // The family ends at the hyphen and keeps its "PS"; the stem drops that suffix too and
        // gives "TimesNewRoman".
        row("office italic", "QWERTY+TimesNewRomanPS-ItalicMT", "TimesNewRomanPS-ItalicMT",
            "QWERTY", "TimesNewRomanPS", "TimesNewRoman", false, true, FontName::Serif);
        row("comma style", "Arial,BoldItalic", "Arial,BoldItalic", "", "Arial", "Arial", true,
            true, FontName::Sans);
        // Without a hyphen or comma the family stays whole, while the stem loses "Black" and the
        // name counts as bold.
        row("style run into the family", "ArialBlack", "ArialBlack", "", "ArialBlack", "Arial",
            true, false, FontName::Sans);
        row("standard 14", "Helvetica-BoldOblique", "Helvetica-BoldOblique", "", "Helvetica",
            "Helvetica", true, true, FontName::Sans);
        row("demi", "URWBookman-Demi", "URWBookman-Demi", "", "URWBookman", "URWBookman", true,
            false, FontName::Serif);
        row("slanted", "Foo-Slanted", "Foo-Slanted", "", "Foo", "Foo", false, true,
            FontName::Unstated);
        // The name holds both "Sans" and "Mono"; Mono decides the kind.
        row("mono", "DejaVuSansMono-Oblique", "DejaVuSansMono-Oblique", "", "DejaVuSansMono",
            "DejaVuSansMono", false, true, FontName::Mono);
        // TeX's names carry weight and slant in letters before the size.
        row("tex bold", "BAAAAA+CMBX12", "CMBX12", "BAAAAA", "CMBX12", "CMBX12", true, false,
            FontName::Serif);
        row("tex italic", "CMTI10", "CMTI10", "", "CMTI10", "CMTI10", false, true,
            FontName::Serif);
        row("tex typewriter", "CMTT10", "CMTT10", "", "CMTT10", "CMTT10", false, false,
            FontName::Mono);
        row("ec sans", "SFSS1095", "SFSS1095", "", "SFSS1095", "SFSS1095", false, false,
            FontName::Sans);
        // A tag with nothing after it is not a tag: the name stays whole.
        row("only a tag", "ABCDEF+", "ABCDEF+", "", "ABCDEF+", "ABCDEF+", false, false,
            FontName::Unstated);
        // "Foo" is not six capital letters, so the plus sign belongs to the name.
        row("plus elsewhere", "Foo+Bar", "Foo+Bar", "", "Foo+Bar", "Foo+Bar", false, false,
            FontName::Unstated);
        // The blanks are gone from the base name as well, not just from the family.
        row("blanks around", "  Georgia-Italic ", "Georgia-Italic", "", "Georgia", "Georgia",
            false, true, FontName::Serif);
        row("empty", "", "", "", "", "", false, false, FontName::Unstated);
    }
    void readsNames()
    {
        QFETCH(QString, name);
        const FontName parsed = lumopdf::parseFontName(name);
        // QTEST compares with the column of the given name in the current row.
        QTEST(parsed.base, "base");
        QTEST(parsed.subsetTag, "tag");
        QTEST(parsed.family, "family");
        QTEST(parsed.stem, "stem");
        QTEST(parsed.bold, "bold");
        QTEST(parsed.italic, "italic");
        QTEST(parsed.kind, "kind");
    }
};

QTEST_APPLESS_MAIN(TestFontName)
#include "tst_fontname.moc"
