#include "pagetext.h"

#include "installedfont.h"
#include "numbers.h"
#include "pdf/fonts/embeddedfont.h"
#include "pdf/fonts/fonts.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <QtGui/QRawFont>

#include <hb-ot.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>

namespace lumopdf {
namespace render {

namespace {

void setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

void appendColour(std::string &out, const QColor &color)
{
    appendNumber(out, color.redF());
    out += ' ';
    appendNumber(out, color.greenF());
    out += ' ';
    appendNumber(out, color.blueF());
    out += " rg ";
}

// "1 0 0 1 x y Tm": the text matrix moved to (x, y), unscaled.
void appendMove(std::string &out, double x, double y)
{
    out += "1 0 0 1 ";
    appendNumber(out, x);
    out += ' ';
    appendNumber(out, y);
    out += " Tm ";
}

// Characters a font need not hold: controls and format characters, which
// the shaper leaves out of what it draws.
bool ignorable(uint c)
{
    if (c < 0x20)
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Format:
    case QChar::Other_Control:
        return true;
    default:
        return false;
    }
}

bool holdsAll(const QRawFont &font, const QVector<uint> &text)
{
    if (!font.isValid())
        return false;
    for (const uint c : text)
        if (!ignorable(c) && !font.supportsCharacter(c))
            return false;
    return true;
}

// The writing system Qt falls back on for a piece whose run's font lacks
// some of its characters: that of the first such character's script.
QFontDatabase::WritingSystem writingSystemOf(uint c)
{
    switch (QChar::script(c)) {
    case QChar::Script_Arabic: return QFontDatabase::Arabic;
    case QChar::Script_Hebrew: return QFontDatabase::Hebrew;
    case QChar::Script_Greek: return QFontDatabase::Greek;
    case QChar::Script_Cyrillic: return QFontDatabase::Cyrillic;
    case QChar::Script_Armenian: return QFontDatabase::Armenian;
    case QChar::Script_Syriac: return QFontDatabase::Syriac;
    case QChar::Script_Thaana: return QFontDatabase::Thaana;
    case QChar::Script_Devanagari: return QFontDatabase::Devanagari;
    case QChar::Script_Bengali: return QFontDatabase::Bengali;
    case QChar::Script_Tamil: return QFontDatabase::Tamil;
    case QChar::Script_Thai: return QFontDatabase::Thai;
    case QChar::Script_Georgian: return QFontDatabase::Georgian;
    case QChar::Script_Hangul: return QFontDatabase::Korean;
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana: return QFontDatabase::Japanese;
    case QChar::Script_Han:
    case QChar::Script_Bopomofo: return QFontDatabase::SimplifiedChinese;
    case QChar::Script_Latin: return QFontDatabase::Latin;
    default: return QFontDatabase::Any;
    }
}

// One glyph where it goes: text space origin, points, y upward.
struct Glyph
{
    hb_codepoint_t id = 0;
    double x = 0;
    double y = 0;
    bool offset = false; // placed apart from the pen (a mark)
    bool blank = false; // a word space: not drawn, the next word placed
    double advance = 0; // the pen's move after it, points, unstretched
    hb_position_t nominal = 0; // the glyph's own advance, font units
};

struct ShapedPiece
{
    const PlacedText *placed = nullptr;
    FontSubset *subset = nullptr; // null: a document's font (placed->codes)
    int font = -1; // index into the fonts drawn
    double size = 0;
    double stretch = 1; // horizontal scale
    double rise = 0; // baseline shift, points upward
    std::vector<Glyph> glyphs;
    double width = 0;
};

// Text that the layout measured unshaped (Latin and the like, see
// fontFor) is set so here too: one glyph a character from the font's
// character map at its advance, not kerned (as the layout does not kern
// unshaped text); a right-to-left piece reversed and mirrored. Shaped text goes through HarfBuzz
// (joined Arabic, ligatures, marks, positioning).
void setUnshaped(const PlacedText &piece, const FontSubset &subset, hb_buffer_t *buffer)
{
    // The characters drawn in the order shown, and the clusters (UTF-16
    // indices) they come from.
    const QVector<uint> characters = piece.text.toUcs4();
    std::vector<unsigned> clusters;
    clusters.reserve(size_t(characters.size()));
    for (int c = 0, at = 0; c < characters.size(); ++c) {
        clusters.push_back(unsigned(at));
        at += QChar::requiresSurrogates(characters[c]) ? 2 : 1;
    }
    std::vector<hb_codepoint_t> shown;
    std::vector<unsigned> shownClusters;
    shown.reserve(size_t(characters.size()));
    shownClusters.reserve(size_t(characters.size()));
    for (int k = 0; k < characters.size(); ++k) {
        const int c = piece.rightToLeft ? characters.size() - 1 - k : k;
        const uint character = piece.rightToLeft ? QChar::mirroredChar(characters[c]) : characters[c];
        if (ignorable(character))
            continue;
        shown.push_back(character);
        shownClusters.push_back(clusters[size_t(c)]);
    }
    // Looked up together; the lookup stops at a character the font lacks,
    // which gets glyph 0 (and fails the piece).
    std::vector<hb_codepoint_t> glyphs(shown.size(), 0);
    for (size_t done = 0; done < shown.size();) {
        done += hb_font_get_nominal_glyphs(subset.font(), unsigned(shown.size() - done),
                                           shown.data() + done, sizeof(hb_codepoint_t),
                                           glyphs.data() + done, sizeof(hb_codepoint_t));
        if (done < shown.size()) {
            hb_font_get_nominal_glyph(subset.font(), shown[done], &glyphs[done]);
            ++done;
        }
    }
    hb_buffer_set_content_type(buffer, HB_BUFFER_CONTENT_TYPE_GLYPHS);
    for (size_t g = 0; g < glyphs.size(); ++g)
        hb_buffer_add(buffer, glyphs[g], shownClusters[g]);
    unsigned count = 0;
    hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buffer, &count);
    hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
    hb_glyph_position_t *position = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned g = 0; g < count; ++g)
        position[g] = hb_glyph_position_t();
    if (count > 0)
        hb_font_get_glyph_h_advances(subset.font(), count, &info[0].codepoint,
                                     sizeof(hb_glyph_info_t), &position[0].x_advance,
                                     sizeof(hb_glyph_position_t));
}

