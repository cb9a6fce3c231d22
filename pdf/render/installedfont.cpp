#include "installedfont.h"

#include "pdf/content/contentscan.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <QtCore/QCryptographicHash>

#include <hb-ot.h>
#include <hb-subset.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>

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

std::string hex4(uint value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), "%04X", value & 0xFFFF);
    return buffer;
}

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
            map += '<' + hex4(entries[k].first) + "> <";
            for (const QChar c : entries[k].second)
                map += hex4(c.unicode());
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

void FontSubset::use(hb_codepoint_t glyph, const QString &text)
{
    auto known = m_glyphs.find(glyph);
    if (known == m_glyphs.end())
        m_glyphs.emplace(glyph, text);
    else if (known->second.isEmpty())
        known->second = text;
}

quint16 FontSubset::code(hb_codepoint_t glyph) const
{
    const auto known = m_codes.find(glyph);
    return known == m_codes.end() ? 0 : known->second;
}

namespace {

// Subsets made before, by face and glyph set: a block fixed again, or in
// the same font with the same letters, draws the same glyphs, and making a
// subset (and compressing it) is most of the cost of drawing. The entries
// hold their faces, so a face's address names it while its entry lives.
struct SubsetCache
{
    struct Entry
    {
        std::shared_ptr<const InstalledFace> face;
        std::string packed;
        std::map<hb_codepoint_t, quint16> codes;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    size_t bytes = 0; // of the compressed programs
};

const size_t maximumCachedSubsets = 64;
const size_t maximumCachedSubsetBytes = size_t(32) << 20;

} // namespace

bool FontSubset::subsetProgram(std::string *packed)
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
            *packed = known->second.packed;
            m_codes = known->second.codes;
            return true;
        }
    }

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
    m_codes.clear();
    for (const auto &glyph : m_glyphs) {
        const hb_codepoint_t code = hb_map_get(newOf, glyph.first);
        if (code != HB_MAP_VALUE_INVALID && code <= 0xFFFF)
            m_codes.emplace(glyph.first, quint16(code));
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
    if (compressed.size() <= 4 || m_codes.size() != m_glyphs.size())
        return false;
    packed->assign(compressed.constData() + 4, size_t(compressed.size() - 4));

    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.entries.size() >= maximumCachedSubsets
        || cache.bytes + packed->size() > maximumCachedSubsetBytes) {
        cache.entries.clear();
        cache.bytes = 0;
    }
    if (packed->size() <= maximumCachedSubsetBytes
        && cache.entries.emplace(key, SubsetCache::Entry { m_face, *packed, m_codes }).second)
        cache.bytes += packed->size();
    return true;
}

bool FontSubset::embed(QPDF &qpdf, QPDFObjectHandle *font, QString *error)
{
    const auto fail = [&](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    std::string packed;
    if (!subsetProgram(&packed))
        return fail(QStringLiteral("cannot subset font %1").arg(QString::fromLatin1(m_face->postScriptName())));

    // Metrics per 1000 units of the em.
    const double unit = 1000.0 / m_face->unitsPerEm();
    // The box of the glyphs drawn: the descriptor's ascent and descent are
    // the height the letters reach, so that readers' text boxes are no
    // taller than the glyphs (a font's line spacing may be far larger: 1127
    // and -290 for a TeX face whose letters reach 694 and -194).
    int yMin = 0, yMax = 0, xMin = 0, xMax = 0;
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
            yMin = bottom, yMax = top, xMin = left, xMax = right;
            inked = true;
        }
        yMin = std::min(yMin, bottom), yMax = std::max(yMax, top);
        xMin = std::min(xMin, left), xMax = std::max(xMax, right);
    }
    if (!inked) {
        const QByteArray head = m_face->table("head");
        xMin = readInt16(head, 36), yMin = readInt16(head, 38);
        xMax = readInt16(head, 40), yMax = readInt16(head, 42);
    }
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
        capHeight = yMax;
    const int flags = (fixedPitch ? 1 : 0) | (serif ? 2 : 0) | 32 | (italic ? 64 : 0);

    // A subset tag from what the subset holds, the same for the same glyphs.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(m_face->postScriptName());
    for (const auto &glyph : m_glyphs)
        hash.addData(reinterpret_cast<const char *>(&glyph.first), sizeof(glyph.first));
    const QByteArray digest = hash.result();
    std::string name;
    for (int k = 0; k < 6; ++k)
        name += char('A' + uchar(digest[k]) % 26);
    name += '+';
    name += m_face->postScriptName().toStdString();

    QPDFObjectHandle file = QPDFObjectHandle::newStream(&qpdf, packed);
    file.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
    if (m_face->isCff())
        file.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/OpenType"));
    QPDFObjectHandle descriptor = QPDFObjectHandle::newDictionary();
    descriptor.replaceKey("/Type", QPDFObjectHandle::newName("/FontDescriptor"));
    descriptor.replaceKey("/FontName", QPDFObjectHandle::newName("/" + name));
    descriptor.replaceKey("/Flags", QPDFObjectHandle::newInteger(flags));
    descriptor.replaceKey("/FontBBox",
                          QPDFObjectHandle::newFromRectangle(QPDFObjectHandle::Rectangle(
                              std::floor(xMin * unit), std::floor(yMin * unit),
                              std::ceil(xMax * unit), std::ceil(yMax * unit))));
    descriptor.replaceKey("/ItalicAngle", QPDFObjectHandle::newReal(italicAngle, 2));
    descriptor.replaceKey("/Ascent", QPDFObjectHandle::newInteger(std::lround(yMax * unit)));
    descriptor.replaceKey("/Descent", QPDFObjectHandle::newInteger(std::lround(yMin * unit)));
    descriptor.replaceKey("/CapHeight", QPDFObjectHandle::newInteger(std::lround(capHeight * unit)));
    descriptor.replaceKey("/StemV",
                          QPDFObjectHandle::newInteger(std::lround(50 + std::pow(weight / 65.0, 2))));
    descriptor.replaceKey(m_face->isCff() ? "/FontFile3" : "/FontFile2", file);

    // Widths by runs of consecutive codes.
    QPDFObjectHandle widths = QPDFObjectHandle::newArray();
    std::map<quint16, int> advances;
    std::map<quint16, QString> texts;
    for (const auto &glyph : m_glyphs) {
        const quint16 code = m_codes.at(glyph.first);
        advances[code] = int(std::lround(hb_font_get_glyph_h_advance(m_font, glyph.first) * unit));
        texts[code] = glyph.second;
    }
    for (auto it = advances.begin(); it != advances.end();) {
        QPDFObjectHandle run = QPDFObjectHandle::newArray();
        const quint16 first = it->first;
        quint16 next = first;
        for (; it != advances.end() && it->first == next; ++it, ++next)
            run.appendItem(QPDFObjectHandle::newInteger(it->second));
        widths.appendItem(QPDFObjectHandle::newInteger(first));
        widths.appendItem(run);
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
    cidFont.replaceKey("/W", widths);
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
    type0.replaceKey("/ToUnicode", internal::newCompressedStream(&qpdf, toUnicode(texts)));
    *font = qpdf.makeIndirectObject(type0);
    return true;
}

} // namespace render
} // namespace lumopdf
