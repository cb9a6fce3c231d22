#include "installedfont.h"

#include "numbers.h"

#include "pdf/content/contentscan.h"

#include <qpdf/QPDF.hh>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <QtCore/QCryptographicHash>

#include <hb-ot.h>
#include <hb-subset.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumopdf {
namespace render {

namespace {

constexpr hb_tag_t tagOf(const char t[4])
{
    return HB_TAG(t[0], t[1], t[2], t[3]);
}

// What shaping and subsetting read; a font's other tables (bitmaps, colour,
// variations) are not written.
const char *const readTables[] = {
    "cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post", "glyf", "loca", "CFF ",
    "GSUB", "GPOS", "GDEF", "kern", "vhea", "vmtx", "VORG", "CFF2",
};

int readInt16(const QByteArray &table, int at)
{
    if (at + 2 > table.size())
        return 0;
    return qint16(quint16(uchar(table[at]) << 8 | uchar(table[at + 1])));
}

quint32 readUInt32(const QByteArray &table, int at)
{
    if (at + 4 > table.size())
        return 0;
    return quint32(uchar(table[at])) << 24 | quint32(uchar(table[at + 1])) << 16
        | quint32(uchar(table[at + 2])) << 8 | quint32(uchar(table[at + 3]));
}

struct FaceCache
{
    std::mutex mutex;
    QHash<QByteArray, std::shared_ptr<const InstalledFace>> faces;
    qint64 bytes = 0; // of the faces' tables
};

// A character map from the codes to the text each glyph shows.
std::string toUnicode(const std::map<quint16, QString> &texts)
{
    std::string map = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<quint16, QString>> entries;
    for (const auto &entry : texts)
        if (!entry.second.isEmpty())
            entries.emplace_back(entry);
    for (size_t from = 0; from < entries.size(); from += 100) {
        const size_t to = std::min(entries.size(), from + 100);
        map += std::to_string(to - from) + " beginbfchar\n";
        for (size_t k = from; k < to; ++k) {
            map += '<';
            appendHex4(map, entries[k].first);
            map += "> <";
            for (const QChar c : entries[k].second)
                appendHex4(map, c.unicode());
            map += ">\n";
        }
        map += "endbfchar\n";
    }
    map += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return map;
}

} // namespace

std::shared_ptr<const InstalledFace> InstalledFace::of(const QRawFont &font)
{
    if (!font.isValid())
        return nullptr;
    const QByteArray head = font.fontTable("head");
    if (head.size() < 54)
        return nullptr;
    // The head table holds the font's dates and checksum: with the names,
    // it tells one font file from another.
    const QByteArray key = font.familyName().toUtf8() + '\n' + font.styleName().toUtf8() + '\n'
        + QByteArray::number(font.weight()) + '\n' + QByteArray::number(int(font.style())) + '\n'
        + head;
    static FaceCache cache;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto known = cache.faces.constFind(key);
        if (known != cache.faces.constEnd())
            return known.value();
    }
    std::shared_ptr<InstalledFace> face(new InstalledFace);
    for (const char *tag : readTables) {
        const QByteArray table = font.fontTable(tag);
        if (!table.isEmpty())
            face->m_tables.insert(tagOf(tag), table);
    }
    const bool glyf = face->m_tables.contains(tagOf("glyf")) && face->m_tables.contains(tagOf("loca"));
    face->m_cff = !glyf && face->m_tables.contains(tagOf("CFF "));
    if ((!glyf && !face->m_cff) || !face->m_tables.contains(tagOf("hmtx")))
        return nullptr;
    face->m_face = hb_face_create_for_tables(&InstalledFace::referenceTable, face.get(), nullptr);
    face->m_upem = hb_face_get_upem(face->m_face);
    if (face->m_upem < 16 || face->m_upem > 16384)
        return nullptr;
    char name[128];
    unsigned length = sizeof(name);
    hb_ot_name_get_utf8(face->m_face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &length,
                        name);
    // A PDF name of printable ASCII without delimiters.
    for (const char c : QByteArray(name, int(length))) {
        if (c > 32 && c < 127 && !strchr("()<>[]{}/%#", c))
            face->m_postScriptName += c;
    }
    if (face->m_postScriptName.isEmpty())
        face->m_postScriptName = "Font";
    hb_face_make_immutable(face->m_face);
    qint64 bytes = 0;
    for (const QByteArray &table : face->m_tables)
        bytes += table.size();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A service sees few fonts; the bounds keep odd requests from holding
    // many large ones (a Han font's outlines take tens of megabytes). Faces
    // in use keep theirs.
    if (cache.faces.size() >= 32 || cache.bytes + bytes > (qint64(256) << 20)) {
        cache.faces.clear();
        cache.bytes = 0;
    }
    if (!cache.faces.contains(key)) {
        cache.faces.insert(key, face);
        cache.bytes += bytes;
    }
    return face;
}

