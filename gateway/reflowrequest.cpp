#include "reflowrequest.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lumogw {

namespace {

// The body is read in one pass with nlohmann-json's event (SAX) interface,
// straight into what the request is made of: no tree of the whole document,
// and no second copy as Qt values. A 1 MB body of many small values once
// cost some fifty times its size that way, on each of the connection
// threads at once. Values under keys that the request does not have are
// checked as JSON and dropped as they come; a field keeps only its type and,
// for a scalar, its value, until the body has been read. The checks then run
// field by field in a fixed order, so the problem reported is the same
// whatever order the keys came in.
//
// (Not QJsonDocument::fromJson: Qt 5.15's parser leaks every value that a
// repeated key replaces. A repeated key is refused outright, anywhere in the
// body: which of the two was meant cannot be known.)

// A field as read: its JSON type and, for a scalar, its value. The elements
// of a container are not kept here: a field that should not be one needs
// only its type to be refused.
struct Value
{
    enum Type { Undefined, Null, Bool, Number, String, Array, Object };
    Type type = Undefined;
    bool boolean = false;
    double number = 0;
    QString text;

    bool isUndefined() const { return type == Undefined; }
    bool isString() const { return type == String; }
    bool isDouble() const { return type == Number; }
    bool isBool() const { return type == Bool; }
    bool isArray() const { return type == Array; }
};

enum TopKey { PdfUrl, PdfSavedUrl, UseVlm, Language, Modify, TopKeyCount };
const char *const topKeys[TopKeyCount] = { "pdf_url", "pdf_saved_url", "use_vlm", "language",
                                           "modify" };
enum RecordKey { Index, Bbox, NewBbox, OriTexts, NewTexts, RecordKeyCount };
const char *const recordKeys[RecordKeyCount] = { "index", "bbox", "new_bbox", "ori_texts",
                                                 "new_texts" };
enum RunKey {
    Content,
    Font,
    FontSize,
    Italic,
    Bold,
    Underline,
    Strikethrough,
    Superscript,
    Subscript,
    Color,
    Align,
    FirstLineIndent,
    LineIndent,
    Leading,
    RunKeyCount
};
const char *const runKeys[RunKeyCount] = { "content",     "font",        "font_size",
                                           "italic",      "bold",        "underline",
                                           "strikethrough", "superscript", "subscript",
                                           "color",       "align",       "first_line_indent",
                                           "line_indent", "leading" };

const int maximumRecords = 64;

// The elements of a "bbox" or "new_bbox" array: the first four numbers, and
// whether every element was a number.
struct BoxElements
{
    int count = 0;
    bool allNumbers = true;
    double n[4] = { 0, 0, 0, 0 };
};

// A record of "modify" while the body is read. Its runs are checked as each
// one ends; the first that fails in each array keeps its error, which is
// reported only after the record's own fields pass.
struct RecordState
{
    bool isObject = false;
    Value fields[RecordKeyCount];
    BoxElements boxes[2]; // bbox, new_bbox
    QVector<lumopdf::TextRun> runs[2]; // ori_texts, new_texts
    bool runFailed[2] = { false, false };
    RequestError runError[2];
    qint64 newCharacters = 0;
};

// Reads one object's fields, recording the first problem with its path.
class FieldReader
{
public:
    FieldReader(const Value *fields, const char *const *names, const QString &path,
                RequestError *error)
        : m_fields(fields), m_names(names), m_path(path), m_error(error)
    { }

    bool ok() const { return m_ok; }
    QString where(int key) const
    {
        const QString name = QLatin1String(m_names[key]);
        return m_path.isEmpty() ? name : m_path + QLatin1Char('.') + name;
    }
    void fail(int key, const QString &what, int code = CodeBadRequest)
    {
        if (!m_ok)
            return;
        m_ok = false;
        m_error->code = code;
        m_error->message = where(key) + QStringLiteral(": ") + what;
    }
    const Value &value(int key) const { return m_fields[key]; }

