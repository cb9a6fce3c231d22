// Hyphenation points of words, from the hyphenation dictionaries that the
// system installs for libhyphen (/usr/share/hyphen).
#pragma once

#include <QtCore/QString>
#include <QtCore/QVector>

namespace lumopdf {

// The language's dictionary is there ("en-US", "en_US", "de" ...).
bool canHyphenate(const QString &language);

// The places inside `word` (letters only; the caller strips punctuation)
// where the dictionary allows a break, as the count of characters before
// the break, in increasing order; none for an unknown language. At least two
// characters stay before a break and three after it.
QVector<int> hyphenationPoints(const QString &word, const QString &language);

namespace internal {
// The dictionaries held in memory (for tests: bounded by those installed).
int cachedDictionaryCount();
} // namespace internal

} // namespace lumopdf
