#include "textlayout.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPaintDevice>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>

#include "fonts/embeddedfont.h"
#include "hyphenation.h"
#include "text/bidi.h"
#include "text/linebreaker.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace lumopdf {

namespace {

// A paint device that exists only for its resolution: fonts resolved for it
// measure in points.
class PointDevice : public QPaintDevice
{
public:
    QPaintEngine *paintEngine() const override { return nullptr; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 72;
        case PdmWidth:
        case PdmHeight:
            return 10000;
        case PdmWidthMM:
        case PdmHeightMM:
            return 3528;
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        }
        return 0;
    }
};

// One per thread: layouts are measured and drawn on many threads at once,
// and a paint device is no object to share between them.
PointDevice &pointDevice()
{
    thread_local PointDevice device;
    return device;
}

// The caches that lumopdf keeps across fixes are shared by every thread
// that lays out text; they are guarded by std::mutex rather than QMutex
// because ThreadSanitizer follows the former (Qt 5's contended QMutex waits
// in code it cannot see, and its reports there are false).
struct FamilyCache
{
    std::mutex mutex;
    QHash<QString, QString> installed; // normalised key -> family
    QHash<QString, QString> resolved; // font name -> family
};

FamilyCache &familyCache()
{
    static FamilyCache cache;
    return cache;
}

} // namespace

QString resolveFamily(const QString &fontName, bool *bold, bool *italic)
{
    const FontName parsed = parseFontName(fontName);
    const QString &name = parsed.base;
    if (bold)
        *bold = parsed.bold;
    if (italic)
        *italic = parsed.italic;

    FamilyCache &cache = familyCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto known = cache.resolved.constFind(name);
    if (known != cache.resolved.constEnd())
        return known.value();
    if (cache.installed.isEmpty()) {
        const QStringList families = QFontDatabase().families();
        // Qt names a family that several foundries make "Family [foundry]"
        // (the URW fonts: "P052 [urw]"); documents name the family alone,
        // and Qt takes the family alone too.
        for (QString family : families) {
            const int foundry = family.indexOf(QLatin1String(" ["));
            if (foundry > 0)
                family.truncate(foundry);
            if (!cache.installed.contains(fontNameKey(family)))
                cache.installed.insert(fontNameKey(family), family);
        }
    }

    // The family part, then without producers' suffixes and style words.
    QString key = fontNameKey(parsed.family);
    QString family = cache.installed.value(key);
    if (family.isEmpty()) {
        static const QRegularExpression styleWords(QStringLiteral(
            "(boldoblique|bolditalic|semibold|demibold|bold|italic|oblique|regular|roman|black|"
            "heavy|light|medium|book|condensed)+$"));
        static const QRegularExpression psSuffix(QStringLiteral("(psmt|mt|ps|std|pro)$"));
        QString stripped = key;
        stripped.remove(psSuffix);
        const QString withoutStyle = QString(stripped).remove(styleWords);
        if (!withoutStyle.isEmpty())
            stripped = withoutStyle;
        stripped.remove(psSuffix);
        family = cache.installed.value(stripped);
        key = stripped;
    }

    // A family of Type 1 or bitmap fonts only (TeX Live's Courier) cannot
    // be embedded as outlines: a stand-in of its kind is taken instead.
    if (!family.isEmpty() && outlineFontFile(family, false, false).isEmpty())
        family.clear();
    if (family.isEmpty()) {
        // No installed family of that name: fontconfig's choice for it (its
        // metric-compatible aliases), else one of its class.
        FontFace face;
        face.baseName = name;
        family = matchFamily(face);
    }
    if (family.isEmpty())
        family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    cache.resolved.insert(name, family);
    return family;
}

namespace {

// Layout and drawing work in 1/unitsPerPoint of a point: Qt's font engines
// take whole pixel sizes, so a font of 840 pixels drawn under a 1/100 scale
// is an exact 8.4-point Tf in the PDF. Very large text uses a coarser unit,
// as font engines do not take pixel sizes beyond some tens of thousands.
qreal unitsFor(qreal largestSize)
{
    return largestSize <= 400 ? 100 : 10;
}

// The pixel size, in layout units, of a run of `size` points at `scale`:
// rounded up, so that what is drawn is never smaller than asked for (the
// shrinking floor holds for the drawn size).
int pixelSizeFor(qreal size, qreal scale, qreal units)
{
    const qreal exact = qMax<qreal>(0.5, size * scale) * units;
    return qMax(1, int(std::ceil(exact - 1e-6)));
}

// Whether drawing `text` takes more than one glyph per character in its
// logical order, looked up in the font's cmap: letters that join (Arabic,
// Syriac, N'Ko, Mongolian) and scripts whose marks and vowel signs are
// reordered or stacked. The subsets that producers embed keep no layout
// tables, so their programs cannot shape such text: it is set in an
// installed font, which Qt shapes. Right-to-left text that does not join
// (Hebrew) only changes order, and the document's font draws it.
bool needsShaping(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        uint c = text.at(i).unicode();
        if (text.at(i).isHighSurrogate() && i + 1 < text.size()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        switch (QChar::joiningType(c)) {
        case QChar::Joining_Dual:
        case QChar::Joining_Right:
        case QChar::Joining_Left:
        case QChar::Joining_Causing:
            return true;
        default:
            break;
        }
        switch (QChar::script(c)) {
        case QChar::Script_Devanagari:
        case QChar::Script_Bengali:
        case QChar::Script_Gurmukhi:
        case QChar::Script_Gujarati:
        case QChar::Script_Oriya:
        case QChar::Script_Tamil:
        case QChar::Script_Telugu:
        case QChar::Script_Kannada:
        case QChar::Script_Malayalam:
        case QChar::Script_Sinhala:
        case QChar::Script_Tibetan:
        case QChar::Script_Myanmar:
        case QChar::Script_Khmer:
            return true;
        default:
            break;
        }
    }
    return false;
}

QFont baseFont(const TextRun &run, bool *bold, bool *italic)
{
    bool nameBold = false;
    bool nameItalic = false;
    QString family;
    if (!run.face.isEmpty()) {
        family = matchFamily(run.face);
        const FontClass cls = classify(run.face);
        nameBold = cls.bold;
        nameItalic = cls.italic;
    } else {
        family = resolveFamily(run.font, &nameBold, &nameItalic);
    }
    QFont font(family);
    if (!run.face.isEmpty()) {
        const QString style = matchStyleName(run.face, family);
        if (!style.isEmpty() && !(run.bold && !nameBold) && !(run.italic && !nameItalic))
            font.setStyleName(style);
    }
    *bold = run.bold || nameBold;
    *italic = run.italic || nameItalic;
    font.setBold(*bold);
    font.setItalic(*italic);
    font.setUnderline(run.underline);
    font.setStrikeOut(run.strikeout);
    if (run.stretch > 0)
        font.setStretch(run.stretch);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    // Ligatures would put glyphs such as "fi" into the PDF whose text is the
    // ligature's code point, which search and copy do not find. Without
    // shaping, Qt 5 sets text glyph by glyph: it would not join Arabic
    // letters either, so runs of such scripts are shaped.
    font.setStyleStrategy(needsShaping(run.text) ? QFont::PreferDefault : QFont::PreferNoShaping);
    return font;
}

} // namespace

QFont fontFor(const TextRun &run, qreal scale)
{
    bool bold = false;
    bool italic = false;
    QFont font = baseFont(run, &bold, &italic);
    font.setPointSizeF(qMax<qreal>(0.5, run.size * scale));
    return QFont(font, &pointDevice());
}

qreal drawnSize(qreal size, qreal scale, qreal largestSize)
{
    const qreal units = unitsFor(largestSize * scale);
    return pixelSizeFor(size, scale, units) / units;
}

