// Installed fonts written into a PDF by us: the tables of the font Qt
// resolved for a run, read by HarfBuzz for shaping, and the glyphs a patch
// draws in it embedded as a subset Type 0 font (Identity-H: a code is a
// glyph of the subset), with its widths, a character map back to the text
// in logical order, and a font descriptor made from the glyphs themselves.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtGui/QRawFont>

#include <hb.h>

#include <map>
#include <memory>
#include <string>

class QPDF;
class QPDFObjectHandle;

namespace lumopdf {
namespace render {

// One installed font's tables, read once and shared by every thread after
// (immutable once made).
class InstalledFace
{
public:
    // The face of `font`, cached; null when it has no outline tables (a
    // bitmap font, a variable CFF2 one), which this writer cannot embed.
    static std::shared_ptr<const InstalledFace> of(const QRawFont &font);
    ~InstalledFace();
    InstalledFace(const InstalledFace &) = delete;
    InstalledFace &operator=(const InstalledFace &) = delete;

    hb_face_t *face() const { return m_face; }
    unsigned unitsPerEm() const { return m_upem; }
    bool isCff() const { return m_cff; }
    QByteArray postScriptName() const { return m_postScriptName; }
    QByteArray table(const char tag[4]) const;

private:
    InstalledFace() = default;
    static hb_blob_t *referenceTable(hb_face_t *, hb_tag_t tag, void *data);

    QHash<quint32, QByteArray> m_tables;
    hb_face_t *m_face = nullptr;
    unsigned m_upem = 1000;
    bool m_cff = false;
    QByteArray m_postScriptName;
};

// The glyphs of one face that one patch draws.
class FontSubset
{
public:
    explicit FontSubset(std::shared_ptr<const InstalledFace> face);
    ~FontSubset();
    FontSubset(const FontSubset &) = delete;
    FontSubset &operator=(const FontSubset &) = delete;

    const InstalledFace &face() const { return *m_face; }
    hb_font_t *font() const { return m_font; }
    // A glyph drawn: the characters it shows (logical order, as they read),
    // empty until the caller sets them.
    QString &use(hb_codepoint_t glyph);
    // The subset as a Type 0 font of `qpdf`; the codes of the glyphs used
    // are known after (code()). Throws qpdf's exceptions, null when the
    // subset cannot be made.
    bool embed(QPDF &qpdf, QPDFObjectHandle *font, QString *error);
    // The two-byte code of a glyph given to use(), after embed().
    quint16 code(hb_codepoint_t glyph) const;

    // What is made of a face's glyph set, the same whichever patch draws it.
    struct Made;

private:
    // The subset made of the glyphs used (m_made), or found made before;
    // false when it cannot be made.
    bool make();

    std::shared_ptr<const InstalledFace> m_face;
    hb_font_t *m_font = nullptr;
    std::map<hb_codepoint_t, QString> m_glyphs;
    std::shared_ptr<Made> m_made;
};

} // namespace render
} // namespace lumopdf
