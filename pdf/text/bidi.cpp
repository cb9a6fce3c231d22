#include "bidi.h"

#include <algorithm>

namespace lumopdf {
namespace text {

namespace {

// The bidirectional classes the implicit algorithm works with.
enum Class : unsigned char { L, R, AL, EN, ES, ET, AN, CS, NSM, BN, B, S, WS, ON };

Class classOf(uint codePoint)
{
    switch (QChar::direction(codePoint)) {
    case QChar::DirL:
        return L;
    case QChar::DirR:
        return R;
    case QChar::DirAL:
        return AL;
    case QChar::DirEN:
        return EN;
    case QChar::DirES:
        return ES;
    case QChar::DirET:
        return ET;
    case QChar::DirAN:
        return AN;
    case QChar::DirCS:
        return CS;
    case QChar::DirNSM:
        return NSM;
    case QChar::DirBN:
        return BN;
    case QChar::DirB:
        return B;
    case QChar::DirS:
        return S;
    case QChar::DirWS:
        return WS;
    default: // ON and the explicit formatting characters
        return ON;
    }
}

// Per UTF-16 unit, the class of the code point it belongs to.
std::vector<Class> classesOf(QStringView text)
{
    std::vector<Class> classes(size_t(text.size()), ON);
    for (int i = 0; i < text.size(); ++i) {
        uint codePoint = text.at(i).unicode();
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            classes[size_t(i)] = classes[size_t(i + 1)] = classOf(codePoint);
            ++i;
            continue;
        }
        classes[size_t(i)] = classOf(codePoint);
    }
    return classes;
}

bool isNeutral(Class c)
{
    return c == B || c == S || c == WS || c == ON || c == BN;
}

} // namespace

bool isRightToLeft(QStringView paragraph)
{
    for (const Class c : classesOf(paragraph)) {
        if (c == L)
            return false;
        if (c == R || c == AL)
            return true;
    }
    return false;
}

std::vector<unsigned char> bidiLevels(QStringView paragraph, bool rightToLeft)
{
    std::vector<Class> t = classesOf(paragraph);
    const size_t n = t.size();
    const Class embedding = rightToLeft ? R : L;
    // W1: a mark takes the class of what it marks (at the start: the
    // paragraph's direction).
    for (size_t i = 0; i < n; ++i)
        if (t[i] == NSM)
            t[i] = i == 0 ? embedding : t[i - 1];
    // W2, W3: European digits after Arabic letters are Arabic digits; Arabic
    // letters are right to left.
    Class strong = embedding;
    for (size_t i = 0; i < n; ++i) {
        if (t[i] == L || t[i] == R || t[i] == AL)
            strong = t[i];
        else if (t[i] == EN && strong == AL)
            t[i] = AN;
    }
    for (Class &c : t)
        if (c == AL)
            c = R;
    // W4: one separator between two numbers of a kind joins them.
    for (size_t i = 1; i + 1 < n; ++i) {
        if (t[i] == ES && t[i - 1] == EN && t[i + 1] == EN)
            t[i] = EN;
        else if (t[i] == CS && t[i - 1] == t[i + 1] && (t[i - 1] == EN || t[i - 1] == AN))
            t[i] = t[i - 1];
    }
    // W5: terminators (currency, percent, ...) next to European digits.
    for (size_t i = 0; i < n; ++i) {
        if (t[i] != ET)
            continue;
        size_t end = i;
        while (end < n && t[end] == ET)
            ++end;
        const bool number = (i > 0 && t[i - 1] == EN) || (end < n && t[end] == EN);
        for (size_t k = i; k < end; ++k)
            t[k] = number ? EN : ON;
        i = end - 1;
    }
    // W6: the other separators and terminators are neutral.
    for (Class &c : t)
        if (c == ES || c == ET || c == CS)
            c = ON;
    // W7: European digits after left-to-right text are left to right.
    strong = embedding;
    for (size_t i = 0; i < n; ++i) {
        if (t[i] == L || t[i] == R)
            strong = t[i];
        else if (t[i] == EN && strong == L)
            t[i] = L;
    }
    // N1, N2: neutrals between text of one direction take it (numbers count
    // as right to left), the others the paragraph's.
    const auto direction = [](Class c) { return c == L ? L : R; };
    for (size_t i = 0; i < n; ++i) {
        if (!isNeutral(t[i]))
            continue;
        size_t end = i;
        while (end < n && isNeutral(t[end]))
            ++end;
        const Class before = i == 0 ? embedding : direction(t[i - 1]);
        const Class after = end == n ? embedding : direction(t[end]);
        const Class resolved = before == after ? before : embedding;
        for (size_t k = i; k < end; ++k)
            t[k] = resolved;
        i = end - 1;
    }
    // I1, I2: the implicit levels.
    std::vector<unsigned char> levels(n);
    const unsigned char base = rightToLeft ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
        if (base == 0)
            levels[i] = t[i] == R ? 1 : (t[i] == AN || t[i] == EN) ? 2 : 0;
        else
            levels[i] = t[i] == R ? 1 : 2; // L, EN and AN alike
    }
    // L1, for the paragraph: separators and segment ends at its level.
    const std::vector<Class> original = classesOf(paragraph);
    for (size_t i = 0; i < n; ++i)
        if (original[i] == S || original[i] == B)
            levels[i] = base;
    return levels;
}

std::vector<int> visualOrder(QStringView paragraph, const std::vector<unsigned char> &levels,
                             int from, int to, bool rightToLeft)
{
    std::vector<int> order;
    if (to <= from)
        return order;
    std::vector<unsigned char> line(levels.begin() + from, levels.begin() + to);
    // L1: blanks at the end of the line at the paragraph's level.
    const unsigned char base = rightToLeft ? 1 : 0;
    for (int i = to - 1; i >= from; --i) {
        const QChar::Direction d = paragraph.at(i).direction();
        if (d != QChar::DirWS && d != QChar::DirBN && d != QChar::DirS)
            break;
        line[size_t(i - from)] = base;
    }
    for (int i = from; i < to; ++i)
        order.push_back(i);
    // L2: from the highest level down to the lowest odd one, reverse every
    // run of characters at that level or higher.
    const unsigned char highest = *std::max_element(line.begin(), line.end());
    unsigned char lowestOdd = 255;
    for (const unsigned char level : line)
        if (level & 1)
            lowestOdd = std::min(lowestOdd, level);
    for (int level = highest; level >= int(lowestOdd) && level > 0; --level) {
        for (size_t i = 0; i < order.size(); ++i) {
            if (line[size_t(order[i] - from)] < level)
                continue;
            size_t end = i;
            while (end < order.size() && line[size_t(order[end] - from)] >= level)
                ++end;
            std::reverse(order.begin() + long(i), order.begin() + long(end));
            i = end;
        }
    }
    // A reversed surrogate pair back in its order.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        if (paragraph.at(order[i]).isLowSurrogate() && order[i + 1] == order[i] - 1
            && paragraph.at(order[i + 1]).isHighSurrogate()) {
            std::swap(order[i], order[i + 1]);
            ++i;
        }
    }
    return order;
}

QChar shownAt(QChar c, unsigned char level)
{
    return (level & 1) && c.hasMirrored() ? c.mirroredChar() : c;
}

QString visualText(QStringView paragraph, const std::vector<unsigned char> &levels, int from,
                   int to, bool rightToLeft)
{
    QString shown;
    for (const int i : visualOrder(paragraph, levels, from, to, rightToLeft))
        shown += shownAt(paragraph.at(i), levels[size_t(i)]);
    return shown;
}

} // namespace text
} // namespace lumopdf
