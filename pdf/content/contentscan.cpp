#include "contentscan.h"

#include "operators.h"

#include "pdf/fonts/embeddedfont.h"
#include "pdf/fonts/fonts.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <QtCore/QLineF>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <cmath>
#include <cstdio>

namespace lumopdf {
namespace internal {

namespace {

// A number as a content stream writes it: fixed notation, no exponent.
std::string pdfNumber(double value)
{
    if (!std::isfinite(value))
        value = 0;
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.4f", value);
    std::string text(buffer);
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text == "-0" || text.empty())
        text = "0";
    return text;
}

double numberOf(QPDFObjectHandle object, double fallback)
{
    return object.isNumber() ? object.getNumericValue() : fallback;
}

// Counts what a decoder gives and stops it, by throwing, past the limit.
class BoundedCount : public Pipeline
{
public:
    explicit BoundedCount(qint64 limit) : Pipeline("bounded count", nullptr), m_limit(limit) { }
    void write(unsigned char const *, size_t length) override
    {
        m_count += qint64(length);
        if (m_count > m_limit) {
            m_over = true;
            throw std::length_error("decoded stream over its limit");
        }
    }
    void finish() override { }
    qint64 count() const { return m_count; }
    bool over() const { return m_over; }

private:
    qint64 m_limit;
    qint64 m_count = 0;
    bool m_over = false;
};

// The size of a stream's data as the file holds it.
qint64 encodedSize(QPDFObjectHandle stream)
{
    BoundedCount counter(std::numeric_limits<qint64>::max());
    try {
        stream.pipeStreamData(&counter, nullptr, 0, qpdf_dl_none, true, false);
    } catch (const std::exception &) {
        return 0;
    }
    return counter.count();
}

} // namespace

void setCompressedData(QPDFObjectHandle stream, const std::string &data)
{
    Pl_Buffer buffer("compressed stream");
    Pl_Flate flate("compress stream", &buffer, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    flate.finish();
    stream.replaceStreamData(buffer.getBufferSharedPointer(),
                             QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
}

QPDFObjectHandle newCompressedStream(QPDF *qpdf, const std::string &data)
{
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(qpdf);
    setCompressedData(stream, data);
    return stream;
}

qint64 decodedSize(QPDFObjectHandle stream, qint64 limit)
{
    BoundedCount counter(limit);
    bool ok = false;
    try {
        bool attempted = false;
        ok = stream.pipeStreamData(&counter, &attempted, 0, qpdf_dl_specialized, true, false);
    } catch (const std::exception &) {
        ok = false;
    }
    // qpdf may catch the decoder's exception itself and carry on without
    // filtering, so the count decides, not the outcome alone.
    return ok && !counter.over() ? counter.count() : -1;
}

bool ScanBudget::admit(QPDFObjectHandle stream)
{
    if (exhausted())
        return false;
    const QPDFObjGen id = stream.getObjGen();
    auto known = id.isIndirect() ? sizes.find(id) : sizes.end();
    if (known == sizes.end())
        present += encodedSize(stream);
    qint64 size = known != sizes.end() ? known->second : decodedSize(stream, maxStreamBytes);
    if (id.isIndirect() && known == sizes.end())
        sizes.emplace(id, size);
    if (size < 0) {
        fail("a content stream decodes to more than " + std::to_string(maxStreamBytes >> 20)
             + " MiB, or cannot be decoded");
        return false;
    }
    bytes += size;
    if (bytes > byteLimit()) {
        fail("the page's content, with the forms it draws, decodes to more than "
             + std::to_string(byteLimit()) + " bytes, its budget for "
             + std::to_string(present) + " bytes in the file");
        return false;
    }
    return true;
}

bool ScanBudget::chargeToken()
{
    if (++tokens <= tokenLimit())
        return true;
    fail("the page's content has more than " + std::to_string(tokenLimit())
         + " tokens, its budget for " + std::to_string(present) + " bytes in the file");
    return false;
}

bool ScanBudget::chargeFormCall()
{
    if (++formCalls <= formCallLimit())
        return true;
    fail("the page draws forms more than " + std::to_string(formCallLimit())
         + " times, its budget for " + std::to_string(present) + " bytes in the file");
    return false;
}

double FontWidths::width(int code) const
{
    const auto it = widths.find(code);
    return it == widths.end() ? defaultWidth : it->second;
}

namespace {

// What a Type 3 font's widths and glyph names say of its design, where its
// name says nothing (TeX's bitmap fonts, as dvips and Ghostscript write
// them, have none): monospaced when every glyph is as wide as the next or
// the font draws TeX's visible space; else a serif, the face of TeX's
// Computer Modern, from which such fonts nearly always come.
int type3Flags(QPDFObjectHandle font)
{
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    QPDFObjectHandle differences
        = encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle();
    if (differences.isArray())
        for (int k = 0; k < differences.getArrayNItems(); ++k)
            if (differences.getArrayItem(k).isNameAndEquals("/visiblespace"))
                return FontFace::FixedPitch;
    QPDFObjectHandle widths = font.getKey("/Widths");
    double width = 0;
    int same = 0;
    bool mixed = false;
    if (widths.isArray())
        for (int k = 0; k < widths.getArrayNItems() && !mixed; ++k) {
            const double w = numberOf(widths.getArrayItem(k), 0);
            if (w <= 0)
                continue; // codes the font does not draw
            mixed = same > 0 && qAbs(w - width) > 1e-6 * qAbs(width);
            width = w;
            ++same;
        }
    return !mixed && same >= 8 ? FontFace::FixedPitch : FontFace::Serif;
}

// Whether a Type 3 font's glyph names sit where TeX's text fonts have them
// (OT1: Greek capitals at 0 to 10, the ligatures ff, fi, fl, ffi and ffl at
// 11 to 15, the dotless i and j at 16 and 17): it is then a font of TeX's
// Computer Modern, as its bitmap fonts are.
bool hasTexLayout(QPDFObjectHandle font)
{
    static const char *const low[]
        = { "/Gamma", "/Delta",   "/Theta", "/Lambda", "/Xi",       "/Pi",
            "/Sigma", "/Upsilon", "/Phi",   "/Psi",    "/Omega",    "/ff",
            "/fi",    "/fl",      "/ffi",   "/ffl",    "/dotlessi", "/dotlessj" };
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    QPDFObjectHandle differences
        = encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle();
    if (!differences.isArray())
        return false;
    long long code = -1;
    for (int k = 0; k < differences.getArrayNItems(); ++k) {
        QPDFObjectHandle item = differences.getArrayItem(k);
        if (item.isInteger()) {
            code = item.getIntValue();
            continue;
        }
        if (item.isName() && code >= 0 && code < 18 && item.getName() == low[code])
            return true;
        ++code;
    }
    return false;
}

} // namespace

FontFace faceOf(QPDFObjectHandle font)
{
    FontFace face;
    if (!font.isDictionary())
        return face;
    const bool type3 = font.getKey("/Subtype").isNameAndEquals("/Type3");
    QPDFObjectHandle baseFont = font.getKey("/BaseFont");
    if (type3 && !baseFont.isName())
        baseFont = font.getKey("/Name"); // optional for Type 3, and rare
    if (baseFont.isName())
        face.baseName = parseFontName(QString::fromStdString(baseFont.getName().substr(1))).base;
    QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (!descriptor.isDictionary() && descendants.isArray() && descendants.getArrayNItems() > 0
        && descendants.getArrayItem(0).isDictionary())
        descriptor = descendants.getArrayItem(0).getKey("/FontDescriptor");
    // A Type 3 font's glyphs are procedures of the page's own kind, no
    // program to draw new text with: the name, or else the glyphs, tell
    // which installed design stands in for it.
    const int type3Class
        = type3 && parseFontName(face.baseName).kind == FontName::Unstated ? type3Flags(font) : 0;
    if (type3Class == FontFace::Serif && hasTexLayout(font))
        face.family = QStringLiteral("LM Roman 10");
    if (!descriptor.isDictionary()) {
        face.flags = type3Class;
        return face;
    }
    if (!type3)
        face.program = EmbeddedFont::of(font);
    QPDFObjectHandle flags = descriptor.getKey("/Flags");
    if (flags.isInteger())
        face.flags = int(flags.getIntValue() & 0x7fffffff);
    if (!(face.flags & (FontFace::FixedPitch | FontFace::Serif)))
        face.flags |= type3Class;
    QPDFObjectHandle weight = descriptor.getKey("/FontWeight");
    if (weight.isNumber())
        face.weight = int(qBound(0.0, weight.getNumericValue(), 1000.0));
    QPDFObjectHandle angle = descriptor.getKey("/ItalicAngle");
    if (angle.isNumber())
        face.italicAngle = qBound(-90.0, angle.getNumericValue(), 90.0);
    QPDFObjectHandle family = descriptor.getKey("/FontFamily");
    if (family.isString())
        face.family = QString::fromStdString(family.getUTF8Value());
    QPDFObjectHandle stretch = descriptor.getKey("/FontStretch");
    if (stretch.isName())
        face.stretch = QString::fromStdString(stretch.getName().substr(1));
    return face;
}

FontWidths FontWidths::of(QPDFObjectHandle font)
{
    FontWidths result = widthsOf(font);
    result.face = faceOf(font);
    return result;
}

FontWidths FontWidths::widthsOf(QPDFObjectHandle font)
{
    FontWidths result;
    if (!font.isDictionary())
        return result;
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    const std::string kind = subtype.isName() ? subtype.getName() : std::string();

    if (kind == "/Type0") {
        result.twoByte = true;
        QPDFObjectHandle encoding = font.getKey("/Encoding");
        const std::string name = encoding.isName() ? encoding.getName() : std::string();
        result.vertical = name == "/Identity-V";
        const bool identity = name == "/Identity-H" || name == "/Identity-V";
        QPDFObjectHandle descendant = font.getKey("/DescendantFonts");
        if (descendant.isArray() && descendant.getArrayNItems() > 0)
            descendant = descendant.getArrayItem(0);
        if (!descendant.isDictionary())
            return result;
        result.defaultWidth = numberOf(descendant.getKey("/DW"), 1000);
        QPDFObjectHandle w = descendant.getKey("/W");
        if (w.isArray()) {
            const int n = w.getArrayNItems();
            int i = 0;
            while (i < n) {
                QPDFObjectHandle first = w.getArrayItem(i);
                if (!first.isInteger() || i + 1 >= n)
                    break;
                QPDFObjectHandle second = w.getArrayItem(i + 1);
                // Two-byte codes run from 0 to 65535: entries outside are
                // broken and skipped (read as they came, they overflowed).
                const long long maximumCode = 65535;
                if (second.isArray()) {
                    // c [w1 w2 ...]
                    const long long start = first.getIntValue();
                    const int count = second.getArrayNItems();
                    for (int k = 0; k < count && start + k <= maximumCode; ++k)
                        if (start + k >= 0)
                            result.widths[int(start + k)] = numberOf(second.getArrayItem(k), 0);
                    i += 2;
                } else if (second.isInteger() && i + 2 < n) {
                    // c_first c_last w
                    const long long from = qMax(0LL, first.getIntValue());
                    const long long to = qMin(maximumCode, second.getIntValue());
                    const double value = numberOf(w.getArrayItem(i + 2), 0);
                    for (long long c = from; c <= to; ++c)
                        result.widths[int(c)] = value;
                    i += 3;
                } else {
                    break;
                }
            }
        }
        result.exact = identity;
        return result;
    }

    // The widths of a simple font are in thousandths of the text size; a
    // Type 3 font's are in its own glyph space, which its matrix maps to
    // text space (TeX's bitmap fonts count in pixels of the printer's
    // resolution).
    double unit = 1;
    if (kind == "/Type3") {
        QPDFObjectHandle matrix = font.getKey("/FontMatrix");
        if (!matrix.isArray() || matrix.getArrayNItems() != 6)
            return result;
        const double a = numberOf(matrix.getArrayItem(0), 0);
        const double d = numberOf(matrix.getArrayItem(3), 0);
        if (!std::isfinite(a) || !std::isfinite(d) || a == 0 || qAbs(a) > 1e3)
            return result;
        unit = a * 1000;
        result.glyphUp = d < 0 ? -1 : 1;
    }

    QPDFObjectHandle widths = font.getKey("/Widths");
    QPDFObjectHandle firstChar = font.getKey("/FirstChar");
    // A simple font has codes 0 to 255: a first code outside them (or widths
    // that run past them) is broken, and is read no further than 255.
    const long long first = firstChar.isInteger() ? firstChar.getIntValue() : -1;
    if (widths.isArray() && first >= 0 && first <= 255) {
        const int n = widths.getArrayNItems();
        for (int k = 0; k < n && first + k <= 255; ++k)
            result.widths[int(first + k)] = numberOf(widths.getArrayItem(k), 0) * unit;
        QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
        result.defaultWidth = descriptor.isDictionary()
            ? numberOf(descriptor.getKey("/MissingWidth"), 0) * unit
            : 0;
        result.exact = true;
        return result;
    }
    if (kind == "/Type3")
        return result; // no widths: estimated

    // The standard 14 fonts need no widths: their metrics are well known.
    QPDFObjectHandle baseFont = font.getKey("/BaseFont");
    const internal::StandardMetrics *metrics = baseFont.isName()
        ? internal::standardMetrics(QString::fromStdString(baseFont.getName().substr(1)))
        : nullptr;
    if (!metrics)
        return result; // estimated
    // Code to glyph name: the font's own encoding, or WinAnsi, with the
    // encoding dictionary's differences over it.
    std::map<int, std::string> names = metrics->builtIn;
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    QPDFObjectHandle base = encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding;
    const std::string baseName = base.isName() ? base.getName() : std::string();
    const bool symbolic = metrics->byName.count("a") == 0; // Symbol, ZapfDingbats
    if (baseName == "/WinAnsiEncoding" && !symbolic) {
        names.clear();
        for (int code = 32; code < 256; ++code)
            if (!internal::winAnsiName(code).empty())
                names[code] = internal::winAnsiName(code);
    } else if (!baseName.empty() && baseName != "/StandardEncoding" && !symbolic) {
        return result; // MacRoman and other encodings: estimated
    }
    if (encoding.isDictionary()) {
        QPDFObjectHandle differences = encoding.getKey("/Differences");
        if (differences.isArray()) {
            long long code = -1;
            for (int k = 0; k < differences.getArrayNItems(); ++k) {
                QPDFObjectHandle item = differences.getArrayItem(k);
                if (item.isInteger()) {
                    code = item.getIntValue();
                } else if (item.isName() && code >= 0 && code <= 255) {
                    names[int(code)] = item.getName().substr(1);
                    ++code;
                }
            }
        }
    }
    for (const auto &entry : names) {
        const auto width = metrics->byName.find(entry.second);
        if (width != metrics->byName.end())
            result.widths[entry.first] = width->second;
    }
    result.defaultWidth = 0;
    result.exact = true;
    return result;
}

ContentInterpreter::ContentInterpreter(QPDF *qpdf, const QRectF &pageBox,
                                       QPDFObjectHandle resources, ScanBudget *budget,
                                       const QTransform &ctm, int depth)
    : m_qpdf(qpdf), m_budget(budget), m_pageBox(pageBox), m_resources(resources), m_depth(depth)
{
    if (m_resources.isDictionary())
        m_fonts = m_resources.getKey("/Font");
    m_gs.ctm = ctm;
}

QPDFObjectHandle ContentInterpreter::changedResources() const
{
    QPDFObjectHandle original = m_resources; // qpdf's handles have no const reads
    if (m_changedForms.empty() || !original.isDictionary())
        return original;
    QPDFObjectHandle resources = original.shallowCopy();
    QPDFObjectHandle xobjects = resources.getKey("/XObject").shallowCopy();
    for (const auto &entry : m_changedForms)
        xobjects.replaceKey(entry.first, entry.second);
    resources.replaceKey("/XObject", xobjects);
    return resources;
}

void ContentInterpreter::drawForm(const std::string &name)
{
    if (m_depth >= 8 || !m_resources.isDictionary())
        return;
    QPDFObjectHandle xobjects = m_resources.getKey("/XObject");
    if (!xobjects.isDictionary() || !xobjects.hasKey(name))
        return;
    QPDFObjectHandle form = xobjects.getKey(name);
    if (!form.isStream() || !form.isFormXObject())
        return;
    if (!m_budget->chargeFormCall() || !m_budget->admit(form))
        return;
    QPDFObjectHandle dict = form.getDict();
    QTransform matrix;
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
        double v[6];
        for (int i = 0; i < 6; ++i)
            v[i] = numberOf(m.getArrayItem(i), i == 0 || i == 3 ? 1 : 0);
        matrix = QTransform(v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    QPDFObjectHandle resources = dict.getKey("/Resources");
    if (!resources.isDictionary())
        resources = m_resources; // a form without its own resources uses its user's
    ContentInterpreter inner(m_qpdf, m_pageBox, resources, m_budget, matrix * m_gs.ctm,
                             m_depth + 1);
    if (m_remove)
        inner.setRemovalRect(m_removalRect);
    Pl_Buffer output("filtered form content");
    form.filterAsContents(&inner, m_remove ? &output : nullptr);
    m_items += inner.items();
    if (!m_remove || inner.removedCount() == 0 || m_budget->exhausted())
        return;

    // A changed copy of the form, for this content only.
    std::string content;
    if (inner.removedHere() > 0) {
        std::unique_ptr<Buffer> buffer(output.getBuffer());
        content.assign(reinterpret_cast<const char *>(buffer->getBuffer()), buffer->getSize());
    } else {
        // Decoded as far as the budget measured it, no further.
        std::shared_ptr<Buffer> data = form.getStreamData(qpdf_dl_specialized);
        content.assign(reinterpret_cast<const char *>(data->getBuffer()), data->getSize());
    }
    QPDFObjectHandle copy = newCompressedStream(m_qpdf, content);
    QPDFObjectHandle copyDict = copy.getDict();
    for (const std::string &key : dict.getKeys()) {
        if (key != "/Length" && key != "/Filter" && key != "/DecodeParms")
            copyDict.replaceKey(key, dict.getKey(key));
    }
    if (inner.removedCount() > inner.removedHere()) // forms inside it changed
        copyDict.replaceKey("/Resources", inner.changedResources());
    m_changedForms[name] = copy;
    m_removedInForms += inner.removedCount();
}

void ContentInterpreter::setRemovalRect(const QRectF &rect)
{
    m_remove = true;
    m_removalRect = rect;
}

void ContentInterpreter::handleToken(QPDFTokenizer::Token const &token)
{
    // Past the budget nothing more is interpreted or written: the scan's
    // result is thrown away, and qpdf's tokenizer cannot be stopped early.
    if (m_budget->exhausted())
        return;
    if (!m_budget->chargeToken())
        return;
    if ((m_budget->tokens & 4095) == 0 && stopRequested()) {
        m_budget->fail("stopped");
        return;
    }
    if (token.getType() != QPDFTokenizer::tt_word) {
        if (m_pending.size() >= ScanBudget::maxOperands) {
            m_budget->fail("an operator has more than " + std::to_string(ScanBudget::maxOperands)
                           + " operands");
            m_pending.clear();
            return;
        }
        m_pending.push_back(token);
        return;
    }
    bool keep = true;
    const std::string replacement = execute(token.getValue(), operandsOf(m_pending), keep);
    if (keep) {
        for (const QPDFTokenizer::Token &pending : m_pending)
            writeToken(pending);
        writeToken(token);
    } else {
        // Blanks around the replacement keep it apart from its neighbours.
        write(" " + replacement + "\n");
    }
    m_pending.clear();
}

void ContentInterpreter::handleEOF()
{
    if (m_budget->exhausted())
        return;
    flushPending();
}

void ContentInterpreter::flushPending()
{
    for (const QPDFTokenizer::Token &pending : m_pending)
        writeToken(pending);
    m_pending.clear();
}

const FontWidths &ContentInterpreter::currentFont()
{
    auto it = m_fontCache.find(m_gs.font);
    if (it == m_fontCache.end()) {
        QPDFObjectHandle font;
        if (m_fonts.isDictionary() && !m_gs.font.empty() && m_fonts.hasKey(m_gs.font))
            font = m_fonts.getKey(m_gs.font);
        it = m_fontCache.emplace(m_gs.font, FontWidths::of(font)).first;
    }
    return it->second;
}

QRectF ContentInterpreter::toPage(const QRectF &textSpace, const QTransform &matrix) const
{
    const QRectF user = matrix.mapRect(textSpace.normalized());
    return QRectF(user.left() - m_pageBox.left(), m_pageBox.bottom() - user.bottom(), user.width(),
                  user.height());
}

ContentInterpreter::Shown ContentInterpreter::show(const std::string &bytes)
{
    const FontWidths &font = currentFont();
    const double size = m_gs.fontSize;
    const double scale = m_gs.horizontalScale;
    double advance = 0;
    const size_t step = font.twoByte ? 2 : 1;
    for (size_t i = 0; i + step <= bytes.size(); i += step) {
        const int code = font.twoByte ? (int(static_cast<unsigned char>(bytes[i])) << 8)
                | int(static_cast<unsigned char>(bytes[i + 1]))
                                      : int(static_cast<unsigned char>(bytes[i]));
        const double wordSpacing = (!font.twoByte && code == 32) ? m_gs.wordSpacing : 0;
        advance += (font.width(code) / 1000.0 * size + m_gs.charSpacing + wordSpacing) * scale;
    }
    Shown shown;
    shown.exact = font.exact && !font.vertical;
    shown.advance = advance;
    shown.characters = int(bytes.size() / step);
    if (!bytes.empty()) {
        const QTransform matrix = m_tm * m_gs.ctm;
        // From the descender (0.2 of the size) to the ascender (0.8), on
        // the side the glyphs stand up to.
        const double bottom = m_gs.rise + (font.glyphUp < 0 ? -0.8 : -0.2) * size;
        shown.box = toPage(QRectF(0, bottom, advance, size), matrix);
    }
    m_tm = QTransform::fromTranslate(advance, 0) * m_tm;
    return shown;
}

void ContentInterpreter::showAdjust(double thousandths)
{
    const double tx = -thousandths / 1000.0 * m_gs.fontSize * m_gs.horizontalScale;
    m_tm = QTransform::fromTranslate(tx, 0) * m_tm;
}

void ContentInterpreter::nextLine()
{
    m_tlm = QTransform::fromTranslate(0, -m_gs.leading) * m_tlm;
    m_tm = m_tlm;
}

std::string ContentInterpreter::execute(const std::string &op, const std::vector<Operand> &operands,
                                        bool &keep)
{
    keep = true;
    const OperatorSpec *spec = findOperator(op);
    const Operand *args = spec ? bindOperands(*spec, operands) : nullptr;
    if (!args)
        return std::string();
    const auto number = [args](int index) { return args[index].number; };

    switch (spec->op) {
    case Operator::Save:
        m_stack.push_back(m_gs);
        break;
    case Operator::Restore:
        if (!m_stack.empty()) {
            m_gs = m_stack.back();
            m_stack.pop_back();
        }
        break;
    case Operator::Concat:
        m_gs.ctm = QTransform(number(0), number(1), number(2), number(3), number(4), number(5))
            * m_gs.ctm;
        break;
    case Operator::DrawObject:
        drawForm(args[0].text);
        break;
    case Operator::BeginText:
        m_tm = QTransform();
        m_tlm = QTransform();
        break;
    case Operator::CharSpacing:
        m_gs.charSpacing = number(0);
        break;
    case Operator::WordSpacing:
        m_gs.wordSpacing = number(0);
        break;
    case Operator::HorizontalScale:
        m_gs.horizontalScale = number(0) / 100.0;
        break;
    case Operator::Leading:
        m_gs.leading = number(0);
        break;
    case Operator::Rise:
        m_gs.rise = number(0);
        break;
    case Operator::RenderMode:
        m_gs.renderMode = int(qBound(0.0, number(0), 7.0));
        break;
    case Operator::Font:
        m_gs.font = args[0].text;
        m_gs.fontSize = number(1);
        break;
    case Operator::MoveSetLeading:
        m_gs.leading = -number(1);
        Q_FALLTHROUGH();
    case Operator::Move:
        m_tlm = QTransform::fromTranslate(number(0), number(1)) * m_tlm;
        m_tm = m_tlm;
        break;
    case Operator::TextMatrix:
        m_tlm = QTransform(number(0), number(1), number(2), number(3), number(4), number(5));
        m_tm = m_tlm;
        break;
    case Operator::NextLine:
        nextLine();
        break;
    case Operator::Show:
    case Operator::ShowArray:
        return showText(args[0], std::string(), keep);
    case Operator::NextLineShow:
        nextLine();
        return showText(args[0], "T* ", keep);
    case Operator::SpacingNextLineShow:
        m_gs.wordSpacing = number(0);
        m_gs.charSpacing = number(1);
        nextLine();
        return showText(args[2],
                        pdfNumber(m_gs.wordSpacing) + " Tw " + pdfNumber(m_gs.charSpacing)
                            + " Tc T* ",
                        keep);
    }
    return std::string();
}

std::string ContentInterpreter::showText(const Operand &text, const std::string &effects,
                                         bool &keep)
{
    const QTransform matrix = m_tm * m_gs.ctm;
    Shown total;
    if (text.kind == Operand::Array) {
        for (const Operand &operand : text.items) {
            if (operand.kind == Operand::String) {
                const Shown piece = show(operand.text);
                total.advance += piece.advance;
                total.exact = total.exact && piece.exact;
                total.characters += piece.characters;
                if (!piece.box.isNull())
                    total.box = total.box.isNull() ? piece.box : total.box.united(piece.box);
            } else if (operand.kind == Operand::Number) {
                showAdjust(operand.number);
                total.advance += -operand.number / 1000.0 * m_gs.fontSize * m_gs.horizontalScale;
            }
        }
    } else {
        total = show(text.text);
    }
    if (total.box.isNull())
        return std::string();
    TextItem item;
    item.box = total.box;
    item.fontSize = QLineF(matrix.map(QPointF(0, 0)), matrix.map(QPointF(0, m_gs.fontSize))).length();
    item.exactWidths = total.exact;
    item.font = currentFont().face;
    item.renderMode = m_gs.renderMode;
    item.characters = total.characters;
    return textShown(item, total.advance, effects, keep);
}

std::string ContentInterpreter::textShown(const TextItem &item, double advance,
                                          const std::string &effects, bool &keep)
{
    const bool inside
        = m_remove && item.exactWidths && m_removalRect.contains(item.box.center());
    if (!inside) {
        m_items.push_back(item);
        return std::string();
    }
    // Removed: what the operation did to the state stays, and the text
    // position moves on by the advance of the text that is gone.
    ++m_removed;
    keep = false;
    const double scale = m_gs.fontSize * m_gs.horizontalScale;
    std::string move;
    if (scale != 0 && advance != 0)
        move = "[" + pdfNumber(-advance * 1000.0 / scale) + "] TJ";
    return effects + move;
}

} // namespace internal
} // namespace lumopdf
