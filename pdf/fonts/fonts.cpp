/*
 * Finds installed replacements for the fonts a PDF names: glyph widths of the standard 14 from AFM
 * files, and families, styles and font files to draw with. matchFamily classifies the face, tries
 * its names against fontconfig and Qt from the most specific to the least, and falls back to a
 * fixed list for the class; matchStyleName then picks a design size if the family is Latin Modern.
 * Answers are kept in function-local statics behind mutexes for the life of the process, so a font
 * installed later goes unnoticed for names already asked about.
 */
#include "fonts.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtGui/QFontDatabase>

#include <fontconfig/fontconfig.h>

#include <memory>
#include <mutex>
#include <vector>

namespace lumopdf {

namespace {

// The URW fonts whose metrics are those of the standard 14.
QString urwFileFor(const QString &baseName)
{
    QString name = baseName;
    // PDF readers accept Arial, TimesNewRoman and CourierNew (with ",Bold"
    // and the like) as the standard fonts they stand for.
    const QString key = fontNameKey(name);
    // The first matching prefix wins, so the longer name must stand before the shorter one. Were
    // "times" tried first on "timesnewroman", the rest would be "newroman", which reduces to "new"
    // and would be turned down as a foreign face.
    static const struct
    {
        const char *prefix;
        const char *family;
    } families[] = {
        { "helvetica", "NimbusSans" },      { "arial", "NimbusSans" },
        { "timesnewroman", "NimbusRoman" }, { "times", "NimbusRoman" },
        { "couriernew", "NimbusMonoPS" },   { "courier", "NimbusMonoPS" },
    };
    // These two are compared whole: they have no styled variants here, and a key such as
    // "symbolbold" gets no metrics.
    if (key == QLatin1String("symbol"))
        return QStringLiteral("StandardSymbolsPS");
    if (key == QLatin1String("zapfdingbats"))
        return QStringLiteral("D050000L");
    for (const auto &f : families) {
        const QString prefix = QLatin1String(f.prefix);
        if (!key.startsWith(prefix))
            continue;
        // What follows the family must be used up entirely by suffix and style words.
        // "Arial-BoldMT" has the key "arialboldmt": "boldmt" loses "mt", then "bold", nothing is
        // left, and the result is "NimbusSans-Bold". "ArialNarrow" leaves "narrow" and gets no
        // metrics.
        QString style = key.mid(prefix.size());
        // Compiled once: every text item of a page in a standard font asks.
        static const QRegularExpression producerSuffix(QStringLiteral("(psmt|mt|ps)$"));
        static const QRegularExpression styleWords(
            QStringLiteral("bold|italic|oblique|roman|regular"));
        style.remove(producerSuffix);
        // Weight and slant are read from the full name, because the style text is about to be
        // emptied.
        const FontName parsed = parseFontName(name);
        const bool bold = parsed.bold;
        const bool italic = parsed.italic;
        style.remove(styleWords);
        if (!style.isEmpty())
            return QString(); // a narrow, light or other face: not one of the 14
        return QLatin1String(f.family) + QLatin1Char('-')
            + (bold && italic ? QStringLiteral("BoldItalic")
                   : bold     ? QStringLiteral("Bold")
                   : italic   ? QStringLiteral("Italic")
                              : QStringLiteral("Regular"));
    }
    return QString();
}

// Reads the character lines of an AFM file into widths by glyph name and names by built-in code.
// Gives null when the file cannot be opened or yields no usable glyph, so that the caller can try
// the next directory.
std::unique_ptr<internal::StandardMetrics> readAfm(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    auto metrics = std::make_unique<internal::StandardMetrics>();
    // "C 65 ; WX 667 ; N A ; B ..."
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(4096).trimmed();
        // Only character metrics start with "C "; header and kerning lines are passed over.
        if (!line.startsWith("C "))
            continue;
        int code = -1;
        double width = -1;
        std::string name;
        for (const QByteArray &field : line.split(';')) {
            const QByteArray f = field.trimmed();
            if (f.startsWith("C "))
                code = f.mid(2).trimmed().toInt();
            else if (f.startsWith("WX "))
                width = f.mid(3).trimmed().toDouble();
            else if (f.startsWith("N "))
                name = f.mid(2).trimmed().toStdString();
        }
        // A line without a name or a width is dropped. A negative width doubles as the mark for
        // "not seen".
        if (name.empty() || width < 0)
            continue;
        metrics->byName[name] = width;
        // Glyphs outside the font's built-in encoding carry the code -1 in AFM. They are reachable
        // by name only.
        if (code >= 0 && code < 256)
            metrics->builtIn[code] = name;
    }
    return metrics->byName.empty() ? nullptr : std::move(metrics);
}

} // namespace

