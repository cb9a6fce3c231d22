/*
 * Answers, for a font dictionary that carries its own font program, which characters it can draw,
 * how wide they are and which bytes write them. Nothing is decoded until the first such question:
 * state() then calls read(), which takes a finished State from a process-wide cache by digest or
 * has readState() build one with qpdf and FreeType. A character goes through codesOf to its codes,
 * through gidOf() to a glyph index and through load() to an outline, and the outcome is kept in
 * the State. A failed reading is kept as a problem text, which makes glyph() answer that there is
 * nothing. Locks nest in one order: the font's own first, then the cache's or the State's.
 */
#include "embeddedfont.h"

#include "fontwidths.h"
#include "fonts.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>

#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QTextCodec>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string>

namespace lumopdf {
namespace internal {

namespace {

// Keeps what a decoder gives, and stops it, by throwing, past the limit.
class BoundedSink : public Pipeline
{
public:
    // The null next pipeline makes this the end of the chain: bytes stay in m_data and are not
    // passed on.
    explicit BoundedSink(qint64 limit) : Pipeline("bounded sink", nullptr), m_limit(limit) { }
    void write(unsigned char const *data, size_t length) override
    {
        // Checked before appending, so m_data does not grow past the limit. With a limit of 10 and
        // 8 bytes held, a write of 2 is taken, while a write of 3 throws and none of its bytes are
        // kept.
        if (qint64(m_data.size() + length) > m_limit) {
            m_over = true;
            throw std::length_error("decoded stream over its limit");
        }
        m_data.append(reinterpret_cast<const char *>(data), length);
    }
    void finish() override { }
    // Moves the bytes out, so it is meant to be called once, after the decoding has ended.
    std::string take() { return std::move(m_data); }
    bool over() const { return m_over; }

private:
    qint64 m_limit;
    std::string m_data;
    bool m_over = false;
};

} // namespace

// Decodes a stream whole or not at all: `out` is written only on success, so a caller's string
// stays as it was on failure.
bool readStream(QPDFObjectHandle stream, qint64 limit, std::string *out)
{
    if (!stream.isStream())
        return false;
    BoundedSink sink(limit);
    bool ok = false;
    bool attempted = false;
    try {
        // The specialized level undoes the general filters and the lossless special ones, but not
        // lossy image filters. `attempted` tells whether qpdf filtered at all; without that test
        // the still encoded bytes could pass for a result.
        ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_specialized, true, false);
    } catch (const std::exception &) {
        ok = false;
    }
    // qpdf may catch the sink's exception and carry on unfiltered: the sink
    // decides, and undecoded data is no program.
    if (!ok || !attempted || sink.over())
        return false;
    *out = sink.take();
    return true;
}

namespace {

// A simple font holds its descriptor itself, a composite one in its first descendant. The result
// may be something other than a dictionary, so callers have to check it, as programOf() does.
QPDFObjectHandle descriptorOf(QPDFObjectHandle font)
{
    QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (!descriptor.isDictionary() && descendants.isArray() && descendants.getArrayNItems() > 0
        && descendants.getArrayItem(0).isDictionary())
        descriptor = descendants.getArrayItem(0).getKey("/FontDescriptor");
    return descriptor;
}

QPDFObjectHandle programOf(QPDFObjectHandle descriptor)
{
    if (!descriptor.isDictionary())
        return QPDFObjectHandle();
    // The first key that holds a stream wins. Which key it was is not passed on, as FreeType
    // recognises the format from the bytes.
    for (const char *key : { "/FontFile", "/FontFile2", "/FontFile3" }) {
        QPDFObjectHandle program = descriptor.getKey(key);
        if (program.isStream())
            return program;
    }
    return QPDFObjectHandle();
}

// The character a glyph name stands for (the Adobe glyph list's rules for
// "uniXXXX" and "uXXXX", and the names of WinAnsiEncoding); 0 when unknown.
// Variants ("a.sc", "one.oldstyle") are other glyphs, and stand for nothing.
uint unicodeOfName(const std::string &name)
{
    // Built once, on the first call, by turning the code-to-name table round: each code gives a
    // name through winAnsiName() and a character through the codec. Without the codec the loop
    // does not run and just the names set by hand below are known.
    static const std::map<std::string, uint> names = [] {
        std::map<std::string, uint> table;
        QTextCodec *codec = QTextCodec::codecForName("Windows-1252");
        for (int code = 32; code < 256 && codec; ++code) {
            const std::string &glyph = winAnsiName(code);
            const QString text = codec->toUnicode(QByteArray(1, char(code)));
            // A name that stands at several codes keeps the character of its lowest code.
            if (!glyph.empty() && text.size() == 1 && !table.count(glyph))
                table[glyph] = text.at(0).unicode();
        }
        // These assignments come after the loop so that they override what it stored for the same
        // name.
        table["space"] = 0x20;
        table["hyphen"] = 0x2d;
        table["quotesingle"] = 0x27;
        table["nbspace"] = 0xa0;
        table["sfthyphen"] = 0xad;
        table["dotlessi"] = 0x131;
        table["Lslash"] = 0x141;
        table["lslash"] = 0x142;
        table["minus"] = 0x2212;
        table["fraction"] = 0x2044;
        return table;
    }();
    const auto found = names.find(name);
    if (found != names.end())
        return found->second;
    const auto hex = [](const std::string &digits) -> uint {
        if (digits.empty())
            return 0;
        bool ok = false;
        const uint value = QByteArray::fromStdString(digits).toUInt(&ok, 16);
        return ok && value < 0xD800 ? value : 0; // no surrogates, BMP only
    };
    // Exactly four digits: "uni0041" gives 0x41, while "uni00410042", which names two characters,
    // matches neither rule and ends at 0.
    if (name.size() == 7 && name.compare(0, 3, "uni") == 0)
        return hex(name.substr(3));
    // Ordinary names may fit this length too: "umlaut" gets here, but "mlaut" is not a hexadecimal
    // number, so it gives 0.
    if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u')
        return hex(name.substr(1));
    return 0;
}

// A ToUnicode CMap's single-character mappings: code to character.
std::map<int, uint> parseToUnicode(const std::string &cmap)
{
    // A small scanner instead of a PostScript interpreter: hex strings and brackets pile up in
    // `operands` until a word comes. An end word uses the pile if its section is open, and every
    // word, known or not, then clears it, so operands of other operators do not reach the next
    // section.
    std::map<int, uint> map;
    const size_t maximumEntries = 2 * 65536;
    enum { None, Char, Range } section = None;
    std::vector<std::string> operands; // hex strings as bytes, "[" and "]"
    // Keys thus lie between 0 and 65535, and -1 marks a string that is empty or longer than two
    // bytes. <41> and <0041> both become 65 and share one entry.
    const auto codeOf = [](const std::string &bytes) {
        int code = 0;
        for (unsigned char b : bytes)
            code = (code << 8) | b;
        return bytes.empty() || bytes.size() > 2 ? -1 : code;
    };
    // Returns 0 for "no single character", which callers skip: <0041> gives 0x41, <00660069> has
    // four bytes and gives 0.
    const auto charOf = [](const std::string &bytes) -> uint {
        if (bytes.size() != 2)
            return 0; // not one UTF-16 unit: a ligature or beyond the BMP
        const uint c = (uint(static_cast<unsigned char>(bytes[0])) << 8)
            | static_cast<unsigned char>(bytes[1]);
        return c >= 0xD800 && c < 0xE000 ? 0 : c;
    };
    size_t i = 0;
    while (i < cmap.size() && map.size() < maximumEntries) {
        const char c = cmap[i];
        if (c == '<') {
            // An unclosed string ends the scan, keeping the mappings found so far. A dictionary
            // opened by << is read as one string up to its first >, and the word that follows,
            // such as def, drops it again.
            const size_t end = cmap.find('>', i + 1);
            if (end == std::string::npos)
                break;
            std::string bytes;
            int nibble = -1;
            for (size_t k = i + 1; k < end; ++k) {
                const char h = cmap[k];
                int v = -1;
                if (h >= '0' && h <= '9')
                    v = h - '0';
                else if (h >= 'a' && h <= 'f')
                    v = h - 'a' + 10;
                else if (h >= 'A' && h <= 'F')
                    v = h - 'A' + 10;
                // Blanks and line breaks between the digits are skipped, as is anything else that
                // is not a digit.
                if (v < 0)
                    continue;
                if (nibble < 0) {
                    nibble = v;
                } else {
                    bytes += char((nibble << 4) | v);
                    nibble = -1;
                }
            }
            // An odd digit count is completed with a zero: <414> becomes the bytes 0x41 0x40.
            if (nibble >= 0)
                bytes += char(nibble << 4);
            operands.push_back(bytes);
            i = end + 1;
            continue;
        }
        if (c == '[' || c == ']') {
            operands.push_back(std::string(1, c) + "\x01"); // cannot be a hex string of one byte
            ++i;
            continue;
        }
        // Comments are skipped whole, or a word inside one could open or close a section.
        if (c == '%') {
            while (i < cmap.size() && cmap[i] != '\n' && cmap[i] != '\r')
                ++i;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c))) {
            size_t end = i;
            while (end < cmap.size() && std::isalpha(static_cast<unsigned char>(cmap[end])))
                ++end;
            const std::string word = cmap.substr(i, end - i);
            i = end;
            if (word == "beginbfchar") {
                section = Char;
            } else if (word == "beginbfrange") {
                section = Range;
            } else if (word == "endbfchar" && section == Char) {
                // Operands come in pairs, code then character, and a last one without a partner is
                // ignored. <0003> <0020> maps 3 to the space; a later pair for the same code
                // replaces the earlier one.
                for (size_t k = 0; k + 1 < operands.size(); k += 2) {
                    const int code = codeOf(operands[k]);
                    const uint ch = charOf(operands[k + 1]);
                    if (code >= 0 && ch)
                        map[code] = ch;
                }
                section = None;
            } else if (word == "endbfrange" && section == Range) {
                size_t k = 0;
                // Operands come as first code, last code and target, where the target is a
                // bracketed list or a single start character.
                while (k + 2 < operands.size() && map.size() < maximumEntries) {
                    const int lo = codeOf(operands[k]);
                    const int hi = codeOf(operands[k + 1]);
                    // A list gives one character per code, and the code counts up even past an
                    // entry that is not a single character. <0005> <0007> [<0041> <00660069>
                    // <0043>] maps 5 to A and 7 to C and leaves 6 out; entries beyond the last
                    // code are ignored.
                    if (operands[k + 2] == "[\x01") {
                        size_t n = k + 3;
                        int code = lo;
                        while (n < operands.size() && operands[n] != "]\x01") {
                            const uint ch = charOf(operands[n]);
                            if (lo >= 0 && code <= hi && ch)
                                map[code] = ch;
                            ++code;
                            ++n;
                        }
                        // Continues behind the closing bracket, since a list has no fixed length
                        // as the triples have.
                        k = n + 1;
                        continue;
                    }
                    const uint first = charOf(operands[k + 2]);
                    if (lo >= 0 && hi >= lo && first) {
                        // The last byte counts up; it does not carry.
                        for (int code = lo; code <= hi && map.size() < maximumEntries; ++code) {
                            // <0010> <0012> <0041> maps 0x10, 0x11 and 0x12 to A, B and C.
                            // Starting from 0x00FE, a range stops after 0x00FF, because 0xFE + 2
                            // exceeds 0xFF.
                            const uint ch = first + uint(code - lo);
                            if ((first & 0xff) + uint(code - lo) > 0xff)
                                break;
                            if (ch < 0xD800 || ch >= 0xE000)
                                map[code] = ch;
                        }
                    }
                    k += 3;
                }
                section = None;
            }
            operands.clear();
            continue;
        }
        // Numbers, slashes, parentheses and white space carry nothing needed here and are stepped
        // over.
        ++i;
    }
    return map;
}

