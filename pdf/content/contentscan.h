// Internal to lumopdf: a small interpreter of page content streams that
// follows the graphics and text state far enough to know where each
// text-showing operation lands, and that can drop the operations inside a
// rectangle while keeping the position of the text after them. Which
// operators it follows, and on which operands, is the table in operators.h;
// text scanning and removal take what each text-showing operation shows
// (textShown). Form XObjects that the content draws are entered (to a depth
// of 8); a form from which text is removed is replaced by a changed copy,
// under the same name, in a copy of the resources, so other pages that draw
// the form keep it whole.
//
// Pages come from uploads, so one scan's work is bounded as a whole, not
// only by depth: a form that draws itself twenty times is 20^8 calls deep
// down. A ScanBudget is shared by the content and every form it enters;
// once it runs out the scan stops interpreting and says why. What it allows
// grows with the bytes the page brings (its content and forms as they are
// in the file, each counted once): a page of a kilobyte gets what any real
// page of that size needs, not what its forms can multiply it to.
#pragma once

#include "pdf/content/operators.h"
#include "pdf/content/stopscope.h"
#include "pdf/content/textitem.h"
#include "pdf/fonts/fontwidths.h"

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <QtCore/QRectF>
#include <QtCore/QtGlobal>
#include <QtGui/QTransform>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumopdf {
namespace internal {

// The decoded size of a stream's data, found by decoding it into nothing;
// -1 once it passes `limit` (decoding stops there) or when it cannot be
// decoded at all.
qint64 decodedSize(QPDFObjectHandle stream, qint64 limit);

// A new stream of `data` in `qpdf`, Flate-compressed here: a document is
// written with every stream as it is (see Document::toData), so the streams
// this library makes are compressed when they are made.
QPDFObjectHandle newCompressedStream(QPDF *qpdf, const std::string &data);
// Replaces the data of `stream` by `data`, Flate-compressed.
void setCompressedData(QPDFObjectHandle stream, const std::string &data);

struct ScanBudget
{
    // Each limit is a floor plus so much per byte the page brings, up to a
    // ceiling. The floors are far above what the real pages of the test
    // corpora need (a few thousand tokens, a few KiB decoded) and small
    // enough that a hostile page of a kilobyte stops within a fraction of a
    // second; the ceilings keep a scan within a few seconds and a few dozen
    // MiB, as large as its file may be.
    static constexpr qint64 tokenFloor = 200000;
    static constexpr qint64 tokensPerByte = 32; // real content: 1 or 2
    static constexpr qint64 maxTokens = 8000000;
    // Plots draw a marker form per point: form calls are many on real pages,
    // each a few bytes of their content.
    static constexpr qint64 formCallFloor = 2000;
    static constexpr qint64 formCallsPerByte = 1;
    static constexpr qint64 maxFormCalls = 100000;
    // Decoded content, forms each time drawn.
    static constexpr qint64 pageByteFloor = qint64(4) << 20;
    static constexpr qint64 decodedPerByte = 64; // Flate gives 3 to 10 on content
    static constexpr qint64 maxPageBytes = qint64(64) << 20;
    static constexpr qint64 maxStreamBytes = qint64(32) << 20; // one stream, decoded
    static constexpr size_t maxOperands = 65536; // before one operator

    qint64 tokens = 0;
    qint64 formCalls = 0;
    qint64 bytes = 0;
    qint64 present = 0; // the bytes in the file of the streams seen
    std::string failure; // why the scan stopped; empty while within budget
    std::map<QPDFObjGen, qint64> sizes; // decoded sizes of the streams seen

    qint64 tokenLimit() const { return limit(tokenFloor, tokensPerByte, maxTokens); }
    qint64 formCallLimit() const { return limit(formCallFloor, formCallsPerByte, maxFormCalls); }
    qint64 byteLimit() const { return limit(pageByteFloor, decodedPerByte, maxPageBytes); }

