#include "document.h"

#include "content/contentscan.h"
#include "fonts/embeddedfont.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QtCore/QFile>
#include <QtCore/QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <set>

namespace lumopdf {

namespace {

// The data of streams copied from other documents, read from them when the
// copy is written, as qpdf's copier does.
class CopiedStreams : public QPDFObjectHandle::StreamDataProvider
{
public:
    void add(QPDFObjGen copy, QPDFObjectHandle original) { m_originals[copy] = original; }
    void provideStreamData(QPDFObjGen const &og, Pipeline *pipeline) override
    {
        m_originals.at(og).pipeStreamData(pipeline, nullptr, 0, qpdf_dl_none, false, false);
    }

private:
    std::map<QPDFObjGen, QPDFObjectHandle> m_originals;
};

} // namespace

struct Document::Data
{
    QByteArray bytes; // qpdf reads from this buffer for as long as it lives
    std::shared_ptr<QPDF> qpdf;
    // Documents whose objects were copied into this one: qpdf reads their
    // stream data when this document is written.
    std::vector<std::shared_ptr<Data>> sources;
    // The widths of the fonts its pages' scans have read.
    internal::FontWidthsCache fontWidths;
    // The tokens of the content they read.
    internal::ContentTokens contentTokens;
    // What pages copied in from other documents brought with them, by the
    // source's unique id and the object's number there: copied once, as
    // qpdf's own copier does across calls.
    std::map<unsigned long long, std::map<QPDFObjGen, QPDFObjectHandle>> copies;
    // Sources from which qpdf's copier took whole pages: their objects are
    // in its map, not in `copies`, so later pages go through it too.
    std::set<unsigned long long> copiedByQpdf;
    std::shared_ptr<CopiedStreams> copiedStreams = std::make_shared<CopiedStreams>();
};

namespace {

void setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

QString describe(const std::exception &e)
{
    return QString::fromLocal8Bit(e.what());
}

// qpdf's own list, kept until the page tree changes: no helper per page is
// made for a look-up of one. Copy it before changing the document, or the
// one a page is copied from.
const std::vector<QPDFObjectHandle> &pagesOf(QPDF &qpdf)
{
    return qpdf.getAllPages();
}

// The visible box of a page in user space, y upward.
QRectF visibleBox(QPDFPageObjectHelper page)
{
    QPDFObjectHandle box = page.getCropBox(false, false);
    if (!box.isRectangle())
        box = page.getMediaBox(false);
    if (!box.isRectangle())
        return QRectF(0, 0, 612, 792); // the default of the PDF reference
    const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
    return QRectF(QPointF(r.llx, r.lly), QPointF(r.urx, r.ury)).normalized();
}

// What each page of a source document (by its object) becomes in the
// document its pages are copied into; null for a page that is not there.
using PageMap = std::map<QPDFObjGen, QPDFObjectHandle>;

// qpdf copies a page without crossing into another page: a reference to a
// page it has not copied yet comes out null, and one to a page it copied
// before stands for that copy, whatever the page became afterwards. So
// after the copy, wherever `from` (in the source) names a page of the
// source, `to` (its copy) is made to name what that page became: a link's
// destination, a GoTo action's, an annotation's page. `to` is walked in step
// with `from`, which it copies item for item; streams (appearances) hold no
// such references and are not entered.
void repointPages(QPDFObjectHandle from, QPDFObjectHandle to, const PageMap &pages,
                  std::set<QPDFObjGen> &seen, int depth = 0)
{
    if (depth > 32 || (from.isIndirect() && !seen.insert(from.getObjGen()).second))
        return;
    const auto item = [&](QPDFObjectHandle source, QPDFObjectHandle copy,
                          const std::function<void(QPDFObjectHandle)> &set) {
        if (source.isIndirect()) {
            const auto page = pages.find(source.getObjGen());
            if (page != pages.end()) {
                QPDFObjectHandle now = page->second;
                if (now.isNull() ? !copy.isNull()
                                 : !copy.isIndirect() || copy.getObjGen() != now.getObjGen())
                    set(now);
                return;
            }
        }
        if ((source.isDictionary() || source.isArray()) && !source.isStream()
            && copy.getTypeCode() == source.getTypeCode())
            repointPages(source, copy, pages, seen, depth + 1);
    };
    if (from.isArray() && to.isArray()) {
        const int n = std::min(from.getArrayNItems(), to.getArrayNItems());
        for (int i = 0; i < n; ++i)
            item(from.getArrayItem(i), to.getArrayItem(i),
                 [&](QPDFObjectHandle page) { to.setArrayItem(i, page); });
    } else if (from.isDictionary() && to.isDictionary()) {
        for (const std::string &key : from.getKeys()) {
            if (key == "/AP")
                continue;
            item(from.getKey(key), to.getKey(key),
                 [&](QPDFObjectHandle page) { to.replaceKey(key, page); });
        }
    }
}

// The destination of a link annotation as an explicit array: its /Dest,
// else its GoTo action's /D; null for one named by name, or none.
QPDFObjectHandle destinationOf(QPDFObjectHandle annotation)
{
    if (!annotation.isDictionary())
        return QPDFObjectHandle::newNull();
    QPDFObjectHandle destination = annotation.getKey("/Dest");
    QPDFObjectHandle action = annotation.getKey("/A");
    if (destination.isNull() && action.isDictionary()
        && action.getKey("/S").isNameAndEquals("/GoTo"))
        destination = action.getKey("/D");
    return destination.isArray() && destination.getArrayNItems() > 0
        ? destination
        : QPDFObjectHandle::newNull();
}

// A page taken out of its file alone loses the links to the other pages:
// they go nowhere in that file. When it comes back in place of the page it
// was taken from, each of its links that goes nowhere goes where the
// replaced page's link in the same place went (the same annotation, by its
// order and rectangle), if that is a page of this document.
void restoreLostLinks(QPDFObjectHandle before, QPDFObjectHandle after,
                      const std::set<QPDFObjGen> &pages)
{
    if (!before.isArray() || !after.isArray())
        return;
    const int n = std::min(before.getArrayNItems(), after.getArrayNItems());
    for (int a = 0; a < n; ++a) {
        QPDFObjectHandle lost = destinationOf(after.getArrayItem(a));
        QPDFObjectHandle kept = destinationOf(before.getArrayItem(a));
        if (lost.isNull() || kept.isNull() || !lost.getArrayItem(0).isNull())
            continue;
        QPDFObjectHandle page = kept.getArrayItem(0);
        QPDFObjectHandle rect = after.getArrayItem(a).getKey("/Rect");
        QPDFObjectHandle keptRect = before.getArrayItem(a).getKey("/Rect");
        if (!page.isIndirect() || !pages.count(page.getObjGen()) || !rect.isRectangle()
            || !keptRect.isRectangle())
            continue;
        const QPDFObjectHandle::Rectangle r = rect.getArrayAsRectangle();
        const QPDFObjectHandle::Rectangle k = keptRect.getArrayAsRectangle();
        if (std::abs(r.llx - k.llx) > 0.01 || std::abs(r.lly - k.lly) > 0.01
            || std::abs(r.urx - k.urx) > 0.01 || std::abs(r.ury - k.ury) > 0.01)
            continue;
        lost.setArrayItem(0, page);
    }
}

// A copy in `target` of an object of another document, direct or not.
QPDFObjectHandle copyInto(QPDF &target, QPDFObjectHandle object)
{
    if (object.isIndirect())
        return target.copyForeignObject(object);
    if (object.isArray()) {
        QPDFObjectHandle copy = QPDFObjectHandle::newArray();
        for (int i = 0; i < object.getArrayNItems(); ++i)
            copy.appendItem(copyInto(target, object.getArrayItem(i)));
        return copy;
    }
    if (object.isDictionary()) {
        QPDFObjectHandle copy = QPDFObjectHandle::newDictionary();
        for (const std::string &key : object.getKeys())
            copy.replaceKey(key, copyInto(target, object.getKey(key)));
        return copy;
    }
    return object.shallowCopy();
}

// Copies a page of another document as qpdf's copier would (each object
// once; another page and the page tree become null; a stream's data read
// from the source when the copy is written), but builds arrays and
// dictionaries itself: qpdf's copier spends thousands of instructions on each
// array item, and a font's widths and encoding hold hundreds.
class PageCopier
{
public:
    PageCopier(QPDF &target, std::map<QPDFObjGen, QPDFObjectHandle> &copies,
               const std::shared_ptr<CopiedStreams> &streams)
        : m_target(target), m_copies(copies), m_streams(streams)
    {
    }

