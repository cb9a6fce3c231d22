#include "service/json.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace lumoai {

namespace {

// Walks the text once without building it and stops at the first key that
// its object already has. Syntax errors only stop the walk; Qt names them.
class DuplicateKeyFinder : public nlohmann::json_sax<nlohmann::json>
{
public:
    bool found = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override
    {
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t &value) override
    {
        if (m_keys.empty() || m_keys.back().insert(value).second)
            return true;
        found = true;
        return false;
    }
    bool end_object() override
    {
        if (!m_keys.empty())
            m_keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    std::vector<std::set<std::string>> m_keys;
};

} // namespace

UntrustedJson parseUntrustedJson(const QByteArray &text)
{
    UntrustedJson result;
    DuplicateKeyFinder finder;
    nlohmann::json::sax_parse(text.constBegin(), text.constEnd(), &finder,
                              nlohmann::json::input_format_t::json, false);
    if (finder.found) {
        result.error = QStringLiteral("duplicate key");
        return result;
    }
    QJsonParseError error;
    result.document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        result.error = error.errorString();
    return result;
}

} // namespace lumoai