InstalledFace::~InstalledFace()
{
    if (m_face)
        hb_face_destroy(m_face);
}

QByteArray InstalledFace::table(const char tag[4]) const
{
    return m_tables.value(tagOf(tag));
}

hb_blob_t *InstalledFace::referenceTable(hb_face_t *, hb_tag_t tag, void *data)
{
    const InstalledFace *face = static_cast<const InstalledFace *>(data);
    const auto table = face->m_tables.constFind(tag);
    if (table == face->m_tables.constEnd())
        return nullptr;
    // The bytes live as long as the face (its tables never change).
    return hb_blob_create(table->constData(), unsigned(table->size()), HB_MEMORY_MODE_READONLY,
                          nullptr, nullptr);
}

FontSubset::FontSubset(std::shared_ptr<const InstalledFace> face) : m_face(std::move(face))
{
    m_font = hb_font_create(m_face->face());
    hb_font_set_scale(m_font, int(m_face->unitsPerEm()), int(m_face->unitsPerEm()));
}

FontSubset::~FontSubset()
{
    hb_font_destroy(m_font);
}

QString &FontSubset::use(hb_codepoint_t glyph)
{
    return m_glyphs[glyph];
}

// The subset's program, compressed for a FlateDecode stream, the glyphs'
// codes in it, and what the font's dictionaries say of them.
struct FontSubset::Made
{
    std::shared_ptr<const InstalledFace> face; // keeps the face's address, in the key, its own
    std::string program;
    std::map<hb_codepoint_t, quint16> codes;
    std::string name; // subset tag and PostScript name
    // The box of the glyphs drawn, font units (the font's own when none
    // has ink).
    int xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    std::vector<std::pair<quint16, int>> widths; // per 1000 units, by code
    // The character map last written for these glyphs, compressed, and the
    // texts it was made of (glyph order): the same glyphs nearly always
    // show the same characters.
    std::mutex unicodeMutex;
    std::vector<QString> unicodeTexts;
    std::string unicodePacked;
};

quint16 FontSubset::code(hb_codepoint_t glyph) const
{
    if (!m_made)
        return 0;
    const auto known = m_made->codes.find(glyph);
    return known == m_made->codes.end() ? 0 : known->second;
}

namespace {

// Subsets made before, by face and glyph set: a block fixed again, or in
// the same font with the same letters, draws the same glyphs, and making a
// subset (and compressing it) is most of the cost of drawing. The entries
// hold their faces, so a face's address names it while its entry lives.
struct SubsetCache
{
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<FontSubset::Made>> entries;
    size_t bytes = 0; // of the compressed programs
};

const size_t maximumCachedSubsets = 64;
const size_t maximumCachedSubsetBytes = size_t(32) << 20;

} // namespace

