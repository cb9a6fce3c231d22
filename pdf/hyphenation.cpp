#include "hyphenation.h"

#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QScopeGuard>
#include <QtCore/QTextCodec>

#include <hyphen.h>

#include <mutex>
#include <vector>

namespace lumopdf {

namespace {

// The dictionaries are found among the files of the directory, listed once;
// only those are ever loaded and kept. Languages come from documents, so a
// language without a dictionary leaves nothing behind, however many there
// are.
struct Dictionaries
{
    std::mutex lock;
    bool listed = false;
    QStringList files; // hyph_*.dic, sorted by name
    QHash<QString, HyphenDict *> loaded; // by file name; null when it does not load
    // The points of the words asked for, by language and word: each fitting
    // attempt of a fix asks for the same words again, and the next fix for
    // many of them. Bounded, as words come from requests.
    QHash<QString, QVector<int>> points;
    ~Dictionaries()
    {
        for (HyphenDict *dict : loaded)
            if (dict)
                hnj_hyphen_free(dict);
    }
};

Dictionaries &dictionaries()
{
    static Dictionaries all;
    return all;
}

const QDir &dictionaryDirectory()
{
    static const QDir dir(QStringLiteral("/usr/share/hyphen"));
    return dir;
}

// The file of the language's dictionary: "en_US" exactly, then the language
// alone, then any region of it; empty when there is none. Call with the lock
// held.
QString dictionaryFile(Dictionaries &all, const QString &language)
{
    if (!all.listed) {
        all.files = dictionaryDirectory().entryList({ QStringLiteral("hyph_*.dic") }, QDir::Files,
                                                    QDir::Name);
        all.listed = true;
    }
    const QString exact = QStringLiteral("hyph_%1.dic").arg(language);
    if (all.files.contains(exact))
        return exact;
    const QString bare = language.section(QLatin1Char('_'), 0, 0);
    const QString alone = QStringLiteral("hyph_%1.dic").arg(bare);
    if (all.files.contains(alone))
        return alone;
    const QString region = QStringLiteral("hyph_%1_").arg(bare);
    for (const QString &file : qAsConst(all.files))
        if (file.startsWith(region, Qt::CaseInsensitive))
            return file;
    return QString();
}

// Call with the lock held.
HyphenDict *dictionaryFor(const QString &language)
{
    QString key = language.trimmed();
    key.replace(QLatin1Char('-'), QLatin1Char('_'));
    // A tag's subtags after the language and region ("de-DE-1996",
    // "sr-Latn-RS-x-..."): only the letters up to the first other subtag.
    {
        const QStringList subtags = key.split(QLatin1Char('_'));
        QStringList kept;
        for (const QString &subtag : subtags) {
            if (subtag.isEmpty() || kept.size() == 3)
                break;
            bool letters = true;
            for (const QChar c : subtag)
                letters = letters && c.isLetter() && c.unicode() < 0x80;
            if (!letters)
                break;
            kept.append(subtag);
        }
        key = kept.join(QLatin1Char('_'));
    }
    const int underscore = key.indexOf(QLatin1Char('_'));
    key = underscore < 0 ? key.toLower()
                         : key.left(underscore).toLower() + key.mid(underscore).toUpper();
    if (key.isEmpty() || key.size() > 16)
        return nullptr;
    for (const QChar c : key)
        if (!c.isLetter() && c != QLatin1Char('_'))
            return nullptr; // never a path
    Dictionaries &all = dictionaries();
    const QString file = dictionaryFile(all, key);
    if (file.isEmpty())
        return nullptr;
    auto it = all.loaded.find(file);
    if (it == all.loaded.end()) {
        const QString path = dictionaryDirectory().filePath(file);
        it = all.loaded.insert(file, hnj_hyphen_load(QFile::encodeName(path).constData()));
    }
    return it.value();
}

} // namespace

bool canHyphenate(const QString &language)
{
    std::lock_guard<std::mutex> locker(dictionaries().lock);
    return dictionaryFor(language) != nullptr;
}

namespace {

// Call with the lock held.
QVector<int> pointsOf(const QString &word, const QString &language)
{
    QVector<int> points;
    HyphenDict *dict = dictionaryFor(language);
    if (!dict)
        return points;
    // The dictionary's patterns are in its own character set (the first
    // line of the file: ISO8859-1 for German, UTF-8 for French ...): the
    // word goes to the dictionary in it, or patterns with letters beyond
    // ASCII never match.
    const QString lower = word.toLower();
    if (lower.size() != word.size())
        return points; // the positions would not be the word's
    const bool utf8 = dict->utf8 != 0;
    QTextCodec *codec = utf8 ? QTextCodec::codecForName("UTF-8") : QTextCodec::codecForName(dict->cset);
    if (!codec)
        return points;
    // Per character of the word: the units libhyphen counts up to its end
    // (bytes for a single-byte set, characters for UTF-8, whose result
    // libhyphen gives per character) and the word's UTF-16 length there.
    QByteArray encoded;
    std::vector<int> unitEnd; // the unit index of each character's last unit
    std::vector<int> charEnd; // the UTF-16 count up to the end of that character
    int units = 0;
    for (int i = 0; i < lower.size();) {
        const int length = lower.at(i).isHighSurrogate() && i + 1 < lower.size() ? 2 : 1;
        QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull | QTextCodec::IgnoreHeader);
        const QByteArray bytes = codec->fromUnicode(lower.constData() + i, length, &state);
        if (state.invalidChars > 0 || bytes.isEmpty() || bytes.contains('\0'))
            return points; // a letter the dictionary's set cannot write: no patterns for it
        encoded += bytes;
        units += utf8 ? 1 : bytes.size();
        unitEnd.push_back(units - 1);
        i += length;
        charEnd.push_back(i);
    }
    const int byteCount = encoded.size();
    std::vector<char> hyphens(size_t(byteCount) + 5, 0);
    char **rep = nullptr;
    int *pos = nullptr;
    int *cut = nullptr;
    // libhyphen allocates the spelling changes as it goes, also on a path
    // that fails: freed on every way out.
    const auto release = qScopeGuard([&] {
        if (rep) {
            for (int i = 0; i < byteCount; ++i)
                free(rep[i]);
            free(rep);
        }
        free(pos);
        free(cut);
    });
    if (hnj_hyphen_hyphenate2(dict, encoded.constData(), byteCount, hyphens.data(), nullptr, &rep,
                              &pos, &cut)
        != 0)
        return points;
    // At least two letters before a break and three after it, or more where
    // the dictionary asks for more (its minimums count characters).
    const int leftMin = qMax(2, int(dict->lhmin));
    const int rightMin = qMax(3, int(dict->rhmin));
    const int characters = int(charEnd.size());
    for (int c = 0; c + 1 < characters; ++c) {
        const int unit = unitEnd[size_t(c)];
        if (!(hyphens[size_t(unit)] & 1))
            continue;
        if (rep && rep[unit])
            continue; // a change of spelling at the break: not taken
        if (c + 1 >= leftMin && characters - (c + 1) >= rightMin)
            points.append(charEnd[size_t(c)]);
    }
    return points;
}

} // namespace

QVector<int> hyphenationPoints(const QString &word, const QString &language)
{
    if (word.size() < 5 || word.size() > 64)
        return QVector<int>();
    Dictionaries &all = dictionaries();
    std::lock_guard<std::mutex> locker(all.lock);
    const QString key = language + QLatin1Char('\n') + word;
    const auto known = all.points.constFind(key);
    if (known != all.points.constEnd())
        return known.value();
    if (!dictionaryFor(language))
        return QVector<int>(); // nothing kept for a language without a dictionary
    if (all.points.size() >= 65536)
        all.points.clear();
    return all.points.insert(key, pointsOf(word, language)).value();
}

int internal::cachedDictionaryCount()
{
    std::lock_guard<std::mutex> locker(dictionaries().lock);
    return dictionaries().loaded.size();
}

} // namespace lumopdf
