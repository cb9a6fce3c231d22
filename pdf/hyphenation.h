// Hyphenation points of words, from the hyphenation dictionaries that the
// system installs for libhyphen (/usr/share/hyphen).
#pragma once

#include <QtCore/QString>
#include <QtCore/QVector>

namespace lumopdf {

// The language's dictionary is there ("en-US", "en_US", "de", "de-DE-1996":
// subtags past the language, script and region are left out).
bool canHyphenate(const QString &language);

// The places inside `word` (letters only; the caller strips punctuation)
// where the dictionary allows a break, as the count of characters before
// the break, in increasing order; none for an unknown language. At least two
// characters stay before a break and three after it, more where the
// dictionary asks for more. The word is looked up in the dictionary's own
// character set; a word it cannot write has no points.
QVector<int> hyphenationPoints(const QString &word, const QString &language);

namespace internal {
// The dictionaries held in memory (for tests: bounded by those installed).
int cachedDictionaryCount();
} // namespace internal

} // namespace lumopdf
