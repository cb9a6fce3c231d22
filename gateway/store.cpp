#include "store.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>

namespace lumogw {

FileStore::FileStore(const QString &dataDir)
{
    QDir base(dataDir);
    if (dataDir.isEmpty() || !base.mkpath(QStringLiteral("files")))
        return;
    m_dir = QDir(base.filePath(QStringLiteral("files"))).canonicalPath();
    m_valid = !m_dir.isEmpty();
}

bool FileStore::isWellFormedName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{40}\\.pdf$"));
    return form.match(name).hasMatch();
}

QString FileStore::nameFor(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex())
        + QStringLiteral(".pdf");
}

QString FileStore::put(const QByteArray &data, QString *error)
{
    if (!m_valid) {
        if (error)
            *error = QStringLiteral("the store has no directory");
        return QString();
    }
    const QString name = nameFor(data);
    QMutexLocker lock(&m_mutex);
    const QString path = m_dir + QLatin1Char('/') + name;
    if (!(m_issued.contains(name) && QFile::exists(path))) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
            if (error)
                *error = file.errorString();
            return QString();
        }
        m_issued.insert(name);
    }
    return name;
}

bool FileStore::contains(const QString &name) const
{
    if (!isWellFormedName(name))
        return false;
    QMutexLocker lock(&m_mutex);
    return m_issued.contains(name) && QFile::exists(m_dir + QLatin1Char('/') + name);
}

QByteArray FileStore::read(const QString &name) const
{
    QFile file;
    return open(name, &file) ? file.readAll() : QByteArray();
}

bool FileStore::open(const QString &name, QFile *file) const
{
    if (!contains(name))
        return false;
    file->setFileName(m_dir + QLatin1Char('/') + name);
    return file->open(QIODevice::ReadOnly);
}

} // namespace lumogw
