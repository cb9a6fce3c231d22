// What the line breaker weighs a paragraph's breaks by, and the items it
// breaks: boxes, glue and penalties. Shared by the breaker and the tests'
// reference breaker, so that the two differ only in how they search.
#pragma once

#include "linebreaker.h"

#include <QtCore/QtGlobal>

namespace lumopdf {
namespace text {
namespace breaking {

// The weights of the demerits, after TeX's defaults where it has one.
constexpr int infinitePenalty = 10000; // a penalty this high never breaks
constexpr qreal linePenalty = 10;
constexpr int hyphenPenalty = 50;
constexpr int explicitHyphenPenalty = 50;
constexpr int otherPenalty = 50; // after a slash and the like
constexpr int emergencyPenalty = 1000;
constexpr qreal doubleHyphenDemerits = 10000;
constexpr qreal finalHyphenDemerits = 5000;
constexpr qreal adjacentDemerits = 10000;
// A last line shorter than this part of the measure costs up to this much.
constexpr qreal shortLastLine = 0.25;
constexpr qreal shortLastLineDemerits = 20000;
// Badness beyond TeX's "infinitely bad" still tells a line that stretches
// its blanks five times from one that stretches them thirty times.
constexpr qreal mostBadness = 1e7;
constexpr qreal epsilon = 1e-6;

struct Item
{
    enum Type { Box, Glue, Penalty };
    Type type = Box;
    qreal width = 0;
    qreal stretch = 0;
    qreal shrink = 0;
    bool fill = false; // glue that stretches without end (the paragraph's end)
    int penalty = 0;
    bool flagged = false; // a hyphen is at the break: hyphenated lines in a row count
    bool cut = false; // inside a piece wider than the line: a break any pass may take
    BreakKind kind = BreakKind::Space;
    int from = 0; // a box's text starts here
    int end = 0; // a line broken here ends here
};

struct Sums
{
    qreal width = 0;
    qreal stretch = 0;
    qreal shrink = 0;
    int fill = 0;
};

struct Node
{
    int item = -1; // the break; -1 for the paragraph's start
    int line = 0; // lines before the break
    int fitness = 1;
    int inRow = 0; // hyphenated lines ending here in a row
    int after = 0; // the first item of the next line
    double total = 0;
    int previous = -1;
    qreal width = 0; // of the line ending here
    qreal ratio = 0;
};

} // namespace breaking
} // namespace text
} // namespace lumopdf
