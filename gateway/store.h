// The file store of the service: uploads and results, each kept under the
// SHA-1 of its content ("<40 lower-case hex digits>.pdf") in <data>/files.
//
// Only names that this store issued during its life are ever resolved to a
// path: a name is checked against its form and against the set of issued
// names, never joined to a directory as it came. Files are written through a
// temporary file in the same directory and renamed, so a reader never sees a
// half-written file and nothing is written outside the data directory.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QString>

namespace lumogw {

class FileStore
{
public:
    // Creates <dataDir>/files when it is missing.
    explicit FileStore(const QString &dataDir);

    bool isValid() const { return m_valid; }
    QString directory() const { return m_dir; }

    // Stores the bytes and returns their name, or an empty string (with the
    // reason in `error`) when they cannot be written.
    QString put(const QByteArray &data, QString *error = nullptr);
    bool contains(const QString &name) const;
    // The bytes of an issued name; empty when there are none.
    QByteArray read(const QString &name) const;
    // Opens the file of an issued name for reading; false when there is none.
    bool open(const QString &name, QFile *file) const;

    // The form of every name the store issues.
    static bool isWellFormedName(const QString &name);
    static QString nameFor(const QByteArray &data);

private:
    QString m_dir;
    bool m_valid = false;
    mutable QMutex m_mutex;
    QSet<QString> m_issued;
};

} // namespace lumogw