namespace internal {

// The pointer belongs to the cache and stays valid for the rest of the process, as entries are
// never removed or replaced. Null means the name is not one of the standard 14 or no metrics file
// was readable.
const StandardMetrics *standardMetrics(const QString &baseName)
{
    const QString file = urwFileFor(baseName);
    if (file.isEmpty())
        return nullptr;
    static std::mutex lock;
    static std::map<QString, std::unique_ptr<StandardMetrics>> cache;
    // Held while the file is read as well, so two threads never load the same metrics twice.
    std::lock_guard<std::mutex> locker(lock);
    auto found = cache.find(file);
    if (found == cache.end()) {
        std::unique_ptr<StandardMetrics> metrics;
        for (const char *dir : { "/usr/share/fonts/type1/urw-base35/", "/usr/share/fonts/afm/",
                                 "/usr/share/fonts/type1/gsfonts/" }) {
            metrics = readAfm(QLatin1String(dir) + file + QStringLiteral(".afm"));
            if (metrics)
                break;
        }
        // A failed search is stored too, as a null entry, and the directories are not searched
        // again for that file.
        found = cache.emplace(file, std::move(metrics)).first;
    }
    return found->second.get();
}

// Glyph name of a WinAnsi code. The string is empty for codes below 32, for codes the encoding
// leaves undefined and for values outside 0 to 255; the reference stays valid for the whole
// process.
const std::string &winAnsiName(int code)
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> table(256);
        const char *ascii
            = "space exclam quotedbl numbersign dollar percent ampersand quotesingle parenleft "
              "parenright asterisk plus comma hyphen period slash zero one two three four five "
              "six seven eight nine colon semicolon less equal greater question at A B C D E F G "
              "H I J K L M N O P Q R S T U V W X Y Z bracketleft backslash bracketright "
              "asciicircum underscore grave a b c d e f g h i j k l m n o p q r s t u v w x y z "
              "braceleft bar braceright asciitilde bullet Euro - quotesinglbase florin "
              "quotedblbase ellipsis dagger daggerdbl circumflex perthousand Scaron guilsinglleft "
              "OE - Zcaron - - quoteleft quoteright quotedblleft quotedblright bullet endash "
              "emdash tilde trademark scaron guilsinglright oe - zcaron Ydieresis space "
              "exclamdown cent sterling currency yen brokenbar section dieresis copyright "
              "ordfeminine guillemotleft logicalnot hyphen registered macron degree plusminus "
              "twosuperior threesuperior acute mu paragraph periodcentered cedilla onesuperior "
              "ordmasculine guillemotright onequarter onehalf threequarters questiondown Agrave "
              "Aacute Acircumflex Atilde Adieresis Aring AE Ccedilla Egrave Eacute Ecircumflex "
              "Edieresis Igrave Iacute Icircumflex Idieresis Eth Ntilde Ograve Oacute Ocircumflex "
              "Otilde Odieresis multiply Oslash Ugrave Uacute Ucircumflex Udieresis Yacute Thorn "
              "germandbls agrave aacute acircumflex atilde adieresis aring ae ccedilla egrave "
              "eacute ecircumflex edieresis igrave iacute icircumflex idieresis eth ntilde ograve "
              "oacute ocircumflex otilde odieresis divide oslash ugrave uacute ucircumflex "
              "udieresis yacute thorn ydieresis";
        // The list starts at the space and its position gives the code: "A" is 33 places after
        // "space", hence 32 + 33 = 65. An entry added or dropped in the middle would shift all
        // names after it.
        int code = 32;
        for (const QByteArray &name : QByteArray(ascii).split(' ')) {
            if (code > 255)
                break;
            // A hyphen on its own holds the place of an undefined code, such as 129; the real
            // hyphen glyph is spelled out as "hyphen".
            if (name != "-")
                table[size_t(code)] = name.toStdString();
            ++code;
        }
        return table;
    }();
    static const std::string none;
    return code >= 0 && code < 256 ? names[size_t(code)] : none;
}

} // namespace internal

