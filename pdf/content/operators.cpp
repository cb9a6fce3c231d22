#include "operators.h"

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

} // namespace

const OperatorEntry *findOperator(const std::string &name)
{
    // Content streams are mostly text and path operators of one or two
    // letters: a short list read in order is as quick as any lookup.
    for (const OperatorEntry &entry : operatorTable)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

std::vector<Operand> operandsOf(const std::vector<QPDFTokenizer::Token> &tokens)
{
    std::vector<Operand> result;
    // The arrays being read, innermost last; an array still open at the
    // operator ends there.
    std::vector<Operand> open;
    const auto add = [&result, &open](Operand operand) {
        (open.empty() ? result : open.back().items).push_back(std::move(operand));
    };
    for (const QPDFTokenizer::Token &token : tokens) {
        Operand operand;
        switch (token.getType()) {
        case QPDFTokenizer::tt_space:
        case QPDFTokenizer::tt_comment:
            continue;
        case QPDFTokenizer::tt_integer:
        case QPDFTokenizer::tt_real:
            operand.kind = Operand::Number;
            operand.number = std::atof(token.getValue().c_str());
            break;
        case QPDFTokenizer::tt_name:
            operand.kind = Operand::Name;
            operand.text = token.getValue();
            break;
        case QPDFTokenizer::tt_string:
            operand.kind = Operand::String;
            operand.text = token.getValue();
            break;
        case QPDFTokenizer::tt_array_open:
            open.emplace_back();
            open.back().kind = Operand::Array;
            continue;
        case QPDFTokenizer::tt_array_close:
            if (open.empty())
                break; // a stray bracket: an operand of no use
            operand = std::move(open.back());
            open.pop_back();
            break;
        default:
            break;
        }
        add(std::move(operand));
    }
    while (!open.empty()) {
        Operand array = std::move(open.back());
        open.pop_back();
        add(std::move(array));
    }
    return result;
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
