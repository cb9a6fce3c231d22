/*
 * Turns the tokens of a content stream into typed operands and checks them against what each
 * operator takes. A caller feeds tokens to OperandReader::add(), looks the operator up with
 * findOperator(), and passes its entry and operands() to bindOperands(), which gives a pointer
 * into the reader's own list. That pointer holds only until the next add() or clear(), and clear()
 * has to run before the next operator's operands are read.
 */
#include "operators.h"

#include "pdf/fonts/fontwidths.h"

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

// An operand of kind Other matches no letter, so it fails the check wherever an operator expects a
// value.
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

} // namespace

const OperatorEntry *findOperator(std::string_view name)
{
    // Content streams are mostly text and path operators of one or two
    // letters, as are all of the table's: a short list read in order, a
    // letter or two compared each, is as quick as any lookup.
    if (name.empty() || name.size() > 2)
        return nullptr;
    // For a one-letter name this equals the terminator of the table's string, so "T" does not
    // match "Tc" while "q" matches "q".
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
    // Tokens without a case below, such as a dictionary's brackets, stay Other but still take a
    // place: "<< /A 1 >>" gives four operands.
    Operand operand;
    switch (type) {
    case QPDFTokenizer::tt_integer:
    case QPDFTokenizer::tt_real:
        operand.kind = Operand::Number;
        operand.number = decimalValue(value);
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
        // The spare list was emptied by clear() but keeps its capacity, which saves an allocation.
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
    // Innermost first, each open array goes into the one around it: after "[ 1 [ 2" the result is
    // one array holding 1 and the array of 2.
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
        // At most four lists are kept, which bounds the memory held between operators.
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
    // Stands in for operators without operands, since null would mean a mismatch.
    static const Operand none;
    const size_t count = std::strlen(entry.operands);
    if (operands.size() < count)
        return nullptr;
    // With operands 5 1 2 and "nn", count is 2 and first points at the 1; the 5 is ignored.
    const Operand *first = operands.data() + (operands.size() - count);
    for (size_t i = 0; i < count; ++i)
        if (!hasKind(first[i], entry.operands[i]))
            return nullptr;
    return count == 0 ? &none : first;
}

} // namespace internal
} // namespace lumopdf