// These characters may have a glyph without an outline, and covers() does not ask for them. A
// no-break space is not among them and has to load like a letter.
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

} // namespace

// What one reading of a font yields. It is held by shared pointers from the cache and from the
// fonts using it, so emptying the cache does not pull it from under a font.
struct EmbeddedFont::State
{
    // Held while the glyphs are looked up and loaded: a state read once is
    // shared by every document that carries the same font.
    std::mutex mutex;
    enum Kind { TrueType, Type1, CidTrueType, CidCff } kind = Type1;
    // Empty when the font can be used; otherwise the reason, and the fields below may be filled in
    // part.
    QString problem;
    std::string program; // FreeType reads the face from here while it lives
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    bool twoByte = false;
    bool symbolic = false;
    std::map<int, uint> toUnicode;
    // The inverse of toUnicode. The lists are in ascending order of code, since they are filled by
    // walking an ordered map.
    std::map<uint, std::vector<int>> codesOf;
    // Having an entry matters as well as its text: for a Type1 font a code with an entry is looked
    // up by that name alone, one without falls back to the program's built-in encoding.
    std::map<int, std::string> names; // simple fonts: code to glyph name
    bool identityGids = true;
    std::vector<int> cidToGid; // CIDToGIDMap
    FontWidths widths;
    // In thousandths of the em, as is descent, which is stored as a positive distance. The
    // defaults stay when neither the descriptor nor the face gives a usable value.
    double ascent = 800;
    double descent = 200;
    std::map<ushort, Glyph> glyphs;

