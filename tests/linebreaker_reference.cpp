// The line breaker as first written, for the tests: every way to every
// break kept while its line can still grow, nothing kept from one paragraph
// to the next. The breaker proper must break every paragraph exactly as
// this does, however it saves work.
#include "linebreaker_reference.h"

#include "pdf/hyphenation.h"
#include "pdf/text/breakitems.h"
#include "pdf/text/breakopportunities.h"

#include <QtCore/QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace lumopdf;
using namespace lumopdf::text;

namespace {

using namespace lumopdf::text::breaking;

// The fewest lines first, then the least demerits.
bool better(const Node &a, const Node &b)
{
    // Line count settles it before cost: 3 lines with 9000 demerits beat 4 lines with 100. A full
    // tie gives false, so the candidate found first stays.
    return a.line < b.line || (a.line == b.line && a.total < b.total);
}

// How one candidate line sits in its measure. A positive ratio means the line must stretch and a
// negative one that it must shrink; -1 uses up all the shrink it has.
struct LineFit
{
    qreal width = 0;
    qreal ratio = 0;
    qreal badness = 0;
    bool overfull = false;
};

class Breaker
{
public:
    // Only references are kept, so the text, metrics and options must outlive the Breaker.
    Breaker(const QString &text, const ParagraphMetrics &metrics, const BreakOptions &options)
        : m_text(text), m_metrics(metrics), m_options(options)
    { }

    BreakResult run();

private:
    void build();
    void addPiece(int from, int to);
    QVector<int> pointsOf(int from, int to) const;
    bool legal(int b, bool hyphens) const;
    int afterBreak(int b) const;
    qreal measureOf(int line) const { return line == 0 ? m_options.firstMeasure : m_options.measure; }
    LineFit fit(const Node &from, int b) const;
    bool totalFit(bool hyphens, std::vector<Node> *nodes, int *last) const;
    void firstFit(std::vector<Node> *nodes, int *last) const;
    QVector<BrokenLine> linesOf(const std::vector<Node> &nodes, int last) const;