    // False where qpdf's copier would do other than copy() does: for a page
    // dictionary held directly in what the page refers to.
    static bool copyable(QPDFObjectHandle page)
    {
        std::set<QPDFObjGen> visited;
        return scan(page, true, visited);
    }

    QPDFObjectHandle copy(QPDFObjectHandle object, bool top = false)
    {
        if (object.isIndirect()) {
            const QPDFObjGen id = object.getObjGen();
            const auto found = m_copies.find(id);
            if (found != m_copies.end())
                return found->second;
            if (object.isStream()) {
                QPDFObjectHandle made = QPDFObjectHandle::newStream(&m_target);
                m_copies.emplace(id, made);
                QPDFObjectHandle dictionary = made.getDict();
                fill(object.getDict(), dictionary);
                m_streams->add(made.getObjGen(), object);
                made.replaceStreamData(m_streams, dictionary.getKey("/Filter"),
                                       dictionary.getKey("/DecodeParms"));
                return made;
            }
            if (!top && object.isDictionary() && (object.isPageObject() || object.isPagesObject()))
                return QPDFObjectHandle::newNull();
            if (object.isDictionary()) {
                QPDFObjectHandle made = m_target.makeIndirectObject(QPDFObjectHandle::newDictionary());
                m_copies.emplace(id, made);
                fill(object, made);
                return made;
            }
            if (object.isArray()) {
                QPDFObjectHandle made = m_target.makeIndirectObject(QPDFObjectHandle::newArray());
                m_copies.emplace(id, made);
                for (const QPDFObjectHandle &item : object.getArrayAsVector())
                    made.appendItem(copy(item));
                return made;
            }
            QPDFObjectHandle made = m_target.makeIndirectObject(object.shallowCopy());
            m_copies.emplace(id, made);
            return made;
        }
        if (object.isArray()) {
            // The numbers and names of a direct array (a font's widths, an
            // encoding's differences) are taken as they are, never changed
            // in place: making each anew would cost as much as the rest of
            // the copy. A direct array belongs to no document, so qpdf
            // takes them there; in an indirect array or a dictionary it
            // would refuse another document's objects, so those are copied.
            std::vector<QPDFObjectHandle> items = object.getArrayAsVector();
            for (QPDFObjectHandle &item : items)
                if (item.isIndirect() || item.isArray() || item.isDictionary())
                    item = copy(item);
            return QPDFObjectHandle::newArray(items);
        }
        if (object.isDictionary()) {
            QPDFObjectHandle made = QPDFObjectHandle::newDictionary();
            fill(object, made);
            return made;
        }
        return object.shallowCopy();
    }

private:
    void fill(QPDFObjectHandle from, QPDFObjectHandle to)
    {
        for (const std::string &key : from.getKeys())
            to.replaceKey(key, copy(from.getKey(key)));
    }