struct TextLayout::Paragraph
{
    QString text;
    std::vector<int> runOf; // the run of each character
    Qt::Alignment align = Qt::AlignLeft;
    qreal firstLineIndent = 0;
    qreal lineIndent = 0;
    qreal runLeading = 0; // points, before the scale
    qreal spaceBefore = 0; // points, above it when it is not the first
    int emptyRun = 0; // the run whose font an empty paragraph takes
    // Read right to left (its first strong character says so), and the
    // bidirectional level of each character (text/bidi.h).
    bool rtl = false;
    std::vector<unsigned char> levels;
    int index = 0; // of the paragraph in its layout
};

struct TextLayout::Line
{
    int paragraph = 0;
    int from = 0; // characters of the paragraph's text
    int to = 0; // end, trailing blanks excluded
    bool hyphen = false; // a hyphen is drawn at the end
    bool last = false; // the paragraph's last line
    QPointF position; // of the line's left edge at its top, points
    qreal width = 0; // measured width, points
    qreal available = 0; // the width it was broken for
    qreal ascent = 0;
    qreal height = 0;
};

namespace {

// What Qt measures of an installed font at one pixel size, kept for every
// fix: Qt's engines keep no advances of unhinted glyphs, so each measuring
// call makes FreeType load every glyph again, which cost more than all else
// in a fix. Without shaping (see baseFont), Qt sets Latin text glyph by
// glyph and kerns each adjacent pair, so a piece's width is its characters'
// advances plus its pairs' kerning, both read from Qt once.
struct FontAdvances
{
    std::mutex mutex;
    QHash<QChar, qreal> chars;
    QHash<quint32, qreal> kerning; // first << 16 | second
    // Pieces Qt shapes as a whole (words and lines of other scripts than
    // Latin): each costs a shaping pass and a FreeType load of every glyph,
    // and a block fixed again, or the next block of the same text, asks for
    // the same words and lines.
    QHash<QString, qreal> pieces;
    int pieceChars = 0;
};

const int maximumCachedFonts = 64;
const int maximumCachedChars = 4096; // per font
const int maximumCachedPairs = 16384; // per font
const int maximumCachedPieces = 2048; // per font
const int maximumCachedPieceChars = 65536; // per font

struct FontAdvancesCache
{
    std::mutex mutex;
    QHash<QString, std::shared_ptr<FontAdvances>> fonts;
};

// The advances of `font` (pixel size set, for the point device).
std::shared_ptr<FontAdvances> advancesOf(const QFont &font)
{
    static FontAdvancesCache cache;
    const QString key = font.toString() + QLatin1Char('\n') + QString::number(font.hintingPreference())
        + QLatin1Char('\n') + QString::number(int(font.styleStrategy()))
        + QLatin1Char('\n') + QString::number(int(font.kerning()));
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto known = cache.fonts.constFind(key);
    if (known != cache.fonts.constEnd())
        return known.value();
    // Bounded: a service sees many sizes, and requests choose the text (at
    // most some 75 MB of advances, pairs and pieces in all). Measurements in use
    // keep theirs.
    if (cache.fonts.size() >= maximumCachedFonts)
        cache.fonts.clear();
    return cache.fonts.insert(key, std::make_shared<FontAdvances>()).value();
}

// Whether Qt sets `c` on its own, kerned only with its neighbours: no
// shaping, no cluster with what follows. Latin and the common characters
// only: Qt takes one font engine for both, while a piece of another script
// sets its blanks and punctuation in that script's engine, which may fall
// back to other fonts than the one that measured them alone.
bool setAlone(QChar c)
{
    if (c.isSurrogate())
        return false;
    switch (c.script()) {
    case QChar::Script_Common:
    case QChar::Script_Latin:
        break;
    default:
        return false;
    }
    switch (c.category()) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

// One run's font measured at the run's own size (in the finest unit that
// size takes): the advances of its characters and of the pieces of text
// asked for, kept for every scale the run is laid out at. Building a font
// at a new size makes FreeType load each glyph again, which once cost more
// than all else in a fix; unhinted advances grow linearly with the size, so
// one measurement serves every size.
struct RunMeasure
{
    QString key; // what the measurement depends on (see keyOf)
    QFont font; // pixel size `pixels`, for the point device
    std::unique_ptr<QFontMetricsF> metrics;
    qreal pixels = 0;
    QString family;
    // The document's font program the run is drawn with, or null.
    std::shared_ptr<const internal::EmbeddedFont> embedded;
    bool hasHyphen = true; // false: the document's font has none to draw
    qreal ascent = 0;
    qreal descent = 0;
    qreal leading = 0;
    QHash<QChar, qreal> chars;
    QHash<quint32, qreal> kerning;
    QHash<QString, qreal> pieces;
    // The installed font's, shared by every fix; null with `embedded`.
    std::shared_ptr<FontAdvances> shared;

    qreal charAdvance(QChar c)
    {
        auto it = chars.constFind(c);
        if (it != chars.constEnd())
            return it.value();
        if (embedded)
            return chars.insert(c, embedded->advance(c) * pixels / 1000).value();
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            const auto known = shared->chars.constFind(c);
            if (known != shared->chars.constEnd())
                return chars.insert(c, known.value()).value();
        }
        const qreal advance = metrics->horizontalAdvance(c);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->chars.size() >= maximumCachedChars)
                shared->chars.clear();
            shared->chars.insert(c, advance);
        }
        return chars.insert(c, advance).value();
    }
    // What Qt moves the second of two adjacent characters by.
    qreal kern(QChar first, QChar second)
    {
        const quint32 pair = quint32(first.unicode()) << 16 | second.unicode();
        auto it = kerning.constFind(pair);
        if (it != kerning.constEnd())
            return it.value();
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            const auto known = shared->kerning.constFind(pair);
            if (known != shared->kerning.constEnd())
                return kerning.insert(pair, known.value()).value();
        }
        const QChar both[2] = { first, second };
        // Exact: advances are whole 1/64 pixels.
        const qreal value = metrics->horizontalAdvance(QString(both, 2)) - charAdvance(first)
            - charAdvance(second);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->kerning.size() >= maximumCachedPairs)
                shared->kerning.clear();
            shared->kerning.insert(pair, value);
        }
        return kerning.insert(pair, value).value();
    }
    // A piece of one run. A document's font is set without kerning, as the
    // codes are written one after the other.
    qreal width(const QString &text, int from, int length)
    {
        if (embedded) {
            qreal w = 0;
            for (int i = from; i < from + length; ++i)
                w += charAdvance(text.at(i));
            return w;
        }
        if (length == 1)
            return charAdvance(text.at(from));
        bool alone = true;
        for (int i = from; alone && i < from + length; ++i)
            alone = setAlone(text.at(i));
        if (alone) {
            qreal w = charAdvance(text.at(from));
            for (int i = from + 1; i < from + length; ++i)
                w += kern(text.at(i - 1), text.at(i)) + charAdvance(text.at(i));
            return w;
        }
        // The breaker asks for the same words and gaps at every scale tried.
        // Bounded, as a paragraph of unusual pieces could fill it.
        if (pieces.size() > 65536)
            pieces.clear();
        const QString piece = text.mid(from, length);
        auto it = pieces.constFind(piece);
        if (it != pieces.constEnd())
            return it.value();
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            const auto known = shared->pieces.constFind(piece);
            if (known != shared->pieces.constEnd())
                return pieces.insert(piece, known.value()).value();
        }
        const qreal advance = metrics->horizontalAdvance(piece);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->pieces.size() >= maximumCachedPieces
                || shared->pieceChars + length > maximumCachedPieceChars) {
                shared->pieces.clear();
                shared->pieceChars = 0;
            }
            if (length <= maximumCachedPieceChars) {
                shared->pieces.insert(piece, advance);
                shared->pieceChars += length;
            }
        }
        return pieces.insert(piece, advance).value();
    }

    static QString keyOf(const TextRun &run)
    {
        return run.font + QLatin1Char('\n') + run.face.baseName + QLatin1Char('\n')
            + QString::number(quintptr(run.face.program.get())) + QLatin1Char('\n')
            + QString::number(run.size, 'g', 12) + QLatin1Char('\n')
            + QString::number(int(run.bold) | int(run.italic) << 1 | int(run.underline) << 2
                              | int(run.strikeout) << 3 | int(run.superscript) << 4
                              | int(run.subscript) << 5)
            + QLatin1Char('\n') + QString::number(run.stretch) + QLatin1Char('\n') + run.text;
    }

    explicit RunMeasure(const TextRun &run) : key(keyOf(run))
    {
        bool bold = false;
        bool italic = false;
        QFont base = baseFont(run, &bold, &italic);
        base.setPixelSize(pixelSizeFor(run.size, 1.0, unitsFor(run.size)));
        font = QFont(base, &pointDevice());
        pixels = font.pixelSize();
        // Raised and lowered text is set at two thirds of the size (as Qt's
        // own text layout and the page writer set it), so it is measured
        // there too; its line keeps the full size's ascent and descent.
        const QFontMetricsF full(font);
        QFont measured = font;
        if (run.superscript || run.subscript)
            measured.setPixelSize(qMax(1, font.pixelSize() * 2 / 3));
        metrics = std::make_unique<QFontMetricsF>(measured);
        family = QFontInfo(font).family();
        // The document's own font where its program holds every character
        // of the run.
        if (run.face.program && !run.underline && !run.strikeout && !run.superscript
            && !run.subscript) {
            QString text = run.text;
            for (const QChar c : { QChar(QLatin1Char('\r')), QChar(QLatin1Char('\n')),
                                   QChar(QChar::ParagraphSeparator), QChar(QChar::LineSeparator) })
                text.remove(c);
            if (!needsShaping(text) && run.face.program->covers(text)) {
                embedded = run.face.program;
                family = run.face.program->name();
            }
        }
        ascent = embedded ? embedded->ascent() * pixels / 1000 : full.ascent();
        descent = embedded ? embedded->descent() * pixels / 1000 : full.descent();
        leading = embedded ? 0 : full.leading();
        if (!embedded)
            shared = advancesOf(measured);
        else
            hasHyphen = embedded->covers(QStringLiteral("-"));
    }
};

} // namespace