    // The face goes first, because closing the library frees the faces it still has. `program` is
    // destroyed after this body, so FreeType's view of it holds until the end.
    ~State()
    {
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }

    // Changes the face's active charmap, which the next FT_Get_Char_Index depends on. That shared
    // setting is one reason the State's mutex has to be held around gidOf().
    bool selectCharmap(int platform, int encoding)
    {
        for (int m = 0; m < face->num_charmaps; ++m) {
            FT_CharMap map = face->charmaps[m];
            if (map->platform_id == platform && map->encoding_id == encoding)
                return FT_Set_Charmap(face, map) == 0;
        }
        return false;
    }
    bool selectEncoding(FT_Encoding encoding)
    {
        for (int m = 0; m < face->num_charmaps; ++m)
            if (face->charmaps[m]->encoding == encoding)
                return FT_Set_Charmap(face, face->charmaps[m]) == 0;
        return false;
    }

    // The glyph a code draws, by the rules of the font's type.
    uint gidOf(int code)
    {
        switch (kind) {
        case CidTrueType:
        case CidCff:
            // With Identity-H the code is the CID, and without a map the CID is handed on as the
            // glyph index.
            if (identityGids)
                return uint(code);
            // A code beyond the map gives glyph 0, which load() refuses.
            return code >= 0 && size_t(code) < cidToGid.size() ? uint(cidToGid[size_t(code)]) : 0;
        case TrueType: {
            // Charmap (3, 1) is Windows Unicode, so the code's glyph name is turned into a
            // character first. A code whose name gives no character goes on to the lookups by raw
            // code; one whose character is not in the face returns 0 at once.
            if (!symbolic && selectCharmap(3, 1)) {
                const auto name = names.find(code);
                const uint u = name != names.end() ? unicodeOfName(name->second) : 0;
                if (u)
                    return FT_Get_Char_Index(face, u);
            }
            if (selectCharmap(3, 0)) {
                // Symbol charmaps often keep their codes in the private use area: code 0x41 is
                // tried as 0x41, 0xF041, 0xF141 and 0xF241, and the first hit is taken.
                for (uint base : { 0u, 0xF000u, 0xF100u, 0xF200u })
                    if (const uint gid = FT_Get_Char_Index(face, base + uint(code)))
                        return gid;
                return 0;
            }
            if (selectCharmap(1, 0))
                return FT_Get_Char_Index(face, uint(code));
            return 0;
        }
        case Type1: {
            const auto name = names.find(code);
            if (name != names.end()) {
                std::string glyphName = name->second;
                return FT_Get_Name_Index(face, glyphName.data());
            }
            // The program's own encoding.
            for (FT_Encoding builtIn : { FT_ENCODING_ADOBE_CUSTOM, FT_ENCODING_ADOBE_STANDARD,
                                         FT_ENCODING_ADOBE_EXPERT, FT_ENCODING_ADOBE_LATIN_1 })
                if (selectEncoding(builtIn))
                    return FT_Get_Char_Index(face, uint(code));
            return 0;
        }
        }
        return 0;
    }

