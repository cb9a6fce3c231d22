// Internal to lumopdf: a font program that a page carries (FontFile,
// FontFile2 or FontFile3), as far as new text can be drawn with it through
// the page's own font dictionary. New text is written as codes of that
// font, so it looks like the text around it and a reader extracts it with
// the font's own ToUnicode or encoding.
//
// A character counts as held only when the document says which code stands
// for it (ToUnicode, else the encoding's glyph names) and that code leads,
// by the rules of the font's type, to a glyph with an outline in the
// program. A subset that lacks a glyph, or a symbolic cmap that answers for
// every code, therefore never draws a wrong or empty glyph: the run is drawn
// in an installed stand-in instead.
//
// Programs come from uploads: the program, its ToUnicode CMap and its
// CIDToGIDMap are decoded only up to fixed limits, and FreeType reads the
// program from memory. An EmbeddedFont belongs to the document it was read
// from; it is read on first use and safe to query from several threads.
// What reading finds is kept (bounded) for other documents that carry the
// same font, byte for byte.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumopdf {
namespace internal {

class EmbeddedFont
{
public:
    // Decoded bounds of what is read.
    static constexpr qint64 maxProgramBytes = qint64(32) << 20; // as a content stream
    static constexpr qint64 maxCMapBytes = qint64(4) << 20;
    static constexpr qint64 maxCidToGidBytes = 2 * 65536;

    // Null when the font has no program of its own (or is not a dictionary).
    // Cheap: nothing is decoded until a character is asked for.
    static std::shared_ptr<EmbeddedFont> of(QPDFObjectHandle font);
    ~EmbeddedFont();
    EmbeddedFont(const EmbeddedFont &) = delete;
    EmbeddedFont &operator=(const EmbeddedFont &) = delete;

    // Whether every character of `text` that is not a blank can be drawn.
    bool covers(const QString &text) const;
    // The advance of a character (per 1000 of the size); of a blank, the
    // font's space or a third of an em where it has none. 0 for characters
    // not covered.
    double advance(QChar c) const;
    // The codes that draw `word` (no blanks in it); empty when not covered.
    QByteArray codes(const QString &word) const;

    double ascent() const; // per 1000, positive
    double descent() const; // per 1000, positive
    QString name() const { return m_name; } // /BaseFont without a subset prefix
    QPDFObjectHandle font() const { return m_font; }
    // Why the program cannot be used at all; empty while it can.
    QString problem() const;

private:
    explicit EmbeddedFont(QPDFObjectHandle font);
    struct Glyph
    {
        int code = -1; // -1: not held
        double width = 0;
    };
    struct State;
    const Glyph &glyph(QChar c) const;
    // With m_lock held: the state, read (or found read before) on first use.
    State &state() const;
    void read() const;
    void readState() const;

    QPDFObjectHandle m_font;
    QString m_name;
    mutable std::mutex m_lock;
    mutable std::shared_ptr<State> m_state; // shared by the documents holding the same font
};

// The decoded data of a stream, at most `limit` bytes; false when it is
// larger, cannot be decoded, or is no stream.
bool readStream(QPDFObjectHandle stream, qint64 limit, std::string *out);

} // namespace internal
} // namespace lumopdf