class RunMeasures
{
public:
    // The measurement of `run`, the `index`th of its list: made again when
    // the run is not the one measured there before.
    std::shared_ptr<RunMeasure> of(int index, const TextRun &run)
    {
        if (size_t(index) >= m_runs.size())
            m_runs.resize(size_t(index) + 1);
        std::shared_ptr<RunMeasure> &measure = m_runs[size_t(index)];
        if (!measure || measure->key != RunMeasure::keyOf(run)) {
            measure = std::make_shared<RunMeasure>(run);
            m_paragraphs.clear(); // of other text
        }
        return measure;
    }

    // What laying out the runs' paragraphs finds at one size and holds at
    // every other, shared by the layouts of the runs with and without
    // hyphens: the breaker's findings, and the width of each piece of one
    // run at the run's measured size (by from << 32 | length), which every
    // scale takes in proportion.
    // And the lines it was broken into at each size and measure it was
    // laid out at: a fit comes back to sizes (the second fit of a block,
    // without the limit on its last baseline, tries many the first tried),
    // and the drawn layout is of a size the fit has broken.
    struct Broken
    {
        qreal scale = 0;
        text::BreakOptions options;
        text::BreakResult result;
    };
    struct ParagraphMemo
    {
        text::BreakMemo breaks;
        std::unordered_map<quint64, qreal> widths;
        std::vector<Broken> broken;
    };
    ParagraphMemo &paragraph(int index)
    {
        if (size_t(index) >= m_paragraphs.size())
            m_paragraphs.resize(size_t(index) + 1);
        return m_paragraphs[size_t(index)];
    }

private:
    std::vector<std::shared_ptr<RunMeasure>> m_runs;
    std::vector<ParagraphMemo> m_paragraphs;
};

std::shared_ptr<RunMeasures> makeRunMeasures()
{
    return std::make_shared<RunMeasures>();
}

// A run's font at one layout's scale: what it measures is the run's
// measurement, in proportion to the sizes.
struct TextLayout::RunFont
{
    QFont font; // pixel size in layout units, for the point device
    std::shared_ptr<RunMeasure> measure;
    qreal factor = 1; // this size to the measured one
    qreal space = 0; // width of a blank, layout units
    qreal hyphen = 0; // < 0: the font has no hyphen to draw
    QString family;
    // The document's font program the run is drawn with, or null.
    std::shared_ptr<const internal::EmbeddedFont> embedded;
    qreal pixels = 0; // the size, layout units

    qreal charAdvance(QChar c) const { return measure->charAdvance(c) * factor; }
    qreal width(const QString &text, int from, int length) const
    {
        return measure->width(text, from, length) * factor;
    }
    qreal ascent() const { return measure->ascent * factor; }
    qreal descent() const { return measure->descent * factor; }
    qreal leading() const { return measure->leading * factor; }
};

TextLayout::TextLayout(const QVector<TextRun> &runs, qreal scale)
    : TextLayout(runs, scale, LayoutOptions())
{ }

TextLayout::TextLayout(const QVector<TextRun> &runs, qreal scale, const LayoutOptions &options)
    : m_runs(runs), m_options(options)
{
    if (!m_options.measures)
        m_options.measures = makeRunMeasures();
    for (int r = 0; r < runs.size(); ++r) {
        auto runFont = std::make_unique<RunFont>();
        runFont->measure = m_options.measures->of(r, runs[r]);
        runFont->family = runFont->measure->family;
        runFont->embedded = runFont->measure->embedded;
        m_fonts.push_back(std::move(runFont));
    }
    setRunScale(scale);

    // Paragraphs: a line feed inside a run's text ends one.
    m_paragraphs.emplace_back(std::make_unique<Paragraph>());
    bool started = false;
    for (int r = 0; r < runs.size(); ++r) {
        QString text = runs[r].text;
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        text.replace(QChar::LineSeparator, QLatin1Char('\n'));
        for (const QChar c : text) {
            if (c == QLatin1Char('\n')) {
                m_paragraphs.emplace_back(std::make_unique<Paragraph>());
                started = false;
                continue;
            }
            Paragraph &paragraph = *m_paragraphs.back();
            if (!started) {
                const TextRun &first = runs[r];
                paragraph.align = first.align;
                paragraph.firstLineIndent = first.firstLineIndent;
                paragraph.lineIndent = first.lineIndent;
                paragraph.runLeading = first.leading > 0 ? first.leading : 0;
                paragraph.spaceBefore = qMax<qreal>(0, first.paragraphSpacing);
                started = true;
            }
            paragraph.text += c == QLatin1Char('\t') ? QLatin1Char(' ') : c;
            paragraph.runOf.push_back(r);
        }
    }
    // An empty paragraph still takes a line, in the font of the run it is in.
    int lastRun = 0;
    for (const std::unique_ptr<Paragraph> &paragraph : m_paragraphs) {
        paragraph->index = int(&paragraph - m_paragraphs.data());
        paragraph->rtl = text::isRightToLeft(paragraph->text);
        bool mixed = paragraph->rtl;
        for (const QChar c : paragraph->text) {
            const QChar::Direction d = c.direction();
            mixed = mixed || d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN;
        }
        // Left-to-right text without a right-to-left character is shown in
        // its logical order: no levels needed.
        if (mixed)
            paragraph->levels = text::bidiLevels(paragraph->text, paragraph->rtl);
        if (!paragraph->runOf.empty())
            lastRun = paragraph->runOf.back();
        paragraph->emptyRun = lastRun;
    }
}

TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout &&) noexcept = default;
TextLayout &TextLayout::operator=(TextLayout &&) noexcept = default;