    bool exhausted() const { return !failure.empty(); }
    void fail(const std::string &why)
    {
        if (failure.empty())
            failure = why;
    }
    // Charges the decoded size of a content stream about to be interpreted
    // (and, the first time it is seen, credits its size in the file); false
    // (with the reason set) when it is too large or the page's total would
    // be.
    bool admit(QPDFObjectHandle stream);
    // Counts one token or one form call; false (with the reason set) past
    // the limit.
    bool chargeToken();
    bool chargeFormCall();

private:
    qint64 limit(qint64 floor, qint64 perByte, qint64 ceiling) const
    {
        return qMin(ceiling, floor + perByte * present);
    }
};

// The tokens of content a document's scans have read, by the streams they
// came from: a fix reads the page's text and then takes the old text out,
// and the second pass, like a form drawn again, replays the tokens of the
// first instead of decoding and tokenizing the streams once more. Tokens
// are replayed only for the same stream objects holding the same bytes under
// the same filters, so a page changed in between is read afresh.
class ContentTokens
{
public:
    // Tokens as qpdf's tokenizer hands them over: their types, and their
    // values and raw text in one buffer (once where they are the same).
    struct Tokens
    {
        struct Token
        {
            QPDFTokenizer::token_type_e type;
            size_t value, valueSize, raw, rawSize;
        };
        std::vector<Token> tokens;
        std::string text;
        void add(const QPDFTokenizer::Token &token);
    };
    // Kept for a document, each count bounded: content past them is read
    // each time, as it came.
    static constexpr size_t maxTokens = size_t(1) << 18;
    static constexpr size_t maxBytes = size_t(16) << 20; // the tokens' raw text

    // What identifies content: its streams (a page's in order, or a form's
    // one) as they are now; not valid when one is no stream.
    struct Source
    {
        bool page = false; // a page's streams, read with a line break between them
        std::vector<QPDFObjGen> ids;
        std::vector<std::string> states; // each stream's filters and raw bytes
        bool valid = false;
    };
    static Source sourceOf(const std::vector<QPDFObjectHandle> &streams, bool page);

    // Content's tokens, with the end of the data, as qpdf's tokenizer reads
    // them; false (and `tokens` left as it may be) for content that holds
    // what is left to qpdf: comments, dictionaries, inline images, escapes
    // in strings, codes in names, booleans and nulls, broken tokens, or more
    // than is kept.
    static bool tokenize(std::string_view data, Tokens *tokens);

    std::shared_ptr<const Tokens> find(const Source &source) const;
    void store(Source source, std::shared_ptr<const Tokens> tokens);

private:
    struct Entry
    {
        std::vector<std::string> states;
        std::shared_ptr<const Tokens> tokens;
        size_t bytes = 0;
    };
    std::map<std::pair<bool, std::vector<QPDFObjGen>>, Entry> m_entries;
    size_t m_tokens = 0;
    size_t m_bytes = 0;
};

class ContentInterpreter : public QPDFObjectHandle::TokenFilter
{
public:
    // `pageBox` is the page's visible box in PDF user space (x0, y0, x1, y1
    // as a rectangle with y upward); page coordinates are measured from its
    // top-left corner. `resources` is the resource dictionary of the content;
    // `ctm` the transformation in force where it starts.
    // `budget` is the page's, shared with the forms it draws.
    ContentInterpreter(QPDF *qpdf, const QRectF &pageBox, QPDFObjectHandle resources,
                       ScanBudget *budget, const QTransform &ctm = QTransform(), int depth = 0);

    // When set, text operations whose box centre lies inside `rect` (page
    // coordinates) and whose widths are exact are replaced by an equivalent
    // move of the text position.
    void setRemovalRect(const QRectF &rect);
    // The document's fonts as read by its earlier scans, shared with the
    // forms this content draws; without it each scan reads its fonts anew.
    void setFontCache(FontWidthsCache *cache) { m_widthsCache = cache; }
    // The tokens of content read before, likewise shared with the forms.
    void setTokenCache(ContentTokens *cache) { m_tokenCache = cache; }

    // Interprets a page's content (`page` set) or a form's, writing what
    // stays of it to `output` when text is removed.
    void runPage(QPDFPageObjectHelper page, Pipeline *output);
    void runForm(QPDFObjectHandle form, Pipeline *output);

