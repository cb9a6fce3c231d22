#include "textlayout.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtGui/QFontDatabase>
#include <QtGui/QPaintDevice>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>

#include <algorithm>
#include <cmath>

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

PointDevice &pointDevice()
{
    static PointDevice device;
    return device;
}

QString normalisedKey(const QString &name)
{
    QString key;
    for (const QChar c : name)
        if (c.isLetterOrNumber())
            key += c.toLower();
    return key;
}

// The first installed family of the list, by normalised key; empty if none.
QString firstInstalled(const QHash<QString, QString> &installed, const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        const QString family = installed.value(normalisedKey(candidate));
        if (!family.isEmpty())
            return family;
    }
    return QString();
}

struct FamilyCache
{
    QMutex mutex;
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
    QString name = fontName.trimmed();
    // A subset prefix: six capital letters and a plus sign.
    static const QRegularExpression subset(QStringLiteral("^[A-Z]{6}\\+"));
    name.remove(subset);

    const QString lower = name.toLower();
    const bool nameBold = lower.contains(QLatin1String("bold"))
        || lower.contains(QLatin1String("black")) || lower.contains(QLatin1String("heavy"))
        || lower.contains(QLatin1String("semibold")) || lower.contains(QLatin1String("demi"));
    const bool nameItalic = lower.contains(QLatin1String("italic"))
        || lower.contains(QLatin1String("oblique")) || lower.contains(QLatin1String("slanted"));
    if (bold)
        *bold = nameBold;
    if (italic)
        *italic = nameItalic;

    FamilyCache &cache = familyCache();
    QMutexLocker lock(&cache.mutex);
    const auto known = cache.resolved.constFind(name);
    if (known != cache.resolved.constEnd())
        return known.value();
    if (cache.installed.isEmpty()) {
        const QStringList families = QFontDatabase().families();
        for (const QString &family : families)
            cache.installed.insert(normalisedKey(family), family);
    }

    // The family part: before a style suffix, without PostScript suffixes.
    QString familyPart = name;
    const int cut = familyPart.indexOf(QRegularExpression(QStringLiteral("[-,]")));
    if (cut > 0)
        familyPart = familyPart.left(cut);
    QString key = normalisedKey(familyPart);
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

    const QStringList sans { QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                             QStringLiteral("DejaVu Sans") };
    const QStringList serif { QStringLiteral("Liberation Serif"), QStringLiteral("Tinos"),
                              QStringLiteral("DejaVu Serif") };
    const QStringList mono { QStringLiteral("Liberation Mono"), QStringLiteral("Cousine"),
                             QStringLiteral("DejaVu Sans Mono") };
    if (family.isEmpty()) {
        static const QHash<QString, int> aliases {
            { QStringLiteral("helvetica"), 0 },     { QStringLiteral("arial"), 0 },
            { QStringLiteral("arialnarrow"), 0 },   { QStringLiteral("swiss"), 0 },
            { QStringLiteral("verdana"), 0 },       { QStringLiteral("tahoma"), 0 },
            { QStringLiteral("segoeui"), 0 },       { QStringLiteral("calibri"), 0 },
            { QStringLiteral("frutiger"), 0 },      { QStringLiteral("univers"), 0 },
            { QStringLiteral("times"), 1 },         { QStringLiteral("timesnewroman"), 1 },
            { QStringLiteral("timesroman"), 1 },    { QStringLiteral("georgia"), 1 },
            { QStringLiteral("cambria"), 1 },       { QStringLiteral("garamond"), 1 },
            { QStringLiteral("palatino"), 1 },      { QStringLiteral("bookantiqua"), 1 },
            { QStringLiteral("minion"), 1 },        { QStringLiteral("courier"), 2 },
            { QStringLiteral("couriernew"), 2 },    { QStringLiteral("consolas"), 2 },
            { QStringLiteral("menlo"), 2 },         { QStringLiteral("monaco"), 2 },
            { QStringLiteral("lucidaconsole"), 2 },
        };
        int kind = aliases.value(key, -1);
        if (kind < 0) {
            if (key.contains(QLatin1String("mono")) || key.contains(QLatin1String("courier"))
                || key.contains(QLatin1String("code")) || key.contains(QLatin1String("consol")))
                kind = 2;
            else if ((key.contains(QLatin1String("serif")) && !key.contains(QLatin1String("sans")))
                     || key.contains(QLatin1String("times")) || key.contains(QLatin1String("roman"))
                     || key.contains(QLatin1String("song")) || key.contains(QLatin1String("ming"))
                     || key.contains(QLatin1String("garamond")))
                kind = 1;
            else
                kind = 0;
        }
        family = firstInstalled(cache.installed, kind == 2 ? mono : kind == 1 ? serif : sans);
    }
    if (family.isEmpty())
        family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    cache.resolved.insert(name, family);
    return family;
}