void TextLayout::setScale(qreal scale)
{
    if (scale != m_scale)
        setRunScale(scale);
    m_lines.clear();
    m_hyphens = 0;
    m_height = 0;
    m_spacing = 0;
}

void TextLayout::setRunScale(qreal scale)
{
    m_scale = scale;
    qreal largest = 0;
    for (const TextRun &run : qAsConst(m_runs))
        largest = qMax(largest, run.size);
    m_units = unitsFor(largest * scale);
    for (int r = 0; r < m_runs.size(); ++r) {
        RunFont &runFont = *m_fonts[size_t(r)];
        const RunMeasure &measure = *runFont.measure;
        // A font at this size only for drawing: it is never measured.
        QFont font = measure.font;
        font.setPixelSize(pixelSizeFor(m_runs[r].size, scale, m_units));
        runFont.font = QFont(font, &pointDevice());
        runFont.pixels = runFont.font.pixelSize();
        runFont.factor = runFont.pixels / measure.pixels;
        runFont.space = runFont.charAdvance(QLatin1Char(' '));
        runFont.hyphen = measure.hasHyphen ? runFont.charAdvance(QLatin1Char('-')) : -1;
    }
}

qreal TextLayout::advance(const Paragraph &paragraph, int from, int to) const
{
    // Measured piece by piece of one run, so kerning inside a piece counts.
    // Pieces are of at most 256 characters: Qt measures in 26.6 fixed point,
    // which a long piece at the fine layout unit would overflow.
    const int longest = 256;
    qreal width = 0;
    int start = from;
    while (start < to) {
        const int run = paragraph.runOf[size_t(start)];
        int end = start + 1;
        while (end < to && end - start < longest && paragraph.runOf[size_t(end)] == run)
            ++end;
        if (end < to && end - start == longest && paragraph.text.at(end - 1).isHighSurrogate())
            --end;
        const RunFont &font = *m_fonts[size_t(run)];
        std::unordered_map<quint64, qreal> &widths
            = m_options.measures->paragraph(paragraph.index).widths;
        if (widths.empty())
            widths.reserve(size_t(paragraph.text.size()) / 2 + 16);
        else if (widths.size() > 65536)
            widths.clear(); // bounded, as the text comes from requests
        const quint64 key = quint64(start) << 32 | quint64(end - start);
        auto known = widths.find(key);
        if (known == widths.end())
            known = widths
                        .emplace(key, font.measure->width(paragraph.text, start, end - start))
                        .first;
        width += known->second * font.factor;
        start = end;
    }
    return width;
}

qreal TextLayout::layout(qreal width)
{
    return layoutLines(width, true);
}

qreal TextLayout::layoutLines(qreal width, bool horizontal)
{
    m_lines.clear();
    m_items.clear();
    m_width = width;
    m_hyphens = 0;
    // Every paragraph's memo made before any is handed to the breaker.
    m_options.measures->paragraph(int(m_paragraphs.size()) - 1);
    const qreal units = m_units;
    qreal y = 0; // top of the next line, points
    bool haveBaseline = false;
    qreal baseline = 0;
    qreal pitch = 0; // distance from the last baseline to the next one
    qreal bottom = 0;

    for (int p = 0; p < int(m_paragraphs.size()); ++p) {
        const Paragraph &paragraph = *m_paragraphs[size_t(p)];
        const QString &text = paragraph.text;
        const int length = text.size();
        std::vector<Line> lines;
        // The paragraph's lines, chosen as a whole (text/linebreaker.h),
        // measured in layout units with the runs' fonts.
        class Measured : public text::ParagraphMetrics
        {
        public:
            Measured(const TextLayout &layout, const Paragraph &paragraph)
                : m_layout(layout), m_paragraph(paragraph)
            { }
            qreal advance(int from, int to) const override
            {
                // Single characters, as a long word is cut, from the cache.
                if (to == from + 1)
                    return m_layout.m_fonts[size_t(m_paragraph.runOf[size_t(from)])]->charAdvance(
                        m_paragraph.text.at(from));
                return m_layout.advance(m_paragraph, from, to);
            }
            qreal hyphenWidth(int at) const override
            {
                return m_layout.m_fonts[size_t(m_paragraph.runOf[size_t(at - 1)])]->hyphen;
            }

        private:
            const TextLayout &m_layout;
            const Paragraph &m_paragraph;
        };
        text::BreakOptions breaking;
        breaking.firstMeasure
            = qMax<qreal>(1, width - paragraph.lineIndent - paragraph.firstLineIndent) * units;
        breaking.measure = qMax<qreal>(1, width - paragraph.lineIndent) * units;
        breaking.justify = (paragraph.align & Qt::AlignJustify) == Qt::AlignJustify;
        breaking.hyphenate = m_options.hyphenate;
        breaking.language = m_options.language;
        RunMeasures::ParagraphMemo &memo = m_options.measures->paragraph(p);
        const text::BreakResult *found = nullptr;
        for (const RunMeasures::Broken &known : memo.broken)
            if (known.scale == m_scale && known.options.firstMeasure == breaking.firstMeasure
                && known.options.measure == breaking.measure
                && known.options.justify == breaking.justify
                && known.options.hyphenate == breaking.hyphenate
                && known.options.language == breaking.language) {
                found = &known.result;
                break;
            }
        if (!found) {
            if (memo.broken.size() >= 64)
                memo.broken.clear(); // bounded, as requests choose the sizes
            RunMeasures::Broken made;
            made.scale = m_scale;
            made.options = breaking;
            made.result = text::breakParagraph(text, Measured(*this, paragraph), breaking,
                                               &memo.breaks);
            memo.broken.push_back(std::move(made));
            found = &memo.broken.back().result;
        }
        const text::BreakResult &broken = *found;
        bool firstLine = true;
        for (const text::BrokenLine &brokenLine : broken.lines) {
            Line line;
            line.paragraph = p;
            line.from = brokenLine.from;
            line.to = brokenLine.to;
            line.hyphen = brokenLine.kind == text::BreakKind::Hyphen;
            line.available = (firstLine ? breaking.firstMeasure : breaking.measure) / units;
            m_hyphens += line.hyphen ? 1 : 0;
            lines.push_back(line);
            firstLine = false;
        }
        lines.back().last = true;

        // Vertical placement, from the fonts of each line.
        firstLine = true;
        for (Line &line : lines) {
            qreal ascent = 0;
            qreal descent = 0;
            qreal leading = 0;
            const auto take = [&](int run) {
                const RunFont &m = *m_fonts[size_t(run)];
                ascent = qMax(ascent, m.ascent());
                descent = qMax(descent, m.descent());
                leading = qMax(leading, m.leading());
            };
            if (line.from >= line.to)
                take(line.from < length ? paragraph.runOf[size_t(line.from)] : paragraph.emptyRun);
            for (int c = line.from; c < line.to; ++c)
                if (c == line.from || paragraph.runOf[size_t(c)] != paragraph.runOf[size_t(c - 1)])
                    take(paragraph.runOf[size_t(c)]);
            ascent /= units;
            descent /= units;
            leading /= units;
            line.ascent = ascent;
            line.height = ascent + descent + qMax<qreal>(0, leading);
            qreal top = y;
            if (haveBaseline && paragraph.runLeading > 0)
                top = baseline + paragraph.runLeading * m_scale - ascent;
            else if (haveBaseline)
                top = baseline + pitch - ascent;
            line.position = QPointF(0, top);
            if (horizontal) {
                const qreal indent
                    = paragraph.lineIndent + (firstLine ? paragraph.firstLineIndent : 0);
                line.width = (advance(paragraph, line.from, line.to)
                              + (line.hyphen
                                     ? m_fonts[size_t(paragraph.runOf[size_t(line.to - 1)])]->hyphen
                                     : 0))
                    / units;
                qreal offset = 0;
                const Qt::Alignment align = paragraph.align & Qt::AlignHorizontal_Mask;
                const bool stretched
                    = (align & Qt::AlignJustify) == Qt::AlignJustify && !line.last;
                if (align & Qt::AlignHCenter)
                    offset = (line.available - line.width) / 2;
                else if (align & Qt::AlignRight)
                    offset = line.available - line.width;
                else if (paragraph.rtl && !(align & Qt::AlignAbsolute) && !stretched)
                    offset = line.available - line.width; // left is the start: the right
                // A right-to-left paragraph's indents are on the right.
                const qreal start = paragraph.rtl ? width - indent - line.available : indent;
                line.position.setX(start + qMax<qreal>(0, offset));
            }
            baseline = top + ascent;
            haveBaseline = true;
            pitch = line.height;
            bottom = qMax(bottom, top + ascent + descent);
            y = top + line.height;
            firstLine = false;
        }
        for (Line &line : lines)
            m_lines.push_back(line);
    }
    m_height = bottom;
    spaceParagraphs();
    return m_height;
}