    // Loads `gid` unscaled: true when it exists, with an outline unless
    // `blank`; `advance` per 1000.
    bool load(uint gid, bool blank, double *advance)
    {
        // Glyph 0 is the "not defined" shape, so drawing it counts as not having the character.
        // The glyph count is no bound for CidCff, where `gid` is a CID and may be larger than the
        // number of glyphs in a subset.
        if (gid == 0 || (kind != CidCff && long(gid) >= face->num_glyphs) || gid > 65535)
            return false;
        if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)
            != 0)
            return false;
        const FT_GlyphSlot slot = face->glyph;
        // A subset can keep a glyph's slot and empty its outline; such a letter would draw
        // nothing, so it is refused.
        if (!blank && (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0))
            return false;
        // Unscaled metrics are in font units: an advance of 1024 at 2048 units per em becomes 500.
        // A face that states no units is taken as 1000.
        const double units = face->units_per_EM > 0 ? face->units_per_EM : 1000;
        *advance = double(slot->metrics.horiAdvance) * 1000.0 / units;
        return true;
    }
};

// Looks at dictionaries only; decoding the program waits for the first question, so making the
// object is cheap.
std::shared_ptr<EmbeddedFont> EmbeddedFont::of(QPDFObjectHandle font)
{
    if (!font.isDictionary() || programOf(descriptorOf(font)).isNull())
        return nullptr;
    return std::shared_ptr<EmbeddedFont>(new EmbeddedFont(font));
}