FontClass classifyName(const QString &name)
{
    const FontName parsed = parseFontName(name);
    FontClass c;
    // A name that states no kind is taken as Sans.
    c.kind = parsed.kind == FontName::Mono ? FontClass::Mono
        : parsed.kind == FontName::Serif   ? FontClass::Serif
                                           : FontClass::Sans;
    c.bold = parsed.bold;
    c.italic = parsed.italic;
    return c;
}

// Starts from what the name says and lets the font descriptor correct it. The kind may be
// replaced, but bold and italic are only ever added: a name that says bold stays bold whatever the
// weight.
FontClass classify(const FontFace &face)
{
    FontClass c = classifyName(face.baseName);
    if (face.flags & FontFace::FixedPitch)
        c.kind = FontClass::Mono;
    else if (face.flags & FontFace::Serif)
        c.kind = FontClass::Serif;
    // Italic angles are negative for a slant to the right; an angle between -1 and 0 still counts
    // as upright.
    if ((face.flags & FontFace::Italic) || face.italicAngle < -1)
        c.italic = true;
    if ((face.flags & FontFace::ForceBold) || face.weight >= 600)
        c.bold = true;
    return c;
}

namespace {

// TeX's Computer Modern (and the EC / CM-Super fonts made from it) and Latin
// Modern itself: drawn again in Latin Modern, in the design size nearest to
// the font's own ("CMR12" in LM Roman 12), then in the family of all sizes.
QStringList texFamilies(const QString &baseName)
{
    const QString key = fontNameKey(baseName);
    static const QRegularExpression tex(QStringLiteral("^(cm|ec|sf|tc)[a-z]*([0-9]+)$"));
    static const QRegularExpression lm(QStringLiteral("^lm(roman|sans|mono)[a-z]*?([0-9]+)"));
    QString kind;
    int design = 10;
    const QRegularExpressionMatch lmMatch = lm.match(key);
    const QRegularExpressionMatch texMatch = tex.match(key);
    if (lmMatch.hasMatch()) {
        kind = lmMatch.captured(1);
        // "LMRoman10-Regular" has the key "lmroman10regular", which gives "roman" and 10.
        design = lmMatch.captured(2).left(2).toInt();
    } else if (texMatch.hasMatch()) {
        kind = key.contains(QLatin1String("tt")) ? QStringLiteral("mono")
            : key.contains(QLatin1String("ss"))  ? QStringLiteral("sans")
                                                 : QStringLiteral("roman");
        // EC fonts write the size in hundredths ("sfrm1095").
        const QString digits = texMatch.captured(2);
        // Four digits or more lose the last two: "1095" becomes 10, while the "12" of "cmr12" is
        // used as it stands.
        design = digits.size() >= 4 ? digits.left(digits.size() - 2).toInt() : digits.toInt();
    } else {
        return {};
    }
    static const QHash<QString, QVector<int>> sizes {
        { QStringLiteral("roman"), { 5, 6, 7, 8, 9, 10, 12, 17 } },
        { QStringLiteral("sans"), { 8, 9, 10, 12, 17 } },
        { QStringLiteral("mono"), { 8, 9, 10, 12 } },
    };
    // Every list contains 10, so the start value is a size that exists. Only a strictly closer
    // size replaces it: 11 is as far from 10 as from 12 and stays at 10, while 14 goes to 12.
    int nearest = 10;
    for (int s : sizes.value(kind))
        if (qAbs(s - design) < qAbs(nearest - design))
            nearest = s;
    const QString name = kind == QLatin1String("roman") ? QStringLiteral("Roman")
        : kind == QLatin1String("sans")                 ? QStringLiteral("Sans")
                                                        : QStringLiteral("Mono");
    // The sized family must stay first and end in the number, because matchStyleName reads the
    // design size from its last word.
    return { QStringLiteral("LM %1 %2").arg(name).arg(nearest),
             QStringLiteral("Latin Modern ") + name };
}

// The text is copied out of the pattern, so it outlives FcPatternDestroy. An empty result means
// there is no n-th value, which the loops over family names use as their end.
QString fcString(FcPattern *pattern, const char *object, int n = 0)
{
    FcChar8 *value = nullptr;
    if (FcPatternGetString(pattern, object, n, &value) != FcResultMatch || !value)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(value));
}