    static bool scan(QPDFObjectHandle object, bool top, std::set<QPDFObjGen> &visited)
    {
        if (object.isIndirect()) {
            if (!visited.insert(object.getObjGen()).second)
                return true;
            if (object.isStream())
                object = object.getDict();
            else if (!top && object.isDictionary()
                     && (object.isPageObject() || object.isPagesObject()))
                return true;
        } else if (!top && object.isDictionary()
                   && (object.isDictionaryOfType("/Page") || object.isDictionaryOfType("/Pages"))) {
            return false;
        }
        if (object.isArray()) {
            for (const QPDFObjectHandle &item : object.getArrayAsVector())
                if (!scan(item, false, visited))
                    return false;
        } else if (object.isDictionary()) {
            for (const std::string &key : object.getKeys())
                if (!scan(object.getKey(key), false, visited))
                    return false;
        }
        return true;
    }

    QPDF &m_target;
    std::map<QPDFObjGen, QPDFObjectHandle> &m_copies;
    std::shared_ptr<CopiedStreams> m_streams;
};

// The annotations of page `from` of a source, copied as the annotations of
// `to`, made to name the pages of the copy.
void repointAnnotations(QPDFObjectHandle from, QPDFObjectHandle to, const PageMap &pages,
                        std::set<QPDFObjGen> &seen)
{
    if (from.hasKey("/Annots"))
        repointPages(from.getKey("/Annots"), to.getKey("/Annots"), pages, seen);
}

bool validIndex(const std::shared_ptr<QPDF> &qpdf, int index)
{
    return qpdf && index >= 0 && size_t(index) < pagesOf(*qpdf).size();
}

// qpdf decodes an object stream whole, into memory, the first time one of
// its objects is needed: each is checked before anything is resolved.
bool objectStreamsFit(QPDF &qpdf, QString *error)
{
    std::set<int> streams;
    for (const auto &entry : qpdf.getXRefTable()) {
        if (entry.second.getType() == 2)
            streams.insert(entry.second.getObjStreamNumber());
    }
    for (int number : streams) {
        QPDFObjectHandle stream = qpdf.getObjectByID(number, 0);
        if (stream.isStream()
            && internal::decodedSize(stream, internal::ScanBudget::maxStreamBytes) < 0) {
            setError(error,
                     QStringLiteral("object stream %1 decodes to more than %2 MiB, or cannot be "
                                    "decoded")
                         .arg(number)
                         .arg(internal::ScanBudget::maxStreamBytes >> 20));
            return false;
        }
    }
    return true;
}

// Checks the page's own content streams against the budget before they are
// decoded for real (qpdf's tokenizer holds a whole stream in memory).
bool pageContentFits(QPDFPageObjectHelper page, internal::ScanBudget &budget)
{
    for (QPDFObjectHandle stream : page.getPageContents()) {
        if (!budget.admit(stream))
            return false;
    }
    return true;
}

// The character maps of an overlay's fonts, read back to the letters the
// text was typed in. Qt's PDF writer maps a shaped glyph to the code point
// its font's cmap gives it: for joined Arabic letters and ligatures that is
// a presentation form (U+FB00-U+FDFF, U+FE70-U+FEFF), which search and copy
// do not match against the text typed. Each such form is replaced by its
// compatibility decomposition (the letter, or the letters of a ligature). Only the overlay's own plain maps are changed.
std::string logicalDestinations(const std::string &cmap)
{
    const auto presentation = [](uint u) {
        return (u >= 0xFB00 && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF);
    };
    const auto rewrite = [&](const std::string &hex) {
        bool ok = false;
        const uint u = QString::fromStdString(hex).toUInt(&ok, 16);
        if (!ok || hex.size() != 4 || !presentation(u))
            return hex;
        // The isolated forms of Arabic marks decompose to a blank and the
        // mark: the blank is no part of the text.
        const QString letters
            = QString(QChar(u)).normalized(QString::NormalizationForm_KC).trimmed();
        if (letters.isEmpty() || letters.size() > 32)
            return hex;
        // A right-to-left ligature's letters in the order they are shown:
        // readers put a right-to-left line into logical order glyph by
        // glyph and turn each glyph's letters round with it.
        const QChar::Direction d = letters.front().direction();
        const bool rtl = d == QChar::DirR || d == QChar::DirAL;
        std::string out;
        for (int k = 0; k < letters.size(); ++k) {
            const QChar c = letters.at(rtl ? letters.size() - 1 - k : k);
            out += QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper().toStdString();
        }
        return out;
    };
    // Destinations: inside the arrays of bfrange sections, and the second
    // string of each bfchar line.
    std::string out;
    out.reserve(cmap.size());
    bool inChars = false;
    bool inArray = false;
    int onLine = 0;
    size_t i = 0;
    while (i < cmap.size()) {
        const char c = cmap[i];
        if (c == '<' && i + 1 < cmap.size() && cmap[i + 1] != '<') {
            const size_t end = cmap.find('>', i);
            if (end == std::string::npos)
                break;
            const std::string hex = cmap.substr(i + 1, end - i - 1);
            ++onLine;
            const bool destination = inArray || (inChars && onLine == 2);
            out += '<' + (destination ? rewrite(hex) : hex) + '>';
            i = end + 1;
            continue;
        }
        if (c == '[')
            inArray = true;
        else if (c == ']')
            inArray = false;
        else if (c == '\n' || c == '\r')
            onLine = 0;
        else if (cmap.compare(i, 11, "beginbfchar") == 0)
            inChars = true;
        else if (cmap.compare(i, 9, "endbfchar") == 0)
            inChars = false;
        out += c;
        ++i;
    }
    if (i < cmap.size())
        out += cmap.substr(i);
    return out;
}

// Qt's PDF writer gives a font's Ascent and Descent from its hhea table,
// the font's line spacing (1127 and -290 for a TeX face whose letters reach
// 694 and -194). Readers take them as the height of the glyphs, so the
// overlay's text got boxes far taller than the same text's in the
// document's own fonts. The embedded TrueType subset's head box is the
// height its glyphs do reach.
void glyphHeights(QPDFObjectHandle descriptor)
{
    std::string program;
    if (!internal::readStream(descriptor.getKey("/FontFile2"),
                              internal::EmbeddedFont::maxProgramBytes, &program))
        return;
    const auto *font = reinterpret_cast<const unsigned char *>(program.data());
    const size_t size = program.size();
    const auto u16 = [&](size_t at) { return at + 2 <= size ? font[at] << 8 | font[at + 1] : 0; };
    const auto u32 = [&](size_t at) { return size_t(u16(at)) << 16 | size_t(u16(at + 2)); };
    const int tables = u16(4);
    for (int i = 0; i < tables; ++i) {
        const size_t record = 12 + 16 * size_t(i);
        if (record + 16 > size)
            return;
        if (std::memcmp(font + record, "head", 4) != 0)
            continue;
        const size_t head = u32(record + 8);
        if (head + 54 > size)
            return;
        const int unitsPerEm = u16(head + 18);
        const int yMin = int16_t(u16(head + 38));
        const int yMax = int16_t(u16(head + 42));
        if (unitsPerEm < 16 || unitsPerEm > 16384 || yMax <= yMin)
            return;
        const auto perMille = [&](int units) {
            return QPDFObjectHandle::newInteger(qRound(units * 1000.0 / unitsPerEm));
        };
        descriptor.replaceKey("/Ascent", perMille(yMax));
        descriptor.replaceKey("/Descent", perMille(yMin));
        return;
    }
}

void logicalCharacterMaps(QPDFObjectHandle object, std::set<QPDFObjGen> &seen, int depth = 0)
{
    if (depth > 32 || (object.isIndirect() && !seen.insert(object.getObjGen()).second))
        return;
    if (object.isStream())
        object = object.getDict();
    if (object.isArray()) {
        for (int k = 0; k < object.getArrayNItems(); ++k)
            logicalCharacterMaps(object.getArrayItem(k), seen, depth + 1);
        return;
    }
    if (!object.isDictionary())
        return;
    if (object.getKey("/Type").isNameAndEquals("/FontDescriptor"))
        glyphHeights(object);
    QPDFObjectHandle map = object.getKey("/ToUnicode");
    if (object.getKey("/Type").isNameAndEquals("/Font") && map.isStream()
        && map.getDict().getKey("/Filter").isNull()) {
        const std::shared_ptr<Buffer> raw = map.getRawStreamData();
        const std::string text(reinterpret_cast<const char *>(raw->getBuffer()), raw->getSize());
        const std::string logical = logicalDestinations(text);
        if (logical != text)
            map.replaceStreamData(logical, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
    for (const std::string &key : object.getKeys())
        if (key != "/Parent")
            logicalCharacterMaps(object.getKey(key), seen, depth + 1);
}

// Compresses the streams without a filter among `object` and what it refers
// to: an overlay is drawn here (QPdfWriter leaves its page content and
// character maps plain), and the writer compresses nothing itself. Nothing is
// decoded: a stream with a filter stays as it is.
void compressPlainStreams(QPDFObjectHandle object, std::set<QPDFObjGen> &seen, int depth = 0)
{
    if (depth > 32 || (object.isIndirect() && !seen.insert(object.getObjGen()).second))
        return;
    if (object.isStream()) {
        QPDFObjectHandle dict = object.getDict();
        if (dict.getKey("/Filter").isNull() && !dict.isDictionaryOfType("/Metadata")) {
            const std::shared_ptr<Buffer> raw = object.getRawStreamData();
            if (raw->getSize() > 64)
                internal::setCompressedData(
                    object,
                    std::string(reinterpret_cast<const char *>(raw->getBuffer()), raw->getSize()));
        }
        object = dict;
    }
    if (object.isDictionary()) {
        for (const std::string &key : object.getKeys())
            if (key != "/Parent")
                compressPlainStreams(object.getKey(key), seen, depth + 1);
    } else if (object.isArray()) {
        for (int i = 0; i < object.getArrayNItems(); ++i)
            compressPlainStreams(object.getArrayItem(i), seen, depth + 1);
    }
}

// The writer's output, straight into the bytes handed back: no buffer of
// qpdf's own that is then copied out, and copied again.
class ByteArrayOutput : public Pipeline
{
public:
    explicit ByteArrayOutput(QByteArray *out) : Pipeline("document bytes", nullptr), m_out(out) { }
    void write(const unsigned char *data, size_t length) override
    {
        if (length > size_t(std::numeric_limits<int>::max() - m_out->size()))
            throw std::length_error("the document is larger than 2 GiB");
        m_out->append(reinterpret_cast<const char *>(data), int(length));
    }
    void finish() override { }

private:
    QByteArray *m_out;
};

thread_local const StopScope *t_stopScope = nullptr;

} // namespace

StopScope::StopScope(std::function<bool()> stop) : m_stop(std::move(stop)), m_outer(t_stopScope)
{
    t_stopScope = this;
}

StopScope::~StopScope()
{
    t_stopScope = m_outer;
}

bool stopRequested()
{
    return t_stopScope && t_stopScope->m_stop && t_stopScope->m_stop();
}

Document::Document() = default;

Document::Document(std::shared_ptr<Data> data) : d(std::move(data)) { }

Document Document::fromData(const QByteArray &data, QString *error)
{
    auto result = std::make_shared<Data>();
    result->bytes = data;
    result->qpdf = std::make_shared<QPDF>();
    try {
        result->qpdf->setSuppressWarnings(true);
        result->qpdf->processMemoryFile("document", result->bytes.constData(),
                                        size_t(result->bytes.size()));
        if (!objectStreamsFit(*result->qpdf, error))
            return Document();
        // Reading the page tree is where many broken files fail.
        pagesOf(*result->qpdf);
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return Document();
    }
    return Document(result);
}

Document Document::fromFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
        return Document();
    }
    return fromData(file.readAll(), error);
}

Document Document::empty()
{
    auto result = std::make_shared<Data>();
    result->qpdf = std::make_shared<QPDF>();
    result->qpdf->setSuppressWarnings(true);
    result->qpdf->emptyPDF();
    return Document(result);
}

bool Document::isValid() const
{
    return d && d->qpdf;
}

int Document::pageCount() const
{
    if (!isValid())
        return 0;
    try {
        return int(pagesOf(*d->qpdf).size());
    } catch (const std::exception &) {
        return 0;
    }
}

QSizeF Document::pageSize(int index) const
{
    try {
        if (!validIndex(isValid() ? d->qpdf : nullptr, index))
            return QSizeF();
        return visibleBox(pagesOf(*d->qpdf)[size_t(index)]).size();
    } catch (const std::exception &) {
        return QSizeF();
    }
}

int Document::pageRotation(int index) const
{
    try {
        if (!validIndex(isValid() ? d->qpdf : nullptr, index))
            return 0;
        QPDFObjectHandle rotate = QPDFPageObjectHelper(pagesOf(*d->qpdf)[size_t(index)])
                                      .getAttribute("/Rotate", false);
        const int degrees = rotate.isInteger() ? int(rotate.getIntValue()) : 0;
        return ((degrees % 360) + 360) % 360;
    } catch (const std::exception &) {
        return 0;
    }
}

QString Document::language() const
{
    try {
        if (!isValid())
            return QString();
        QPDFObjectHandle lang = d->qpdf->getRoot().getKey("/Lang");
        return lang.isString() ? QString::fromStdString(lang.getUTF8Value()).trimmed() : QString();
    } catch (const std::exception &) {
        return QString();
    }
}

Document Document::extract(const std::vector<int> &indices, QString *error,
                           const std::vector<int> &replaced) const
{
    if (!isValid()) {
        setError(error, QStringLiteral("no document"));
        return Document();
    }
    try {
        // Copying a page pushes the inherited attributes down to the pages
        // first, which may rebuild the page list: done before the list is
        // read, and the list is held as it is now.
        d->qpdf->pushInheritedAttributesToPage();
        const std::vector<QPDFObjectHandle> pages = pagesOf(*d->qpdf);
        std::set<int> seen;
        for (int index : indices) {
            if (index < 0 || size_t(index) >= pages.size()) {
                setError(error,
                         QStringLiteral("page %1 does not exist (the document has %2)")
                             .arg(index + 1)
                             .arg(pages.size()));
                return Document();
            }
            if (!seen.insert(index).second) {
                setError(error, QStringLiteral("page %1 is listed twice").arg(index + 1));
                return Document();
            }
        }
        // A page that is to be replaced whole is not copied only when no
        // copied page can refer to it (a link, an annotation's page): when
        // every page is. Otherwise the copy keeps its place for them.
        const bool allReplaced = std::all_of(indices.begin(), indices.end(), [&](int index) {
            return std::find(replaced.begin(), replaced.end(), index) != replaced.end();
        });
        Document result = empty();
        QPDF &target = *result.d->qpdf;
        for (int index : indices) {
            if (allReplaced) {
                QPDFObjectHandle blank = QPDFObjectHandle::newDictionary();
                blank.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
                target.addPage(target.makeIndirectObject(blank), false);
            } else {
                target.addPage(pages[size_t(index)], false);
            }
        }
        // Links name their pages: each is made to name the page as copied
        // (or as left blank), and a page that is not copied, none.
        PageMap copied;
        for (const QPDFObjectHandle &page : pages)
            copied.emplace(page.getObjGen(), QPDFObjectHandle::newNull());
        const std::vector<QPDFObjectHandle> made = pagesOf(target);
        for (size_t i = 0; i < indices.size(); ++i)
            copied[pages[size_t(indices[i])].getObjGen()] = made[i];
        std::set<QPDFObjGen> visited;
        if (!allReplaced)
            for (size_t i = 0; i < indices.size(); ++i)
                repointAnnotations(pages[size_t(indices[i])], made[i], copied, visited);
        // And the destinations a link names by name, in the catalog's old
        // dictionary or its name tree. Copied after the pages, so that qpdf
        // takes those it copied for the pages they name.
        QPDFObjectHandle root = d->qpdf->getRoot();
        QPDFObjectHandle names = root.getKey("/Names");
        if (root.getKey("/Dests").isDictionary()) {
            QPDFObjectHandle dests = copyInto(target, root.getKey("/Dests"));
            target.getRoot().replaceKey("/Dests", dests);
            repointPages(root.getKey("/Dests"), dests, copied, visited);
        }
        if (names.isDictionary() && names.getKey("/Dests").isDictionary()) {
            QPDFObjectHandle dests = copyInto(target, names.getKey("/Dests"));
            QPDFObjectHandle targetNames = QPDFObjectHandle::newDictionary();
            targetNames.replaceKey("/Dests", dests);
            target.getRoot().replaceKey("/Names", targetNames);
            repointPages(names.getKey("/Dests"), dests, copied, visited);
        }
        // The pages keep the document's language: what is laid out on them
        // is hyphenated in it.
        QPDFObjectHandle lang = d->qpdf->getRoot().getKey("/Lang");
        if (lang.isString())
            target.getRoot().replaceKey("/Lang",
                                        QPDFObjectHandle::newUnicodeString(lang.getUTF8Value()));
        if (!allReplaced)
            result.d->sources.push_back(d);
        return result;
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return Document();
    }
}

bool Document::replacePages(const std::vector<int> &indices, const Document &source, QString *error)
{
    const int available = source.pageCount();
    if (source.isValid() && size_t(available) < indices.size()) {
        setError(error,
                 QStringLiteral("%1 pages to replace, but the replacement has %2")
                     .arg(indices.size())
                     .arg(available));
        return false;
    }
    std::vector<int> sourcePages;
    for (size_t i = 0; i < indices.size(); ++i)
        sourcePages.push_back(int(i));
    return replacePages(indices, source, sourcePages, error);
}

bool Document::replacePages(const std::vector<int> &indices, const Document &source,
                            const std::vector<int> &sourcePages, QString *error)
{
    if (!isValid() || !source.isValid() || source.d == d) {
        setError(error, QStringLiteral("no replacement document"));
        return false;
    }
    try {
        // The old page object stays and takes on the new page's content:
        // whatever refers to it (an open action, outlines, links, the
        // structure tree) shows the new page, and nothing of the old one is
        // left for the writer to reach and keep.
        d->qpdf->pushInheritedAttributesToPage();
        source.d->qpdf->pushInheritedAttributesToPage();
        const std::vector<QPDFObjectHandle> &pages = pagesOf(*d->qpdf);
        const std::vector<QPDFObjectHandle> &replacements = pagesOf(*source.d->qpdf);
        if (sourcePages.size() != indices.size()) {
            setError(error,
                     QStringLiteral("%1 pages to replace, but %2 pages to replace them with")
                         .arg(indices.size())
                         .arg(sourcePages.size()));
            return false;
        }
        for (int from : sourcePages) {
            if (from < 0 || size_t(from) >= replacements.size()) {
                setError(error,
                         QStringLiteral("page %1 of the replacement does not exist: the "
                                        "replacement has %2")
                             .arg(from + 1)
                             .arg(replacements.size()));
                return false;
            }
        }
        std::set<int> seen;
        for (int index : indices) {
            if (index < 0 || size_t(index) >= pages.size() || !seen.insert(index).second) {
                setError(error, QStringLiteral("page %1 cannot be replaced").arg(index + 1));
                return false;
            }
        }
        // A link on a page that comes in names a page of `source`: the one
        // it replaces, if it comes in too, else the page of the same number
        // here (the two documents are versions of one), else none. The
        // annotations' own page is the page replaced.
        PageMap target;
        for (size_t k = 0; k < replacements.size(); ++k)
            target.emplace(replacements[k].getObjGen(),
                           k < pages.size() ? pages[k] : QPDFObjectHandle::newNull());
        for (size_t i = 0; i < indices.size(); ++i)
            target[replacements[size_t(sourcePages[i])].getObjGen()] = pages[size_t(indices[i])];
        std::set<QPDFObjGen> visited;
        std::set<QPDFObjGen> here;
        for (const QPDFObjectHandle &page : pages)
            here.insert(page.getObjGen());
        for (size_t i = 0; i < indices.size(); ++i) {
            QPDFObjectHandle old = pages[size_t(indices[i])];
            const QPDFObjectHandle annotations = old.getKey("/Annots");
            const QPDFObjectHandle from = replacements[size_t(sourcePages[i])];
            const unsigned long long sourceId = source.d->qpdf->getUniqueId();
            PageCopier copier(*d->qpdf, d->copies[sourceId], d->copiedStreams);
            QPDFObjectHandle copy;
            if (!d->copiedByQpdf.count(sourceId) && PageCopier::copyable(from)) {
                copy = copier.copy(from, true);
            } else {
                d->copiedByQpdf.insert(sourceId);
                copy = d->qpdf->copyForeignObject(from);
            }
            for (const std::string &key : old.getKeys()) {
                if (key != "/Parent")
                    old.removeKey(key);
            }
            for (const std::string &key : copy.getKeys()) {
                if (key != "/Parent")
                    old.replaceKey(key, copy.getKey(key));
            }
            repointAnnotations(replacements[size_t(sourcePages[i])], old, target, visited);
            restoreLostLinks(annotations, old.getKey("/Annots"), here);
        }
        d->sources.push_back(source.d);
        return true;
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return false;
    }
}

QVector<TextItem> Document::textItems(int index, QString *error) const
{
    try {
        if (!validIndex(isValid() ? d->qpdf : nullptr, index)) {
            setError(error, QStringLiteral("page %1 does not exist").arg(index + 1));
            return {};
        }
        QPDFPageObjectHelper page = pagesOf(*d->qpdf)[size_t(index)];
        internal::ScanBudget budget;
        if (stopRequested())
            budget.fail("stopped");
        internal::ContentInterpreter interpreter(d->qpdf.get(), visibleBox(page),
                                                 page.getAttribute("/Resources", false), &budget);
        interpreter.setFontCache(&d->fontWidths);
        interpreter.setTokenCache(&d->contentTokens);
        if (pageContentFits(page, budget))
            interpreter.runPage(page, nullptr);
        if (budget.exhausted()) {
            setError(error, QString::fromStdString(budget.failure));
            return {};
        }
        return interpreter.items();
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return {};
    }
}

int Document::removeText(int index, const QRectF &rect, QString *error)
{
    try {
        if (!validIndex(isValid() ? d->qpdf : nullptr, index)) {
            setError(error, QStringLiteral("page %1 does not exist").arg(index + 1));
            return -1;
        }
        QPDFPageObjectHelper page = pagesOf(*d->qpdf)[size_t(index)];
        internal::ScanBudget budget;
        if (stopRequested())
            budget.fail("stopped");
        internal::ContentInterpreter interpreter(d->qpdf.get(), visibleBox(page),
                                                 page.getAttribute("/Resources", true), &budget);
        interpreter.setRemovalRect(rect);
        interpreter.setFontCache(&d->fontWidths);
        interpreter.setTokenCache(&d->contentTokens);
        Pl_Buffer output("filtered page content");
        if (pageContentFits(page, budget))
            interpreter.runPage(page, &output);
        if (budget.exhausted()) {
            setError(error, QString::fromStdString(budget.failure));
            return -1;
        }
        if (interpreter.removedCount() == 0)
            return 0;
        if (interpreter.removedHere() > 0) {
            std::unique_ptr<Buffer> buffer(output.getBuffer());
            const std::string content(reinterpret_cast<const char *>(buffer->getBuffer()),
                                      buffer->getSize());
            page.getObjectHandle().replaceKey(
                "/Contents", internal::newCompressedStream(d->qpdf.get(), content));
        }
        if (interpreter.removedCount() > interpreter.removedHere())
            page.getObjectHandle().replaceKey("/Resources", interpreter.changedResources());
        return interpreter.removedCount();
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return -1;
    }
}

bool Document::overlayPage(int index, const Document &overlay, int overlayIndex, QString *error,
                           bool invisibleText)
{
    if (!isValid() || !overlay.isValid() || overlay.d == d) {
        setError(error, QStringLiteral("no document"));
        return false;
    }
    try {
        if (!validIndex(d->qpdf, index) || !validIndex(overlay.d->qpdf, overlayIndex)) {
            setError(error, QStringLiteral("no such page"));
            return false;
        }
        QPDFPageObjectHelper page = pagesOf(*d->qpdf)[size_t(index)];
        QPDFPageObjectHelper top = pagesOf(*overlay.d->qpdf)[size_t(overlayIndex)];
        QPDFObjectHandle form = d->qpdf->copyForeignObject(top.getFormXObjectForPage(false));
        std::set<QPDFObjGen> mapped;
        logicalCharacterMaps(form, mapped);
        std::set<QPDFObjGen> seen;
        compressPlainStreams(form, seen);

        // Resources of this page alone: a dictionary shared with other pages
        // is copied before it gets a new entry.
        QPDFObjectHandle resources = page.getAttribute("/Resources", true);
        resources = resources.isDictionary() ? resources.shallowCopy()
                                             : QPDFObjectHandle::newDictionary();
        page.getObjectHandle().replaceKey("/Resources", resources);
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        xobjects
            = xobjects.isDictionary() ? xobjects.shallowCopy() : QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
        int suffix = 1;
        const std::string name = resources.getUniqueResourceName("/LumoPatch", suffix);
        xobjects.replaceKey(name, form);

        // Top-left corner of the overlay's visible box onto this page's.
        const QRectF target = visibleBox(page);
        const QRectF source = visibleBox(top);
        const double tx = target.left() - source.left();
        const double ty = target.bottom() - source.bottom();
        char placement[160];
        // The render mode is text state, which the form inherits.
        std::snprintf(placement, sizeof(placement), "\nQ\nq %s1 0 0 1 %.4f %.4f cm %s Do Q\n",
                      invisibleText ? "3 Tr " : "", tx, ty, name.c_str());
        page.addPageContents(QPDFObjectHandle::newStream(d->qpdf.get(), "q\n"), true);
        page.addPageContents(QPDFObjectHandle::newStream(d->qpdf.get(), placement), false);
        d->sources.push_back(overlay.d);
        return true;
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return false;
    }
}

bool Document::placeText(int index, const QVector<PlacedText> &texts, QString *error)
{
    if (texts.isEmpty())
        return true;
    try {
        if (!validIndex(isValid() ? d->qpdf : nullptr, index)) {
            setError(error, QStringLiteral("page %1 does not exist").arg(index + 1));
            return false;
        }
        for (const PlacedText &text : texts) {
            if (!text.font || text.font->font().getOwningQPDF() != d->qpdf.get()) {
                setError(error, QStringLiteral("a font of another document"));
                return false;
            }
        }
        QPDFPageObjectHelper page = pagesOf(*d->qpdf)[size_t(index)];
        QPDFObjectHandle resources = page.getAttribute("/Resources", true);
        resources = resources.isDictionary() ? resources.shallowCopy()
                                             : QPDFObjectHandle::newDictionary();
        QPDFObjectHandle fonts = resources.getKey("/Font");
        fonts = fonts.isDictionary() ? fonts.shallowCopy() : QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts);

        const QRectF box = visibleBox(page);
        std::map<const internal::EmbeddedFont *, std::string> names;
        int suffix = 1;
        std::string content = "q\n";
        char buffer[256];
        for (const PlacedText &text : texts) {
            auto name = names.find(text.font.get());
            if (name == names.end()) {
                const std::string unique = resources.getUniqueResourceName("/LumoFont", suffix);
                fonts.replaceKey(unique, text.font->font());
                name = names.emplace(text.font.get(), unique).first;
            }
            // The text state is set whole: the page's own may linger in
            // the graphics state.
            std::snprintf(buffer, sizeof(buffer),
                          "BT %s %.4f Tf 0 Tc 0 Tw 100 Tz 0 Ts 0 Tr %.4f %.4f %.4f rg "
                          "1 0 0 1 %.4f %.4f Tm <",
                          name->second.c_str(), text.size, text.color.redF(), text.color.greenF(),
                          text.color.blueF(), box.left() + text.origin.x(),
                          box.bottom() - text.origin.y());
            content += buffer;
            content += text.codes.toHex().toStdString();
            content += "> Tj ET\n";
        }
        content += "Q\n";
        page.getObjectHandle().replaceKey("/Resources", resources);
        page.addPageContents(internal::newCompressedStream(d->qpdf.get(), content), false);
        return true;
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return false;
    }
}