    const QVector<TextItem> &items() const { return m_items; }
    // Operations removed here and in the forms it draws.
    int removedCount() const { return m_removed + m_removedInForms; }
    // Operations removed from this content itself: its stream must change.
    int removedHere() const { return m_removed; }
    // The resources with the changed forms in place; the same dictionary
    // when no form changed.
    QPDFObjectHandle changedResources() const;

    void handleToken(QPDFTokenizer::Token const &token) override;
    // A token as handleToken takes it: its type, value and text as it came.
    void take(QPDFTokenizer::token_type_e type, std::string_view value, std::string_view raw);
    void handleEOF() override;

private:
    struct GraphicsState
    {
        QTransform ctm;
        double charSpacing = 0;
        double wordSpacing = 0;
        double horizontalScale = 1;
        double leading = 0;
        double fontSize = 0;
        double rise = 0;
        int renderMode = 0;
        std::string font;
    };
    struct Shown
    {
        QRectF box; // page coordinates; null when nothing was shown
        double advance = 0; // total horizontal move in text space
        bool exact = true;
        int characters = 0;
    };

    void clearPending();
    // Runs the content of `streams` from the cache, or by `read` (qpdf's
    // tokenizer calling back), recording its tokens.
    // `pipe` writes the content to a pipeline as qpdf hands it to its
    // tokenizer, true when it could decode it all.
    void run(const std::vector<QPDFObjectHandle> &streams, bool page, Pipeline *output,
             const std::function<bool(Pipeline *)> &pipe, const std::function<void()> &read);
    void replay(const ContentTokens::Tokens &tokens, Pipeline *output);
    void writeOut(std::string_view text);
    // Runs one operator as the operator table has it; returns the text to
    // write in place of the pending tokens and the operator, or sets `keep`
    // when they stay as they are.
    std::string execute(std::string_view op, const std::vector<Operand> &operands, bool &keep);
    // A text-showing operation: a string, or an array of strings and
    // adjustments. `effects` are the operators that redo what it does to the
    // state beyond showing (the move to the next line of ' and ").
    std::string showText(const Operand &text, const std::string &effects, bool &keep);
    // What scanning and removal do with text that was shown: it becomes an
    // item, or, inside the removal rectangle, an equal move of the position.
    std::string textShown(const TextItem &item, double advance, const std::string &effects,
                          bool &keep);
    Shown show(const std::string &bytes);
    void showAdjust(double thousandths);
    void nextLine();
    const FontWidths &currentFont();
    void drawForm(const std::string &name);
    QRectF toPage(const QRectF &textSpace, const QTransform &matrix) const;

    QPDF *m_qpdf;
    ScanBudget *m_budget;
    QRectF m_pageBox;
    QPDFObjectHandle m_resources;
    QPDFObjectHandle m_fonts;
    int m_depth = 0;
    std::map<std::string, QPDFObjectHandle> m_changedForms;
    int m_removedInForms = 0;
    FontWidthsCache *m_widthsCache = nullptr;
    ContentTokens *m_tokenCache = nullptr;
    // Where replayed content is written (qpdf's pipeline is not set then).
    Pipeline *m_output = nullptr;
    ContentTokens::Tokens *m_recording = nullptr;
    bool m_recordingOver = false;
    std::map<std::string, std::shared_ptr<const FontWidths>> m_fontCache; // by resource name
    std::string m_currentName; // the font m_current is
    const FontWidths *m_current = nullptr;
    bool m_remove = false;
    QRectF m_removalRect;

    // The tokens since the last operator: read into operands, counted, and,
    // when the content is written out (removal), kept as they came.
    OperandReader m_operands;
    size_t m_pendingCount = 0;
    std::string m_pendingText;
    GraphicsState m_gs;
    std::vector<GraphicsState> m_stack;
    QTransform m_tm;
    QTransform m_tlm;

    QVector<TextItem> m_items;
    int m_removed = 0;
};

} // namespace internal
} // namespace lumopdf
