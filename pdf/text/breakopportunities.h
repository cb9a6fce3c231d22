// Where a paragraph's text may break between lines, by Unicode's line
// breaking rules (UAX #14, as Qt implements them in QTextBoundaryFinder):
// after blanks, after hyphens and dashes, after slashes, between CJK
// ideographs; never before closing punctuation (a line never starts with
// "，" or ")"), after opening punctuation, or at a no-break space.
#pragma once

#include <QtCore/QString>
#include <QtCore/QVector>

namespace lumopdf {
namespace text {

struct BreakOpportunity
{
    enum Kind {
        Space, // after one or more blanks
        ExplicitHyphen, // after a hyphen or dash of the text
        Ideographic, // between CJK characters: no blank, no hyphen
        Other, // after a slash and the like: no blank, no hyphen
    };
    Kind kind = Space;
    // A line that breaks here ends at `end` (its trailing blanks left out);
    // the next one starts at `next`.
    int end = 0;
    int next = 0;
};

// The opportunities inside `text`, in increasing order: neither its start
// nor its end, and none that would leave only blanks before it.
QVector<BreakOpportunity> breakOpportunities(const QString &text);

// A blank that a line may break after and drop at its end (not a no-break
// space, which holds its words together).
bool isBreakingBlank(QChar c);

} // namespace text
} // namespace lumopdf