EmbeddedFont::EmbeddedFont(QPDFObjectHandle font) : m_font(font)
{
    QPDFObjectHandle baseFont = font.getKey("/BaseFont");
    // qpdf returns names with their leading slash, which is cut off before parsing.
    if (baseFont.isName())
        m_name = parseFontName(QString::fromStdString(baseFont.getName().substr(1))).base;
}

EmbeddedFont::~EmbeddedFont() = default;

namespace {

// What a font's reading depends on, as a digest: the font dictionary and
// everything it reaches (encoding, widths, descriptor, descendant fonts),
// streams by their dictionaries and raw bytes. Empty when that is deeper,
// larger or more than a font plausibly holds, or cannot be read: such a font
// is read for its document alone.
class FontDigest
{
public:
    // Good for one font: the hash and both budgets below run on from call to call, which is why
    // read() makes a fresh object.
    QByteArray of(QPDFObjectHandle font)
    {
        try {
            if (!add(font, 0))
                return QByteArray();
        } catch (const std::exception &) {
            return QByteArray();
        }
        return m_hash.result();
    }

private:
    bool add(QPDFObjectHandle object, int depth)
    {
        // The depth limit also ends reference loops, which would otherwise recurse without end;
        // the node budget bounds wide structures.
        if (depth > 8 || --m_nodes < 0)
            return false;
        if (object.isStream()) {
            // The raw bytes are as long as the stream's part of the file,
            // which the upload's own limit bounds; nothing is decoded here.
            m_hash.addData("<stream>", 8);
            if (!add(object.getDict(), depth + 1))
                return false;
            // Raw bytes are enough to tell fonts apart. The byte budget is shared by the streams
            // of the font, not granted to each.
            const std::shared_ptr<Buffer> raw = object.getRawStreamData();
            m_bytes -= qint64(raw->getSize());
            if (m_bytes < 0)
                return false;
            m_hash.addData(reinterpret_cast<const char *>(raw->getBuffer()), int(raw->getSize()));
            return true;
        }
        if (object.isDictionary()) {
            m_hash.addData("<<", 2);
            // getKeys() returns a sorted set, so the order in which a file writes its keys does
            // not change the digest.
            for (const std::string &key : object.getKeys()) {
                m_hash.addData(key.data(), int(key.size()));
                if (!add(object.getKey(key), depth + 1))
                    return false;
            }
            m_hash.addData(">>", 2);
            return true;
        }
        if (object.isArray()) {
            m_hash.addData("[", 1);
            const int n = object.getArrayNItems();
            for (int k = 0; k < n; ++k)
                if (!add(object.getArrayItem(k), depth + 1))
                    return false;
            m_hash.addData("]", 1);
            return true;
        }
        // Writes the value behind a reference, not its object number, so the same font under other
        // numbers in another document gives the same digest.
        const std::string value = object.unparseResolved();
        m_hash.addData(value.data(), int(value.size()));
        // Separates neighbouring values: without it [1 23] and [12 3] would hash alike.
        m_hash.addData(" ", 1);
        return true;
    }

    QCryptographicHash m_hash { QCryptographicHash::Sha1 };
    qint64 m_bytes = EmbeddedFont::maxProgramBytes + EmbeddedFont::maxCMapBytes;
    int m_nodes = 200000;
};

const int maximumCachedFonts = 64;
const qint64 maximumCachedFontBytes = qint64(64) << 20; // of their programs

} // namespace

