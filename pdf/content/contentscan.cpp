/*
 * Interprets the content streams of a page and of the forms it draws, following the graphics and
 * text state to give each shown text a box in page coordinates. With a removal rectangle set, it
 * also writes the content again without the text centred in that rectangle. Tokens come from a
 * cache, from the fast tokenizer here or from qpdf's, and all meet in take(), which gathers
 * operands and has execute() act on each operator. Nested interpreters share one ScanBudget; once
 * it is exhausted, the results must be thrown away. The removal rectangle and the caches have to
 * be set before a run.
 */
#include "contentscan.h"

#include "operators.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <QtCore/QLineF>

#include <zlib.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace lumopdf {
namespace internal {

namespace {

// A number as a content stream writes it: fixed notation, no exponent.
std::string pdfNumber(double value)
{
    // Infinity and NaN have no spelling in a content stream, so they are written as 0.
    if (!std::isfinite(value))
        value = 0;
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.4f", value);
    std::string text(buffer);
    // Four decimals are printed, then shortened: 12.5000 becomes 12.5, and 3.0000 becomes "3." and
    // then 3. The point stops the loop, so the zeros of 100 stay.
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    // A tiny negative value such as -0.00001 prints as -0.0000 and is cut down to "-0", which is
    // written as plain 0.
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
        // The bytes are counted and dropped, as there is no next pipeline. A piece that crosses
        // the limit is counted before the throw, and m_over remembers the crossing even if the
        // exception is caught on the way.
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
    // No limit applies here, because without decoding the data cannot grow beyond what the file
    // holds. A stream that cannot be read counts as 0 and so adds nothing to ScanBudget's present.
    BoundedCount counter(std::numeric_limits<qint64>::max());
    try {
        stream.pipeStreamData(&counter, nullptr, 0, qpdf_dl_none, true, false);
    } catch (const std::exception &) {
        return 0;
    }
    return counter.count();
}

// One deflate state per thread, reset between streams: setting one up (its
// window and hash tables) costs about as much as compressing a short content
// stream. Level, window and memory are those of qpdf's own flate filter, and
// zlib's output does not depend on how the input was handed over, so the
// bytes are the same as that filter's.
class Deflater
{
public:
    Deflater()
    {
        // zlib reads the allocator fields during deflateInit(); zeroed, they select its default
        // allocator.
        std::memset(&m_stream, 0, sizeof(m_stream));
        m_ready = deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) == Z_OK;
    }
    ~Deflater()
    {
        if (m_ready)
            deflateEnd(&m_stream);
    }
    // A copied z_stream would share zlib's internal state with the first one, and both destructors
    // would end it.
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // False when this state cannot do it (then the caller uses qpdf's filter).
    bool compress(const std::string &data, std::string &out)
    {
        // The input is held to half of uInt's range so that the output bound, slightly larger than
        // the input, still fits avail_out. With a 32-bit uInt the largest input is 2147483647
        // bytes.
        if (!m_ready || data.size() > std::numeric_limits<uInt>::max() / 2
            || deflateReset(&m_stream) != Z_OK)
            return false;
        // With room for the worst case, a single deflate() call with Z_FINISH can end the stream;
        // any result other than Z_STREAM_END therefore counts as failure. The bound is above zero
        // for empty data too, so out[0] exists.
        out.resize(deflateBound(&m_stream, uLong(data.size())));
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
        m_stream.avail_in = uInt(data.size());
        m_stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
        m_stream.avail_out = uInt(out.size());
        const int result = deflate(&m_stream, Z_FINISH);
        // The state outlives this call, so it must not keep pointers into the caller's strings.
        m_stream.next_in = m_stream.next_out = nullptr;
        if (result != Z_STREAM_END)
            return false;
        // total_out began at 0 with deflateReset() and is the length of this stream alone; the
        // rest of the worst-case room is cut off.
        out.resize(size_t(m_stream.total_out));
        return true;
    }

private:
    z_stream m_stream;
    bool m_ready = false;
};

} // namespace