QPDF *Document::qpdf() const
{
    return d ? d->qpdf.get() : nullptr;
}

bool Document::drawOverPage(
    int index, const std::vector<QPDFObjectHandle> &fonts,
    const std::function<void(const std::vector<std::string> &, std::string &)> &content,
    QString *error)
{
    try {
        if (!validIndex(isValid() ? d->qpdf : nullptr, index)) {
            setError(error, QStringLiteral("page %1 does not exist").arg(index + 1));
            return false;
        }
        for (const QPDFObjectHandle &font : fonts) {
            if (font.getOwningQPDF() != d->qpdf.get()) {
                setError(error, QStringLiteral("a font of another document"));
                return false;
            }
        }
        QPDFPageObjectHelper page = pagesOf(*d->qpdf)[size_t(index)];
        QPDFObjectHandle resources = page.getAttribute("/Resources", true);
        resources = resources.isDictionary() ? resources.shallowCopy()
                                             : QPDFObjectHandle::newDictionary();
        std::vector<std::string> names;
        if (!fonts.empty()) {
            QPDFObjectHandle dictionary = resources.getKey("/Font");
            dictionary = dictionary.isDictionary() ? dictionary.shallowCopy()
                                                   : QPDFObjectHandle::newDictionary();
            resources.replaceKey("/Font", dictionary);
            int suffix = 1;
            for (const QPDFObjectHandle &font : fonts) {
                names.push_back(resources.getUniqueResourceName("/LumoFont", suffix));
                dictionary.replaceKey(names.back(), font);
            }
        }
        const QRectF box = visibleBox(page);
        char placement[96];
        std::snprintf(placement, sizeof(placement), "\nQ\nq 1 0 0 1 %.4f %.4f cm\n", box.left(),
                      box.bottom());
        std::string drawing = placement;
        content(names, drawing);
        drawing += "Q\n";
        page.getObjectHandle().replaceKey("/Resources", resources);
        page.addPageContents(QPDFObjectHandle::newStream(d->qpdf.get(), "q\n"), true);
        page.addPageContents(internal::newCompressedStream(d->qpdf.get(), drawing), false);
        return true;
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return false;
    }
}