struct TextLayout::Item
{
    enum Kind : unsigned char { Box, Blank, Break, End };
    Kind kind = Box;
    qreal width = 0; // layout units; of a break: what breaking there adds
    qreal shrink = 0;
};

bool TextLayout::keepsLines(qreal ratio) const
{
    const qreal units = m_units;
    if (m_items.empty()) {
        // As the breaker sees the text: a box between break opportunities
        // (split at the dictionary's hyphenation points where the layout
        // uses them), a blank after it, a break without blank at a hyphen,
        // dash or slash or between ideographs.
        m_items.resize(m_paragraphs.size());
        for (size_t p = 0; p < m_paragraphs.size(); ++p) {
            const Paragraph &paragraph = *m_paragraphs[p];
            const QString &text = paragraph.text;
            std::vector<Item> &items = m_items[p];
            const RunMeasures::ParagraphMemo &memo = m_options.measures->paragraph(int(p));
            if (!memo.breaks.found) {
                // Blanks alone: the breaker found nothing to keep.
                m_items.clear();
                return false;
            }
            int end = text.size();
            while (end > 0 && text::isBreakingBlank(text.at(end - 1)))
                --end;
            const bool justify = (paragraph.align & Qt::AlignJustify) == Qt::AlignJustify;
            const bool points = m_options.hyphenate && memo.breaks.language == m_options.language;
            const auto piece = [&](size_t index, int from, int to) {
                if (to <= from)
                    return;
                int start = from;
                const std::vector<int> &first = memo.breaks.pieceFirst;
                if (points && to - from <= 64 && index < first.size() && first[index] >= 0) {
                    for (int k = 0; k < memo.breaks.pieceCount[index]; ++k) {
                        const int point = memo.breaks.points[size_t(first[index] + k)];
                        const qreal hyphen
                            = m_fonts[size_t(paragraph.runOf[size_t(point - 1)])]->hyphen;
                        if (point <= start || point >= to || hyphen < 0)
                            continue;
                        items.push_back({ Item::Box, advance(paragraph, start, point), 0 });
                        items.push_back({ Item::Break, hyphen, 0 });
                        start = point;
                    }
                }
                items.push_back({ Item::Box, advance(paragraph, start, to), 0 });
            };
            int from = 0;
            size_t index = 0;
            for (const text::BreakOpportunity &opportunity : memo.breaks.opportunities) {
                if (opportunity.end > end)
                    break;
                piece(index++, from, opportunity.end);
                if (opportunity.kind == text::BreakOpportunity::Space) {
                    const qreal blank = advance(paragraph, opportunity.end, opportunity.next);
                    items.push_back({ Item::Blank, blank, justify ? blank / 3 : 0 });
                } else if (opportunity.kind == text::BreakOpportunity::Ideographic) {
                    items.push_back({ Item::Blank, 0, 0 });
                } else {
                    items.push_back({ Item::Break, 0, 0 });
                }
                from = opportunity.next;
            }
            piece(index, from, end);
            items.push_back({ Item::End, 0, 0 });
        }
    }
    // Each line as full as it goes: the fewest lines, as widths only add up.
    const int lineCount = int(m_lines.size());
    int l = 0;
    for (size_t p = 0; p < m_paragraphs.size(); ++p) {
        const Paragraph &paragraph = *m_paragraphs[p];
        int lines = 0;
        while (l < lineCount && m_lines[size_t(l)].paragraph == int(p)) {
            ++lines;
            ++l;
        }
        const std::vector<Item> &items = m_items[p];
        const qreal first = qMax<qreal>(1, m_width - paragraph.lineIndent - paragraph.firstLineIndent)
            * units;
        const qreal other = qMax<qreal>(1, m_width - paragraph.lineIndent) * units;
        int set = 0;
        size_t i = 0;
        while (i < items.size()) {
            const qreal measure = (set == 0 ? first : other) + 1e-6;
            if (++set > lines)
                return false;
            qreal width = 0;
            qreal shrink = 0;
            size_t last = 0;
            bool found = false;
            bool ended = false;
            for (size_t j = i; j < items.size(); ++j) {
                const Item &item = items[j];
                const bool legal = item.kind == Item::Break || item.kind == Item::End
                    || (item.kind == Item::Blank && j > i && items[j - 1].kind == Item::Box);
                if (legal) {
                    const qreal wide = (width + (item.kind == Item::Break ? item.width : 0)) * ratio;
                    // The last line is set at its natural width.
                    if (wide - (item.kind == Item::End ? 0 : shrink * ratio) > measure)
                        break;
                    last = j;
                    found = true;
                    if (item.kind == Item::End) {
                        ended = true;
                        break;
                    }
                }
                if (item.kind != Item::Break) {
                    width += item.width;
                    shrink += item.shrink;
                }
            }
            if (!found)
                return false; // a line too full to set: no guess
            if (ended)
                break;
            i = last + 1;
            while (i < items.size() && items[i].kind != Item::Box && items[i].kind != Item::End)
                ++i;
        }
    }
    return true;
}

void TextLayout::spaceParagraphs()
{
    qreal offset = 0;
    int paragraph = 0;
    for (Line &line : m_lines) {
        for (; paragraph < line.paragraph; ++paragraph)
            offset += m_paragraphs[size_t(paragraph + 1)]->spaceBefore;
        line.position.ry() += offset;
    }
    m_height += offset;
    m_spacing = offset;
}

qreal TextLayout::firstBaseline() const
{
    return m_lines.empty() ? 0 : m_lines.front().position.y() + m_lines.front().ascent;
}

qreal TextLayout::lastBaseline() const
{
    return m_lines.empty() ? 0 : m_lines.back().position.y() + m_lines.back().ascent;
}

int TextLayout::lineCount() const
{
    return int(m_lines.size());
}

QVector<QRectF> TextLayout::lineRects() const
{
    QVector<QRectF> rects;
    for (const Line &line : m_lines) {
        const bool justified
            = (m_paragraphs[size_t(line.paragraph)]->align & Qt::AlignJustify) == Qt::AlignJustify
            && !line.last;
        rects.append(QRectF(line.position.x(), line.position.y(),
                            justified ? line.available : line.width, line.height));
    }
    return rects;
}

QStringList TextLayout::families() const
{
    QStringList families;
    for (const std::unique_ptr<RunFont> &font : m_fonts)
        if (!families.contains(font->family))
            families << font->family;
    return families;
}

QStringList TextLayout::runFamilies() const
{
    QStringList families;
    for (const std::unique_ptr<RunFont> &font : m_fonts)
        families << font->family;
    return families;
}

QVector<bool> TextLayout::embeddedRuns() const
{
    QVector<bool> embedded;
    for (const std::unique_ptr<RunFont> &font : m_fonts)
        embedded << bool(font->embedded);
    return embedded;
}

QVector<qreal> TextLayout::drawnSizes() const
{
    QVector<qreal> sizes;
    for (const std::unique_ptr<RunFont> &font : m_fonts)
        sizes << font->font.pixelSize() / m_units;
    return sizes;
}