// The families fontconfig asks for, in order, when `family` is asked for:
// the name, its aliases, then the generic fallback and its list.
QStringList substitutedFamilies(const QByteArray &family, const FontClass &cls)
{
    // No font is looked up here; only the configuration's substitution rules run. The names come
    // back as fontNameKey forms, so they must be compared with keys and not with raw names.
    FcPattern *pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.constData()));
    FcPatternAddInteger(pattern, FC_WEIGHT, cls.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, cls.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    QStringList families;
    for (int n = 0;; ++n) {
        const QString name = fcString(pattern, FC_FAMILY, n);
        if (name.isEmpty())
            break;
        families << fontNameKey(name);
    }
    FcPatternDestroy(pattern);
    return families;
}

// Outlines a PDF embeds as they are (a TrueType or CFF font program).
bool embeddableFormat(const QString &format)
{
    return format == QLatin1String("TrueType") || format == QLatin1String("CFF");
}

// The installed family that fontconfig gives for `family` itself or one of
// its aliases (not its generic fallback); empty when there is none.
QString fontconfigFamilyUncached(const QString &family, const FontClass &cls);

// Asking fontconfig costs milliseconds (two sorted substitutions and a
// match), and every layout of every request asks for the same few names:
// the answers are kept, and a cached answer is read without waiting for a
// thread that is asking fontconfig about another name.
QString fontconfigFamily(const QString &family, const FontClass &cls)
{
    if (family.isEmpty())
        return QString();
    static std::mutex lock;
    static QHash<QString, QString> answers;
    // The line break keeps the family apart from the class, so that a name ending in such
    // characters cannot pass for another entry.
    const QString key = family + QLatin1Char('\n') + QString::number(int(cls.kind))
        + QLatin1Char(cls.bold ? 'b' : '-') + QLatin1Char(cls.italic ? 'i' : '-');
    {
        std::lock_guard<std::mutex> locker(lock);
        const auto found = answers.constFind(key);
        if (found != answers.constEnd())
            return found.value();
    }
    // The cache lock is released during the slow query. Two threads may therefore ask for the same
    // name at once; the second then stores its answer over the first.
    const QString answer = fontconfigFamilyUncached(family, cls);
    std::lock_guard<std::mutex> locker(lock);
    answers.insert(key, answer);
    return answer;
}