    const QString &m_text;
    const ParagraphMetrics &m_metrics;
    const BreakOptions &m_options;
    std::vector<Item> m_items;
    // One entry longer than m_items, so the material from item a up to break b is m_sums[b] less
    // m_sums[a], without a loop over the items.
    std::vector<Sums> m_sums; // of items [0, i)
    int m_end = 0; // the text's end, trailing blanks left out
    // The divisor that turns a ragged line's shortfall into a ratio; build() sets it before any
    // line is measured.
    qreal m_raggedStretch = 1;
    // Width of the box added last, which build() reads to give the glue after an ideograph its
    // stretch.
    qreal m_lastBox = 0;
};

QVector<int> Breaker::pointsOf(int from, int to) const
{
    // The points count from the start of the extracted part, so the caller has to add its offset
    // back.
    return hyphenationPoints(m_text.mid(from, to - from), m_options.language);
}

void Breaker::addPiece(int from, int to)
{
    if (to <= from)
        return;
    // Interior break points: the dictionary's hyphenation points, and
    // emergency cuts at every grapheme of a piece wider than any line.
    std::vector<std::pair<int, BreakKind>> points;
    // Non-letters at both ends are trimmed first, so for "(word)," only "word" is looked up, with
    // core 1 and coreEnd 5. Points on the piece's own edges are dropped, as they would make an
    // empty box, and so are those where hyphenWidth() is negative.
    const auto hyphenationPointsOf = [&] {
        int core = from;
        while (core < to && !m_text.at(core).isLetter())
            ++core;
        int coreEnd = to;
        while (coreEnd > core && !m_text.at(coreEnd - 1).isLetter())
            --coreEnd;
        if (coreEnd > core) {
            const QVector<int> at = pointsOf(core, coreEnd);
            for (int p : at)
                if (core + p > from && core + p < to && m_metrics.hyphenWidth(core + p) >= 0)
                    points.emplace_back(core + p, BreakKind::Hyphen);
        }
    };
    // Pieces of more than 64 UTF-16 units are not hyphenated, here or in the second attempt below.
    if (m_options.hyphenate && to - from <= 64)
        hyphenationPointsOf();
    // The piece's boxes and penalties; the width of its boxes.
    const auto emit = [&](const std::vector<std::pair<int, BreakKind>> &at, bool cut) {
        // Counts the boxes alone: a hyphen's width matters only if the line really breaks there,
        // which fit() accounts for.
        qreal total = 0;
        int start = from;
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
        for (const auto &point : at) {
            box(point.first);
            Item penalty;
            penalty.type = Item::Penalty;
            penalty.kind = point.second;
            penalty.end = point.first;
            // Lets legal() accept a hyphen made for an overwide piece even in the pass that
            // otherwise shuts hyphens out.
            penalty.cut = cut;
            if (point.second == BreakKind::Hyphen) {
                penalty.width = m_metrics.hyphenWidth(point.first);
                penalty.penalty = hyphenPenalty;
                penalty.flagged = true;
            } else {
                penalty.penalty = emergencyPenalty;
            }
            m_items.push_back(penalty);
        }
        // The rest after the last point; with no points at all, the whole piece becomes this
        // single box.
        box(to);
        return total;
    };
    // Where this piece's items begin, so that the first attempt can be taken back without touching
    // earlier pieces.
    const size_t mark = m_items.size();
    // It is not yet known which line the piece will land on, so it has to fit the narrower of the
    // two measures.
    const qreal narrowest = qMin(m_options.firstMeasure, m_options.measure);
    if (emit(points, false) <= narrowest + epsilon)
        return;
    // Wider than a line (rare): again, with a cut at every grapheme. Found
    // in the piece alone, as the whole text again for each piece would cost
    // time quadratic in it. The word's hyphenation points are among the
    // cuts even where hyphenation is not asked for, and cost far less than
    // a cut anywhere: where they give as few lines, the word is broken at
    // them, with a hyphen.
    m_items.resize(mark);
    // With hyphenation on, the points were already gathered above; gathering them again would
    // enter each one twice.
    if (!m_options.hyphenate && to - from <= 64)
        hyphenationPointsOf();
    std::vector<std::pair<int, BreakKind>> cuts;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, m_text.constData() + from,
                                  to - from);
    // Merges two ascending lists, a hyphen taking the place of the emergency cut at the same
    // position. In a piece of six graphemes of one unit each, with a hyphen point at 3, the cuts
    // are emergency 1 and 2, hyphen 3, emergency 4 and 5.
    size_t h = 0;
    for (int p = graphemes.toNextBoundary(); p > 0 && p < to - from;
         p = graphemes.toNextBoundary()) {
        while (h < points.size() && points[h].first < from + p)
            cuts.push_back(points[h++]);
        if (h < points.size() && points[h].first == from + p)
            cuts.push_back(points[h++]);
        else
            cuts.emplace_back(from + p, BreakKind::Emergency);
    }
    while (h < points.size())
        cuts.push_back(points[h++]);
    emit(cuts, true);
}