void TextLayout::draw(QPainter *painter, const QPointF &topLeft) const
{
    draw(painter, topLeft, nullptr);
}

void TextLayout::draw(QPainter *painter, const QPointF &topLeft, QVector<PlacedText> *placed) const
{
    drawOrPlace(painter, topLeft, placed, false);
}

QVector<PlacedText> TextLayout::place(const QPointF &topLeft) const
{
    QVector<PlacedText> placed;
    drawOrPlace(nullptr, topLeft, &placed, true);
    return placed;
}

// With `installed`, the pieces in installed fonts go into `placed` as well,
// each of one run, and `painter` is not used.
void TextLayout::drawOrPlace(QPainter *painter, const QPointF &topLeft,
                             QVector<PlacedText> *placed, bool installed) const
{
    bool anyEmbedded = installed;
    for (const std::unique_ptr<RunFont> &font : m_fonts)
        anyEmbedded = anyEmbedded || font->embedded;
    if (painter) {
        painter->save();
        painter->setPen(Qt::black);
        // Layout units: whole pixel sizes that are exact fractions of a point.
        painter->scale(1 / m_units, 1 / m_units);
    }
    for (const Line &line : m_lines) {
        const Paragraph &paragraph = *m_paragraphs[size_t(line.paragraph)];
        if (line.to <= line.from)
            continue;
        QString text = paragraph.text.mid(line.from, line.to - line.from);
        if (line.hyphen)
            text += QLatin1Char('-');
        // Justified lines (all but a paragraph's last) spread their blanks.
        // A line without blanks (CJK text, broken between ideographs)
        // spreads the space between its characters instead.
        qreal spacing = 0;
        qreal letterSpacing = 0;
        if ((paragraph.align & Qt::AlignJustify) == Qt::AlignJustify && !line.last) {
            const int blanks = int(text.count(QLatin1Char(' ')));
            if (blanks > 0)
                spacing = (line.available - line.width) * m_units / blanks;
            // Not between letters that join or change order.
            else if (line.to - line.from > 1 && line.available > line.width
                     && paragraph.levels.empty())
                letterSpacing = (line.available - line.width) * m_units / (line.to - line.from - 1);
        }
        const QPointF lineOrigin = (topLeft + line.position) * m_units;
        // Characters [from, to) of the line's paragraph, `x` layout units in.
        const auto drawPiece = [&](int from, int to, bool hyphen, qreal x, bool rtl) {
            QString piece
                = paragraph.text.mid(from, to - from) + (hyphen ? QStringLiteral("-") : QString());
            if (installed) {
                const int run = paragraph.runOf[size_t(from)];
                const RunFont &font = *m_fonts[size_t(run)];
                PlacedText text;
                text.run = run;
                text.text = piece;
                text.installed = font.font;
                text.rightToLeft = rtl;
                text.wordSpacing = spacing / m_units;
                text.origin = topLeft + line.position + QPointF(x / m_units, line.ascent);
                text.size = font.pixels / m_units;
                const TextRun &r = m_runs[run];
                text.color = r.color.isValid() ? r.color : QColor(Qt::black);
                placed->append(text);
                return;
            }
            // A right-to-left piece (of one run) that is not shaped goes to
            // Qt as it is shown: reversed, mirrored and held left to right
            // by an override, so that the paragraph's levels decide and not
            // Qt's reading of the piece alone (which leaves a bracket
            // unmirrored where its pair is on another line). Shaped text
            // needs its logical order: Qt's shaper reverses and mirrors it.
            const bool shown = rtl
                && (m_fonts[size_t(paragraph.runOf[size_t(from)])]->font.styleStrategy()
                    & QFont::PreferNoShaping);
            if (shown) {
                QString visual(QChar(0x202D)); // left-to-right override
                for (int c = piece.size() - 1; c >= 0; --c) {
                    if (piece.at(c).isLowSurrogate() && c > 0 && piece.at(c - 1).isHighSurrogate()) {
                        visual += piece.mid(c - 1, 2);
                        --c;
                        continue;
                    }
                    visual += text::shownAt(piece.at(c), 1);
                }
                piece = visual + QChar(0x202C); // pop directional formatting
            }
            QVector<QTextLayout::FormatRange> formats;
            for (int c = from; c < to + (hyphen ? 1 : 0) + (shown ? 2 : 0); ++c) {
                const int run = paragraph.runOf[size_t(shown ? from : qMin(c, to - 1))];
                if (!formats.isEmpty()
                    && formats.back().format.property(QTextFormat::UserProperty).toInt() == run) {
                    ++formats.back().length;
                    continue;
                }
                QTextLayout::FormatRange range;
                range.start = c - from;
                range.length = 1;
                QFont font = m_fonts[size_t(run)]->font;
                if (spacing != 0) // shrunk lines (< 0) too
                    font.setWordSpacing(spacing);
                range.format.setFont(font);
                range.format.setProperty(QTextFormat::UserProperty, run);
                const TextRun &r = m_runs[run];
                range.format.setForeground(r.color.isValid() ? r.color : QColor(Qt::black));
                if (r.superscript)
                    range.format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
                else if (r.subscript)
                    range.format.setVerticalAlignment(QTextCharFormat::AlignSubScript);
                formats.append(range);
            }
            QTextLayout layout(piece, m_fonts[size_t(paragraph.runOf[size_t(from)])]->font,
                               &pointDevice());
            layout.setFormats(formats);
            // Kept past endLayout: else drawing shapes the text again, and
            // with it loads every glyph again.
            layout.setCacheEnabled(true);
            QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
            option.setTextDirection(rtl && !shown ? Qt::RightToLeft : Qt::LeftToRight);
            option.setWrapMode(QTextOption::NoWrap);
            option.setUseDesignMetrics(true);
            layout.setTextOption(option);
            layout.beginLayout();
            QTextLine textLine = layout.createLine();
            if (textLine.isValid()) {
                textLine.setLeadingIncluded(true);
                textLine.setLineWidth(qMax<qreal>(1, line.available * m_units * 2));
                // The baseline where the measured line put it.
                textLine.setPosition(QPointF(0, line.ascent * m_units - textLine.ascent()));
            }
            layout.endLayout();
            layout.draw(painter, lineOrigin + QPointF(x, 0));
        };
        // With a document's font in the layout, each run's piece goes where
        // the layout measured it, as it was measured.
        const auto blanksIn = [&](int from, int to) {
            int blanks = 0;
            for (int c = from; c < to; ++c)
                blanks += paragraph.text.at(c) == QLatin1Char(' ') ? 1 : 0;
            return blanks;
        };
        // A word of run `run` in the document's own font, `x` layout units
        // from the line's left edge.
        const auto placeWord = [&](int run, const QString &word, qreal x) {
            const RunFont &font = *m_fonts[size_t(run)];
            PlacedText text;
            text.font = font.embedded;
            text.origin = topLeft + line.position + QPointF(x / m_units, line.ascent);
            text.size = font.pixels / m_units;
            const TextRun &r = m_runs[run];
            text.color = r.color.isValid() ? r.color : QColor(Qt::black);
            text.codes = font.embedded->codes(word);
            if (!text.codes.isEmpty())
                placed->append(text);
        };
        const auto nextCharacter = [&](int at, int to) {
            return paragraph.text.at(at).isHighSurrogate() && at + 1 < to ? at + 2 : at + 1;
        };
        // Spread characters are placed one by one, each after the advances
        // of those before it: measuring every prefix of the line again (a
        // piece of Han text is measured whole, by Qt) would take time
        // growing with the square of its length.
        std::vector<qreal> spread;
        if (letterSpacing != 0) {
            spread.assign(size_t(line.to - line.from + 1), 0);
            for (int c = line.from; c < line.to;) {
                const int next = nextCharacter(c, line.to);
                const qreal at = spread[size_t(c - line.from)] + advance(paragraph, c, next);
                for (int k = c + 1; k <= next; ++k)
                    spread[size_t(k - line.from)] = at;
                c = next;
            }
        }
        const auto offset = [&](int to) {
            return (letterSpacing != 0 ? spread[size_t(to - line.from)]
                                       : advance(paragraph, line.from, to))
                + spacing * blanksIn(line.from, to) + letterSpacing * (to - line.from);
        };
        if (!paragraph.levels.empty()) {
            // Bidirectional text: the line's characters in the order they
            // are shown, cut into pieces of one run and one direction, each
            // a stretch of the logical text, set one after the other from
            // the left. The paragraph's levels decide, not those of the
            // line's text alone (a bracket opened on the line before). A right-to-left piece in a document's font is
            // written word by word, each word's codes in the order shown.
            const std::vector<int> order = text::visualOrder(paragraph.text, paragraph.levels,
                                                             line.from, line.to, paragraph.rtl);
            qreal x = 0;
            for (size_t k = 0; k < order.size();) {
                const int run = paragraph.runOf[size_t(order[k])];
                const bool odd = paragraph.levels[size_t(order[k])] & 1;
                size_t end = k + 1;
                while (end < order.size() && paragraph.runOf[size_t(order[end])] == run
                       && (paragraph.levels[size_t(order[end])] & 1) == odd
                       && order[end] == order[end - 1] + (odd ? -1 : 1))
                    ++end;
                const int from = odd ? order[end - 1] : order[k];
                const int to = (odd ? order[k] : order[end - 1]) + 1;
                const bool hyphen = line.hyphen && to == line.to;
                const RunFont &font = *m_fonts[size_t(run)];
                const qreal hyphenWidth = hyphen ? qMax<qreal>(0, font.hyphen) : 0;
                const qreal pieceWidth
                    = advance(paragraph, from, to) + hyphenWidth + spacing * blanksIn(from, to);
                if (!font.embedded || !placed) {
                    drawPiece(from, to, hyphen, x, odd);
                } else {
                    for (int w = from; w < to;) {
                        if (paragraph.text.at(w) == QLatin1Char(' ')) {
                            ++w;
                            continue;
                        }
                        int wordEnd = w;
                        while (wordEnd < to && paragraph.text.at(wordEnd) != QLatin1Char(' '))
                            ++wordEnd;
                        QString word = paragraph.text.mid(w, wordEnd - w);
                        if (hyphen && wordEnd == to)
                            word += QLatin1Char('-');
                        // Where the word starts, from the piece's left edge.
                        qreal at = advance(paragraph, from, w) + spacing * blanksIn(from, w);
                        if (odd) {
                            at = pieceWidth - at - advance(paragraph, w, wordEnd)
                                - (hyphen && wordEnd == to ? hyphenWidth : 0);
                            QString shown;
                            for (int c = word.size() - 1; c >= 0; --c)
                                shown += text::shownAt(word.at(c), 1);
                            word = shown;
                        }
                        placeWord(run, word, x + at);
                        w = wordEnd;
                    }
                }
                x += pieceWidth;
                k = end;
            }
            continue;
        }
        if (!anyEmbedded && letterSpacing == 0) {
            drawPiece(line.from, line.to, line.hyphen, 0, paragraph.rtl);
            continue;
        }
        if (!anyEmbedded) {
            // Spread characters, each where the layout puts it.
            for (int c = line.from; c < line.to;) {
                const int next = nextCharacter(c, line.to);
                drawPiece(c, next, line.hyphen && next == line.to, offset(c), false);
                c = next;
            }
            continue;
        }
        for (int from = line.from; from < line.to;) {
            const int run = paragraph.runOf[size_t(from)];
            int to = from + 1;
            while (to < line.to && paragraph.runOf[size_t(to)] == run)
                ++to;
            const bool hyphen = line.hyphen && to == line.to;
            const RunFont &font = *m_fonts[size_t(run)];
            if ((!font.embedded || !placed) && letterSpacing == 0) {
                drawPiece(from, to, hyphen, offset(from), false);
                from = to;
                continue;
            }
            if (!font.embedded || !placed) {
                for (int c = from; c < to;) {
                    const int next = nextCharacter(c, to);
                    drawPiece(c, next, hyphen && next == to, offset(c), false);
                    c = next;
                }
                from = to;
                continue;
            }
            // Word by word, each at its measured place.
            for (int w = from; w < to;) {
                if (paragraph.text.at(w) == QLatin1Char(' ')) {
                    ++w;
                    continue;
                }
                // Spread characters are placed one by one.
                int wordEnd = letterSpacing == 0 ? w : nextCharacter(w, to);
                while (wordEnd < to && paragraph.text.at(wordEnd) != QLatin1Char(' ')
                       && letterSpacing == 0)
                    ++wordEnd;
                QString word = paragraph.text.mid(w, wordEnd - w);
                if (hyphen && wordEnd == to)
                    word += QLatin1Char('-');
                placeWord(run, word, offset(w));
                w = wordEnd;
            }
            from = to;
        }
    }
    if (painter)
        painter->restore();
}