QString fontconfigFamilyUncached(const QString &family, const FontClass &cls)
{
    // This lock is separate from the one on the cached answers, which stay readable while a query
    // runs here.
    static std::mutex lock;
    std::lock_guard<std::mutex> locker(lock);
    QStringList wanted = substitutedFamilies(family.toUtf8(), cls);
    // What fontconfig appends for any name is the fallback: the common tail
    // of this list and of the list for a name that no font has.
    const QStringList fallback = substitutedFamilies("lumopdf no such family", cls);
    int own = wanted.size();
    int f = fallback.size();
    // Works backwards through both lists while they agree. With wanted as "arial, liberationsans,
    // dejavusans, verdana" and fallback as "lumopdfnosuchfamily, dejavusans, verdana", two names
    // fall away and "arial, liberationsans" remain. The bound f > 1 leaves out the invented name
    // at the head of the fallback.
    while (own > 0 && f > 1 && wanted[own - 1] == fallback[f - 1]) {
        --own;
        --f;
    }
    wanted = wanted.mid(0, own);

    FcPattern *pattern = FcPatternCreate();
    const QByteArray utf8 = family.toUtf8();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(utf8.constData()));
    FcPatternAddInteger(pattern, FC_WEIGHT, cls.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, cls.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    // The best font whose outlines a PDF can embed: fonts that are only
    // Type 1 or bitmaps are passed over (TeX Live installs a Type 1 Courier
    // that fontconfig ranks above the OpenType stand-in).
    FcResult result = FcResultNoMatch;
    FcFontSet *sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    QString found;
    for (int i = 0; sorted && i < sorted->nfont; ++i) {
        // Makes a new pattern that has to be destroyed on each way out of this loop body, unlike
        // the fonts in the set, which go with the set.
        FcPattern *match = FcFontRenderPrepare(nullptr, pattern, sorted->fonts[i]);
        if (!match)
            continue;
        if (!embeddableFormat(fcString(match, FC_FONTFORMAT))) {
            FcPatternDestroy(match);
            continue;
        }
        // A font may carry several family names ("Latin Modern Roman" and
        // "LM Roman 10"): any of them may be the one asked for.
        for (int n = 0;; ++n) {
            const QString matched = fcString(match, FC_FAMILY, n);
            if (matched.isEmpty())
                break;
            if (wanted.contains(fontNameKey(matched))) {
                // Whichever name matched, the font's first family name is returned, so different
                // aliases of a font lead to one answer.
                found = fcString(match, FC_FAMILY, 0);
                break;
            }
        }
        FcPatternDestroy(match);
        // Only the best embeddable font is considered. If its names are not among the wanted ones,
        // fontconfig had nothing but a generic fallback to offer, and the result stays empty.
        break;
    }
    if (sorted)
        FcFontSetDestroy(sorted);
    FcPatternDestroy(pattern);
    return found;
}

// Finds the file of an embeddable font that really bears the family name. Unlike the lookup above,
// it accepts no alias and walks down the sorted list until a name agrees. Weight and slant only
// influence the sorting, so a family without a bold face still yields one of its other faces.
QString outlineFontFileUncached(const QString &family, bool bold, bool italic)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> locker(lock);
    FcPattern *pattern = FcPatternCreate();
    const QByteArray utf8 = family.toUtf8();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(utf8.constData()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet *sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    QString file;
    const QString key = fontNameKey(family);
    for (int i = 0; sorted && i < sorted->nfont && file.isEmpty(); ++i) {
        FcPattern *font = sorted->fonts[i];
        if (!embeddableFormat(fcString(font, FC_FONTFORMAT)))
            continue;
        bool same = false;
        for (int n = 0; !same; ++n) {
            const QString name = fcString(font, FC_FAMILY, n);
            if (name.isEmpty())
                break;
            same = fontNameKey(name) == key;
        }
        // The path is copied here, before the set that owns the font is destroyed.
        if (same)
            file = fcString(font, FC_FILE);
    }
    if (sorted)
        FcFontSetDestroy(sorted);
    FcPatternDestroy(pattern);
    return file;
}

// Remembers Qt's answer for each family, including a negative one. The lock covers the query too,
// so the font database is asked once per name.
bool qtKnows(const QString &family)
{
    static std::mutex lock;
    static QHash<QString, bool> known;
    std::lock_guard<std::mutex> locker(lock);
    auto it = known.find(family);
    if (it == known.end())
        it = known.insert(family, QFontDatabase().hasFamily(family));
    return it.value();
}

} // namespace