QByteArray Document::toData(QString *error) const
{
    if (!isValid()) {
        setError(error, QStringLiteral("no document"));
        return QByteArray();
    }
    try {
        QByteArray bytes;
        ByteArrayOutput output(&bytes);
        QPDFWriter writer(*d->qpdf);
        writer.setOutputPipeline(&output);
        writer.setPreserveEncryption(false);
        writer.setDeterministicID(true);
        // Streams are copied as they are, never decoded on the way out: a
        // stream in an upload may decode to far more than its size. With
        // compression on, qpdf decodes every stream whose filter is not a
        // single FlateDecode to compress it again, whatever the decode level
        // says; so it is off, and the streams this library makes are
        // compressed when they are made (internal::newCompressedStream).
        // Object streams are compressed all the same, and kept as the source
        // had them (their objects were read, within their budget, on open).
        writer.setCompressStreams(false);
        writer.setRecompressFlate(false);
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setObjectStreamMode(qpdf_o_preserve);
        writer.write();
        return bytes;
    } catch (const std::exception &e) {
        setError(error, describe(e));
        return QByteArray();
    }
}

bool Document::save(const QString &path, QString *error) const
{
    const QByteArray data = toData(error);
    if (data.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        setError(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

bool extractPages(const QString &input, const std::vector<int> &pages, const QString &output,
                  QString *error)
{
    const Document source = Document::fromFile(input, error);
    if (!source.isValid())
        return false;
    std::vector<int> indices;
    for (int page : pages)
        indices.push_back(page - 1);
    const Document result = source.extract(indices, error);
    return result.isValid() && result.save(output, error);
}

bool replacePages(const QString &document, const std::vector<int> &pages,
                  const QString &replacement, const QString &output, QString *error)
{
    Document target = Document::fromFile(document, error);
    if (!target.isValid())
        return false;
    const Document source = Document::fromFile(replacement, error);
    if (!source.isValid())
        return false;
    std::vector<int> indices;
    for (int page : pages)
        indices.push_back(page - 1);
    return target.replacePages(indices, source, error) && target.save(output, error);
}

} // namespace lumopdf
