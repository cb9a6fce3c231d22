#include "linebreaker.h"

#include "breakitems.h"
#include "breakopportunities.h"
#include "pdf/hyphenation.h"

#include <QtCore/QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace lumopdf {
namespace text {

namespace {

using namespace breaking;

// A node that lines may start from, with what measuring a line from it
// needs at hand.
struct Active
{
    int node = 0;
    int after = 0;
    int line = 0;
    int fitness = 1;
    int inRow = 0;
    // Itself and the nodes it stands for: those at the same break that it
    // beats whatever follows, which stay active exactly as long as it does.
    int weight = 1;
    double total = 0;
    qreal measure = 0; // of the line that starts here
    Sums start; // of the items before the line
    bool lead = true; // the first of its break's nodes
};

// The fewest lines first, then the least demerits.
bool better(const Node &a, const Node &b)
{
    return a.line < b.line || (a.line == b.line && a.total < b.total);
}

// Whether every line from `a` beats the same line from `b`, both at one
// break: with fewer lines before, or with so many fewer demerits that the
// most a line's demerits can differ by (the adjacent fitness) cannot make
// them up. The margin is far beyond rounding, so no sum of later lines
// turns the order round.
bool dominates(const Node &a, const Node &b)
{
    if (a.inRow != b.inRow)
        return false; // the hyphens allowed after them differ
    if (a.line != b.line)
        return a.line < b.line;
    const double margin
        = adjacentDemerits + 1 + 1e-12 * (std::abs(a.total) + std::abs(b.total));
    return b.total - a.total > margin;
}

struct LineFit
{
    qreal width = 0;
    qreal ratio = 0;
    qreal badness = 0;
    bool overfull = false;
};

// Storage kept from one paragraph to the next on a thread, so breaking
// allocates nothing once it has seen a paragraph as long.
struct Scratch
{
    bool busy = false;
    std::vector<Item> items;
    std::vector<Sums> sums;
    std::vector<int> breaks; // the legal breaks, hyphenation points included
    std::vector<int> afterOf; // of each of `breaks`: the first item of the next line
    std::vector<int> plainBreaks; // indexes into `breaks` a pass without hyphens takes
    std::vector<int> points; // one piece's, where no memo keeps them
    std::vector<std::pair<int, BreakKind>> cuts;
    std::vector<Node> nodes[2];
    std::vector<Active> active;
    std::vector<std::pair<int, int>> present; // of one break's states: the state, its weight

    // Long paragraphs (from requests) leave no large buffers behind.
    void trim()
    {
        const size_t most = 1 << 13; // elements: a few hundred KB each at most
        const auto release = [](auto &v) {
            if (v.capacity() > most)
                std::remove_reference_t<decltype(v)>().swap(v);
        };
        release(items);
        release(sums);
        release(breaks);
        release(afterOf);
        release(plainBreaks);
        release(points);
        release(cuts);
        release(nodes[0]);
        release(nodes[1]);
        release(active);
        release(present);
    }
};

class Breaker
{
public:
    Breaker(const QString &text, const ParagraphMetrics &metrics, const BreakOptions &options,
            BreakMemo *memo, Scratch &scratch)
        : m_text(text), m_metrics(metrics), m_options(options), m_memo(memo), m_s(scratch),
          m_items(scratch.items), m_sums(scratch.sums)
    { }

    BreakResult run();

private:
    void build();
    void addPiece(int piece, int from, int to);
    void pointsOf(int piece, int from, int to, const int **points, int *count);
    bool legal(int b, bool hyphens) const;
    int afterBreak(int b) const;
    qreal measureOf(int line) const { return line == 0 ? m_options.firstMeasure : m_options.measure; }
    LineFit fit(int after, int line, int b) const;
    bool totalFit(bool hyphens, std::vector<Node> *nodes, int *last);
    template <bool justify>
    bool totalFitOf(bool hyphens, bool exact, std::vector<Node> *nodes, int *last,
                    bool *beyondBound);
    void firstFit(std::vector<Node> *nodes, int *last) const;
    QVector<BrokenLine> linesOf(const std::vector<Node> &nodes, int last) const;