    QString string(int key, bool required)
    {
        const Value &v = m_fields[key];
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return QString();
        }
        if (!v.isString()) {
            fail(key, QStringLiteral("expected a string"));
            return QString();
        }
        return v.text;
    }
    bool boolean(int key, bool fallback)
    {
        const Value &v = m_fields[key];
        if (v.isUndefined())
            return fallback;
        if (!v.isBool()) {
            fail(key, QStringLiteral("expected true or false"));
            return fallback;
        }
        return v.boolean;
    }
    double number(int key, double fallback, double limit)
    {
        const Value &v = m_fields[key];
        if (v.isUndefined())
            return fallback;
        if (!v.isDouble() || !std::isfinite(v.number) || std::fabs(v.number) > limit) {
            fail(key, QStringLiteral("expected a number between -%1 and %1").arg(limit));
            return fallback;
        }
        return v.number;
    }
    int integer(int key, bool required)
    {
        const Value &v = m_fields[key];
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return 0;
        }
        const double d = v.number;
        if (!v.isDouble() || d != std::floor(d) || d < 0 || d > 100000) {
            fail(key, QStringLiteral("expected a whole number from 0 to 100000"));
            return 0;
        }
        return int(d);
    }
    // [left, top, right, bottom] of whole numbers.
    QRectF box(int key, const BoxElements &elements, bool required, bool *present)
    {
        *present = false;
        const Value &v = m_fields[key];
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return QRectF();
        }
        const QString expected
            = QStringLiteral("expected an array of four whole numbers [left, top, right, bottom]");
        if (!v.isArray() || elements.count != 4 || !elements.allNumbers) {
            fail(key, expected);
            return QRectF();
        }
        int n[4];
        for (int i = 0; i < 4; ++i) {
            const double d = elements.n[i];
            if (d != std::floor(d) || std::fabs(d) > 1000000) {
                fail(key, expected);
                return QRectF();
            }
            n[i] = int(d);
        }
        *present = true;
        if (n[0] == 0 && n[1] == 0 && n[2] == 0 && n[3] == 0)
            return QRectF();
        if (n[2] <= n[0] || n[3] <= n[1]) {
            fail(key,
                 QStringLiteral("right must be greater than left and bottom greater than top"));
            return QRectF();
        }
        return QRectF(QPointF(n[0], n[1]), QPointF(n[2], n[3]));
    }
    // Whether the field is an array; a refusal when it is another value.
    bool array(int key, bool required)
    {
        const Value &v = m_fields[key];
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return false;
        }
        if (!v.isArray()) {
            fail(key, QStringLiteral("expected an array"));
            return false;
        }
        return true;
    }

private:
    const Value *m_fields;
    const char *const *m_names;
    QString m_path;
    RequestError *m_error;
    bool m_ok = true;
};

bool readRun(const Value *fields, const QString &path, lumopdf::TextRun *run,
             RequestError *error)
{
    FieldReader r(fields, runKeys, path, error);
    run->text = r.string(Content, true);
    run->font = r.string(Font, true);

    const Value &size = r.value(FontSize);
    bool sizeOk = false;
    double points = 0;
    if (size.isString())
        points = size.text.trimmed().toDouble(&sizeOk);
    else if (size.isDouble())
        points = size.number, sizeOk = true;
    if (size.isUndefined())
        r.fail(FontSize, QStringLiteral("missing"));
    else if (!sizeOk || !std::isfinite(points) || points <= 0 || points > 1000)
        r.fail(FontSize,
               QStringLiteral("expected a size in points from above 0 to 1000, written as a "
                              "string like \"12.0\""));
    run->size = points;

    run->italic = r.boolean(Italic, false);
    run->bold = r.boolean(Bold, false);
    run->underline = r.boolean(Underline, false);
    run->strikeout = r.boolean(Strikethrough, false);
    run->superscript = r.boolean(Superscript, false);
    run->subscript = r.boolean(Subscript, false);
    run->color = parseColor(r.string(Color, false));
    run->align = parseAlignment(r.string(Align, false));
    run->firstLineIndent = r.number(FirstLineIndent, 0, 10000);
    run->lineIndent = r.number(LineIndent, 0, 10000);
    run->leading = r.number(Leading, 0, 10000);
    if (r.ok() && run->leading < 0)
        r.fail(Leading, QStringLiteral("expected a distance of 0 or more"));
    return r.ok();
}

// Two runs that ask for the same text in the same style.
bool sameRun(const lumopdf::TextRun &a, const lumopdf::TextRun &b)
{
    return a.text == b.text && a.font == b.font && a.size == b.size && a.bold == b.bold
        && a.italic == b.italic && a.underline == b.underline && a.strikeout == b.strikeout
        && a.superscript == b.superscript && a.subscript == b.subscript && a.color == b.color
        && a.align == b.align && a.firstLineIndent == b.firstLineIndent
        && a.lineIndent == b.lineIndent && a.leading == b.leading;
}