// Shapes `piece` in `subset`, at its size, with `buffer` (emptied here);
// false when a glyph is missing.
bool shape(const PlacedText &piece, FontSubset &subset, ShapedPiece &shaped, hb_buffer_t *buffer)
{
    hb_buffer_clear_contents(buffer);
    if (piece.installed.styleStrategy() & QFont::PreferNoShaping) {
        setUnshaped(piece, subset, buffer);
    } else {
        hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t *>(piece.text.utf16()),
                            piece.text.size(), 0, piece.text.size());
        hb_buffer_set_direction(buffer, piece.rightToLeft ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(subset.font(), buffer, nullptr, 0);
    }
    unsigned count = 0;
    const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t *position = hb_buffer_get_glyph_positions(buffer, &count);

    // Each cluster's characters: from its first to the next cluster's.
    std::vector<unsigned> starts;
    starts.reserve(count);
    for (unsigned g = 0; g < count; ++g)
        starts.push_back(info[g].cluster);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    const auto clusterText = [&](unsigned cluster) {
        const auto next = std::upper_bound(starts.begin(), starts.end(), cluster);
        const int end = next == starts.end() ? piece.text.size() : int(*next);
        QString text = piece.text.mid(int(cluster), end - int(cluster));
        // Readers put a right-to-left line into logical order glyph by glyph
        // and turn each glyph's letters round with it: a ligature's letters
        // go in the order they are shown.
        // A mirrored glyph reads as the character it shows.
        if (piece.rightToLeft) {
            QString shown;
            for (int c = text.size() - 1; c >= 0; --c) {
                if (text.at(c).isLowSurrogate() && c > 0 && text.at(c - 1).isHighSurrogate()) {
                    shown += text.mid(c - 1, 2);
                    --c;
                } else {
                    shown += text.at(c).mirroredChar();
                }
            }
            text = shown;
        }
        return text;
    };

    const double unit = shaped.size / subset.face().unitsPerEm();
    double pen = 0;
    bool ok = true;
    // Clusters whose text went to a glyph (a cluster is the index of its
    // first character).
    std::vector<bool> named(size_t(piece.text.size()) + 1);
    shaped.glyphs.reserve(count);
    // The glyphs' own advances, which the font's widths give them: unshaped
    // text moves by these alone.
    std::vector<hb_position_t> nominal(count);
    if (piece.installed.styleStrategy() & QFont::PreferNoShaping) {
        for (unsigned g = 0; g < count; ++g)
            nominal[g] = position[g].x_advance;
    } else if (count > 0) {
        hb_font_get_glyph_h_advances(subset.font(), count, &info[0].codepoint,
                                     sizeof(hb_glyph_info_t), nominal.data(), sizeof(hb_position_t));
    }
    for (unsigned g = 0; g < count; ++g) {
        if (info[g].codepoint == 0) {
            ok = false;
            break;
        }
        const bool blank = piece.text.at(int(info[g].cluster)) == QLatin1Char(' ');
        const bool first = !named[info[g].cluster];
        named[info[g].cluster] = true;
        if (!blank) {
            // The first text given for a glyph stays.
            QString &shows = subset.use(info[g].codepoint);
            if (first && shows.isEmpty())
                shows = clusterText(info[g].cluster);
        }
        Glyph glyph;
        glyph.id = info[g].codepoint;
        glyph.offset = position[g].x_offset != 0 || position[g].y_offset != 0;
        glyph.x = pen + position[g].x_offset * unit * shaped.stretch;
        glyph.y = position[g].y_offset * unit;
        const double advance
            = position[g].x_advance * unit * shaped.stretch + (blank ? piece.wordSpacing : 0);
        glyph.advance = advance;
        glyph.blank = blank;
        glyph.nominal = nominal[g];
        pen += advance;
        shaped.glyphs.push_back(glyph);
    }
    shaped.width = pen;
    return ok;
}

} // namespace