    const QString &m_text;
    const ParagraphMetrics &m_metrics;
    const BreakOptions &m_options;
    BreakMemo *m_memo;
    Scratch &m_s;
    std::vector<Item> &m_items;
    std::vector<Sums> &m_sums; // of items [0, i)
    int m_end = 0; // the text's end, trailing blanks left out
    qreal m_raggedStretch = 1;
    qreal m_lastBox = 0;
};

// The dictionary's hyphenation points inside the piece [from, to) (the
// `piece`-th of the text), as positions in the text, from the memo where
// there is one.
void Breaker::pointsOf(int piece, int from, int to, const int **points, int *count)
{
    const auto find = [&](std::vector<int> *into) {
        int core = from;
        while (core < to && !m_text.at(core).isLetter())
            ++core;
        int coreEnd = to;
        while (coreEnd > core && !m_text.at(coreEnd - 1).isLetter())
            --coreEnd;
        if (coreEnd <= core)
            return;
        const QVector<int> at
            = hyphenationPoints(m_text.mid(core, coreEnd - core), m_options.language);
        for (int p : at)
            if (core + p > from && core + p < to)
                into->push_back(core + p);
    };
    if (!m_memo) {
        m_s.points.clear();
        find(&m_s.points);
        *points = m_s.points.data();
        *count = int(m_s.points.size());
        return;
    }
    if (m_memo->language != m_options.language) {
        m_memo->pieceFirst.clear();
        m_memo->pieceCount.clear();
        m_memo->points.clear();
        m_memo->language = m_options.language;
    }
    if (size_t(piece) >= m_memo->pieceFirst.size()) {
        m_memo->pieceFirst.resize(size_t(m_memo->opportunities.size()) + 1, -1);
        m_memo->pieceCount.resize(m_memo->pieceFirst.size(), 0);
    }
    if (m_memo->pieceFirst[size_t(piece)] < 0) {
        const size_t first = m_memo->points.size();
        find(&m_memo->points);
        m_memo->pieceFirst[size_t(piece)] = int(first);
        m_memo->pieceCount[size_t(piece)] = int(m_memo->points.size() - first);
    }
    *points = m_memo->points.data() + m_memo->pieceFirst[size_t(piece)];
    *count = m_memo->pieceCount[size_t(piece)];
}

void Breaker::addPiece(int piece, int from, int to)
{
    if (to <= from)
        return;
    // Interior break points: the dictionary's hyphenation points, and
    // emergency cuts at every grapheme of a piece wider than any line.
    const int *points = nullptr;
    int count = 0;
    const bool dictionary = to - from <= 64;
    if (m_options.hyphenate && dictionary)
        pointsOf(piece, from, to, &points, &count);
    int start = from;
    qreal total = 0;
    const auto box = [&](int end) {
        Item item;
        item.type = Item::Box;
        item.width = m_metrics.advance(start, end);
        item.from = start;
        item.end = end;
        m_items.push_back(item);
        m_lastBox = item.width;
        total += item.width;
        start = end;
    };
    const auto penalty = [&](int at, BreakKind kind, qreal hyphen, bool cut) {
        Item item;
        item.type = Item::Penalty;
        item.kind = kind;
        item.end = at;
        item.cut = cut;
        if (kind == BreakKind::Hyphen) {
            item.width = hyphen;
            item.penalty = hyphenPenalty;
            item.flagged = true;
        } else {
            item.penalty = emergencyPenalty;
        }
        m_items.push_back(item);
    };
    // The piece's boxes and penalties; the width of its boxes.
    const size_t mark = m_items.size();
    for (int i = 0; i < count; ++i) {
        const qreal hyphen = m_metrics.hyphenWidth(points[i]);
        if (hyphen < 0)
            continue;
        box(points[i]);
        penalty(points[i], BreakKind::Hyphen, hyphen, false);
    }
    box(to);
    const qreal narrowest = qMin(m_options.firstMeasure, m_options.measure);
    if (total <= narrowest + epsilon)
        return;
    // Wider than a line (rare): again, with a cut at every grapheme. Found
    // in the piece alone, as the whole text again for each piece would cost
    // time quadratic in it. The word's hyphenation points are among the
    // cuts even where hyphenation is not asked for, and cost far less than
    // a cut anywhere: where they give as few lines, the word is broken at
    // them, with a hyphen.
    m_items.resize(mark);
    if (!m_options.hyphenate && dictionary)
        pointsOf(piece, from, to, &points, &count);
    std::vector<std::pair<int, BreakKind>> &cuts = m_s.cuts;
    cuts.clear();
    int h = 0;
    const auto nextPoint = [&] {
        while (h < count && m_metrics.hyphenWidth(points[h]) < 0)
            ++h;
    };
    nextPoint();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, m_text.constData() + from,
                                  to - from);
    for (int p = graphemes.toNextBoundary(); p > 0 && p < to - from;
         p = graphemes.toNextBoundary()) {
        while (h < count && points[h] < from + p) {
            cuts.emplace_back(points[h++], BreakKind::Hyphen);
            nextPoint();
        }
        if (h < count && points[h] == from + p) {
            cuts.emplace_back(points[h++], BreakKind::Hyphen);
            nextPoint();
        } else {
            cuts.emplace_back(from + p, BreakKind::Emergency);
        }
    }
    while (h < count) {
        cuts.emplace_back(points[h++], BreakKind::Hyphen);
        nextPoint();
    }
    start = from;
    total = 0;
    for (const auto &cut : cuts) {
        box(cut.first);
        penalty(cut.first, cut.second,
                cut.second == BreakKind::Hyphen ? m_metrics.hyphenWidth(cut.first) : 0, true);
    }
    box(to);
}

void Breaker::build()
{
    const int length = m_text.size();
    int first = 0;
    while (first < length && isBreakingBlank(m_text.at(first)))
        ++first;
    m_end = length;
    while (m_end > first && isBreakingBlank(m_text.at(m_end - 1)))
        --m_end;
    QVector<BreakOpportunity> found;
    if (!m_memo) {
        found = breakOpportunities(m_text);
    } else if (!m_memo->found) {
        m_memo->opportunities = breakOpportunities(m_text);
        m_memo->found = true;
        m_memo->pieceFirst.clear();
        m_memo->pieceCount.clear();
        m_memo->points.clear();
    }
    const QVector<BreakOpportunity> &opportunities = m_memo ? m_memo->opportunities : found;
    m_items.clear();
    m_items.reserve(size_t(opportunities.size()) * (m_options.hyphenate ? 4 : 2) + 8);
    qreal blank = -1;
    int cur = 0;
    int piece = 0;
    for (const BreakOpportunity &opportunity : opportunities) {
        if (opportunity.end > m_end)
            break;
        addPiece(piece++, cur, opportunity.end);
        Item item;
        item.end = opportunity.end;
        switch (opportunity.kind) {
        case BreakOpportunity::Space:
            item.type = Item::Glue;
            item.width = m_metrics.advance(opportunity.end, opportunity.next);
            if (blank < 0)
                blank = m_metrics.advance(opportunity.end, opportunity.end + 1);
            if (m_options.justify) {
                item.stretch = item.width / 2;
                item.shrink = item.width / 3;
            }
            item.kind = BreakKind::Space;
            break;
        case BreakOpportunity::Ideographic:
            item.type = Item::Glue;
            item.stretch = m_options.justify ? m_lastBox / 10 : 0;
            item.kind = BreakKind::Opportunity;
            break;
        case BreakOpportunity::ExplicitHyphen:
            item.type = Item::Penalty;
            item.penalty = explicitHyphenPenalty;
            item.flagged = true;
            item.kind = BreakKind::ExplicitHyphen;
            break;
        case BreakOpportunity::Other:
            item.type = Item::Penalty;
            item.penalty = otherPenalty;
            item.kind = BreakKind::Opportunity;
            break;
        }
        m_items.push_back(item);
        cur = opportunity.next;
    }
    addPiece(piece, cur, m_end);
    Item fill;
    fill.type = Item::Glue;
    fill.fill = true;
    fill.end = m_end;
    m_items.push_back(fill);
    Item end;
    end.type = Item::Penalty;
    end.penalty = -infinitePenalty;
    end.kind = BreakKind::End;
    end.end = m_end;
    m_items.push_back(end);

    // Ragged lines are judged by their shortfall against about two ems.
    m_raggedStretch = blank > 0 ? 6 * blank : qMax<qreal>(epsilon, m_options.measure / 6);

    const size_t n = m_items.size();
    m_sums.resize(n + 1);
    m_sums[0] = Sums();
    m_s.breaks.clear();
    m_s.afterOf.clear();
    m_s.plainBreaks.clear();
    for (size_t i = 0; i < n; ++i) {
        Sums s = m_sums[i];
        const Item &item = m_items[i];
        if (item.type != Item::Penalty) {
            s.width += item.width;
            s.stretch += item.stretch;
            s.shrink += item.shrink;
            s.fill += item.fill ? 1 : 0;
        }
        m_sums[i + 1] = s;
        if (legal(int(i), true)) {
            if (legal(int(i), false))
                m_s.plainBreaks.push_back(int(m_s.breaks.size()));
            m_s.breaks.push_back(int(i));
            m_s.afterOf.push_back(afterBreak(int(i)));
        }
    }
}

bool Breaker::legal(int b, bool hyphens) const
{
    const Item &item = m_items[size_t(b)];
    if (item.type == Item::Glue)
        return b > 0 && m_items[size_t(b - 1)].type == Item::Box;
    if (item.type == Item::Penalty)
        return item.penalty < infinitePenalty
            && (hyphens || item.kind != BreakKind::Hyphen || item.cut);
    return false;
}

int Breaker::afterBreak(int b) const
{
    int j = b + 1;
    const int n = int(m_items.size());
    while (j < n && m_items[size_t(j)].type != Item::Box
           && !(m_items[size_t(j)].type == Item::Penalty
                && m_items[size_t(j)].penalty <= -infinitePenalty))
        ++j;
    return j;
}

LineFit Breaker::fit(int after, int line, int b) const
{
    const Sums &start = m_sums[size_t(after)];
    const Sums &end = m_sums[size_t(b)];
    const Item &item = m_items[size_t(b)];
    LineFit f;
    f.width = end.width - start.width + (item.type == Item::Penalty ? item.width : 0);
    const qreal stretch = end.stretch - start.stretch;
    const qreal shrink = end.shrink - start.shrink;
    const bool fill = end.fill - start.fill > 0;
    const qreal shortfall = measureOf(line) - f.width;
    if (shortfall > epsilon) {
        if (fill)
            f.ratio = 0;
        else if (m_options.justify && stretch > epsilon)
            f.ratio = shortfall / stretch;
        else if (m_options.justify)
            // Nothing to stretch: the line stays short in a justified
            // paragraph, judged as if it had one blank's stretch.
            f.ratio = shortfall / (m_raggedStretch / 12);
        else
            f.ratio = shortfall / m_raggedStretch;
    } else if (shortfall < -epsilon) {
        // The last line is set at its natural width, never shrunk.
        if (m_options.justify && shrink > epsilon && !fill)
            f.ratio = shortfall / shrink;
        else
            f.ratio = -std::numeric_limits<qreal>::infinity();
    }
    f.overfull = f.ratio < -1 - epsilon;
    // Cubed by multiplying: pow() was a tenth of a fix's work.
    const qreal r = std::abs(f.ratio);
    f.badness = qMin(mostBadness, 100 * (r * r * r));
    return f;
}

bool Breaker::totalFit(bool hyphens, std::vector<Node> *nodes, int *last)
{
    // Lines with more lines before them than another line here are not
    // weighed (they never win), which leaves the count of active breaks
    // unknown: where even its upper bound passes the bound on it, the pass
    // is run again weighing every line.
    bool beyondBound = false;
    const bool fit = m_options.justify
        ? totalFitOf<true>(hyphens, false, nodes, last, &beyondBound)
        : totalFitOf<false>(hyphens, false, nodes, last, &beyondBound);
    if (!beyondBound)
        return fit;
    return m_options.justify ? totalFitOf<true>(hyphens, true, nodes, last, &beyondBound)
                             : totalFitOf<false>(hyphens, true, nodes, last, &beyondBound);
}

template <bool justify>
bool Breaker::totalFitOf(bool hyphens, bool exact, std::vector<Node> *nodes, int *last,
                         bool *beyondBound)
{
    *beyondBound = false;
    nodes->clear();
    Node start;
    start.after = 0;
    nodes->push_back(start);
    // The active nodes, in the order they were made, from `head` on: those
    // that stay are moved down in place (none where only the oldest go),
    // the new ones go after them.
    std::vector<Active> &active = m_s.active;
    active.clear();
    size_t head = 0;
    {
        Active first;
        first.measure = measureOf(0);
        first.start = m_sums[0];
        active.push_back(first);
    }
    const int n = int(m_items.size());
    const int mostHyphensInRow = qMax(0, m_options.mostHyphensInRow);
    const size_t states = size_t(4 * (mostHyphensInRow + 1));
    constexpr size_t fewStates = 64;
    Node bestFew[fewStates];
    unsigned char haveFew[fewStates] = {};
    std::vector<Node> bestMany;
    std::vector<unsigned char> haveMany;
    Node *best = bestFew;
    unsigned char *have = haveFew;
    if (states > fewStates) {
        bestMany.resize(states);
        haveMany.resize(states);
        best = bestMany.data();
        have = haveMany.data();
    }
    std::vector<std::pair<int, int>> &present = m_s.present;
    // Breaks with active nodes (all the nodes of a break stay active as long
    // as one does), the start included: each has at most `states` nodes.
    int groups = 1;
    // Of each count of hyphens in a row, the fewest lines before a line to
    // this break that is weighed, from a node with as many or fewer.
    int fewestFew[fewStates / 4];
    std::vector<int> fewestMany;
    int *fewest = fewestFew;
    if (states > fewStates) {
        fewestMany.resize(states / 4);
        fewest = fewestMany.data();
    }
    const qreal raggedStretch = m_raggedStretch;
    const qreal noStretch = m_raggedStretch / 12;
    int haveAny = 0;
    const int breakCount = hyphens ? int(m_s.breaks.size()) : int(m_s.plainBreaks.size());
    for (int k = 0; k < breakCount; ++k) {
        const int at = hyphens ? k : m_s.plainBreaks[size_t(k)];
        const int b = m_s.breaks[size_t(at)];
        const Item &item = m_items[size_t(b)];
        const Sums end = m_sums[size_t(b)];
        const bool penalty = item.type == Item::Penalty;
        const qreal penaltyWidth = penalty ? item.width : 0;
        const bool forced = penalty && item.penalty <= -infinitePenalty;
        const bool flagged = penalty && item.flagged;
        const int rowBreak = flagged ? mostHyphensInRow : std::numeric_limits<int>::max();
        // The best way to each state of this break: fitness × hyphens in a row.
        if (haveAny > 0)
            std::fill(have, have + states, 0);
        haveAny = 0;
        bool lastResort = false;
        Active lastResortFrom; // a copy: entries are moved as the loop goes
        LineFit lastResortFit;
        constexpr size_t none = std::numeric_limits<size_t>::max();
        size_t firstKept = none;
        size_t keep = 0; // where the next one that stays goes
        int keptWeight = 0;
        const size_t count = active.size();
        const auto stays = [&](size_t i) {
            keptWeight += active[i].weight;
            if (firstKept == none) {
                firstKept = i;
                keep = i + 1;
            } else {
                if (keep != i)
                    active[keep] = active[i];
                ++keep;
            }
        };
        if (!exact)
            std::fill(fewest, fewest + mostHyphensInRow + 1, std::numeric_limits<int>::max());
        for (size_t i = head; i < count; ++i) {
            const Active &from = active[i];
            if (b < from.after) {
                stays(i);
                continue;
            }
            // The line from `from` to here, as fit() measures it.
            LineFit f;
            f.width = end.width - from.start.width + penaltyWidth;
            const qreal shortfall = from.measure - f.width;
            if (shortfall > epsilon) {
                const qreal stretch = end.stretch - from.start.stretch;
                if (end.fill - from.start.fill > 0)
                    f.ratio = 0;
                else if (justify && stretch > epsilon)
                    f.ratio = shortfall / stretch;
                else if (justify)
                    f.ratio = shortfall / noStretch;
                else
                    f.ratio = shortfall / raggedStretch;
            } else if (shortfall < -epsilon) {
                const qreal shrink = end.shrink - from.start.shrink;
                if (justify && shrink > epsilon && end.fill - from.start.fill <= 0)
                    f.ratio = shortfall / shrink;
                else
                    f.ratio = -std::numeric_limits<qreal>::infinity();
            }
            f.overfull = f.ratio < -1 - epsilon;
            if (f.overfull) {
                if (!lastResort || from.line < lastResortFrom.line
                    || (from.line == lastResortFrom.line && from.total < lastResortFrom.total)) {
                    lastResort = true;
                    lastResortFrom = from;
                    lastResortFit = f;
                }
                groups -= from.lead ? 1 : 0;
                continue;
            }
            if (!forced)
                stays(i);
            else
                groups -= from.lead ? 1 : 0;
            // (`from` stays as it was: only entries before it are moved.)
            if (from.inRow >= rowBreak)
                continue;
            if (!exact) {
                // A line here from a node with fewer lines before it, and
                // no more hyphens in a row, beats this one whatever
                // follows: every way on from this one is open to it, with
                // a line less.
                if (fewest[from.inRow] < from.line)
                    continue;
                for (int r = from.inRow; r <= mostHyphensInRow; ++r)
                    fewest[r] = qMin(fewest[r], from.line);
            }
            const qreal r = std::abs(f.ratio);
            f.badness = qMin(mostBadness, 100 * (r * r * r));
            const int fitness = f.ratio < -0.5 ? 0 : f.badness <= 12 ? 1 : f.badness <= 99 ? 2 : 3;
            const int inRow = flagged ? from.inRow + 1 : 0;
            const int line = from.line + 1;
            const size_t s = size_t(fitness * (mostHyphensInRow + 1) + inRow);
            // More lines than the best way to this state so far: no sum of
            // demerits makes up for it.
            if (have[s] && line > best[s].line)
                continue;
            double d = std::pow(linePenalty + f.badness, 2);
            if (penalty && item.penalty > 0)
                d += double(item.penalty) * item.penalty;
            else if (penalty && !forced)
                d -= double(item.penalty) * item.penalty;
            if (flagged && from.inRow > 0)
                d += doubleHyphenDemerits;
            if (std::abs(fitness - from.fitness) > 1)
                d += adjacentDemerits;
            if (forced) {
                if (from.inRow > 0)
                    d += finalHyphenDemerits;
                const qreal filled = f.width / qMax(epsilon, from.measure);
                if (from.line > 0 && filled < shortLastLine)
                    d += shortLastLineDemerits * (shortLastLine - filled) / shortLastLine;
            }
            const double total = from.total + d;
            if (!have[s] || line < best[s].line
                || (line == best[s].line && total < best[s].total)) {
                Node &node = best[s];
                node.item = b;
                node.line = line;
                node.fitness = fitness;
                node.inRow = inRow;
                node.total = total;
                node.previous = from.node;
                node.width = f.width;
                node.ratio = forced ? 0 : f.ratio;
                haveAny += have[s] ? 0 : 1;
                have[s] = 1;
            }
        }
        if (firstKept == none) {
            firstKept = keep = count;
        }
        if (haveAny == 0 && keep == firstKept && lastResort) {
            // Nothing fits: an overfull line rather than none.
            const Active &from = lastResortFrom;
            Node node;
            node.item = b;
            node.line = from.line + 1;
            node.inRow = flagged ? qMin(from.inRow + 1, mostHyphensInRow) : 0;
            node.total = from.total + std::pow(linePenalty + mostBadness, 2);
            node.previous = from.node;
            node.width = lastResortFit.width;
            const size_t s = size_t(1 * (mostHyphensInRow + 1) + node.inRow);
            best[s] = node;
            have[s] = 1;
            haveAny = 1;
        }
        active.resize(keep);
        head = firstKept;
        if (head > 64 && head > active.size() - head) {
            active.erase(active.begin(), active.begin() + std::ptrdiff_t(head));
            head = 0;
        }
        if (haveAny > 0) {
            const int after = m_s.afterOf[size_t(at)];
            // Of the ways here, those another beats whatever follows are
            // dropped, and counted with it.
            present.clear();
            for (size_t s = 0; s < states; ++s)
                if (have[s])
                    present.push_back({ int(s), 1 });
            for (size_t i = 0; present.size() > 1 && i < present.size(); ++i) {
                for (size_t j = 0; j < present.size(); ++j) {
                    if (j != i && present[j].second > 0
                        && dominates(best[present[j].first], best[present[i].first])) {
                        present[j].second += present[i].second;
                        present[i].second = 0;
                        break;
                    }
                }
            }
            bool lead = true;
            for (const auto &way : present) {
                if (way.second == 0)
                    continue;
                Node &node = best[way.first];
                node.after = after;
                Active entry;
                entry.node = int(nodes->size());
                entry.after = after;
                entry.line = node.line;
                entry.fitness = node.fitness;
                entry.inRow = node.inRow;
                entry.weight = way.second;
                entry.total = node.total;
                entry.measure = measureOf(node.line);
                entry.start = m_sums[size_t(after)];
                entry.lead = lead;
                groups += lead ? 1 : 0;
                lead = false;
                active.push_back(entry);
                keptWeight += entry.weight;
                nodes->push_back(node);
            }
        }
        if (active.size() == head)
            return false;
        if (!exact && qint64(groups) * qint64(states) > m_options.maximumActive) {
            *beyondBound = true;
            return false;
        }
        if (exact && keptWeight > m_options.maximumActive)
            return false;
    }
    // Every node left active ends at the paragraph's end.
    *last = -1;
    for (size_t i = head; i < active.size(); ++i)
        if (const Active &a = active[i]; (*nodes)[size_t(a.node)].item == n - 1
            && (*last < 0 || better((*nodes)[size_t(a.node)], (*nodes)[size_t(*last)])))
            *last = a.node;
    return *last >= 0;
}

void Breaker::firstFit(std::vector<Node> *nodes, int *last) const
{
    nodes->clear();
    Node start;
    nodes->push_back(start);
    const int n = int(m_items.size());
    for (;;) {
        const int current = int(nodes->size()) - 1;
        const Node from = (*nodes)[size_t(current)];
        // The furthest break that fits: a plain one, else a hyphen beyond
        // the rule of two in a row, else an emergency cut, else the first
        // break (an overfull line).
        int plain = -1;
        int extraHyphen = -1;
        int emergency = -1;
        int overfull = -1;
        for (int b = from.after; b < n; ++b) {
            if (!legal(b, m_options.hyphenate))
                continue;
            const Item &item = m_items[size_t(b)];
            const LineFit f = fit(from.after, from.line, b);
            const bool forced = item.type == Item::Penalty && item.penalty <= -infinitePenalty;
            if (f.overfull) {
                overfull = b;
                break;
            }
            if (forced) {
                plain = b;
                break;
            }
            if (item.kind == BreakKind::Emergency)
                emergency = b;
            else if (item.flagged && from.inRow >= m_options.mostHyphensInRow)
                extraHyphen = b;
            else
                plain = b;
        }
        const int b = plain >= 0 ? plain
            : extraHyphen >= 0   ? extraHyphen
            : emergency >= 0     ? emergency
                                 : overfull;
        const Item &item = m_items[size_t(b)];
        const LineFit f = fit(from.after, from.line, b);
        Node node;
        node.item = b;
        node.line = from.line + 1;
        node.inRow = item.flagged ? qMin(from.inRow + 1, m_options.mostHyphensInRow) : 0;
        node.previous = current;
        node.width = f.width;
        node.ratio = item.kind == BreakKind::End ? 0 : qMax<qreal>(-1, f.ratio);
        node.after = afterBreak(b);
        nodes->push_back(node);
        if (b == n - 1)
            break;
    }
    *last = int(nodes->size()) - 1;
}

QVector<BrokenLine> Breaker::linesOf(const std::vector<Node> &nodes, int last) const
{
    int count = 0;
    for (int at = last; at > 0; at = nodes[size_t(at)].previous)
        ++count;
    QVector<BrokenLine> lines(count);
    for (int at = last; at > 0; at = nodes[size_t(at)].previous) {
        const Node &node = nodes[size_t(at)];
        const Node &from = nodes[size_t(node.previous)];
        const Item &item = m_items[size_t(node.item)];
        BrokenLine &line = lines[--count];
        line.from = from.item < 0 ? 0
            : from.after < int(m_items.size()) && m_items[size_t(from.after)].type == Item::Box
            ? m_items[size_t(from.after)].from
            : m_end;
        line.to = qMax(line.from, item.end);
        line.kind = item.kind;
        line.width = node.width;
        line.ratio = m_options.justify ? node.ratio : 0;
    }
    return lines;
}

BreakResult Breaker::run()
{
    BreakResult result;
    build();
    const int opportunities = int(m_s.breaks.size());
    std::vector<Node> *nodes = nullptr;
    int last = -1;
    if (!m_options.firstFitOnly && opportunities <= m_options.maximumOpportunities) {
        std::vector<Node> &plainNodes = m_s.nodes[0];
        int plainLast = -1;
        const bool plain = totalFit(false, &plainNodes, &plainLast);
        // Without a hyphenation point to take, a pass with hyphens would
        // take the same breaks as the one without.
        const bool points = m_s.plainBreaks.size() < m_s.breaks.size();
        std::vector<Node> &hyphenNodes = m_s.nodes[1];
        int hyphenLast = -1;
        const bool hyphenated
            = m_options.hyphenate && points && totalFit(true, &hyphenNodes, &hyphenLast);
        // Hyphens where they save a line, or, justified, where they make
        // the same lines better.
        const bool takeHyphens = hyphenated
            && (!plain
                || (m_options.justify
                        ? better(hyphenNodes[size_t(hyphenLast)], plainNodes[size_t(plainLast)])
                        : hyphenNodes[size_t(hyphenLast)].line
                            < plainNodes[size_t(plainLast)].line));
        if (takeHyphens) {
            nodes = &hyphenNodes;
            last = hyphenLast;
        } else if (plain) {
            nodes = &plainNodes;
            last = plainLast;
        }
    }
    result.totalFit = last >= 0;
    if (last < 0) {
        nodes = &m_s.nodes[0];
        firstFit(nodes, &last);
    }
    result.lines = linesOf(*nodes, last);
    return result;
}

} // namespace

BreakResult breakParagraph(const QString &text, const ParagraphMetrics &metrics,
                           const BreakOptions &options, BreakMemo *memo)
{
    BreakResult result;
    int first = 0;
    while (first < text.size() && isBreakingBlank(text.at(first)))
        ++first;
    if (first == text.size()) {
        // Blanks alone, or nothing: one line that holds them.
        BrokenLine line;
        line.to = text.size();
        line.width = text.isEmpty() ? 0 : metrics.advance(0, text.size());
        result.lines.append(line);
        result.totalFit = true;
        return result;
    }
    thread_local Scratch shared;
    if (shared.busy) {
        // Broken from inside a breaking (a metrics that breaks text): on
        // storage of its own.
        Scratch own;
        own.busy = true;
        return Breaker(text, metrics, options, memo, own).run();
    }
    shared.busy = true;
    struct Release
    {
        Scratch &scratch;
        ~Release()
        {
            scratch.trim();
            scratch.busy = false;
        }
    } release { shared };
    return Breaker(text, metrics, options, memo, shared).run();
}

} // namespace text
} // namespace lumopdf
