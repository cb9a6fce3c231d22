#include "service/json.h"

#include <QtCore/QJsonParseError>

#include <nlohmann/json.hpp>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace lumoai {

namespace {

// Walks the text once, strictly by RFC 8259, without building it. It stops
// at the first key that its object already has and at the first byte that
// strict JSON does not allow. Qt's parser takes more than that (a number
// "1.", a lone surrogate escape, a raw control character in a string, ...),
// so only a text that this walk accepts whole may reach Qt: otherwise the
// repeated keys behind such a byte would reach Qt unseen.
class StrictWalk : public nlohmann::json_sax<nlohmann::json>
{
public:
    bool duplicate = false;
    QJsonParseError::ParseError syntaxError = QJsonParseError::NoError;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t &) override { return value(); }
    bool string(string_t &) override { return value(); }
    bool binary(binary_t &) override { return value(); }
    bool start_object(std::size_t) override
    {
        m_open.push_back(Object);
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t &value) override
    {
        if (m_keys.empty() || m_keys.back().insert(value).second)
            return true;
        duplicate = true;
        return false;
    }
    bool end_object() override
    {
        m_open.pop_back();
        m_keys.pop_back();
        return value();
    }
    bool start_array(std::size_t) override
    {
        m_open.push_back(Array);
        return true;
    }
    bool end_array() override
    {
        m_open.pop_back();
        return value();
    }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &error) override
    {
        syntaxError = reasonFor(error);
        return false;
    }

private:
    enum Container { Object, Array };

    bool value()
    {
        if (m_open.empty())
            m_complete = true;
        return true;
    }

    // The reason in Qt's own terms, so that every refusal reads as Qt's
    // parser words its errors, whichever of the two parsers found it.
    QJsonParseError::ParseError reasonFor(const nlohmann::detail::exception &error) const
    {
        // Whatever follows a complete value is left over, as Qt sees it.
        if (m_complete)
            return QJsonParseError::GarbageAtEnd;
        const char *what = error.what();
        const auto says = [what](const char *text) { return std::strstr(what, text) != nullptr; };
        if (error.id == 406 || says("invalid number"))
            return QJsonParseError::IllegalNumber;
        if (says("UTF-8"))
            return QJsonParseError::IllegalUTF8String;
        if (says("missing closing quote"))
            return QJsonParseError::UnterminatedString;
        if (says("control character"))
            return QJsonParseError::IllegalValue;
        if (says("surrogate") || says("\\u") || says("backslash"))
            return QJsonParseError::IllegalEscapeSequence;
        if (says("invalid string") || says("invalid literal"))
            return QJsonParseError::IllegalValue;
        if (says("expected ':'"))
            return QJsonParseError::MissingNameSeparator;
        // At the end of the text, or at a token that cannot follow: the
        // innermost open container is what was left unfinished.
        if (m_open.empty())
            return QJsonParseError::IllegalValue;
        return m_open.back() == Object ? QJsonParseError::UnterminatedObject
                                       : QJsonParseError::UnterminatedArray;
    }

    bool m_complete = false; // the top-level value has ended
    std::vector<Container> m_open;
    std::vector<std::set<std::string>> m_keys;
};

QString errorText(QJsonParseError::ParseError reason)
{
    QJsonParseError error;
    error.offset = 0;
    error.error = reason;
    return error.errorString();
}

} // namespace

UntrustedJson parseUntrustedJson(const QByteArray &text)
{
    UntrustedJson result;
    StrictWalk walk;
    const bool accepted = nlohmann::json::sax_parse(
        text.constBegin(), text.constEnd(), &walk, nlohmann::json::input_format_t::json,
        /*strict: nothing but white space after the value*/ true);
    if (walk.duplicate) {
        result.error = QStringLiteral("duplicate key");
        return result;
    }
    if (!accepted) {
        result.error = errorText(walk.syntaxError != QJsonParseError::NoError
                                     ? walk.syntaxError
                                     : QJsonParseError::IllegalValue);
        return result;
    }
    // Strict JSON without a repeated key: Qt reads it as the walk did (it
    // may still refuse a bare scalar or a nesting too deep, in its words).
    QJsonParseError error;
    result.document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        result.error = error.errorString();
    return result;
}

} // namespace lumoai