void setCompressedData(QPDFObjectHandle stream, const std::string &data)
{
    thread_local Deflater deflater;
    std::string compressed;
    if (deflater.compress(data, compressed)) {
        // The null takes the place of decode parameters: the data is plain deflate output without
        // a predictor, and parameters left from earlier data would make readers decode it wrongly.
        stream.replaceStreamData(compressed, QPDFObjectHandle::newName("/FlateDecode"),
                                 QPDFObjectHandle::newNull());
        return;
    }
    Pl_Buffer buffer("compressed stream");
    Pl_Flate flate("compress stream", &buffer, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    // Must precede taking the buffer, since Pl_Buffer gives out its data only after finish() has
    // passed through to it.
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

// Decodes the stream without keeping the result and returns its length, or -1 when decoding fails
// or passes the limit. Memory stays small however far the data expands, because BoundedCount
// stores none of it.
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
    // Charges one use of a stream. Its size in the file joins present once per indirect object,
    // while its decoded size is added on each use: a form of 300 bytes that decodes to 1000 and is
    // drawn ten times adds 300 to present but 10000 to bytes. Direct streams have no id to
    // remember them by and are measured each time.
    if (exhausted())
        return false;
    const QPDFObjGen id = stream.getObjGen();
    auto known = id.isIndirect() ? sizes.find(id) : sizes.end();
    if (known == sizes.end())
        present += encodedSize(stream);
    qint64 size = known != sizes.end() ? known->second : decodedSize(stream, maxStreamBytes);
    // Stored before the size is judged, so a failed measurement (-1) is remembered as well.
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
    // Counted first, then compared: with a limit of 1000, token 1000 still passes and token 1001
    // fails the budget.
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

ContentInterpreter::ContentInterpreter(QPDF *qpdf, const QRectF &pageBox,
                                       QPDFObjectHandle resources, ScanBudget *budget,
                                       const QTransform &ctm, int depth)
    : m_qpdf(qpdf), m_budget(budget), m_pageBox(pageBox), m_resources(resources), m_depth(depth)
{
    if (m_resources.isDictionary())
        m_fonts = m_resources.getKey("/Font");
    // The matrix in force when the content begins; for a form, drawForm() passes the form's own
    // matrix combined with that of its user.
    m_gs.ctm = ctm;
}

QPDFObjectHandle ContentInterpreter::changedResources() const
{
    QPDFObjectHandle original = m_resources; // qpdf's handles have no const reads
    // Without changed forms the resources go back as they are. Otherwise both the resource
    // dictionary and its /XObject dictionary are copied before names are redirected, because other
    // pages or forms may refer to the same objects and must go on seeing the original forms.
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
    // The depth bound ends the recursion when a form draws itself, directly or through another
    // form; from depth 8 on, a form is passed over.
    if (m_depth >= 8 || !m_resources.isDictionary())
        return;
    QPDFObjectHandle xobjects = m_resources.getKey("/XObject");
    if (!xobjects.isDictionary() || !xobjects.hasKey(name))
        return;
    QPDFObjectHandle form = xobjects.getKey(name);
    // Image XObjects are drawn by the same operator but hold no text operators, so they are left
    // alone.
    if (!form.isStream() || !form.isFormXObject())
        return;
    // Both charges come before the form is read. The call count also bounds forms that decode to
    // almost nothing but are drawn very often.
    if (!m_budget->chargeFormCall() || !m_budget->admit(form))
        return;
    QPDFObjectHandle dict = form.getDict();
    QTransform matrix;
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
        double v[6];
        // An entry that is not a number takes the value it has in the identity matrix: 1 at
        // positions 0 and 3, otherwise 0.
        for (int i = 0; i < 6; ++i)
            v[i] = numberOf(m.getArrayItem(i), i == 0 || i == 3 ? 1 : 0);
        matrix = QTransform(v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    QPDFObjectHandle resources = dict.getKey("/Resources");
    if (!resources.isDictionary())
        resources = m_resources; // a form without its own resources uses its user's
    // The left factor applies first: form space goes through /Matrix, then through the matrix at
    // the time of drawing. With a /Matrix that moves by 10 and a current scale of 2, the form's
    // origin lands at 20.
    ContentInterpreter inner(m_qpdf, m_pageBox, resources, m_budget, matrix * m_gs.ctm,
                             m_depth + 1);
    // The rectangle is in page coordinates, and the inner interpreter has the same page box, so it
    // is handed on without mapping.
    if (m_remove)
        inner.setRemovalRect(m_removalRect);
    inner.setFontCache(m_widthsCache);
    inner.setTokenCache(m_tokenCache);
    Pl_Buffer output("filtered form content");
    inner.runForm(form, m_remove ? &output : nullptr);
    m_items += inner.items();
    // With nothing removed the original form stays in use. After an exhausted budget the output is
    // cut short and must not become a form.
    if (!m_remove || inner.removedCount() == 0 || m_budget->exhausted())
        return;

    // A changed copy of the form, for this content only.
    std::string content;
    // The filtered output is needed only when text of this form itself went. If the removals all
    // lie in forms nested in it, its own operators are unchanged, and the new names in its
    // resources carry the change.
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
        // These three describe the old encoding; the copy's own entries for the freshly compressed
        // data must stay.
        if (key != "/Length" && key != "/Filter" && key != "/DecodeParms")
            copyDict.replaceKey(key, dict.getKey(key));
    }
    // Names inside the copy must lead to the changed inner forms. A form that borrowed its user's
    // resources gets a dictionary of its own this way.
    if (inner.removedCount() > inner.removedHere()) // forms inside it changed
        copyDict.replaceKey("/Resources", inner.changedResources());
    m_changedForms[name] = copy;
    m_removedInForms += inner.removedCount();
}

void ContentInterpreter::setRemovalRect(const QRectF &rect)
{
    // The rectangle is in the coordinates toPage() gives: origin at the top left of the page box,
    // y downwards. Must be set before the run, as operand text is gathered for output only from
    // then on.
    m_remove = true;
    m_removalRect = rect;
}

void ContentInterpreter::handleToken(QPDFTokenizer::Token const &token)
{
    // Copies what qpdf's tokenizer delivers, for the cache. Past a limit the recording is emptied
    // at once to free its memory, and m_recordingOver keeps run() from storing the rest as if it
    // were complete.
    if (m_recording && !m_recordingOver) {
        if (m_budget->exhausted() || m_recording->tokens.size() >= ContentTokens::maxTokens
            || m_recording->text.size() > ContentTokens::maxBytes) {
            m_recordingOver = true;
            *m_recording = ContentTokens::Tokens();
        } else {
            m_recording->add(token);
        }
    }
    take(token.getType(), token.getValue(), token.getRawValue());
}

void ContentInterpreter::take(QPDFTokenizer::token_type_e type, std::string_view value,
                              std::string_view raw)
{
    // Past the budget nothing more is interpreted or written: the scan's
    // result is thrown away, and qpdf's tokenizer cannot be stopped early.
    if (m_budget->exhausted())
        return;
    if (!m_budget->chargeToken())
        return;
    // Asks about a stop at tokens 4096, 8192 and so on, which keeps the check cheap. A stop is
    // treated like an exhausted budget, so the rest of the scan falls silent in the same way.
    if ((m_budget->tokens & 4095) == 0 && stopRequested()) {
        m_budget->fail("stopped");
        return;
    }
    // Whatever is not a word is held until its operator arrives, blanks and array brackets
    // included, and each such token counts towards the operand limit.
    if (type != QPDFTokenizer::tt_word) {
        if (m_pendingCount >= ScanBudget::maxOperands) {
            m_budget->fail("an operator has more than " + std::to_string(ScanBudget::maxOperands)
                           + " operands");
            clearPending();
            return;
        }
        ++m_pendingCount;
        m_operands.add(type, value);
        // The raw spelling is kept for output, so an operation that stays is written byte for byte
        // as it was, blanks included.
        if (m_remove)
            m_pendingText += raw;
        return;
    }
    bool keep = true;
    // The operator acts on the state before anything is written, since its effect decides whether
    // the text stays. keep comes back false only for removed text, hence only with a removal
    // rectangle.
    const std::string replacement = execute(value, m_operands.operands(), keep);
    if (keep) {
        if (m_remove) {
            writeOut(m_pendingText);
            writeOut(raw);
        }
    } else {
        // Blanks around the replacement keep it apart from its neighbours.
        writeOut(" " + replacement + "\n");
    }
    clearPending();
}

void ContentInterpreter::handleEOF()
{
    if (m_budget->exhausted())
        return;
    // Operand text or blanks after the last operator have no operator to release them, so they are
    // written here to keep the content complete.
    if (m_remove)
        writeOut(m_pendingText);
    clearPending();
}

void ContentInterpreter::writeOut(std::string_view text)
{
    if (text.empty())
        return;
    // In a replay no qpdf filter is running, so the bytes go straight to the given pipeline;
    // otherwise write() passes them on through the token filter.
    if (m_output)
        m_output->write(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    else
        write(text.data(), text.size());
}

void ContentTokens::Tokens::add(const QPDFTokenizer::Token &token)
{
    const std::string &value = token.getValue();
    const std::string &raw = token.getRawValue();
    // Tokens refer to the shared text by offset, as growing it may move it. Raw and value share
    // the same bytes when equal; for (a\)b) the value takes 3 bytes, and the differing raw text
    // adds another 6.
    Token recorded { token.getType(), text.size(), value.size(), text.size(), raw.size() };
    text += value;
    if (raw != value) {
        recorded.raw = text.size();
        text += raw;
    }
    tokens.push_back(recorded);
}

ContentTokens::Source ContentTokens::sourceOf(const std::vector<QPDFObjectHandle> &streams,
                                              bool page)
{
    Source source;
    source.page = page;
    for (QPDFObjectHandle stream : streams) {
        // A direct stream has no id to be found by, so the source stays invalid and its content is
        // neither looked up nor stored.
        if (!stream.isStream() || !stream.isIndirect())
            return source;
        QPDFObjectHandle dict = stream.getDict();
        // The filter entries and the encoded bytes are kept beside the id, because an object can
        // get new data under the same id. A comparison of both shows that, without decoding
        // anything.
        std::string state = dict.getKey("/Filter").unparse() + ' '
            + dict.getKey("/DecodeParms").unparse() + '\n';
        const std::shared_ptr<Buffer> raw = stream.getRawStreamData();
        state.append(reinterpret_cast<const char *>(raw->getBuffer()), raw->getSize());
        source.ids.push_back(stream.getObjGen());
        source.states.push_back(std::move(state));
    }
    source.valid = true;
    return source;
}

std::shared_ptr<const ContentTokens::Tokens> ContentTokens::find(const Source &source) const
{
    if (!source.valid)
        return nullptr;
    const auto found = m_entries.find(std::make_pair(source.page, source.ids));
    // An equal id with a different state is a miss: the stream was changed since its tokens were
    // stored.
    return found != m_entries.end() && found->second.states == source.states
        ? found->second.tokens
        : nullptr;
}

void ContentTokens::store(Source source, std::shared_ptr<const Tokens> tokens)
{
    const size_t bytes = tokens->text.size();
    if (!source.valid || tokens->tokens.size() > maxTokens || bytes > maxBytes)
        return;
    const auto key = std::make_pair(source.page, source.ids);
    auto old = m_entries.find(key);
    // An older entry for the same streams leaves first, so that its tokens and bytes do not count
    // against the one that replaces it.
    if (old != m_entries.end()) {
        m_tokens -= old->second.tokens->tokens.size();
        m_bytes -= old->second.bytes;
        m_entries.erase(old);
    }
    // When the new entry does not fit, the whole cache is emptied rather than single entries
    // chosen. This can happen from a nested form while its user's content is being replayed; run()
    // holds a shared pointer to those tokens, so they stay alive.
    if (m_tokens + tokens->tokens.size() > maxTokens || m_bytes + bytes > maxBytes) {
        m_entries.clear();
        m_tokens = 0;
        m_bytes = 0;
    }
    m_tokens += tokens->tokens.size();
    m_bytes += bytes;
    Entry entry;
    entry.states = std::move(source.states);
    entry.tokens = std::move(tokens);
    entry.bytes = bytes;
    m_entries.emplace(key, std::move(entry));
}

namespace {

// Takes what qpdf pipes to its tokenizer, and whether it finished.
class Capture : public Pipeline
{
public:
    Capture() : Pipeline("content capture", nullptr) { }
    void write(unsigned char const *data, size_t length) override
    {
        bytes.append(reinterpret_cast<const char *>(data), length);
    }
    void finish() override { finished = true; }
    std::string bytes;
    bool finished = false;
};

bool isWhite(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0';
}

bool isDelimiter(unsigned char c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{'
        || c == '}' || c == '/' || c == '%';
}

int hexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A run of regular characters as qpdf reads it: an integer, a real (digits
// with a point, at least one digit) or a word.
QPDFTokenizer::token_type_e regularType(std::string_view text)
{
    // The text must not be empty. One sign may lead; so "-.5" and "5." are reals and "+12" is an
    // integer, while "--5", "1.2.3" and a lone "-" are words.
    size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    size_t before = 0;
    size_t after = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            ++(point ? after : before);
        else if (c == '.' && !point)
            point = true;
        else
            return QPDFTokenizer::tt_word;
    }
    if (before + after == 0)
        return QPDFTokenizer::tt_word;
    return point ? QPDFTokenizer::tt_real : QPDFTokenizer::tt_integer;
}

} // namespace

// Splits decoded content into the tokens qpdf would give, or returns false for anything it leaves
// to qpdf. After false the tokens are incomplete and must be dropped.
bool ContentTokens::tokenize(std::string_view data, Tokens *tokens)
{
    using Type = QPDFTokenizer::token_type_e;
    const auto add = [tokens](Type type, std::string_view value, std::string_view raw) {
        Tokens::Token token { type, tokens->text.size(), value.size(), tokens->text.size(),
                              raw.size() };
        tokens->text += value;
        if (raw != value) {
            token.raw = tokens->text.size();
            tokens->text += raw;
        }
        tokens->tokens.push_back(token);
    };
    const size_t n = data.size();
    size_t i = 0;
    std::string decoded;
    while (i < n) {
        if (tokens->tokens.size() >= maxTokens || tokens->text.size() > maxBytes)
            return false;
        const unsigned char c = static_cast<unsigned char>(data[i]);
        size_t j = i + 1;
        // A run of blanks becomes one token and is not skipped, because removal writes the content
        // again from the tokens.
        if (isWhite(c)) {
            while (j < n && isWhite(static_cast<unsigned char>(data[j])))
                ++j;
            add(QPDFTokenizer::tt_space, data.substr(i, j - i), data.substr(i, j - i));
        } else if (c == '[' || c == ']') {
            add(c == '[' ? QPDFTokenizer::tt_array_open : QPDFTokenizer::tt_array_close,
                data.substr(i, 1), data.substr(i, 1));
        } else if (c == '/') {
            for (; j < n; ++j) {
                const unsigned char d = static_cast<unsigned char>(data[j]);
                if (isWhite(d) || isDelimiter(d))
                    break;
                if (d == '#')
                    return false; // a code: qpdf decodes it
            }
            add(QPDFTokenizer::tt_name, data.substr(i, j - i), data.substr(i, j - i));
        } else if (c == '(') {
            // The value: escapes read, line ends (CR LF, CR) made LF.
            decoded.clear();
            // Balanced parentheses belong to the string without escapes: (a(b)c) has the value
            // a(b)c, and the string ends where the depth falls to 0.
            int depth = 1;
            for (; j < n; ++j) {
                const char d = data[j];
                if (d == '\\') {
                    if (++j >= n)
                        return false;
                    const char e = data[j];
                    if (e >= '0' && e <= '7') {
                        int code = e - '0';
                        const auto octal = [&] { return data[j + 1] >= '0' && data[j + 1] <= '7'; };
                        // Up to two more octal digits follow the first: \101 gives 8 * 8 + 1 = 65,
                        // the letter A. A shorter code ends at the first other character.
                        for (int k = 0; k < 2 && j + 1 < n && octal(); ++k)
                            code = code * 8 + (data[++j] - '0');
                        decoded += char(code);
                    } else if (e == '\n') {
                        // a line continued
                    } else if (e == '\r') {
                        if (j + 1 < n && data[j + 1] == '\n')
                            ++j;
                    } else {
                        switch (e) {
                        case 'n': decoded += '\n'; break;
                        case 'r': decoded += '\r'; break;
                        case 't': decoded += '\t'; break;
                        case 'b': decoded += '\b'; break;
                        case 'f': decoded += '\f'; break;
                        default: decoded += e; break;
                        }
                    }
                    continue;
                }
                if (d == '\r') {
                    if (j + 1 < n && data[j + 1] == '\n')
                        ++j;
                    decoded += '\n';
                    continue;
                }
                if (d == '(')
                    ++depth;
                else if (d == ')' && --depth == 0)
                    break;
                decoded += d;
            }
            if (j >= n)
                return false;
            // j stands on the closing parenthesis here; the raw text includes it, the value does
            // not.
            add(QPDFTokenizer::tt_string, decoded, data.substr(i, j + 1 - i));
            ++j;
        } else if (c == '<') {
            decoded.clear();
            int high = -1;
            for (; j < n && data[j] != '>'; ++j) {
                const unsigned char d = static_cast<unsigned char>(data[j]);
                if (isWhite(d))
                    continue;
                const int digit = hexDigit(d);
                if (digit < 0)
                    return false; // a dictionary, or a broken string
                if (high < 0) {
                    high = digit;
                } else {
                    decoded += char(high * 16 + digit);
                    high = -1;
                }
            }
            if (j >= n)
                return false;
            // A missing last digit counts as 0: <414> gives the bytes 0x41 and 0x40.
            if (high >= 0)
                decoded += char(high * 16);
            ++j;
            add(QPDFTokenizer::tt_string, decoded, data.substr(i, j - i));
        } else if (isDelimiter(c)) {
            return false; // comments, braces, stray closers
        } else {
            while (j < n && !isWhite(static_cast<unsigned char>(data[j]))
                   && !isDelimiter(static_cast<unsigned char>(data[j])))
                ++j;
            const std::string_view text = data.substr(i, j - i);
            // The first three have token types of their own in qpdf, and the others mark an inline
            // image, whose binary data cannot be split into tokens.
            if (text == "true" || text == "false" || text == "null" || text == "BI"
                || text == "ID" || text == "EI")
                return false;
            add(regularType(text), text, text);
        }
        i = j;
    }
    add(QPDFTokenizer::tt_eof, std::string_view(), std::string_view());
    return true;
}

void ContentInterpreter::runPage(QPDFPageObjectHelper page, Pipeline *output)
{
    // All content streams of the page form one source, as they are read joined together.
    // pipeContents() reports no result, so the lambda returns true and Capture's finished flag
    // shows whether the data came to its end.
    run(
        page.getPageContents(), true, output,
        [&](Pipeline *to) {
            page.pipeContents(to);
            return true;
        },
        [&] { page.filterContents(this, output); });
}

void ContentInterpreter::runForm(QPDFObjectHandle form, Pipeline *output)
{
    run(
        { form }, false, output,
        [&](Pipeline *to) { return form.pipeStreamData(to, 0, qpdf_dl_specialized); },
        [&] { form.filterAsContents(this, output); });
}

void ContentInterpreter::replay(const ContentTokens::Tokens &tokens, Pipeline *output)
{
    // As qpdf's tokenizer hands them over, the end of the data included.
    m_output = output;
    // The views point into the token store, so the caller must keep it alive until the replay is
    // over.
    const std::string_view text = tokens.text;
    for (const ContentTokens::Tokens::Token &token : tokens.tokens)
        take(token.type, text.substr(token.value, token.valueSize),
             text.substr(token.raw, token.rawSize));
    handleEOF();
    m_output = nullptr;
    if (output)
        output->finish(); // as qpdf finishes it after the last token
}

void ContentInterpreter::run(const std::vector<QPDFObjectHandle> &streams, bool page,
                             Pipeline *output, const std::function<bool(Pipeline *)> &pipe,
                             const std::function<void()> &read)
{
    // Tries the cache, then the tokenizer here, then qpdf's. Without a cache the source stays
    // invalid, which also turns off recording and storing further down.
    ContentTokens::Source source;
    if (m_tokenCache)
        source = ContentTokens::sourceOf(streams, page);
    if (const auto tokens = m_tokenCache ? m_tokenCache->find(source) : nullptr) {
        replay(*tokens, output);
        return;
    }
    // Most content is numbers, names, plain strings, arrays and operators,
    // which are read here at a fraction of what qpdf's tokenizer takes; the
    // rest, and content qpdf could not decode whole, is left to it.
    {
        Capture content;
        const bool decoded = pipe(&content);
        auto tokens = std::make_shared<ContentTokens::Tokens>();
        // Tokenizing ends before the first token is interpreted. If it gives up half-way, no state
        // has changed and no output was written, and qpdf's tokenizer can start from the
        // beginning.
        if (decoded && content.finished && ContentTokens::tokenize(content.bytes, tokens.get())) {
            // The tokens hold their own text, so the decoded copy is freed before the replay,
            // which may go on into nested forms.
            content.bytes = std::string();
            replay(*tokens, output);
            // Judged after the replay: tokens from a scan that ran out of budget are not kept.
            if (m_tokenCache && source.valid && !m_budget->exhausted())
                m_tokenCache->store(std::move(source), std::move(tokens));
            return;
        }
    }
    auto recording = source.valid ? std::make_shared<ContentTokens::Tokens>() : nullptr;
    m_recording = recording.get();
    m_recordingOver = false;
    // Clears the pointer on the way out even when read() throws, as the recording it points to
    // ends with this function.
    struct Stop
    {
        ContentInterpreter *self;
        ~Stop() { self->m_recording = nullptr; }
    } stop { this };
    read();
    if (recording && !m_recordingOver && !m_budget->exhausted())
        m_tokenCache->store(std::move(source), std::move(recording));
}

void ContentInterpreter::clearPending()
{
    m_operands.clear();
    m_pendingCount = 0;
    m_pendingText.clear();
}

const FontWidths &ContentInterpreter::currentFont()
{
    // Consecutive strings mostly use one font, so the last one is tried before the map. Lookup by
    // name is enough because the font resources stay the same for the life of an interpreter.
    if (m_current && m_currentName == m_gs.font)
        return *m_current;
    auto it = m_fontCache.find(m_gs.font);
    if (it == m_fontCache.end()) {
        QPDFObjectHandle font;
        // A name without an entry leaves the handle empty; the widths made from that are
        // remembered too, so the lookup is not repeated.
        if (m_fonts.isDictionary() && !m_gs.font.empty() && m_fonts.hasKey(m_gs.font))
            font = m_fonts.getKey(m_gs.font);
        std::shared_ptr<const FontWidths> widths = m_widthsCache
            ? m_widthsCache->of(font)
            : std::make_shared<const FontWidths>(FontWidths::of(font));
        it = m_fontCache.emplace(m_gs.font, std::move(widths)).first;
    }
    m_currentName = m_gs.font;
    m_current = it->second.get();
    return *m_current;
}

QRectF ContentInterpreter::toPage(const QRectF &textSpace, const QTransform &matrix) const
{
    const QRectF user = matrix.mapRect(textSpace.normalized());
    // PDF's y axis points up, the page's here down. QRectF's bottom() is the larger y, hence the
    // upper edge in PDF terms: in a page box from 0 to 800, a text between y 700 and 720 gets a
    // top of 800 - 720 = 80.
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
    // Two-byte fonts take two bytes per code, high byte first; an odd byte left at the end is
    // ignored.
    for (size_t i = 0; i + step <= bytes.size(); i += step) {
        const int code = font.twoByte ? (int(static_cast<unsigned char>(bytes[i])) << 8)
                | int(static_cast<unsigned char>(bytes[i + 1]))
                                      : int(static_cast<unsigned char>(bytes[i]));
        // Word spacing applies to the single-byte code 32 and never to codes of a two-byte font.
        const double wordSpacing = (!font.twoByte && code == 32) ? m_gs.wordSpacing : 0;
        // Widths are in thousandths of the font size. A width of 500 at size 12 with a character
        // spacing of 0.5 advances by 6.5, or by 5.2 with a horizontal scale of 0.8.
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
        // At size 10 without rise the box spans -2 to 8, or -8 to 2 when the glyphs point down.
        // The matrix was taken before the text position moves on, so the box begins where the
        // string begins.
        shown.box = toPage(QRectF(0, bottom, advance, size), matrix);
    }
    m_tm = QTransform::fromTranslate(advance, 0) * m_tm;
    return shown;
}

void ContentInterpreter::showAdjust(double thousandths)
{
    // A positive number moves back against the writing direction: 500 at size 12 and full scale
    // moves by -6.
    const double tx = -thousandths / 1000.0 * m_gs.fontSize * m_gs.horizontalScale;
    m_tm = QTransform::fromTranslate(tx, 0) * m_tm;
}

void ContentInterpreter::nextLine()
{
    // Starts from the beginning of the current line, not from where its text ended; a leading of
    // 14 goes down by 14.
    m_tlm = QTransform::fromTranslate(0, -m_gs.leading) * m_tlm;
    m_tm = m_tlm;
}

std::string ContentInterpreter::execute(std::string_view op, const std::vector<Operand> &operands,
                                        bool &keep)
{
    keep = true;
    const OperatorEntry *entry = findOperator(op);
    const Operand *args = entry ? bindOperands(*entry, operands) : nullptr;
    // An unknown operator, or one whose operands do not fit, changes no state and is written
    // through unchanged.
    if (!args)
        return std::string();
    const auto number = [args](int index) { return args[index].number; };

    switch (entry->op) {
    case Operator::Save:
        m_stack.push_back(m_gs);
        break;
    case Operator::Restore:
        // A restore without a matching save is ignored. The text matrices are not part of the
        // saved state.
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
        // The drawing operator itself always stays in the content; a changed form is put in under
        // the same name by changedResources().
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
        // The leading is the negated vertical move: after "0 -14 TD" it is 14, and a later T* goes
        // down by the same amount. The move itself is shared with the next case.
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
        // This operator also moves to the next line. If its text is removed, the T* handed on here
        // keeps that move for whatever follows.
        return showText(args[0], "T* ", keep);
    case Operator::SpacingNextLineShow:
        // The operands are word spacing, character spacing and string, in that order. Both
        // spacings outlast the operator, so they are spelled out for a removal: 2 and 0.5 give "2
        // Tw 0.5 Tc T* ".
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
    // Taken before show() moves the text matrix.
    const QTransform matrix = m_tm * m_gs.ctm;
    Shown total;
    if (text.kind == Operand::Array) {
        for (const Operand &operand : text.items) {
            if (operand.kind == Operand::String) {
                const Shown piece = show(operand.text);
                total.advance += piece.advance;
                total.exact = total.exact && piece.exact;
                total.characters += piece.characters;
                // The strings of an array are joined into one box and one item, so the array is
                // kept or removed as a whole.
                if (!piece.box.isNull())
                    total.box = total.box.isNull() ? piece.box : total.box.united(piece.box);
            } else if (operand.kind == Operand::Number) {
                showAdjust(operand.number);
                // Adjustments count towards the advance as well, so that a removed array is
                // replaced by the full distance it covered.
                total.advance += -operand.number / 1000.0 * m_gs.fontSize * m_gs.horizontalScale;
            }
        }
    } else {
        total = show(text.text);
    }
    // With no area covered, as for an empty string, there is no item to report and nothing to
    // remove; the operation stays.
    if (total.box.isNull())
        return std::string();
    TextItem item;
    item.box = total.box;
    // The size as it appears after both matrices: a font size of 12 under a matrix that scales by
    // 2 is reported as 24.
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
    // The centre decides, so text that merely reaches into the rectangle stays. Text with inexact
    // widths is never removed, because its advance, which the replacement must reproduce, is not
    // known well enough.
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
    // The inverse of showAdjust(): an advance of 6 at size 12 and full scale becomes "[-500] TJ",
    // which moves by +6 again, so following text keeps its place. With a scale of 0 no adjustment
    // could move anything, and the division is avoided.
    if (scale != 0 && advance != 0)
        move = "[" + pdfNumber(-advance * 1000.0 / scale) + "] TJ";
    return effects + move;
}

} // namespace internal
} // namespace lumopdf
