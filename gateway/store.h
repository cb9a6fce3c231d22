// The file store of the service: uploads and results, each kept under the
// SHA-1 of its content ("<40 lower-case hex digits>.pdf") in <data>/files.
//
// The directory is the truth: a name is issued when the directory holds its
// file, whichever process stored it, so that several instances of the
// service on one (shared) directory serve each other's files, and a restart
// forgets nothing. A name is checked against its form and resolved only to a
// regular file of that exact name in the directory (not a link, not what a
// write left behind), never joined to a directory as it came. Files are
// written to a temporary name in the same directory ("NAME.XXXXXX") and
// renamed into place, so a reader never sees a half-written file, two
// writers of the same bytes do not collide (the last rename wins, with the
// same content), and nothing is written outside the data directory.
//
// The store is bounded in two ways. A file expires a while after it was
// last stored (its modification time): it is then removed when a lookup
// finds it or a sweep passes (in whichever process), and is never served
// again; what a write killed half-way left behind expires the same way. And the files in
// the directory may hold at most a limit of bytes together: what would go
// past it is refused (put() says the store is full) rather than filling the
// disk for everyone. The space is counted from what the directory holds, not
// from what this process wrote, so that files of another service on the
// same directory count as well; every put() sweeps the directory first.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <functional>

namespace lumogw {

struct StoreLimits
{
    qint64 maxBytes = 0; // all files together; 0: no limit
    qint64 expiryMs = 0; // a file's life after it was stored; 0: files never expire
    // The wall clock in milliseconds since the epoch, compared with the
    // files' modification times; empty: the system's. Tests replace it.
    std::function<qint64()> clock;
};

class FileStore
{
public:
    // Creates <dataDir>/files when it is missing.
    explicit FileStore(const QString &dataDir, const StoreLimits &limits = StoreLimits());

    bool isValid() const { return m_valid; }
    QString directory() const { return m_dir; }

    enum PutFailure { NotStored, Full };
    // Stores the bytes and returns their name, or an empty string (with the
    // reason in `error`, and in `failure` whether the store is full) when
    // they are not stored. Storing bytes that are there already renews
    // their life and costs no space.
    QString put(const QByteArray &data, QString *error = nullptr, PutFailure *failure = nullptr);
    bool contains(const QString &name) const;
    // The bytes of a stored name; empty when there are none.
    QByteArray read(const QString &name) const;
    // Opens the file of a stored name for reading; false when there is none.
    bool open(const QString &name, QFile *file) const;

    // Removes the expired files and returns the bytes that the files left in
    // the directory hold.
    qint64 sweep();

    // The form of every name the store issues.
    static bool isWellFormedName(const QString &name);
    static QString nameFor(const QByteArray &data);

private:
    qint64 now() const;
    bool expired(qint64 modifiedMs, qint64 nowMs) const;
    // Whether an unexpired file of that (well-formed) name is there; removes
    // an expired one. Under m_mutex.
    bool present(const QString &name) const;
    qint64 sweepLocked();

    QString m_dir;
    bool m_valid = false;
    StoreLimits m_limits;
    mutable QMutex m_mutex;
};

} // namespace lumogw
