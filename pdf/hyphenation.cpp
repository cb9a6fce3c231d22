#include "hyphenation.h"

#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QScopeGuard>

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

QVector<int> hyphenationPoints(const QString &word, const QString &language)
{
    QVector<int> points;
    if (word.size() < 5 || word.size() > 64)
        return points;
    std::lock_guard<std::mutex> locker(dictionaries().lock);
    HyphenDict *dict = dictionaryFor(language);
    if (!dict)
        return points;
    const QByteArray utf8 = word.toLower().toUtf8();
    std::vector<char> hyphens(size_t(utf8.size()) + 5, 0);
    char **rep = nullptr;
    int *pos = nullptr;
    int *cut = nullptr;
    // libhyphen allocates the spelling changes as it goes, also on a path
    // that fails: freed on every way out.
    const auto release = qScopeGuard([&] {
        if (rep) {
            for (int i = 0; i < utf8.size(); ++i)
                free(rep[i]);
            free(rep);
        }
        free(pos);
        free(cut);
    });
    if (hnj_hyphen_hyphenate2(dict, utf8.constData(), utf8.size(), hyphens.data(), nullptr, &rep,
                              &pos, &cut)
        != 0)
        return points;
    const int leftMin = qMax(2, int(dict->lhmin));
    const int rightMin = qMax(3, int(dict->rhmin));
    // Byte offsets to character counts (the lower-case word has the same
    // number of UTF-16 units for the scripts the dictionaries cover).
    int chars = 0;
    for (int i = 0; i < utf8.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(utf8[i]);
        if ((byte & 0xC0) != 0x80)
            chars += byte >= 0xF0 ? 2 : 1;
        const bool lastByte
            = i + 1 >= utf8.size() || (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) != 0x80;
        if (!lastByte || !(hyphens[size_t(i)] & 1))
            continue;
        if (rep && rep[i])
            continue; // a change of spelling at the break: not taken
        if (chars >= leftMin && word.size() - chars >= rightMin)
            points.append(chars);
    }
    return points;
}

int internal::cachedDictionaryCount()
{
    std::lock_guard<std::mutex> locker(dictionaries().lock);
    return dictionaries().loaded.size();
}

} // namespace lumopdf