QFont fontFor(const TextRun &run, qreal scale)
{
    bool nameBold = false;
    bool nameItalic = false;
    const QString family = resolveFamily(run.font, &nameBold, &nameItalic);
    QFont font(family);
    font.setPointSizeF(qMax<qreal>(0.5, run.size * scale));
    font.setBold(run.bold || nameBold);
    font.setItalic(run.italic || nameItalic);
    font.setUnderline(run.underline);
    font.setStrikeOut(run.strikeout);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    // Ligatures would put glyphs such as "fi" into the PDF whose text is the
    // ligature's code point, which search and copy do not find. Without
    // shaping, Qt 5 sets Latin text glyph by glyph (scripts that need shaping
    // are shaped all the same).
    font.setStyleStrategy(QFont::PreferNoShaping);
    return QFont(font, &pointDevice());
}

struct TextLayout::Paragraph
{
    QTextLayout layout;
    Qt::Alignment align = Qt::AlignLeft;
    qreal firstLineIndent = 0;
    qreal lineIndent = 0;
    qreal leading = 0; // already scaled
};

TextLayout::TextLayout(const QVector<TextRun> &runs, qreal scale) : m_scale(scale)
{
    // Split the runs into paragraphs of format ranges.
    struct Piece
    {
        QString text;
        const TextRun *run;
    };
    std::vector<std::vector<Piece>> paragraphs(1);
    for (const TextRun &run : runs) {
        QString text = run.text;
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        const QStringList parts = text.split(QLatin1Char('\n'));
        for (int i = 0; i < parts.size(); ++i) {
            if (i > 0)
                paragraphs.emplace_back();
            paragraphs.back().push_back({ parts[i], &run });
        }
    }

    for (const std::vector<Piece> &pieces : paragraphs) {
        if (pieces.empty())
            continue;
        auto paragraph = std::make_unique<Paragraph>();
        const TextRun &first = *pieces.front().run;
        paragraph->align = first.align;
        paragraph->firstLineIndent = first.firstLineIndent;
        paragraph->lineIndent = first.lineIndent;
        paragraph->leading = first.leading > 0 ? first.leading * scale : 0;

        QString text;
        QVector<QTextLayout::FormatRange> formats;
        for (const Piece &piece : pieces) {
            QTextLayout::FormatRange range;
            range.start = text.size();
            range.length = piece.text.size();
            range.format.setFont(fontFor(*piece.run, scale));
            range.format.setForeground(piece.run->color.isValid() ? piece.run->color
                                                                  : QColor(Qt::black));
            if (piece.run->superscript)
                range.format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
            else if (piece.run->subscript)
                range.format.setVerticalAlignment(QTextCharFormat::AlignSubScript);
            text += piece.text;
            if (range.length > 0)
                formats.append(range);
        }
        paragraph->layout.setFont(fontFor(first, scale));
        paragraph->layout.setText(text);
        paragraph->layout.setFormats(formats);
        QTextOption option(paragraph->align);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setUseDesignMetrics(true);
        paragraph->layout.setTextOption(option);
        m_paragraphs.push_back(std::move(paragraph));
    }
}

TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout &&) noexcept = default;
TextLayout &TextLayout::operator=(TextLayout &&) noexcept = default;