// Turns the text into boxes, glue and penalties in reading order, closes them with a fill glue and
// a forced end, then sums them up. The other methods work on these items and sums, so this must
// run first.
void Breaker::build()
{
    const int length = m_text.size();
    int first = 0;
    while (first < length && isBreakingBlank(m_text.at(first)))
        ++first;
    // Trailing blanks get no items and so add nothing to the last line's width. The bound by first
    // keeps the scan from running into the leading blanks.
    m_end = length;
    while (m_end > first && isBreakingBlank(m_text.at(m_end - 1)))
        --m_end;
    const QVector<BreakOpportunity> opportunities = breakOpportunities(m_text);
    m_items.reserve(size_t(opportunities.size()) * 2 + 8);
    qreal blank = -1;
    // Pieces are cut from 0 and not from first, so leading blanks are not skipped here.
    int cur = 0;
    for (const BreakOpportunity &opportunity : opportunities) {
        if (opportunity.end > m_end)
            break;
        addPiece(cur, opportunity.end);
        Item item;
        item.end = opportunity.end;
        switch (opportunity.kind) {
        case BreakOpportunity::Space:
            item.type = Item::Glue;
            item.width = m_metrics.advance(opportunity.end, opportunity.next);
            // Only the first space met is measured, and only its first character, as the
            // paragraph's sample blank.
            if (blank < 0)
                blank = m_metrics.advance(opportunity.end, opportunity.end + 1);
            if (m_options.justify) {
                // A blank 6 wide can grow by 3 and shrink by 2. In ragged text the glue is given
                // no stretch or shrink here.
                item.stretch = item.width / 2;
                item.shrink = item.width / 3;
            }
            item.kind = BreakKind::Space;
            break;
        case BreakOpportunity::Ideographic:
            item.type = Item::Glue;
            // The stretch is a tenth of the box before it, so a box 10 wide gives 1. It relies on
            // addPiece() having just run for the text before this break.
            item.stretch = m_options.justify ? m_lastBox / 10 : 0;
            item.kind = BreakKind::Opportunity;
            break;
        case BreakOpportunity::ExplicitHyphen:
            item.type = Item::Penalty;
            item.penalty = explicitHyphenPenalty;
            // Counts towards the hyphens in a row like a dictionary hyphen, but as its kind is not
            // Hyphen it stays legal in the pass without hyphenation.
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
    addPiece(cur, m_end);
    // A line that contains this glue gets ratio 0 however short it is, so the last line is not
    // charged for badness when it falls short.
    Item fill;
    fill.type = Item::Glue;
    fill.fill = true;
    fill.end = m_end;
    m_items.push_back(fill);
    Item end;
    end.type = Item::Penalty;
    // The lowest penalty marks a forced break: afterBreak() never skips it and totalFit() carries
    // no line past it.
    end.penalty = -infinitePenalty;
    end.kind = BreakKind::End;
    end.end = m_end;
    m_items.push_back(end);

    // Ragged lines are judged by their shortfall against about two ems.
    m_raggedStretch = blank > 0 ? 6 * blank : qMax<qreal>(epsilon, m_options.measure / 6);

    m_sums.resize(m_items.size() + 1);
    for (size_t i = 0; i < m_items.size(); ++i) {
        Sums s = m_sums[i];
        const Item &item = m_items[i];
        // Penalties stay out of the sums, since a hyphen is drawn only where the line ends. With
        // boxes of 20 and 30 around a hyphen of 4, breaking at the hyphen gives 24 and going past
        // it gives 50.
        if (item.type != Item::Penalty) {
            s.width += item.width;
            s.stretch += item.stretch;
            s.shrink += item.shrink;
            s.fill += item.fill ? 1 : 0;
        }
        m_sums[i + 1] = s;
    }
}

// Glue is a break only straight after a box, so a run of glue offers one break and not several.
// Dictionary hyphens need the hyphens pass unless they were made as cuts in an overwide piece.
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

// Finds where the next line starts: glue and ordinary penalties after the break vanish, so the
// line begins with a box. The forced end stops the search, as skipping it would leave the
// paragraph without a last break.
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

// Measures the line from a node's first item up to break b by subtracting sums. The sums at b
// leave out item b itself, so a blank at the break takes no room, while a penalty's width, such as
// a hyphen's, is added.
LineFit Breaker::fit(const Node &from, int b) const
{
    const Sums &start = m_sums[size_t(from.after)];
    const Sums &end = m_sums[size_t(b)];
    const Item &item = m_items[size_t(b)];
    LineFit f;
    f.width = end.width - start.width + (item.type == Item::Penalty ? item.width : 0);
    const qreal stretch = end.stretch - start.stretch;
    const qreal shrink = end.shrink - start.shrink;
    const bool fill = end.fill - start.fill > 0;
    const qreal shortfall = measureOf(from.line) - f.width;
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
    // A line may use all its shrink, ratio -1, but no more. Where shrinking is not possible the
    // ratio is minus infinity, so a ragged line that is too wide by more than epsilon is overfull.
    f.overfull = f.ratio < -1 - epsilon;
    // Cubed by multiplying: pow() was a tenth of a fix's work.
    const qreal r = std::abs(f.ratio);
    // The cap also turns an infinite ratio into a finite badness.
    f.badness = qMin(mostBadness, 100 * (r * r * r));
    return f;
}

// Goes through the breaks in order and tries a line from every active node to each, keeping the
// cheapest way to each state. Nodes link back through previous, and last receives the index of the
// best one at the end. On false, the contents of nodes are not a usable result.
bool Breaker::totalFit(bool hyphens, std::vector<Node> *nodes, int *last) const
{
    nodes->clear();
    Node start;
    start.after = 0;
    nodes->push_back(start);
    // Holds indexes into nodes and not pointers, because nodes grows and may move while they are
    // in use.
    std::vector<int> active { 0 };
    std::vector<int> kept;
    const int n = int(m_items.size());
    const int mostHyphensInRow = qMax(0, m_options.mostHyphensInRow);
    // Four fitness classes times the run lengths 0 to the limit. With a limit of 2 there are 12
    // states, and fitness 2 with one hyphen is state 2 * 3 + 1 = 7.
    const size_t states = size_t(4 * (mostHyphensInRow + 1));
    std::vector<Node> best(states);
    std::vector<unsigned char> have(states); // not vector<bool>: set and cleared at every break
    int haveAny = 0;
    const auto state = [&](int fitness, int inRow) {
        return size_t(fitness * (mostHyphensInRow + 1) + inRow);
    };
    for (int b = 0; b < n; ++b) {
        if (!legal(b, hyphens))
            continue;
        const Item &item = m_items[size_t(b)];
        const bool forced = item.type == Item::Penalty && item.penalty <= -infinitePenalty;
        const bool flagged = item.type == Item::Penalty && item.flagged;
        // The best way to each state of this break: fitness × hyphens in a row.
        if (haveAny > 0)
            std::fill(have.begin(), have.end(), 0);
        haveAny = 0;
        int lastResort = -1;
        LineFit lastResortFit;
        kept.clear();
        for (int a : active) {
            const Node &from = (*nodes)[size_t(a)];
            // The line from this node starts beyond b, among items its break swallowed, so it
            // cannot end here but stays active for later breaks.
            if (b < from.after) {
                kept.push_back(a);
                continue;
            }
            const LineFit f = fit(from, b);
            // A node not put into kept is gone for good: an overfull line ends its chances, and at
            // the forced end every line must stop.
            if (!f.overfull && !forced)
                kept.push_back(a);
            if (f.overfull) {
                // Among the nodes whose line is overfull here, remembers the best, in case nothing
                // else can carry the paragraph on.
                if (lastResort < 0 || better(from, (*nodes)[size_t(lastResort)])) {
                    lastResort = a;
                    lastResortFit = f;
                }
                continue;
            }
            // Tested after the node was kept, so too long a run of hyphens rules out this break
            // only and not later ones from the same node.
            if (flagged && from.inRow >= mostHyphensInRow)
                continue;
            // Classes run from tight (0) to very loose (3). Ratio 0.5 has badness 12.5 and so
            // falls just into class 2.
            const int fitness = f.ratio < -0.5 ? 0 : f.badness <= 12 ? 1 : f.badness <= 99 ? 2 : 3;
            // Penalties are squared with their sign kept, so a negative one makes the break
            // cheaper. The forced end is left out, as its penalty would swamp the total.
            double d = std::pow(linePenalty + f.badness, 2);
            if (item.type == Item::Penalty && item.penalty > 0)
                d += double(item.penalty) * item.penalty;
            else if (item.type == Item::Penalty && !forced)
                d -= double(item.penalty) * item.penalty;
            if (flagged && from.inRow > 0)
                d += doubleHyphenDemerits;
            // Neighbouring lines may differ by one class free of charge; a tight line next to one
            // of class 2 looks uneven and costs extra.
            if (std::abs(fitness - from.fitness) > 1)
                d += adjacentDemerits;
            if (forced) {
                if (from.inRow > 0)
                    d += finalHyphenDemerits;
                // The charge grows with the shortfall: a last line filled to half of shortLastLine
                // pays half the demerits. A paragraph of one line never pays it.
                const qreal filled = f.width / qMax(epsilon, measureOf(from.line));
                if (from.line > 0 && filled < shortLastLine)
                    d += shortLastLineDemerits * (shortLastLine - filled) / shortLastLine;
            }
            const int inRow = flagged ? from.inRow + 1 : 0;
            Node node;
            node.item = b;
            node.line = from.line + 1;
            node.fitness = fitness;
            node.inRow = inRow;
            node.total = from.total + d;
            node.previous = a;
            node.width = f.width;
            node.ratio = forced ? 0 : f.ratio;
            const size_t at = state(fitness, inRow);
            // One node survives per state. Since better() looks at lines first, a way with more
            // lines is dropped even if it is cheaper.
            if (!have[at] || better(node, best[at])) {
                best[at] = node;
                haveAny += have[at] ? 0 : 1;
                have[at] = 1;
            }
        }
        // Used only when no line fits at this break and no node stays active; without it the
        // active list would run empty and the search would fail.
        if (haveAny == 0 && kept.empty() && lastResort >= 0) {
            // Nothing fits: an overfull line rather than none.
            const Node &from = (*nodes)[size_t(lastResort)];
            Node node;
            node.item = b;
            node.line = from.line + 1;
            // Capped so that the index from state() stays inside the table even when the hyphen
            // limit is already reached.
            node.inRow = flagged ? qMin(from.inRow + 1, mostHyphensInRow) : 0;
            node.total = from.total + std::pow(linePenalty + mostBadness, 2);
            node.previous = lastResort;
            node.width = lastResortFit.width;
            best[state(1, node.inRow)] = node;
            have[state(1, node.inRow)] = 1;
            haveAny = 1;
        }
        for (size_t s = 0; haveAny > 0 && s < states; ++s) {
            if (!have[s])
                continue;
            Node node = best[s];
            node.after = afterBreak(b);
            kept.push_back(int(nodes->size()));
            nodes->push_back(node);
        }
        active.swap(kept);
        // Too many active nodes ends the search to bound its cost; run() then uses the other pass
        // or firstFit().
        if (active.empty() || int(active.size()) > m_options.maximumActive)
            return false;
    }
    // Every node left active ends at the paragraph's end.
    *last = -1;
    for (int a : active)
        if ((*nodes)[size_t(a)].item == n - 1
            && (*last < 0 || better((*nodes)[size_t(a)], (*nodes)[size_t(*last)])))
            *last = a;
    return *last >= 0;
}

// Takes the lines one at a time and never revises an earlier one. The forced end is always legal,
// so each round finds some break, and each round starts beyond the last break, so the loop ends.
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
            const LineFit f = fit(from, b);
            const bool forced = item.type == Item::Penalty && item.penalty <= -infinitePenalty;
            if (f.overfull) {
                // The scan stops at the first break that is too far, which is used only if no
                // earlier one fitted.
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
        // Kind goes before reach: with a plain break at item 4 and an emergency cut at item 9,
        // both fitting, the line ends at 4.
        const int b = plain >= 0 ? plain
            : extraHyphen >= 0   ? extraHyphen
            : emergency >= 0     ? emergency
                                 : overfull;
        const Item &item = m_items[size_t(b)];
        const LineFit f = fit(from, b);
        Node node;
        node.item = b;
        node.line = from.line + 1;
        node.inRow = item.flagged ? qMin(from.inRow + 1, m_options.mostHyphensInRow) : 0;
        node.previous = current;
        node.width = f.width;
        // An overfull line has a ratio of minus infinity or below -1; it is reported as fully
        // shrunk, -1.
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
    QVector<BrokenLine> lines;
    // Follows the links backwards, so each line is put in front. Node 0 is the start of the
    // paragraph and ends no line.
    for (int at = last; at > 0; at = nodes[size_t(at)].previous) {
        const Node &node = nodes[size_t(at)];
        const Node &from = nodes[size_t(node.previous)];
        const Item &item = m_items[size_t(node.item)];
        BrokenLine line;
        // The first line starts at 0, leading blanks included. Later lines start at the box after
        // the break, so blanks at a break belong to neither line; with no box left, the line is
        // empty at m_end.
        line.from = from.item < 0 ? 0
            : from.after < int(m_items.size()) && m_items[size_t(from.after)].type == Item::Box
            ? m_items[size_t(from.after)].from
            : m_end;
        line.to = qMax(line.from, item.end);
        line.kind = item.kind;
        line.width = node.width;
        // In ragged text the ratio served only to compare breaks, so callers get 0.
        line.ratio = m_options.justify ? node.ratio : 0;
        lines.prepend(line);
    }
    return lines;
}

// Tries the optimal search without hyphens, then with them if asked for, and falls back to
// firstFit() when neither gives a result or the paragraph has too many breaks.
BreakResult Breaker::run()
{
    BreakResult result;
    build();
    int opportunities = 0;
    for (int b = 0; b < int(m_items.size()); ++b)
        opportunities += legal(b, true) ? 1 : 0;
    std::vector<Node> nodes;
    int last = -1;
    if (!m_options.firstFitOnly && opportunities <= m_options.maximumOpportunities) {
        std::vector<Node> plainNodes;
        int plainLast = -1;
        const bool plain = totalFit(false, &plainNodes, &plainLast);
        std::vector<Node> hyphenNodes;
        int hyphenLast = -1;
        const bool hyphenated = m_options.hyphenate && totalFit(true, &hyphenNodes, &hyphenLast);
        // Hyphens where they save a line, or, justified, where they make
        // the same lines better.
        const bool takeHyphens = hyphenated
            && (!plain
                || (m_options.justify
                        ? better(hyphenNodes[size_t(hyphenLast)], plainNodes[size_t(plainLast)])
                        : hyphenNodes[size_t(hyphenLast)].line
                            < plainNodes[size_t(plainLast)].line));
        if (takeHyphens) {
            nodes.swap(hyphenNodes);
            last = hyphenLast;
        } else if (plain) {
            nodes.swap(plainNodes);
            last = plainLast;
        }
    }
    // Set before the fallback changes last, so it tells whether the lines came from the optimal
    // search.
    result.totalFit = last >= 0;
    if (last < 0)
        firstFit(&nodes, &last);
    result.lines = linesOf(nodes, last);
    return result;
}

} // namespace

BreakResult referenceBreakParagraph(const QString &text, const ParagraphMetrics &metrics,
                                    const BreakOptions &options)
{
    BreakResult result;
    int first = 0;
    while (first < text.size() && isBreakingBlank(text.at(first)))
        ++first;
    // Empty or all-blank text becomes one line over the whole text and never reaches the Breaker,
    // which would trim it to nothing.
    if (first == text.size()) {
        BrokenLine line;
        line.to = text.size();
        line.width = text.isEmpty() ? 0 : metrics.advance(0, text.size());
        result.lines.append(line);
        result.totalFit = true;
        return result;
    }
    return Breaker(text, metrics, options).run();
}