// Expects the caller to hold the font's lock, as it sets m_state. It leaves m_state set on both
// paths, from the cache or from readState().
void EmbeddedFont::read() const
{
    // The fonts read before, by what they were read from: each fix reads
    // its page afresh from the upload, and a document's fonts are the same
    // in every fix of it.
    struct Cache
    {
        std::mutex mutex;
        QHash<QByteArray, std::shared_ptr<State>> states;
        qint64 bytes = 0;
    };
    static Cache cache;
    // Hashing is done before the cache is locked, so other fonts need not wait for it.
    const QByteArray digest = FontDigest().of(m_font);
    if (!digest.isEmpty()) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto known = cache.states.constFind(digest);
        if (known != cache.states.constEnd()) {
            // Shares the glyphs already looked up as well, and also a recorded problem: the same
            // font is not read again just to fail again.
            m_state = known.value();
            return;
        }
    }
    // Runs without the cache's lock, so two threads may read the same font at once. The later one
    // then finds the digest present and simply keeps its own State.
    readState();
    if (digest.isEmpty())
        return;
    const qint64 bytes = qint64(m_state->program.size());
    std::lock_guard<std::mutex> lock(cache.mutex);
    // The cache is emptied whole instead of dropping single entries. With 60 MiB held, a font of
    // 10 MiB would pass 64 MiB, so the cache is cleared and then holds 10 MiB.
    if (cache.states.size() >= maximumCachedFonts || cache.bytes + bytes > maximumCachedFontBytes) {
        cache.states.clear();
        cache.bytes = 0;
    }
    if (bytes <= maximumCachedFontBytes && !cache.states.contains(digest)) {
        cache.states.insert(digest, m_state);
        cache.bytes += bytes;
    }
}

