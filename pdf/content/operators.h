// The operators of page content that the interpreter follows, with the
// operands each takes, and the operands of a content stream read from its
// tokens. An operator runs on the operands just before it, as many as it
// takes; with fewer, or one of another type, it is passed by, as viewers
// pass it by, so text after it lands where a viewer draws it.
#pragma once

#include <qpdf/QPDFTokenizer.hh>

#include <string>
#include <string_view>
#include <vector>

namespace lumopdf {
namespace internal {

struct Operand
{
    enum Kind { Number, Name, String, Array, Other } kind = Other;
    double number = 0;
    std::string text; // a name with its slash; a string's bytes
    std::vector<Operand> items; // an array's
};

enum class Operator {
    Save, // q
    Restore, // Q
    Concat, // cm
    DrawObject, // Do
    BeginText, // BT
    CharSpacing, // Tc
    WordSpacing, // Tw
    HorizontalScale, // Tz
    Leading, // TL
    Rise, // Ts
    RenderMode, // Tr
    Font, // Tf
    Move, // Td
    MoveSetLeading, // TD
    TextMatrix, // Tm
    NextLine, // T*
    Show, // Tj
    NextLineShow, // '
    SpacingNextLineShow, // "
    ShowArray, // TJ
};

struct OperatorEntry
{
    const char *name;
    Operator op;
    // One letter per operand, in order: n a number, N a name, s a string,
    // a an array.
    const char *operands;
};

// The table's entry for `name`; null for operators the interpreter does not follow.
const OperatorEntry *findOperator(std::string_view name);

// The operands before an operator: the tokens between it and the one
// before, blanks and comments left out, an array one operand. They are read
// token by token as they come, so that nothing but the operands is kept
// until the operator.
class OperandReader
{
public:
    // A token of `type` whose value (a name's or a string's decoded) is `value`.
    void add(QPDFTokenizer::token_type_e type, std::string_view value);
    // The operands read since the last clear(); an array still open ends
    // here.
    const std::vector<Operand> &operands();
    void clear();

private:
    std::vector<Operand> m_operands;
    // The arrays being read, innermost last.
    std::vector<Operand> m_open;
    // Emptied arrays whose room the next arrays take (a TJ per line).
    std::vector<std::vector<Operand>> m_spare;
};

// The first of the operands `entry`'s operator runs on: the last ones of `operands`, as
// many as it takes; null when there are fewer or one is not of its type.
const Operand *bindOperands(const OperatorEntry &entry, const std::vector<Operand> &operands);

} // namespace internal
} // namespace lumopdf
