#include "reflowrequest.h"

#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumogw {

namespace {

// The body is parsed with nlohmann-json, not QJsonDocument::fromJson: Qt
// 5.15's parser leaks every value that a repeated key replaces, so a stream
// of such bodies would grow the service without bound. A repeated key is
// refused outright (which of the two was meant cannot be known), and the
// checked tree is then built as Qt values, which the field readers use.
QJsonValue toQt(const nlohmann::json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return QJsonValue(QJsonValue::Null);
    case nlohmann::json::value_t::boolean:
        return QJsonValue(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return QJsonValue(value.get<double>());
    case nlohmann::json::value_t::string: {
        const std::string &text = value.get_ref<const std::string &>();
        return QJsonValue(QString::fromUtf8(text.data(), int(text.size())));
    }
    case nlohmann::json::value_t::array: {
        QJsonArray array;
        for (const nlohmann::json &item : value)
            array.append(toQt(item));
        return array;
    }
    case nlohmann::json::value_t::object: {
        QJsonObject object;
        for (auto it = value.begin(); it != value.end(); ++it)
            object.insert(QString::fromStdString(it.key()), toQt(it.value()));
        return object;
    }
    default:
        return QJsonValue(QJsonValue::Undefined);
    }
}

struct RepeatedKey
{
};

// Parses untrusted JSON; false with a message for malformed text and for an
// object with a repeated key.
bool parseJson(const QByteArray &body, QJsonValue *out, QString *message)
{
    constexpr int maxDepth = 64;
    std::vector<std::set<std::string>> keys; // of each object open at this point
    std::string repeated;
    const nlohmann::json::parser_callback_t check =
        [&keys, &repeated](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
            // toQt() recurses; a request nests four levels deep.
            if (depth > maxDepth)
                throw std::length_error("the values nest more than " + std::to_string(maxDepth)
                                        + " levels deep");
            switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!keys.empty())
                    keys.pop_back();
                break;
            case nlohmann::json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    repeated = parsed.get<std::string>();
                    throw RepeatedKey(); // no need to read further
                }
                break;
            default:
                break;
            }
            return true;
        };
    try {
        const nlohmann::json parsed
            = nlohmann::json::parse(body.constData(), body.constData() + body.size(), check);
        *out = toQt(parsed);
        return true;
    } catch (const RepeatedKey &) {
        *message
            = QStringLiteral("the body repeats the key \"%1\" in one object")
                  .arg(QString::fromUtf8(repeated.data(), int(qMin<size_t>(repeated.size(), 80))));
    } catch (const nlohmann::json::parse_error &e) {
        *message = QStringLiteral("the body is not valid JSON: %1 at offset %2")
                       .arg(QString::fromLocal8Bit(e.what()))
                       .arg(e.byte);
    } catch (const std::exception &e) {
        *message = QStringLiteral("the body is not valid JSON: %1")
                       .arg(QString::fromLocal8Bit(e.what()));
    }
    return false;
}

// Reads one object's fields, recording the first problem with its path.
class FieldReader
{
public:
    FieldReader(const QJsonObject &object, const QString &path, RequestError *error)
        : m_object(object), m_path(path), m_error(error)
    { }

    bool ok() const { return m_ok; }
    QString where(const QString &key) const
    {
        return m_path.isEmpty() ? key : m_path + QLatin1Char('.') + key;
    }
    void fail(const QString &key, const QString &what, int code = CodeBadRequest)
    {
        if (!m_ok)
            return;
        m_ok = false;
        m_error->code = code;
        m_error->message = where(key) + QStringLiteral(": ") + what;
    }
    bool has(const QString &key) const { return m_object.contains(key); }
    QJsonValue value(const QString &key) const { return m_object.value(key); }

    QString string(const QString &key, bool required)
    {
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return QString();
        }
        if (!v.isString()) {
            fail(key, QStringLiteral("expected a string"));
            return QString();
        }
        return v.toString();
    }
    bool boolean(const QString &key, bool fallback)
    {
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined())
            return fallback;
        if (!v.isBool()) {
            fail(key, QStringLiteral("expected true or false"));
            return fallback;
        }
        return v.toBool();
    }
    double number(const QString &key, double fallback, double limit)
    {
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined())
            return fallback;
        if (!v.isDouble() || !std::isfinite(v.toDouble()) || std::fabs(v.toDouble()) > limit) {
            fail(key, QStringLiteral("expected a number between -%1 and %1").arg(limit));
            return fallback;
        }
        return v.toDouble();
    }
    int integer(const QString &key, bool required)
    {
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return 0;
        }
        const double d = v.toDouble();
        if (!v.isDouble() || d != std::floor(d) || d < 0 || d > 100000) {
            fail(key, QStringLiteral("expected a whole number from 0 to 100000"));
            return 0;
        }
        return int(d);
    }
    // [left, top, right, bottom] of whole numbers.
    QRectF box(const QString &key, bool required, bool *present)
    {
        *present = false;
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return QRectF();
        }
        const QJsonArray a = v.toArray();
        const QString expected
            = QStringLiteral("expected an array of four whole numbers [left, top, right, bottom]");
        if (!v.isArray() || a.size() != 4) {
            fail(key, expected);
            return QRectF();
        }
        int n[4];
        for (int i = 0; i < 4; ++i) {
            const double d = a.at(i).toDouble();
            if (!a.at(i).isDouble() || d != std::floor(d) || std::fabs(d) > 1000000) {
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
    QJsonArray array(const QString &key, bool required)
    {
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined()) {
            if (required)
                fail(key, QStringLiteral("missing"));
            return QJsonArray();
        }
        if (!v.isArray()) {
            fail(key, QStringLiteral("expected an array"));
            return QJsonArray();
        }
        return v.toArray();
    }

private:
    QJsonObject m_object;
    QString m_path;
    RequestError *m_error;
    bool m_ok = true;
};