void EmbeddedFont::readState() const
{
    auto state = std::make_shared<State>();
    State &s = *state;
    // Set before anything can fail, so state() has an object to return and its problem text
    // reaches the caller.
    m_state = state;
    const auto fail = [&s](const QString &why) { s.problem = why; };
    try {
        QPDFObjectHandle font = m_font;
        QPDFObjectHandle subtype = font.getKey("/Subtype");
        const std::string kind = subtype.isName() ? subtype.getName() : std::string();
        QPDFObjectHandle descendant;
        // Two-byte codes are read just for Identity-H, where the code is the CID itself and no
        // CMap has to be interpreted.
        if (kind == "/Type0") {
            QPDFObjectHandle encoding = font.getKey("/Encoding");
            if (!encoding.isName() || encoding.getName() != "/Identity-H")
                return fail(QStringLiteral("a CMap other than Identity-H"));
            QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
            if (descendants.isArray() && descendants.getArrayNItems() > 0)
                descendant = descendants.getArrayItem(0);
            if (!descendant.isDictionary())
                return fail(QStringLiteral("no descendant font"));
            QPDFObjectHandle cidType = descendant.getKey("/Subtype");
            s.twoByte = true;
            if (cidType.isName() && cidType.getName() == "/CIDFontType2") {
                s.kind = State::CidTrueType;
                QPDFObjectHandle map = descendant.getKey("/CIDToGIDMap");
                // Anything but a stream, such as the name /Identity or no entry, leaves
                // identityGids true.
                if (map.isStream()) {
                    std::string bytes;
                    if (!readStream(map, maxCidToGidBytes, &bytes))
                        return fail(QStringLiteral("an unreadable CIDToGIDMap"));
                    s.identityGids = false;
                    // Two bytes per CID, high byte first: bytes 6 and 7 holding 0x00 0x05 send CID
                    // 3 to glyph 5. An odd last byte is ignored.
                    for (size_t k = 0; k + 1 < bytes.size(); k += 2)
                        s.cidToGid.push_back((int(static_cast<unsigned char>(bytes[k])) << 8)
                                             | int(static_cast<unsigned char>(bytes[k + 1])));
                }
            } else if (cidType.isName() && cidType.getName() == "/CIDFontType0") {
                s.kind = State::CidCff;
            } else {
                return fail(QStringLiteral("an unknown descendant font type"));
            }
        } else if (kind == "/TrueType") {
            s.kind = State::TrueType;
        } else if (kind == "/Type1" || kind == "/MMType1") {
            s.kind = State::Type1;
        } else {
            return fail(QStringLiteral("a font type that is not drawn with its program"));
        }

        QPDFObjectHandle descriptor = descriptorOf(font);
        QPDFObjectHandle flags = descriptor.getKey("/Flags");
        s.symbolic = flags.isInteger() && (flags.getIntValue() & FontFace::Symbolic);
        if (!readStream(programOf(descriptor), maxProgramBytes, &s.program))
            return fail(QStringLiteral("a font program that is too large or cannot be decoded"));
        if (FT_Init_FreeType(&s.library) != 0) {
            // Null keeps the destructor from closing a library that was not opened; the face below
            // is treated the same way.
            s.library = nullptr;
            return fail(QStringLiteral("no font engine"));
        }
        // FreeType does not copy the buffer, so s.program must not be changed or moved from after
        // this call.
        if (FT_New_Memory_Face(s.library, reinterpret_cast<const FT_Byte *>(s.program.data()),
                               FT_Long(s.program.size()), 0, &s.face)
            != 0) {
            s.face = nullptr;
            return fail(QStringLiteral("a font program that cannot be read"));
        }
        // A CID-keyed CFF needs no map: FreeType takes the glyph index of
        // such a font as its CID.
        // Simple fonts: the glyph name of each code, from the encoding.
        if (!s.twoByte) {
            QPDFObjectHandle encoding = font.getKey("/Encoding");
            // /Encoding may be a name, or a dictionary with a base and differences; both lead to
            // one base name here.
            QPDFObjectHandle base
                = encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding;
            const std::string baseName = base.isName() ? base.getName() : std::string();
            if (baseName == "/WinAnsiEncoding") {
                for (int code = 32; code < 256; ++code)
                    if (!winAnsiName(code).empty())
                        s.names[code] = winAnsiName(code);
            } else if (!baseName.empty() && baseName != "/StandardEncoding") {
                // MacRoman and others: only the differences are known.
                for (int code = 0; code < 256; ++code)
                    s.names[code] = std::string();
            }
            if (encoding.isDictionary()) {
                QPDFObjectHandle differences = encoding.getKey("/Differences");
                if (differences.isArray()) {
                    // A number sets the code and the names after it count up: [65 /A /B 97 /a]
                    // names 65, 66 and 97. The -1 makes names before the first number be ignored,
                    // and codes above 255 are dropped.
                    long long code = -1;
                    const int n = differences.getArrayNItems();
                    for (int k = 0; k < n; ++k) {
                        QPDFObjectHandle item = differences.getArrayItem(k);
                        if (item.isInteger()) {
                            code = item.getIntValue();
                        } else if (item.isName() && code >= 0 && code <= 255) {
                            s.names[int(code)] = item.getName().substr(1);
                            ++code;
                        }
                    }
                }
            }
        }

        // Which code stands for which character: ToUnicode, else the names.
        QPDFObjectHandle toUnicode = font.getKey("/ToUnicode");
        if (toUnicode.isStream()) {
            std::string cmap;
            if (!readStream(toUnicode, maxCMapBytes, &cmap))
                return fail(QStringLiteral("a ToUnicode CMap that is too large or unreadable"));
            s.toUnicode = parseToUnicode(cmap);
            if (!s.twoByte) {
                // A simple font's codes are one byte. A key of 0x141 kept here would later be
                // written by codes() as 0x41, another glyph.
                for (auto it = s.toUnicode.begin(); it != s.toUnicode.end();)
                    it = it->first > 255 ? s.toUnicode.erase(it) : std::next(it);
            }
        } else if (s.twoByte) {
            // The codes of such a font are bare CIDs with no names to fall back on, so characters
            // could not be matched to them.
            return fail(QStringLiteral("no ToUnicode CMap"));
        } else {
            for (int code = 0; code < 256; ++code) {
                const auto name = s.names.find(code);
                std::string glyphName;
                if (name != s.names.end()) {
                    glyphName = name->second;
                } else if (s.kind == State::Type1 && FT_HAS_GLYPH_NAMES(s.face)) {
                    // Without a name from the document, the built-in encoding gives the glyph and
                    // the program gives its name.
                    const uint gid = s.gidOf(code);
                    char buffer[64] = { 0 };
                    if (gid && FT_Get_Glyph_Name(s.face, gid, buffer, sizeof(buffer) - 1) == 0)
                        glyphName = buffer;
                }
                if (const uint u = unicodeOfName(glyphName))
                    s.toUnicode[code] = u;
            }
        }
        // A character may have several codes, and they are all kept, so glyph() can try the next
        // when one has no usable glyph.
        for (const auto &entry : s.toUnicode)
            s.codesOf[entry.second].push_back(entry.first);

        s.widths = FontWidths::of(font);
        const double units = s.face->units_per_EM > 0 ? s.face->units_per_EM : 1000;
        QPDFObjectHandle ascent = descriptor.getKey("/Ascent");
        QPDFObjectHandle descent = descriptor.getKey("/Descent");
        // Only a positive ascent and a negative descent are believed, capped at 2000. Otherwise
        // the face's values are scaled: a descender of -512 at 2048 units per em is stored as 250.
        if (ascent.isNumber() && ascent.getNumericValue() > 0)
            s.ascent = qMin(2000.0, ascent.getNumericValue());
        else if (s.face->ascender > 0)
            s.ascent = s.face->ascender * 1000.0 / units;
        if (descent.isNumber() && descent.getNumericValue() < 0)
            s.descent = qMin(2000.0, -descent.getNumericValue());
        else if (s.face->descender < 0)
            s.descent = -s.face->descender * 1000.0 / units;
    } catch (const std::exception &e) {
        // qpdf reports damaged objects by throwing; the text becomes the problem, so callers of
        // the queries do not see the exception.
        fail(QString::fromLocal8Bit(e.what()));
    }
}