int keyIndex(const std::string &key, const char *const *names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (key == names[i])
            return i;
    }
    return -1;
}

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

// The events of nlohmann-json's parser, taken into the fields of a request.
class RequestReader
{
public:
    using json = nlohmann::json;

    // The document's own type, for "the body must be a JSON object".
    Value::Type rootType = Value::Undefined;
    Value top[TopKeyCount];
    int modifyCount = 0;
    std::vector<RecordState> records; // the first maximumRecords of "modify"
    QString message; // why the body is not JSON that can be read

    bool null() { return scalar(Value { Value::Null, false, 0, QString() }, nullptr); }
    bool boolean(bool b) { return scalar(Value { Value::Bool, b, 0, QString() }, nullptr); }
    bool number_integer(json::number_integer_t n) { return number(double(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return number(double(n)); }
    bool number_float(json::number_float_t n, const json::string_t &) { return number(n); }
    bool string(json::string_t &text)
    {
        return scalar(Value { Value::String, false, 0, QString() }, &text);
    }
    bool binary(json::binary_t &) { return scalar(Value(), nullptr); }

    bool start_object(std::size_t) { return open(Value::Object); }
    bool start_array(std::size_t) { return open(Value::Array); }
    bool end_array() { return close(); }
    bool end_object() { return close(); }
    bool key(json::string_t &name)
    {
        if (tooDeep())
            return false;
        Level &level = m_levels.back();
        if (!level.keys.insert(name).second) {
            message = QStringLiteral("the body repeats the key \"%1\" in one object")
                          .arg(QString::fromUtf8(name.data(), int(qMin<size_t>(name.size(), 80))));
            return false; // no need to read further
        }
        switch (level.frame) {
        case Frame::Top:
            level.key = keyIndex(name, topKeys, TopKeyCount);
            break;
        case Frame::Record:
            level.key = keyIndex(name, recordKeys, RecordKeyCount);
            break;
        case Frame::Run:
            level.key = keyIndex(name, runKeys, RunKeyCount);
            break;
        default:
            level.key = -1;
            break;
        }
        return true;
    }

    template<class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &e)
    {
        if constexpr (std::is_same_v<Exception, json::parse_error>)
            message = QStringLiteral("the body is not valid JSON: %1 at offset %2")
                          .arg(QString::fromLocal8Bit(e.what()))
                          .arg(e.byte);
        else
            message = QStringLiteral("the body is not valid JSON: %1")
                          .arg(QString::fromLocal8Bit(e.what()));
        return false;
    }

private:
    // What an open container is to the request.
    enum class Frame { Top, Modify, Record, Box, Runs, Run, Skip };
    struct Level
    {
        Frame frame = Frame::Skip;
        int key = -1; // of the value that comes next in an object
        int count = 0; // elements so far, in an array
        int which = 0; // the box or the runs array of the record
        int index = 0; // of a run in its array
        std::unordered_set<std::string> keys; // of an object, for repeated ones
    };

    static constexpr size_t maxDepth = 64;

    bool tooDeep()
    {
        // The parsed values are not walked recursively any more, but a
        // request nests four levels deep, and what is refused stays the same.
        if (m_levels.size() <= maxDepth)
            return false;
        message = QStringLiteral("the body is not valid JSON: the values nest more than %1 "
                                 "levels deep")
                      .arg(maxDepth);
        return true;
    }

    bool number(double n) { return scalar(Value { Value::Number, false, n, QString() }, nullptr); }

    bool scalar(Value value, json::string_t *text)
    {
        if (tooDeep())
            return false;
        Value *field = place(value);
        if (field) {
            if (text)
                value.text = fromUtf8(*text);
            *field = std::move(value);
        }
        return true;
    }

    bool open(Value::Type type)
    {
        if (tooDeep())
            return false;
        const Frame parent = m_levels.empty() ? Frame::Skip : m_levels.back().frame;
        const int key = m_levels.empty() ? -1 : m_levels.back().key;
        Value *field = place(Value { type, false, 0, QString() });
        if (field)
            field->type = type;
        Level level;
        level.frame = Frame::Skip;
        if (m_levels.empty()) {
            if (type == Value::Object)
                level.frame = Frame::Top;
        } else if (parent == Frame::Top && key == Modify && type == Value::Array) {
            level.frame = Frame::Modify;
        } else if (parent == Frame::Modify && type == Value::Object
                   && modifyCount <= maximumRecords) {
            level.frame = Frame::Record;
        } else if (parent == Frame::Record && (key == Bbox || key == NewBbox)
                   && type == Value::Array) {
            level.frame = Frame::Box;
            level.which = key == Bbox ? 0 : 1;
        } else if (parent == Frame::Record && (key == OriTexts || key == NewTexts)
                   && type == Value::Array) {
            level.frame = Frame::Runs;
            level.which = key == OriTexts ? 0 : 1;
        } else if (parent == Frame::Runs && type == Value::Object
                   && !records.back().runFailed[m_levels.back().which]) {
            level.frame = Frame::Run;
            level.which = m_levels.back().which;
            level.index = m_levels.back().count - 1;
            for (Value &runField : m_run)
                runField = Value();
        }
        m_levels.push_back(std::move(level));
        return true;
    }

    bool close()
    {
        const Level level = std::move(m_levels.back());
        m_levels.pop_back();
        if (level.frame == Frame::Run)
            endRun(level.which, level.index);
        return true;
    }

    // Where a value that starts now is kept, if anywhere; counts it in an
    // array and refuses what cannot stand in a runs array.
    Value *place(const Value &value)
    {
        const Value::Type type = value.type;
        if (m_levels.empty()) {
            rootType = type;
            return nullptr;
        }
        Level &level = m_levels.back();
        const int index = level.count++;
        switch (level.frame) {
        case Frame::Top:
            return level.key >= 0 ? &top[level.key] : nullptr;
        case Frame::Modify:
            ++modifyCount;
            // Past the limit the body is refused before any record is read.
            if (modifyCount <= maximumRecords) {
                records.emplace_back();
                records.back().isObject = type == Value::Object;
            }
            return nullptr;
        case Frame::Record:
            return level.key >= 0 ? &records.back().fields[level.key] : nullptr;
        case Frame::Box: {
            BoxElements &box = records.back().boxes[level.which];
            box.count = index + 1;
            if (type != Value::Number)
                box.allNumbers = false;
            else if (index < 4)
                box.n[index] = value.number;
            return nullptr;
        }
        case Frame::Runs: {
            RecordState &record = records.back();
            if (type != Value::Object && !record.runFailed[level.which]) {
                record.runFailed[level.which] = true;
                record.runError[level.which].code = CodeBadRequest;
                record.runError[level.which].message
                    = runPath(level.which, index) + QStringLiteral(": expected an object");
            }
            return nullptr;
        }
        case Frame::Run:
            return level.key >= 0 ? &m_run[level.key] : nullptr;
        case Frame::Skip:
            return nullptr;
        }
        return nullptr;
    }

    QString runPath(int which, int index) const
    {
        return QStringLiteral("modify[%1].%2[%3]")
            .arg(records.size() - 1)
            .arg(QLatin1String(which == 0 ? "ori_texts" : "new_texts"))
            .arg(index);
    }

    void endRun(int which, int index)
    {
        RecordState &record = records.back();
        lumopdf::TextRun run;
        if (!readRun(m_run, runPath(which, index), &run, &record.runError[which])) {
            record.runFailed[which] = true;
            return;
        }
        if (which == 1)
            record.newCharacters += run.text.size();
        record.runs[which].append(std::move(run));
    }

    std::vector<Level> m_levels;
    Value m_run[RunKeyCount]; // the fields of the run being read
};

} // namespace