bool FontSubset::make()
{
    static SubsetCache cache;
    std::string key;
    key.reserve(sizeof(void *) + (m_glyphs.size() + 1) * sizeof(hb_codepoint_t));
    const InstalledFace *face = m_face.get();
    key.append(reinterpret_cast<const char *>(&face), sizeof(face));
    for (const auto &glyph : m_glyphs)
        key.append(reinterpret_cast<const char *>(&glyph.first), sizeof(glyph.first));
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto known = cache.entries.find(key);
        if (known != cache.entries.end()) {
            m_made = known->second;
            return true;
        }
    }

    auto made = std::make_shared<Made>();
    made->face = m_face;
    hb_subset_input_t *input = hb_subset_input_create_or_fail();
    if (!input)
        return false;
    hb_set_t *glyphs = hb_subset_input_glyph_set(input);
    hb_set_add(glyphs, 0);
    for (const auto &glyph : m_glyphs)
        hb_set_add(glyphs, glyph.first);
    // The glyphs are drawn by their codes: no character map, layout or
    // hinting is needed to show them, and no glyph beyond those drawn.
    hb_set_clear(hb_subset_input_unicode_set(input));
    hb_set_t *drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    // Nor a character map: the codes select the glyphs (CIDToGIDMap
    // Identity, or a CFF font's own glyph order).
    for (const char *tag : { "GSUB", "GPOS", "GDEF", "kern", "JSTF", "BASE", "DSIG", "hdmx",
                             "LTSH", "VDMX", "vhea", "vmtx", "VORG", "gasp", "cmap" })
        hb_set_add(drop, tagOf(tag));
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_NO_HINTING);
    hb_subset_plan_t *plan = hb_subset_plan_create_or_fail(m_face->face(), input);
    hb_subset_input_destroy(input);
    if (!plan)
        return false;
    hb_face_t *subset = hb_subset_plan_execute_or_fail(plan);
    const hb_map_t *newOf = hb_subset_plan_old_to_new_glyph_mapping(plan);
    for (const auto &glyph : m_glyphs) {
        const hb_codepoint_t code = hb_map_get(newOf, glyph.first);
        if (code != HB_MAP_VALUE_INVALID && code <= 0xFFFF)
            made->codes.emplace(glyph.first, quint16(code));
    }
    hb_subset_plan_destroy(plan);
    if (!subset)
        return false;
    hb_blob_t *blob = hb_face_reference_blob(subset);
    unsigned length = 0;
    const char *bytes = hb_blob_get_data(blob, &length);
    // Compressed fast: outlines compress little better at the higher levels,
    // and a large subset (of Han glyphs) costs a fix more there than all its
    // drawing.
    const QByteArray compressed
        = length > 0 ? qCompress(reinterpret_cast<const uchar *>(bytes), int(length), 1)
                     : QByteArray();
    hb_blob_destroy(blob);
    hb_face_destroy(subset);
    if (compressed.size() <= 4 || made->codes.size() != m_glyphs.size())
        return false;
    made->program.assign(compressed.constData() + 4, size_t(compressed.size() - 4));

    // Metrics per 1000 units of the em.
    const double unit = 1000.0 / m_face->unitsPerEm();
    // The box of the glyphs drawn: the descriptor's ascent and descent are
    // the height the letters reach, so that readers' text boxes are no
    // taller than the glyphs (a font's line spacing may be far larger: 1127
    // and -290 for a TeX face whose letters reach 694 and -194).
    bool inked = false;
    for (const auto &glyph : m_glyphs) {
        hb_glyph_extents_t extents;
        if (!hb_font_get_glyph_extents(m_font, glyph.first, &extents) || extents.width == 0
            || extents.height == 0)
            continue;
        const int top = extents.y_bearing;
        const int bottom = extents.y_bearing + extents.height;
        const int left = extents.x_bearing;
        const int right = extents.x_bearing + extents.width;
        if (!inked) {
            made->yMin = bottom, made->yMax = top, made->xMin = left, made->xMax = right;
            inked = true;
        }
        made->yMin = std::min(made->yMin, bottom), made->yMax = std::max(made->yMax, top);
        made->xMin = std::min(made->xMin, left), made->xMax = std::max(made->xMax, right);
    }
    if (!inked) {
        const QByteArray head = m_face->table("head");
        made->xMin = readInt16(head, 36), made->yMin = readInt16(head, 38);
        made->xMax = readInt16(head, 40), made->yMax = readInt16(head, 42);
    }
    for (const auto &glyph : m_glyphs)
        made->widths.emplace_back(
            made->codes.at(glyph.first),
            int(std::lround(hb_font_get_glyph_h_advance(m_font, glyph.first) * unit)));
    std::sort(made->widths.begin(), made->widths.end());

    // A subset tag from what the subset holds, the same for the same glyphs.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(m_face->postScriptName());
    for (const auto &glyph : m_glyphs)
        hash.addData(reinterpret_cast<const char *>(&glyph.first), sizeof(glyph.first));
    const QByteArray digest = hash.result();
    for (int k = 0; k < 6; ++k)
        made->name += char('A' + uchar(digest[k]) % 26);
    made->name += '+';
    made->name += m_face->postScriptName().toStdString();

    m_made = made;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.entries.size() >= maximumCachedSubsets
        || cache.bytes + made->program.size() > maximumCachedSubsetBytes) {
        cache.entries.clear();
        cache.bytes = 0;
    }
    if (made->program.size() <= maximumCachedSubsetBytes
        && cache.entries.emplace(key, made).second)
        cache.bytes += made->program.size();
    return true;
}