FitResult fitText(const QVector<TextRun> &runs, const QRectF &box, const FitOptions &options)
{
    qreal largest = 0;
    qreal smallest = 0;
    for (const TextRun &run : runs) {
        if (run.size <= 0)
            continue;
        largest = qMax(largest, run.size);
        smallest = smallest == 0 ? run.size : qMin(smallest, run.size);
    }
    const bool canBreak = options.hyphenate && canHyphenate(options.language);
    const bool justified
        = !runs.isEmpty() && (runs.first().align & Qt::AlignJustify) == Qt::AlignJustify;
    const qreal boxBottom = box.bottom();
    const qreal areaBottom = qMax(box.bottom(), options.maximumBottom);
    const std::shared_ptr<RunMeasures> measures
        = options.measures ? options.measures : makeRunMeasures();

    struct Trial
    {
        qreal scale = 1;
        bool hyphenated = false;
        qreal top = 0;
        qreal height = 0;
        int lines = 0;
        int hyphens = 0;
        qreal spacing = 0; // between paragraphs, the same at every scale
        qreal lastBaseline = 0; // page points
        // Of a fitting layout: the largest step at which its paragraphs
        // still take as many lines, as far as that can be told without
        // breaking them again; < 0 unknown.
        int keeps = -1;
        const FitOptions *options = nullptr;
        bool fits(qreal bottom) const
        {
            return top + height <= bottom + 0.01
                && (options->lastBaseline < 0
                    || lastBaseline <= options->lastBaselineAt(scale) + 0.01);
        }
    };
    // One layout with hyphens and one without, each set again at every
    // scale tried: the text's paragraphs, breaks and measured pieces are
    // found once.
    std::unique_ptr<TextLayout> layouts[2];
    // A size is laid out once: the search and the last resort come back
    // to sizes already tried.
    std::vector<Trial> tried;
    const auto measure = [&](qreal scale, bool hyphenate) {
        for (const Trial &known : tried)
            if (known.scale == scale && known.hyphenated == hyphenate)
                return known;
        std::unique_ptr<TextLayout> &made = layouts[hyphenate ? 1 : 0];
        if (!made) {
            LayoutOptions layoutOptions;
            layoutOptions.hyphenate = hyphenate;
            layoutOptions.language = options.language;
            layoutOptions.measures = measures;
            made = std::make_unique<TextLayout>(runs, scale, layoutOptions);
        } else {
            made->setScale(scale);
        }
        TextLayout &layout = *made;
        Trial trial;
        trial.scale = scale;
        trial.hyphenated = hyphenate;
        // Only heights are compared: the lines' widths are measured by the
        // layout that draws the chosen size (for text that Qt shapes, such
        // as Han or Arabic, measuring each line's width cost more than
        // breaking it).
        trial.height = layout.layoutLines(box.width(), false);
        trial.top = options.firstBaseline >= 0 ? options.firstBaseline - layout.firstBaseline()
                                               : box.top();
        trial.lines = layout.lineCount();
        trial.hyphens = layout.hyphenCount();
        trial.spacing = layout.paragraphSpacing();
        trial.lastBaseline = trial.top + layout.lastBaseline();
        trial.options = &options;
        const qreal steps = largest * unitsFor(largest);
        const int step = qRound(scale * steps);
        if (scale < 1 && trial.fits(areaBottom) && layout.keepsLines(1.0)) {
            // The lines break again above some size: the largest step
            // below full size that keeps them.
            int kept = step;
            int beyond = qRound(steps);
            while (beyond - kept > 1) {
                const int middle = kept + (beyond - kept) / 2;
                (layout.keepsLines(qreal(middle) / step) ? kept : beyond) = middle;
            }
            trial.keeps = kept;
        }
        tried.push_back(trial);
        return trial;
    };
    const auto result = [&](const Trial &trial, FitResult::Kind kind) {
        FitResult fit;
        fit.kind = kind;
        fit.scale = trial.scale;
        fit.height = trial.height;
        fit.hyphenated = trial.hyphenated;
        fit.lines = trial.lines;
        fit.hyphens = trial.hyphens;
        fit.box = QRectF(box.left(), trial.top, box.width(),
                         qMax(boxBottom, trial.top + trial.height) - trial.top);
        return fit;
    };
    // At the runs' own sizes: in the box, then grown into the area.
    const Trial plain = measure(1.0, false);
    if (plain.fits(boxBottom) || largest <= 0)
        return result(plain, FitResult::AsIs);
    Trial hyphenated;
    if (canBreak) {
        hyphenated = measure(1.0, true);
        if (justified && hyphenated.fits(boxBottom))
            return result(hyphenated, FitResult::AsIs);
    }
    if (plain.fits(areaBottom))
        return result(plain, FitResult::Grown);
    if (canBreak) {
        if (hyphenated.fits(boxBottom))
            return result(hyphenated, FitResult::AsIs);
        if (hyphenated.fits(areaBottom))
            return result(hyphenated, FitResult::Grown);
    }

    // The largest size that fits the area, on the grid of drawn sizes (the
    // largest run's size in whole layout units), then checked a tenth of a
    // point above, as a smaller size may break into more lines than a
    // larger one (then the search goes on above). A layout's lines keep
    // their breaks over some range of sizes, and with the same breaks the
    // text's bottom moves in proportion to the size (the paragraph spacing
    // aside): each attempt says at which size its own lines would just
    // fill the area, and the search tries that size next, inside the
    // bracket of sizes known to fit and known not to. Lines that fit and
    // would still fit at the size known not to must break into more lines
    // somewhere between: the fewest lines a paragraph can take at a size
    // are those that filling each line in turn gives, which its boxes and
    // blanks, measured once, tell for any size without breaking it again;
    // the search tries the largest size that keeps the lines and the one
    // above it. Where even that cannot be told, the bracket is halved.
    // Lines that do not fit even at the smallest size allowed send the
    // search there, where fewer lines may fit (else nothing does, and the
    // search is over at once rather than halving its way down). Where a
    // guess does not narrow the bracket, or after a few, it is halved.
    const qreal floor
        = qMin<qreal>(1.0, qMax(options.minimumScale, options.minimumSize / smallest));
    const qreal units = unitsFor(largest);
    const int top = qRound(largest * units); // scale 1, known not to fit
    const int bottom = qMin(top, int(std::ceil(floor * largest * units - 1e-6)));
    const int above = qMax(1, qRound(0.1 * units));
    const auto scaleOf = [&](int step) { return step / (largest * units); };
    const qreal fixedTop = options.firstBaseline >= 0 ? options.firstBaseline : box.top();
    // The largest step at which the lines of `trial`, taken at `step`,
    // would still fit the area; < 0 when they grow with no size.
    const auto filling = [&](const Trial &trial, int step) {
        const qreal fixed = fixedTop + trial.spacing;
        const qreal grows = trial.top + trial.height - fixed;
        if (grows <= 0)
            return -1;
        qreal exact = (areaBottom + 0.01 - fixed) / grows * step;
        if (options.lastBaseline >= 0) {
            // The last baseline moves in proportion too, and its limit
            // rises as the text shrinks.
            const qreal per = (trial.lastBaseline - fixed) / step
                + options.lastBaselineRise / (largest * units);
            if (per > 0)
                exact = qMin(exact,
                             (options.lastBaselineAt(0) + 0.01 - fixed) / per);
        }
        return exact < 0 ? -1 : int(std::floor(qMin<qreal>(exact, 1e9)));
    };
    // The largest step from `from` up that fits (-1: not even `from`), its
    // trial in `best`.
    const auto largestFitting = [&](bool hyphenate, const Trial &atFull, int from, Trial *best) {
        int low = from - 1; // fits, but for this one below the range
        int high = top; // does not fit
        Trial last = atFull; // the latest attempt, and its step
        int lastStep = top;
        bool lastFits = false;
        int guesses = 4; // guided attempts left; then only halving
        int predictions = 8; // of those guided by where lines break again
        const auto probe = [&](int step) {
            last = measure(scaleOf(step), hyphenate);
            lastStep = step;
            lastFits = last.fits(areaBottom);
            if (lastFits)
                *best = last;
            return lastFits;
        };
        if (from > bottom) {
            // Only worth a search when it beats what is known already.
            if (from >= top || !probe(from))
                return -1;
            low = from;
        } else {
            // Text set at scale s takes about s squared of its area at
            // full size: the search starts around that size.
            const qreal room = areaBottom - atFull.top;
            if (atFull.height > 0 && room > 0 && high - low > 1) {
                // (Not where that is full size: what keeps the text from
                // fitting there is its last baseline, which the guesses
                // below take into account.)
                const int guess = int(std::sqrt(room / atFull.height) * largest * units);
                if (guess < high - 1)
                    (probe(qMax(low + 1, guess)) ? low : high) = lastStep;
            }
        }
        for (;;) {
            while (high - low > 1) {
                int next = low + (high - low) / 2;
                const int filled = filling(last, lastStep);
                if (lastFits && last.keeps >= 0 && last.keeps < filled && last.keeps < high - 1
                    && predictions > 0) {
                    // The lines break again above `keeps`: that size, and
                    // the one above it, which takes more lines.
                    next = qMax(low + 1, last.keeps);
                    --predictions;
                } else if (guesses > 0) {
                    if (lastFits && filled < high - 1)
                        next = qMax(low + 1, filled);
                    else if (!lastFits && filled > low)
                        next = qMin(filled, high - 1);
                    else if (!lastFits && low < from)
                        next = from;
                    --guesses;
                }
                (probe(next) ? low : high) = next;
            }
            if (low < from)
                return -1;
            // A tenth of a point above, and on up while that fits.
            int stride = above;
            while (low + stride < top && probe(low + stride)) {
                low += stride;
                stride *= 2;
            }
            if (stride == above)
                return low;
            high = qMin(top, low + stride);
        }
    };
    Trial best;
    const int plainStep = largestFitting(false, plain, bottom, &best);
    bool found = plainStep >= 0;
    if (canBreak) {
        // Hyphenated where that makes the text larger (ragged text: by two
        // steps at least).
        Trial broken;
        const int from = plainStep < 0 ? bottom : plainStep + (justified ? 1 : 2);
        if (largestFitting(true, hyphenated, from, &broken) >= 0) {
            best = broken;
            found = true;
        }
    }
    if (found)
        return result(best, FitResult::Shrunk);
    best = measure(scaleOf(bottom), canBreak); // the box it would take at the floor
    FitResult fit = result(best, FitResult::DoesNotFit);
    fit.box.setHeight(best.height);
    return fit;
}

} // namespace lumopdf