QColor parseColor(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QColor(Qt::black);
    // "r,g,b" or "rgb(r, g, b)", 0 to 255 each, or 0 to 1 each.
    static const QRegularExpression triple(
        QStringLiteral("^(?:rgba?\\s*\\()?\\s*([0-9.]+)\\s*[, ]\\s*([0-9.]+)\\s*[, "
                       "]\\s*([0-9.]+)\\s*(?:[, ]\\s*[0-9.]+\\s*)?\\)?$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = triple.match(t);
    if (m.hasMatch()) {
        const double r = m.captured(1).toDouble();
        const double g = m.captured(2).toDouble();
        const double b = m.captured(3).toDouble();
        const bool unit = r <= 1 && g <= 1 && b <= 1 && t.contains(QLatin1Char('.'));
        const double f = unit ? 255.0 : 1.0;
        return QColor(qBound(0, int(std::lround(r * f)), 255),
                      qBound(0, int(std::lround(g * f)), 255),
                      qBound(0, int(std::lround(b * f)), 255));
    }
    QString name = t;
    if (name.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        name = QLatin1Char('#') + name.mid(2);
    else if (!name.startsWith(QLatin1Char('#'))
             && QRegularExpression(QStringLiteral("^[0-9a-fA-F]{6}$")).match(name).hasMatch())
        name.prepend(QLatin1Char('#'));
    const QColor color(name);
    return color.isValid() ? color : QColor(Qt::black);
}

Qt::Alignment parseAlignment(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("center") || t == QLatin1String("centre") || t == QLatin1String("middle")
        || t == QLatin1String("centered"))
        return Qt::AlignHCenter;
    if (t == QLatin1String("right") || t == QLatin1String("end"))
        return Qt::AlignRight;
    if (t == QLatin1String("justify") || t == QLatin1String("justified")
        || t == QLatin1String("both") || t == QLatin1String("distributed"))
        return Qt::AlignJustify;
    return Qt::AlignLeft;
}

bool parseReflowRequest(const QByteArray &body, ReflowRequest *request, RequestError *error)
{
    RequestReader reader;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(body.constData(), body.constData() + body.size(),
                                           &reader);
    } catch (const std::exception &e) { // std::bad_alloc, say
        reader.message = QStringLiteral("the body is not valid JSON: %1")
                             .arg(QString::fromLocal8Bit(e.what()));
    }
    if (!parsed) {
        error->code = CodeBadRequest;
        error->message = reader.message;
        return false;
    }
    if (reader.rootType != Value::Object) {
        error->code = CodeBadRequest;
        error->message = QStringLiteral("the body must be a JSON object");
        return false;
    }
    FieldReader r(reader.top, topKeys, QString(), error);
    request->pdfUrl = r.string(PdfUrl, true);
    request->pdfSavedUrl = r.string(PdfSavedUrl, true);
    request->useVlm = r.boolean(UseVlm, true);
    request->language = r.string(Language, false).trimmed();
    r.array(Modify, true);
    if (!r.ok())
        return false;
    if (request->pdfUrl.isEmpty())
        r.fail(PdfUrl, QStringLiteral("empty"));
    if (request->pdfSavedUrl.isEmpty())
        r.fail(PdfSavedUrl, QStringLiteral("empty"));
    if (reader.modifyCount == 0)
        r.fail(Modify, QStringLiteral("expected at least one record"));
    if (reader.modifyCount > maximumRecords)
        r.fail(Modify, QStringLiteral("at most %1 records").arg(maximumRecords));
    if (!r.ok())
        return false;

    for (size_t i = 0; i < reader.records.size(); ++i) {
        RecordState &state = reader.records[i];
        const QString path = QStringLiteral("modify[%1]").arg(i);
        if (!state.isObject) {
            error->code = CodeBadRequest;
            error->message = path + QStringLiteral(": expected an object");
            return false;
        }
        FieldReader m(state.fields, recordKeys, path, error);
        BlockRecord record;
        bool present = false;
        record.index = m.integer(Index, true);
        record.box = m.box(Bbox, state.boxes[0], true, &present);
        if (m.ok() && record.box.isNull())
            m.fail(Bbox, QStringLiteral("the box is empty"));
        record.newBox = m.box(NewBbox, state.boxes[1], false, &record.hasNewBox);
        m.array(OriTexts, false);
        m.array(NewTexts, true);
        if (!m.ok())
            return false;
        for (int which = 0; which < 2; ++which) {
            if (state.runFailed[which]) {
                *error = state.runError[which];
                return false;
            }
        }
        if (state.newCharacters > maximumBlockCharacters) {
            error->code = CodeTooLarge;
            error->message = path
                + QStringLiteral(".new_texts: %1 characters; a block holds at most %2")
                      .arg(state.newCharacters)
                      .arg(maximumBlockCharacters);
            return false;
        }
        record.originalRuns = std::move(state.runs[0]);
        record.newRuns = std::move(state.runs[1]);
        record.textUnchanged = record.originalRuns.size() == record.newRuns.size()
            && std::equal(record.originalRuns.cbegin(), record.originalRuns.cend(),
                          record.newRuns.cbegin(), sameRun);
        request->records.append(std::move(record));
    }
    return true;
}

} // namespace lumogw