// The reference returned points into a std::map, whose entries stay in place when others are
// added, so it outlasts later lookups.
const EmbeddedFont::Glyph &EmbeddedFont::glyph(QChar c) const
{
    // Call with both locks held (the font's, then its state's).
    static const Glyph none;
    State &s = *m_state;
    if (!s.problem.isEmpty() || c.isSurrogate())
        return none;
    auto cached = s.glyphs.find(c.unicode());
    if (cached != s.glyphs.end())
        return cached->second;
    Glyph found;
    const auto codes = s.codesOf.find(c.unicode());
    if (codes != s.codesOf.end()) {
        // The first code whose glyph loads is taken, the lowest such code.
        for (int code : codes->second) {
            double advance = 0;
            if (!s.load(s.gidOf(code), isBlank(c), &advance))
                continue;
            found.code = code;
            // The document's widths come first when they are exact, since viewers advance by them;
            // the program's own advance is the substitute.
            found.width = s.widths.exact ? s.widths.width(code) : advance;
            break;
        }
    }
    // A character that was not found is stored too, so the next question does not load its glyphs
    // again.
    return s.glyphs.emplace(c.unicode(), found).first->second;
}

// Call with the font's lock held: the first call does the whole reading and sets m_state.
EmbeddedFont::State &EmbeddedFont::state() const
{
    if (!m_state)
        read();
    return *m_state;
}

// Blanks pass even when the font has no code for them, so codes() can still return nothing for a
// covered text that contains one.
bool EmbeddedFont::covers(const QString &text) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    // state() is evaluated before the lock is taken, so a first reading happens under the font's
    // lock alone.
    std::lock_guard<std::mutex> glyphs(state().mutex);
    for (const QChar c : text)
        if (!isBlank(c) && glyph(c).code < 0)
            return false;
    return true;
}

double EmbeddedFont::advance(QChar c) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    std::lock_guard<std::mutex> glyphs(state().mutex);
    // A tab is as wide as a space; a font without a space glyph gets 333 thousandths of the em.
    if (isBlank(c)) {
        const Glyph &space = glyph(QLatin1Char(' '));
        return space.code >= 0 ? space.width : 333;
    }
    return qMax(0.0, glyph(c).width);
}

// All or nothing: one character without a code empties the result, so half a word is not written.
// An empty word gives an empty result as well.
QByteArray EmbeddedFont::codes(const QString &word) const
{
    std::lock_guard<std::mutex> locker(m_lock);
    State &s = state();
    std::lock_guard<std::mutex> glyphs(s.mutex);
    QByteArray bytes;
    for (const QChar c : word) {
        const int code = glyph(c).code;
        if (code < 0)
            return QByteArray();
        // High byte first, as Identity-H reads it: code 0x0141 becomes 0x01 0x41, while a simple
        // font writes one byte.
        if (s.twoByte)
            bytes += char((code >> 8) & 0xff);
        bytes += char(code & 0xff);
    }
    return bytes;
}

// What read() sets once is not changed after: no need of the state's lock.
double EmbeddedFont::ascent() const
{
    // The font's own lock is still needed, because state() may have to do the first reading here.
    std::lock_guard<std::mutex> locker(m_lock);
    return state().ascent;
}

double EmbeddedFont::descent() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return state().descent;
}

// An empty text means the font was read and can be asked; calling this is enough to trigger the
// reading.
QString EmbeddedFont::problem() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return state().problem;
}

} // namespace internal
} // namespace lumopdf
