#include "operators.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lumopdf {
namespace internal {

namespace {

const OperatorEntry operatorTable[] = {
    { "q", Operator::Save, "" },
    { "Q", Operator::Restore, "" },
    { "cm", Operator::Concat, "nnnnnn" },
    { "Do", Operator::DrawObject, "N" },
    { "BT", Operator::BeginText, "" },
    { "Tc", Operator::CharSpacing, "n" },
    { "Tw", Operator::WordSpacing, "n" },
    { "Tz", Operator::HorizontalScale, "n" },
    { "TL", Operator::Leading, "n" },
    { "Ts", Operator::Rise, "n" },
    { "Tr", Operator::RenderMode, "n" },
    { "Tf", Operator::Font, "Nn" },
    { "Td", Operator::Move, "nn" },
    { "TD", Operator::MoveSetLeading, "nn" },
    { "Tm", Operator::TextMatrix, "nnnnnn" },
    { "T*", Operator::NextLine, "" },
    { "Tj", Operator::Show, "s" },
    { "'", Operator::NextLineShow, "s" },
    { "\"", Operator::SpacingNextLineShow, "nns" },
    { "TJ", Operator::ShowArray, "a" },
};

bool hasKind(const Operand &operand, char type)
{
    switch (type) {
    case 'n':
        return operand.kind == Operand::Number;
    case 'N':
        return operand.kind == Operand::Name;
    case 's':
        return operand.kind == Operand::String;
    case 'a':
        return operand.kind == Operand::Array;
    default:
        return false;
    }
}

// A number token's value, as std::atof reads it in the C locale. Most are
// short decimals: with at most 2^53 as their digits and at most 22 of them
// after the point, digits and power of ten are both exact doubles and one
// division rounds as a full conversion does; anything else is left to atof.
double numberOf(std::string_view text)
{
    static const double powers[] = { 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };
    const auto slow = [text] { return std::atof(std::string(text).c_str()); };
    const char *c = text.data();
    const char *const end = c + text.size();
    const bool negative = c != end && *c == '-';
    if (c != end && (*c == '-' || *c == '+'))
        ++c;
    std::uint64_t digits = 0;
    int fraction = 0;
    bool point = false;
    bool any = false;
    for (; c != end; ++c) {
        if (*c >= '0' && *c <= '9') {
            digits = digits * 10 + std::uint64_t(*c - '0');
            any = true;
            if (point)
                ++fraction;
            if (digits > (std::uint64_t(1) << 53) || fraction > 22)
                return slow();
        } else if (*c == '.' && !point) {
            point = true;
        } else {
            return slow();
        }
    }
    if (!any)
        return slow();
    const double value = double(digits) / powers[fraction];
    return negative ? -value : value;
}

} // namespace

const OperatorEntry *findOperator(std::string_view name)
{
    // Content streams are mostly text and path operators of one or two
    // letters, as are all of the table's: a short list read in order, a
    // letter or two compared each, is as quick as any lookup.
    if (name.empty() || name.size() > 2)
        return nullptr;
    const char second = name.size() > 1 ? name[1] : '\0';
    for (const OperatorEntry &entry : operatorTable)
        if (entry.name[0] == name[0] && entry.name[1] == second)
            return &entry;
    return nullptr;
}

void OperandReader::add(QPDFTokenizer::token_type_e type, std::string_view value)
{
    if (type == QPDFTokenizer::tt_space || type == QPDFTokenizer::tt_comment)
        return;
    Operand operand;
    switch (type) {
    case QPDFTokenizer::tt_integer:
    case QPDFTokenizer::tt_real:
        operand.kind = Operand::Number;
        operand.number = numberOf(value);
        break;
    case QPDFTokenizer::tt_name:
        operand.kind = Operand::Name;
        operand.text = value;
        break;
    case QPDFTokenizer::tt_string:
        operand.kind = Operand::String;
        operand.text = value;
        break;
    case QPDFTokenizer::tt_array_open:
        m_open.emplace_back();
        m_open.back().kind = Operand::Array;
        if (!m_spare.empty()) {
            m_open.back().items = std::move(m_spare.back());
            m_spare.pop_back();
        }
        return;
    case QPDFTokenizer::tt_array_close:
        if (m_open.empty())
            break; // a stray bracket: an operand of no use
        operand = std::move(m_open.back());
        m_open.pop_back();
        break;
    default:
        break;
    }
    (m_open.empty() ? m_operands : m_open.back().items).push_back(std::move(operand));
}

const std::vector<Operand> &OperandReader::operands()
{
    while (!m_open.empty()) {
        Operand array = std::move(m_open.back());
        m_open.pop_back();
        (m_open.empty() ? m_operands : m_open.back().items).push_back(std::move(array));
    }
    return m_operands;
}

void OperandReader::clear()
{
    for (Operand &operand : m_operands) {
        if (operand.kind == Operand::Array && m_spare.size() < 4) {
            operand.items.clear();
            m_spare.push_back(std::move(operand.items));
        }
    }
    m_operands.clear();
    m_open.clear();
}

const Operand *bindOperands(const OperatorEntry &entry, const std::vector<Operand> &operands)
{
    static const Operand none;
    const size_t count = std::strlen(entry.operands);
    if (operands.size() < count)
        return nullptr;
    const Operand *first = operands.data() + (operands.size() - count);
    for (size_t i = 0; i < count; ++i)
        if (!hasKind(first[i], entry.operands[i]))
            return nullptr;
    return count == 0 ? &none : first;
}

} // namespace internal
} // namespace lumopdf