bool FontSubset::embed(QPDF &qpdf, QPDFObjectHandle *font, QString *error)
{
    const auto fail = [&](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    if (!make())
        return fail(QStringLiteral("cannot subset font %1").arg(QString::fromLatin1(m_face->postScriptName())));
    const Made &made = *m_made;

    // Metrics per 1000 units of the em.
    const double unit = 1000.0 / m_face->unitsPerEm();
    const QByteArray post = m_face->table("post");
    const QByteArray os2 = m_face->table("OS/2");
    const double italicAngle = qint32(readUInt32(post, 4)) / 65536.0;
    const bool fixedPitch = readUInt32(post, 12) != 0;
    const int familyClass = os2.size() > 31 ? uchar(os2[30]) : 0;
    const bool serif = familyClass >= 1 && familyClass <= 7;
    const bool italic = italicAngle != 0 || (os2.size() > 63 && (uchar(os2[63]) & 1));
    const int weight = os2.size() > 6 ? readInt16(os2, 4) : 400;
    hb_position_t capHeight = 0;
    if (!hb_ot_metrics_get_position(m_font, HB_OT_METRICS_TAG_CAP_HEIGHT, &capHeight)
        || capHeight <= 0)
        capHeight = made.yMax;
    const int flags = (fixedPitch ? 1 : 0) | (serif ? 2 : 0) | 32 | (italic ? 64 : 0);
    const std::string &name = made.name;

    QPDFObjectHandle file = QPDFObjectHandle::newStream(&qpdf, made.program);
    file.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
    if (m_face->isCff())
        file.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/OpenType"));
    QPDFObjectHandle descriptor = QPDFObjectHandle::newDictionary();
    descriptor.replaceKey("/Type", QPDFObjectHandle::newName("/FontDescriptor"));
    descriptor.replaceKey("/FontName", QPDFObjectHandle::newName("/" + name));
    descriptor.replaceKey("/Flags", QPDFObjectHandle::newInteger(flags));
    descriptor.replaceKey("/FontBBox",
                          QPDFObjectHandle::newFromRectangle(QPDFObjectHandle::Rectangle(
                              std::floor(made.xMin * unit), std::floor(made.yMin * unit),
                              std::ceil(made.xMax * unit), std::ceil(made.yMax * unit))));
    descriptor.replaceKey("/ItalicAngle", QPDFObjectHandle::newReal(italicAngle, 2));
    descriptor.replaceKey("/Ascent", QPDFObjectHandle::newInteger(std::lround(made.yMax * unit)));
    descriptor.replaceKey("/Descent", QPDFObjectHandle::newInteger(std::lround(made.yMin * unit)));
    descriptor.replaceKey("/CapHeight", QPDFObjectHandle::newInteger(std::lround(capHeight * unit)));
    descriptor.replaceKey("/StemV",
                          QPDFObjectHandle::newInteger(std::lround(50 + std::pow(weight / 65.0, 2))));
    descriptor.replaceKey(m_face->isCff() ? "/FontFile3" : "/FontFile2", file);

    // Widths by runs of consecutive codes.
    std::vector<QPDFObjectHandle> widths;
    std::vector<QPDFObjectHandle> run;
    for (auto it = made.widths.begin(); it != made.widths.end();) {
        const quint16 first = it->first;
        quint16 next = first;
        run.clear();
        for (; it != made.widths.end() && it->first == next; ++it, ++next)
            run.push_back(QPDFObjectHandle::newInteger(it->second));
        widths.push_back(QPDFObjectHandle::newInteger(first));
        widths.push_back(QPDFObjectHandle::newArray(run));
    }

    // The character map: compressed again only when the glyphs show other
    // characters than the last time.
    std::vector<QString> texts;
    texts.reserve(m_glyphs.size());
    for (const auto &glyph : m_glyphs)
        texts.push_back(glyph.second);
    QPDFObjectHandle unicode;
    {
        std::lock_guard<std::mutex> lock(m_made->unicodeMutex);
        if (!m_made->unicodePacked.empty() && m_made->unicodeTexts == texts) {
            unicode = QPDFObjectHandle::newStream(&qpdf, m_made->unicodePacked);
            unicode.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
        }
    }
    if (!unicode.isInitialized()) {
        std::map<quint16, QString> byCode;
        for (const auto &glyph : m_glyphs)
            byCode[made.codes.at(glyph.first)] = glyph.second;
        unicode = internal::newCompressedStream(&qpdf, toUnicode(byCode));
        const std::shared_ptr<Buffer> packed = unicode.getRawStreamData();
        std::lock_guard<std::mutex> lock(m_made->unicodeMutex);
        m_made->unicodeTexts = std::move(texts);
        m_made->unicodePacked.assign(reinterpret_cast<const char *>(packed->getBuffer()),
                                     packed->getSize());
    }

    QPDFObjectHandle systemInfo = QPDFObjectHandle::newDictionary();
    systemInfo.replaceKey("/Registry", QPDFObjectHandle::newString("Adobe"));
    systemInfo.replaceKey("/Ordering", QPDFObjectHandle::newString("Identity"));
    systemInfo.replaceKey("/Supplement", QPDFObjectHandle::newInteger(0));
    QPDFObjectHandle cidFont = QPDFObjectHandle::newDictionary();
    cidFont.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
    cidFont.replaceKey("/Subtype",
                       QPDFObjectHandle::newName(m_face->isCff() ? "/CIDFontType0" : "/CIDFontType2"));
    cidFont.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + name));
    cidFont.replaceKey("/CIDSystemInfo", systemInfo);
    cidFont.replaceKey("/FontDescriptor", qpdf.makeIndirectObject(descriptor));
    cidFont.replaceKey("/DW", QPDFObjectHandle::newInteger(0));
    cidFont.replaceKey("/W", QPDFObjectHandle::newArray(widths));
    if (!m_face->isCff())
        cidFont.replaceKey("/CIDToGIDMap", QPDFObjectHandle::newName("/Identity"));

    QPDFObjectHandle type0 = QPDFObjectHandle::newDictionary();
    type0.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
    type0.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type0"));
    type0.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + name));
    type0.replaceKey("/Encoding", QPDFObjectHandle::newName("/Identity-H"));
    QPDFObjectHandle descendants = QPDFObjectHandle::newArray();
    descendants.appendItem(qpdf.makeIndirectObject(cidFont));
    type0.replaceKey("/DescendantFonts", descendants);
    type0.replaceKey("/ToUnicode", unicode);
    *font = qpdf.makeIndirectObject(type0);
    return true;
}

} // namespace render
} // namespace lumopdf