bool parseRun(const QJsonValue &value, const QString &path, lumopdf::TextRun *run,
              RequestError *error)
{
    if (!value.isObject()) {
        error->code = CodeBadRequest;
        error->message = path + QStringLiteral(": expected an object");
        return false;
    }
    FieldReader r(value.toObject(), path, error);
    run->text = r.string(QStringLiteral("content"), true);
    run->font = r.string(QStringLiteral("font"), true);

    const QJsonValue size = r.value(QStringLiteral("font_size"));
    bool sizeOk = false;
    double points = 0;
    if (size.isString())
        points = size.toString().trimmed().toDouble(&sizeOk);
    else if (size.isDouble())
        points = size.toDouble(), sizeOk = true;
    if (size.isUndefined())
        r.fail(QStringLiteral("font_size"), QStringLiteral("missing"));
    else if (!sizeOk || !std::isfinite(points) || points <= 0 || points > 1000)
        r.fail(QStringLiteral("font_size"),
               QStringLiteral("expected a size in points from above 0 to 1000, written as a "
                              "string like \"12.0\""));
    run->size = points;

    run->italic = r.boolean(QStringLiteral("italic"), false);
    run->bold = r.boolean(QStringLiteral("bold"), false);
    run->underline = r.boolean(QStringLiteral("underline"), false);
    run->strikeout = r.boolean(QStringLiteral("strikethrough"), false);
    run->superscript = r.boolean(QStringLiteral("superscript"), false);
    run->subscript = r.boolean(QStringLiteral("subscript"), false);
    run->color = parseColor(r.string(QStringLiteral("color"), false));
    run->align = parseAlignment(r.string(QStringLiteral("align"), false));
    run->firstLineIndent = r.number(QStringLiteral("first_line_indent"), 0, 10000);
    run->lineIndent = r.number(QStringLiteral("line_indent"), 0, 10000);
    run->leading = r.number(QStringLiteral("leading"), 0, 10000);
    if (r.ok() && run->leading < 0)
        r.fail(QStringLiteral("leading"), QStringLiteral("expected a distance of 0 or more"));
    return r.ok();
}

bool parseRuns(const QJsonArray &array, const QString &path, QVector<lumopdf::TextRun> *runs,
               RequestError *error)
{
    for (int i = 0; i < array.size(); ++i) {
        lumopdf::TextRun run;
        if (!parseRun(array.at(i), QStringLiteral("%1[%2]").arg(path).arg(i), &run, error))
            return false;
        runs->append(run);
    }
    return true;
}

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
    QJsonValue document;
    QString parseMessage;
    if (!parseJson(body, &document, &parseMessage)) {
        error->code = CodeBadRequest;
        error->message = parseMessage;
        return false;
    }
    if (!document.isObject()) {
        error->code = CodeBadRequest;
        error->message = QStringLiteral("the body must be a JSON object");
        return false;
    }
    FieldReader r(document.toObject(), QString(), error);
    request->pdfUrl = r.string(QStringLiteral("pdf_url"), true);
    request->pdfSavedUrl = r.string(QStringLiteral("pdf_saved_url"), true);
    request->useVlm = r.boolean(QStringLiteral("use_vlm"), true);
    request->language = r.string(QStringLiteral("language"), false).trimmed();
    const QJsonArray modify = r.array(QStringLiteral("modify"), true);
    if (!r.ok())
        return false;
    if (request->pdfUrl.isEmpty())
        r.fail(QStringLiteral("pdf_url"), QStringLiteral("empty"));
    if (request->pdfSavedUrl.isEmpty())
        r.fail(QStringLiteral("pdf_saved_url"), QStringLiteral("empty"));
    if (modify.isEmpty())
        r.fail(QStringLiteral("modify"), QStringLiteral("expected at least one record"));
    if (modify.size() > 64)
        r.fail(QStringLiteral("modify"), QStringLiteral("at most 64 records"));
    if (!r.ok())
        return false;

    for (int i = 0; i < modify.size(); ++i) {
        const QString path = QStringLiteral("modify[%1]").arg(i);
        if (!modify.at(i).isObject()) {
            error->code = CodeBadRequest;
            error->message = path + QStringLiteral(": expected an object");
            return false;
        }
        FieldReader m(modify.at(i).toObject(), path, error);
        BlockRecord record;
        bool present = false;
        record.index = m.integer(QStringLiteral("index"), true);
        record.box = m.box(QStringLiteral("bbox"), true, &present);
        if (m.ok() && record.box.isNull())
            m.fail(QStringLiteral("bbox"), QStringLiteral("the box is empty"));
        record.newBox = m.box(QStringLiteral("new_bbox"), false, &record.hasNewBox);
        record.originalJson = m.array(QStringLiteral("ori_texts"), false);
        record.newJson = m.array(QStringLiteral("new_texts"), true);
        if (!m.ok())
            return false;
        if (!parseRuns(record.originalJson, path + QStringLiteral(".ori_texts"),
                       &record.originalRuns, error)
            || !parseRuns(record.newJson, path + QStringLiteral(".new_texts"), &record.newRuns,
                          error))
            return false;
        qint64 characters = 0;
        for (const lumopdf::TextRun &run : record.newRuns)
            characters += run.text.size();
        if (characters > maximumBlockCharacters) {
            error->code = CodeTooLarge;
            error->message = path
                + QStringLiteral(".new_texts: %1 characters; a block holds at most %2")
                      .arg(characters)
                      .arg(maximumBlockCharacters);
            return false;
        }
        request->records.append(record);
    }
    return true;
}

} // namespace lumogw