qreal TextLayout::layout(qreal width)
{
    qreal y = 0; // top of the next line
    bool haveBaseline = false;
    qreal baseline = 0;
    qreal pitch = 0; // distance from the last baseline to the next one
    qreal bottom = 0;
    for (const std::unique_ptr<Paragraph> &paragraph : m_paragraphs) {
        QTextLayout &layout = paragraph->layout;
        layout.clearLayout();
        layout.beginLayout();
        bool firstLine = true;
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            const qreal indent
                = paragraph->lineIndent + (firstLine ? paragraph->firstLineIndent : 0);
            line.setLeadingIncluded(true);
            line.setLineWidth(qMax<qreal>(1, width - indent));
            qreal top = y;
            if (haveBaseline && paragraph->leading > 0)
                top = baseline + paragraph->leading - line.ascent();
            else if (haveBaseline)
                top = baseline + pitch - line.ascent();
            line.setPosition(QPointF(indent, top));
            baseline = top + line.ascent();
            haveBaseline = true;
            // The natural spacing: this line's descent, its font's leading
            // and the next line's ascent, approximated by this line's own.
            pitch = line.height();
            bottom = qMax(bottom, top + line.ascent() + line.descent());
            y = top + line.height();
            firstLine = false;
        }
        layout.endLayout();
    }
    m_height = bottom;
    return m_height;
}

int TextLayout::lineCount() const
{
    int count = 0;
    for (const std::unique_ptr<Paragraph> &paragraph : m_paragraphs)
        count += paragraph->layout.lineCount();
    return count;
}

QVector<QRectF> TextLayout::lineRects() const
{
    QVector<QRectF> rects;
    for (const std::unique_ptr<Paragraph> &paragraph : m_paragraphs)
        for (int i = 0; i < paragraph->layout.lineCount(); ++i)
            rects.append(paragraph->layout.lineAt(i).naturalTextRect());
    return rects;
}

void TextLayout::draw(QPainter *painter, const QPointF &topLeft) const
{
    painter->save();
    painter->setPen(Qt::black);
    for (const std::unique_ptr<Paragraph> &paragraph : m_paragraphs)
        paragraph->layout.draw(painter, topLeft);
    painter->restore();
}

FitResult fitText(const QVector<TextRun> &runs, const QRectF &box, const FitOptions &options)
{
    FitResult result;
    qreal largest = 0;
    qreal smallest = 0;
    for (const TextRun &run : runs) {
        if (run.size <= 0)
            continue;
        largest = qMax(largest, run.size);
        smallest = smallest == 0 ? run.size : qMin(smallest, run.size);
    }
    const qreal tolerance = 0.01;
    const auto measure = [&](qreal scale) {
        TextLayout layout(runs, scale);
        return layout.layout(box.width());
    };

    result.scale = 1.0;
    result.height = measure(1.0);
    result.box = box;
    if (result.height <= box.height() + tolerance || largest <= 0) {
        result.kind = FitResult::AsIs;
        return result;
    }

    // Shrink: the largest run by `step` points per try, every run alike.
    const qreal floor
        = qMin<qreal>(1.0, qMax(options.minimumScale, options.minimumSize / smallest));
    qreal lastScale = 1.0;
    qreal lastHeight = result.height;
    for (int k = 1;; ++k) {
        const qreal scale = (largest - k * options.step) / largest;
        if (scale < floor - 1e-9 || scale <= 0)
            break;
        lastScale = scale;
        lastHeight = measure(scale);
        if (lastHeight <= box.height() + tolerance) {
            result.kind = FitResult::Shrunk;
            result.scale = scale;
            result.height = lastHeight;
            return result;
        }
    }

    // Grow downward at the smallest scale tried.
    result.scale = lastScale;
    result.height = lastHeight;
    result.box = QRectF(box.left(), box.top(), box.width(), lastHeight);
    if (box.top() + lastHeight <= options.maximumBottom + tolerance) {
        result.kind = FitResult::Grown;
        return result;
    }
    result.kind = FitResult::DoesNotFit;
    return result;
}

} // namespace lumopdf