DrawResult drawPageText(Document &document, int index, const PageText &text, QString *error,
                        const std::function<bool(QString *)> &beforeChange)
{
    QPDF *qpdf = document.qpdf();
    if (!qpdf || index < 0 || index >= document.pageCount()) {
        setError(error, QStringLiteral("page %1 does not exist").arg(index + 1));
        return DrawResult::Failed;
    }
    // Fonts by their key (Qt's font, and the writing system it fell back
    // to), subsets by their face: one subset per face, shared by its runs.
    // Both by the font's number among those the pieces use (fontNumber) and
    // the writing system.
    std::map<std::pair<int, int>, std::shared_ptr<const InstalledFace>> faces;
    std::map<std::pair<int, int>, QRawFont> rawFonts;
    std::vector<QFontDatabase::WritingSystem> fellBackOn;
    std::map<const InstalledFace *, std::unique_ptr<FontSubset>> subsets;
    std::vector<ShapedPiece> shaped;
    shaped.reserve(size_t(text.pieces.size()));
    // The fonts the pieces use, numbered by Qt's key of each (fonts of one
    // key are one): pieces of one run share their font, which compares
    // equal far faster than its key is written.
    std::vector<std::pair<QFont, int>> fontNumbers;
    std::vector<QString> fontKeys;
    const auto fontNumber = [&](const QFont &font) {
        for (const auto &known : fontNumbers)
            if (known.first == font)
                return known.second;
        const QString key = font.key();
        int number = int(std::find(fontKeys.begin(), fontKeys.end(), key) - fontKeys.begin());
        if (number == int(fontKeys.size()))
            fontKeys.push_back(key);
        fontNumbers.emplace_back(font, number);
        return number;
    };
    hb_buffer_t *buffer = hb_buffer_create();
    const std::unique_ptr<hb_buffer_t, void (*)(hb_buffer_t *)> ownBuffer(buffer, hb_buffer_destroy);
    for (const PlacedText &piece : text.pieces) {
        ShapedPiece out;
        out.placed = &piece;
        out.size = piece.size;
        if (piece.font) {
            if (piece.font->font().getOwningQPDF() != qpdf) {
                setError(error, QStringLiteral("a font of another document"));
                return DrawResult::Failed;
            }
            shaped.push_back(out);
            continue;
        }
        if (piece.text.isEmpty())
            continue;
        const TextRun *run = piece.run >= 0 && piece.run < text.runs.size()
            ? &text.runs[piece.run] : nullptr;
        const QVector<uint> characters = piece.text.toUcs4();
        // The run's font, else the one Qt falls back on for the piece's
        // script: that of its first character the font lacks; for a piece of
        // common characters alone (a comma between ideographs), that of the
        // text around it, as the scripts other pieces fell back on say.
        // Qt may have loaded a family's Type 1 file (no tables to embed)
        // where the same design sits beside it as OpenType: the URW fonts
        // that stand in for Times, Helvetica and Courier come in both.
        const auto withOutlines = [](const QRawFont &raw) {
            if (!raw.isValid() || !raw.fontTable("head").isEmpty())
                return raw;
            const QString file = outlineFontFile(raw.familyName(), raw.weight() >= QFont::DemiBold,
                                                 raw.style() != QFont::StyleNormal);
            if (file.isEmpty())
                return raw;
            const QRawFont twin(file, raw.pixelSize(), QFont::PreferNoHinting);
            return twin.isValid() && !twin.fontTable("head").isEmpty() ? twin : raw;
        };
        const int fontId = fontNumber(piece.installed);
        const auto rawFont = [&](QFontDatabase::WritingSystem system) {
            const std::pair<int, int> key(fontId, int(system));
            auto known = rawFonts.find(key);
            if (known == rawFonts.end())
                known = rawFonts
                            .emplace(key, withOutlines(system == QFontDatabase::Any
                                             ? QRawFont::fromFont(piece.installed)
                                             : QRawFont::fromFont(piece.installed, system)))
                            .first;
            return known->second;
        };
        QFontDatabase::WritingSystem system = QFontDatabase::Any;
        QRawFont raw = rawFont(system);
        if (!holdsAll(raw, characters)) {
            std::vector<QFontDatabase::WritingSystem> candidates;
            for (const uint c : characters)
                if (!ignorable(c) && !raw.supportsCharacter(c)) {
                    candidates.push_back(writingSystemOf(c));
                    break;
                }
            candidates.insert(candidates.end(), fellBackOn.rbegin(), fellBackOn.rend());
            for (const QFontDatabase::WritingSystem ws :
                 { QFontDatabase::SimplifiedChinese, QFontDatabase::TraditionalChinese,
                   QFontDatabase::Japanese, QFontDatabase::Korean })
                candidates.push_back(ws);
            raw = QRawFont();
            for (const QFontDatabase::WritingSystem candidate : candidates) {
                if (candidate == QFontDatabase::Any)
                    continue;
                raw = rawFont(candidate);
                if (holdsAll(raw, characters)) {
                    system = candidate;
                    break;
                }
            }
            if (system == QFontDatabase::Any) {
                setError(error, QStringLiteral("no installed font holds \"%1\"").arg(piece.text));
                return DrawResult::Unsupported;
            }
            if (std::find(fellBackOn.begin(), fellBackOn.end(), system) == fellBackOn.end())
                fellBackOn.push_back(system);
        }
        const std::pair<int, int> key(fontId, int(system));
        auto face = faces.find(key);
        if (face == faces.end())
            face = faces.emplace(key, InstalledFace::of(raw)).first;
        if (!face->second) {
            setError(error, QStringLiteral("font %1 has no outlines to embed").arg(raw.familyName()));
            return DrawResult::Unsupported;
        }
        auto subset = subsets.find(face->second.get());
        if (subset == subsets.end())
            subset = subsets.emplace(face->second.get(), std::make_unique<FontSubset>(face->second))
                         .first;
        out.subset = subset->second.get();
        if (run && run->stretch > 0)
            out.stretch = run->stretch / 100.0;
        if (run && (run->superscript || run->subscript)) {
            // Raised and lowered text is set smaller, as a text layout sets
            // it: at two thirds of the size, moved by a share of its height.
            const double units = piece.installed.pixelSize() / piece.size;
            out.size = std::floor(piece.installed.pixelSize() * 2 / 3) / units;
            hb_font_extents_t extents;
            hb_font_get_h_extents(out.subset->font(), &extents);
            const double height
                = (extents.ascender - extents.descender) * out.size / face->second->unitsPerEm();
            out.rise = run->superscript ? height / 2 : -height / 6;
        }
        if (!shape(piece, *out.subset, out, buffer)) {
            setError(error, QStringLiteral("font %1 lacks a glyph of \"%2\"")
                                .arg(raw.familyName(), piece.text));
            return DrawResult::Unsupported;
        }
        shaped.push_back(std::move(out));
    }

    try {
        std::vector<QPDFObjectHandle> fonts;
        std::map<const void *, int> fontIndex;
        for (ShapedPiece &piece : shaped) {
            const void *key = piece.subset ? static_cast<const void *>(piece.subset)
                                           : static_cast<const void *>(piece.placed->font.get());
            auto known = fontIndex.find(key);
            if (known == fontIndex.end()) {
                QPDFObjectHandle font;
                if (piece.subset) {
                    if (!piece.subset->embed(*qpdf, &font, error))
                        return DrawResult::Failed;
                } else {
                    font = piece.placed->font->font();
                }
                fonts.push_back(font);
                known = fontIndex.emplace(key, int(fonts.size()) - 1).first;
            }
            piece.font = known->second;
        }
        size_t glyphs = 0;
        for (const ShapedPiece &piece : shaped)
            glyphs += piece.glyphs.size() + size_t(piece.placed->codes.size());
        const auto content = [&](const std::vector<std::string> &names, std::string &out) {
            // About what a glyph and a piece's settings take.
            out.reserve(out.size() + 12 * glyphs + 96 * shaped.size());
            out += "q\n";
            if (!text.cover.isEmpty() && !text.invisible) {
                out += "1 1 1 rg ";
                appendNumber(out, text.cover.left());
                out += ' ';
                appendNumber(out, -text.cover.bottom());
                out += ' ';
                appendNumber(out, text.cover.width());
                out += ' ';
                appendNumber(out, text.cover.height());
                out += " re f\n";
            }
            const char *const mode = text.invisible ? " 3 Tr " : " 0 Tr ";
            std::string decorations;
            // A rectangle filled in the piece's colour, `at` and `thickness`
            // in font units from the baseline.
            const auto decorate = [&](const ShapedPiece &piece, double x, double y, double unit,
                                      double at, hb_position_t thickness) {
                appendColour(decorations, piece.placed->color);
                appendNumber(decorations, x);
                decorations += ' ';
                appendNumber(decorations, y + (at - thickness / 2.0) * unit);
                decorations += ' ';
                appendNumber(decorations, piece.width);
                decorations += ' ';
                appendNumber(decorations, thickness * unit);
                decorations += " re f\n";
            };
            for (const ShapedPiece &piece : shaped) {
                const PlacedText &placed = *piece.placed;
                const double x = placed.origin.x();
                const double y = -placed.origin.y() + piece.rise;
                out += "BT ";
                out += names[size_t(piece.font)];
                out += ' ';
                appendNumber(out, piece.size);
                out += " Tf 0 Tc 0 Tw ";
                appendNumber(out, piece.stretch * 100);
                out += " Tz 0 Ts";
                out += mode;
                appendColour(out, placed.color);
                if (!piece.subset) {
                    appendMove(out, x, y);
                    out += '<';
                    appendHexBytes(out, placed.codes.constData(), size_t(placed.codes.size()));
                    out += "> Tj ET\n";
                    continue;
                }
                const FontSubset &subset = *piece.subset;
                const double unit = piece.size / subset.face().unitsPerEm();
                // The glyphs one after another as shown; each kerning as a
                // move of the pen, a mark placed apart.
                bool open = false;
                double pen = 0; // where the current array's next glyph lands
                for (size_t g = 0; g < piece.glyphs.size(); ++g) {
                    const Glyph &glyph = piece.glyphs[g];
                    // Word by word, as the words of a document's font are
                    // written: each its own text-showing operation, so that
                    // what takes text out by the place it lands on can take
                    // a word and leave its neighbours.
                    if (glyph.blank)
                        continue;
                    const double natural = std::lround(glyph.nominal * 1000.0 / subset.face().unitsPerEm())
                        * piece.size / 1000 * piece.stretch;
                    if (glyph.offset || !open || std::abs(glyph.x - pen) > 1e-3) {
                        if (open)
                            out += "] TJ\n";
                        appendMove(out, x + glyph.x, y + glyph.y);
                        out += '[';
                        open = true;
                        pen = glyph.x;
                    }
                    out += '<';
                    appendHex4(out, subset.code(glyph.id));
                    out += '>';
                    pen += natural;
                    if (glyph.offset) {
                        // The next glyph starts from the pen, not the mark.
                        out += "] TJ\n";
                        open = false;
                        continue;
                    }
                    const double wanted = glyph.x + glyph.advance;
                    const double adjust = -(wanted - pen) * 1000 / (piece.size * piece.stretch);
                    if (std::abs(adjust) >= 0.05) {
                        out += ' ';
                        appendNumber(out, adjust);
                        out += ' ';
                        pen = wanted;
                    }
                }
                if (open)
                    out += "] TJ";
                out += " ET\n";
                const TextRun *run = placed.run >= 0 && placed.run < text.runs.size()
                    ? &text.runs[placed.run] : nullptr;
                if (run && !text.invisible && (run->underline || run->strikeout)) {
                    hb_position_t thickness = 0, at = 0;
                    if (run->underline) {
                        if (!hb_ot_metrics_get_position(subset.font(), HB_OT_METRICS_TAG_UNDERLINE_SIZE, &thickness) || thickness <= 0)
                            thickness = hb_position_t(subset.face().unitsPerEm() / 20);
                        if (!hb_ot_metrics_get_position(subset.font(), HB_OT_METRICS_TAG_UNDERLINE_OFFSET, &at))
                            at = -hb_position_t(subset.face().unitsPerEm() / 10);
                        decorate(piece, x, y, unit, at, thickness);
                    }
                    if (run->strikeout) {
                        if (!hb_ot_metrics_get_position(subset.font(), HB_OT_METRICS_TAG_STRIKEOUT_SIZE, &thickness) || thickness <= 0)
                            thickness = hb_position_t(subset.face().unitsPerEm() / 20);
                        hb_font_extents_t extents;
                        hb_font_get_h_extents(subset.font(), &extents);
                        at = extents.ascender / 3;
                        decorate(piece, x, y, unit, at, thickness);
                    }
                }
            }
            out += decorations;
            out += "Q\n";
        };
        if (beforeChange && !beforeChange(error))
            return DrawResult::Failed;
        if (!document.drawOverPage(index, fonts, content, error))
            return DrawResult::Failed;
        return DrawResult::Drawn;
    } catch (const std::exception &e) {
        setError(error, QString::fromLocal8Bit(e.what()));
        return DrawResult::Failed;
    }
}

} // namespace render
} // namespace lumopdf