// Gives the style to request along with the family from matchFamily; empty means that weight and
// slant are enough. For "CMBX12" in a Latin Modern family the size is "12" and the name says bold,
// so "12 Bold" is asked for.
QString matchStyleName(const FontFace &face, const QString &family)
{
    // Latin Modern holds its design sizes as styles of one family.
    if (!family.startsWith(QLatin1String("Latin Modern")))
        return QString();
    QStringList tex = texFamilies(face.baseName);
    // The PDF name may say nothing of TeX while the face's family is already a sized one; its last
    // word serves as the size just as well.
    if (tex.isEmpty() && face.family.startsWith(QLatin1String("LM ")))
        tex << face.family; // "LM Roman 10"
    if (tex.isEmpty())
        return QString();
    const QString size = tex.first().section(QLatin1Char(' '), -1);
    const FontClass cls = classify(face);
    const QString style = size + QLatin1Char(' ')
        + (cls.bold && cls.italic ? QStringLiteral("Bold Italic")
               : cls.bold         ? QStringLiteral("Bold")
               : cls.italic       ? QStringLiteral("Italic")
                                  : QStringLiteral("Regular"));
    // Not each size exists in each style, so the composed name is returned only if Qt lists it.
    return QFontDatabase().styles(family).contains(style) ? style : QString();
}

// Cached front of the lookup above. An empty answer, meaning no embeddable font of that name, is
// kept as well.
QString outlineFontFile(const QString &family, bool bold, bool italic)
{
    if (family.isEmpty())
        return QString();
    static std::mutex lock;
    static QHash<QString, QString> answers;
    const QString key = family + QLatin1Char('\n') + QLatin1Char(bold ? 'b' : '-')
        + QLatin1Char(italic ? 'i' : '-');
    {
        std::lock_guard<std::mutex> locker(lock);
        const auto found = answers.constFind(key);
        if (found != answers.constEnd())
            return found.value();
    }
    const QString answer = outlineFontFileUncached(family, bold, italic);
    std::lock_guard<std::mutex> locker(lock);
    answers.insert(key, answer);
    return answer;
}

// Chooses the installed family to draw a face with. A candidate needs both an answer from
// fontconfig, which ensures embeddable outlines and excludes generic fallbacks, and a family Qt
// can load under that name.
QString matchFamily(const FontFace &face)
{
    const FontClass cls = classify(face);
    QStringList candidates;
    // TeX names come first because only they carry the design size. The stem comes last, as it has
    // lost the most detail; should it be empty, fontconfigFamily turns it down.
    candidates << texFamilies(face.baseName);
    if (!face.family.isEmpty())
        candidates << face.family;
    candidates << parseFontName(face.baseName).stem;
    for (const QString &candidate : candidates) {
        const QString family = fontconfigFamily(candidate, cls);
        if (!family.isEmpty() && qtKnows(family))
            return family;
    }
    // Nothing of that name: a family of the same class, the metric-compatible
    // stand-ins of the most common fonts first.
    const QStringList sans { QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                             QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans") };
    const QStringList serif { QStringLiteral("Liberation Serif"), QStringLiteral("Nimbus Roman"),
                              QStringLiteral("Tinos"), QStringLiteral("DejaVu Serif") };
    const QStringList mono { QStringLiteral("Liberation Mono"), QStringLiteral("Nimbus Mono PS"),
                             QStringLiteral("Cousine"), QStringLiteral("DejaVu Sans Mono") };
    const QStringList &list = cls.kind == FontClass::Mono ? mono
        : cls.kind == FontClass::Serif                    ? serif
                                                          : sans;
    for (const QString &family : list)
        if (qtKnows(family) && !outlineFontFile(family, false, false).isEmpty())
            return family;
    // The last resort is Qt's general font, taken without the checks above.
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

} // namespace lumopdf
