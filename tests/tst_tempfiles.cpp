// The process-wide registry of temporary files.
#include "testapp.h"

#include "worker/tempfiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace lumoai;

class TestTempFiles : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    static bool writeEmpty(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    }

    QString makeFile(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        file.write("x");
        return path;
    }

private Q_SLOTS:
    void init()
    {
        cleanupTempFiles();
        QVERIFY(registeredTempFiles().isEmpty());
    }

    void emptyPathIsIgnored()
    {
        registerTempFile(QString());
        QVERIFY(registeredTempFiles().isEmpty());
        QString empty;
        deleteTempPath(empty);
        QVERIFY(removeFileIfExists(QString()));
    }

    void cleanupRemovesEveryRegisteredFile()
    {
        const QString a = makeFile(QStringLiteral("a.pdf"));
        const QString b = makeFile(QStringLiteral("b.pdf"));
        const QString gone = m_dir.filePath(QStringLiteral("never-written.pdf"));
        registerTempFile(a);
        registerTempFile(b);
        registerTempFile(gone);
        cleanupTempFiles();
        QVERIFY(!QFile::exists(a));
        QVERIFY(!QFile::exists(b));
        QVERIFY(registeredTempFiles().isEmpty());
    }

    // A path that cannot be removed stays registered and is tried again at
    // the next clean-up. A non-empty directory stands in for a locked file:
    // it exists and QFile::remove refuses it.
    void unremovableFileStaysForTheNextCleanup()
    {
        const QString locked = m_dir.filePath(QStringLiteral("locked.pdf"));
        QVERIFY(QDir().mkpath(locked + QStringLiteral("/inside")));
        const QString other = makeFile(QStringLiteral("other.pdf"));
        registerTempFile(locked);
        registerTempFile(other);

        cleanupTempFiles();
        QCOMPARE(registeredTempFiles(), QSet<QString> { locked });
        QVERIFY(!QFile::exists(other));

        QVERIFY(QDir(locked).removeRecursively());
        QVERIFY(makeFile(QStringLiteral("locked.pdf")) == locked);
        cleanupTempFiles();
        QVERIFY(!QFile::exists(locked));
        QVERIFY(registeredTempFiles().isEmpty());
    }

    // Whatever the size, a removed file's name is gone when the call
    // returns (a large one's blocks are freed later, off the caller's
    // thread); a link is removed, never what it points at.
    void removalIsDoneOnReturn_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("link");
        QTest::addColumn<bool>("rule"); // the deletion rule, else removeFileIfExists
        QTest::newRow("small file, rule") << 1 << false << true;
        QTest::newRow("large file, rule") << 3 * 1024 * 1024 << false << true;
        QTest::newRow("large file") << 3 * 1024 * 1024 << false << false;
        QTest::newRow("link to a large file, rule") << 3 * 1024 * 1024 << true << true;
        QTest::newRow("link to a large file") << 3 * 1024 * 1024 << true << false;
    }
    void removalIsDoneOnReturn()
    {
        QFETCH(int, size);
        QFETCH(bool, link);
        QFETCH(bool, rule);
        const QString target = m_dir.filePath(QStringLiteral("target.pdf"));
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(QByteArray(size, 'p')), qint64(size));
        }
        QString path = target;
        if (link) {
            path = m_dir.filePath(QStringLiteral("link.pdf"));
            QVERIFY(QFile::link(target, path));
        }
        registerTempFile(path);
        if (rule) {
            QString variable = path;
            deleteTempPath(variable);
            QVERIFY(variable.isEmpty());
        } else {
            QVERIFY(removeFileIfExists(path));
            unregisterTempFile(path);
        }
        QVERIFY(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink());
        QVERIFY(registeredTempFiles().isEmpty());
        // The name is free for a new file at once.
        QFile again(path);
        QVERIFY(again.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        again.close();
        QVERIFY(QFile::remove(path));
        if (link) {
            QCOMPARE(QFileInfo(target).size(), qint64(size));
            QVERIFY(QFile::remove(target));
        }
    }

    // The deletion rule drops the path even when the removal failed.
    void deletionRuleUnregistersEvenWhenRemovalFails()
    {
        QString locked = m_dir.filePath(QStringLiteral("dir.pdf"));
        QVERIFY(QDir().mkpath(locked + QStringLiteral("/inside")));
        registerTempFile(locked);
        QString variable = locked;
        deleteTempPath(variable);
        QVERIFY(variable.isEmpty());
        QVERIFY(registeredTempFiles().isEmpty());
        QVERIFY(QFile::exists(locked));
        QVERIFY(!removeFileIfExists(locked));
    }

    void namesCarryKindTimeAndARandomPart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("pre") << QStringLiteral("pre");
        QTest::newRow("post") << QStringLiteral("post");
        QTest::newRow("result") << QStringLiteral("result");
    }
    void namesCarryKindTimeAndARandomPart()
    {
        QFETCH(QString, kind);
        const QRegularExpression pattern(QRegularExpression::escape(QDir::tempPath())
                                         + QStringLiteral("/ai_reflow_") + kind
                                         + QStringLiteral("_(\\d+)_([0-9a-f]{16})\\.pdf"));
        QSet<QString> randomParts;
        for (int i = 0; i < 8; ++i) {
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            const QString path = tempPdfPath(kind.toLatin1().constData());
            const qint64 after = QDateTime::currentMSecsSinceEpoch();
            const QRegularExpressionMatch match = pattern.match(path);
            QVERIFY2(match.hasMatch() && match.capturedLength() == path.size(), qPrintable(path));
            const qint64 stamp = match.captured(1).toLongLong();
            QVERIFY(stamp >= before && stamp <= after);
            randomParts.insert(match.captured(2));
        }
        // Made in the same millisecond or not, no two names are alike.
        QCOMPARE(randomParts.size(), 8);
    }

    // Another user of the shared temporary directory who has taken every
    // name that used to be predictable (the kind and the millisecond), by
    // files and by links to a file of the user's, takes none of the new
    // ones; no link is followed.
    void createdFilesNeverTakeOverAName()
    {
        const QString victim = makeFile(QStringLiteral("victim.txt"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QStringList planted;
        for (qint64 stamp = now; stamp < now + 1500; ++stamp) {
            const QString name
                = QDir::tempPath() + QStringLiteral("/ai_reflow_result_%1.pdf").arg(stamp);
            QVERIFY(stamp % 2 ? QFile::link(victim, name) : writeEmpty(name));
            planted << name;
        }
        const QString path = createTempPdf("result");
        QVERIFY(!path.isEmpty());
        QVERIFY(!planted.contains(path));
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(QFileInfo(path).size(), 0);
        QFile check(victim);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("x"));
        for (const QString &name : qAsConst(planted))
            QFile::remove(name);
        QFile::remove(path);
    }

    // Sessions of several processes (here threads) sharing one temporary
    // directory, creating and removing their files at the same moments: every
    // creation succeeds, and no two files that exist at once share a name.
    void racingCreationsAllGetTheirOwnFile()
    {
        constexpr int threadCount = 8;
        constexpr int perThread = 200;
        QVector<QStringList> kept(threadCount);
        QVector<int> failures(threadCount, 0);
        QVector<QThread *> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads << QThread::create([t, &kept, &failures] {
                for (int i = 0; i < perThread; ++i) {
                    const QString path = createTempPdf(i % 2 ? "pre" : "post");
                    if (path.isEmpty())
                        ++failures[t];
                    else if (i % 2)
                        QFile::remove(path); // a session that ended at once
                    else
                        kept[t] << path;
                }
            });
        }
        for (QThread *thread : threads)
            thread->start();
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        QSet<QString> distinct;
        int keptCount = 0;
        for (int t = 0; t < threadCount; ++t) {
            QCOMPARE(failures[t], 0);
            keptCount += kept[t].size();
            for (const QString &path : qAsConst(kept[t])) {
                QVERIFY(QFileInfo(path).isFile());
                distinct.insert(path);
            }
        }
        QCOMPARE(keptCount, threadCount * perThread / 2);
        QCOMPARE(distinct.size(), keptCount);
        for (const QString &path : qAsConst(distinct))
            QFile::remove(path);
    }

    // Registering hooks the clean-up to the application's quit.
    // The user's pages in the shared temporary directory are the user's
    // alone: neither group nor others may read them.
    void createdFilesAreTheUsersAlone_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::newRow("pre") << QByteArray("pre");
        QTest::newRow("post") << QByteArray("post");
        QTest::newRow("result") << QByteArray("result");
    }
    void createdFilesAreTheUsersAlone()
    {
        QFETCH(QByteArray, kind);
        QString path = createTempPdf(kind.constData());
        QVERIFY(!path.isEmpty());
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
            | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        QVERIFY(QFile::permissions(path) & QFileDevice::WriteOwner);
        // A host that replaced the file with a readable one gets it back private.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ReadOther));
        QVERIFY(makePrivate(path));
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        deleteTempPath(path);
    }

    void quitRemovesRegisteredFiles()
    {
        const QString path = makeFile(QStringLiteral("at-quit.pdf"));
        registerTempFile(path);
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                          Qt::DirectConnection));
        QVERIFY(!QFile::exists(path));
        QVERIFY(registeredTempFiles().isEmpty());
    }

    // Registration and clean-up from several threads at once keep the set
    // consistent.
    void concurrentRegistration()
    {
        QVector<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads << QThread::create([t] {
                for (int i = 0; i < 500; ++i) {
                    const QString path = QStringLiteral("/nonexistent/lumo_%1_%2").arg(t).arg(i);
                    registerTempFile(path);
                    if (i % 3 == 0)
                        unregisterTempFile(path);
                }
            });
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(10000));
            delete thread;
        }
        QCOMPARE(registeredTempFiles().size(), 4 * (500 - 167));
        cleanupTempFiles();
        QVERIFY(registeredTempFiles().isEmpty());
    }
};

LUMO_TEST_MAIN(TestTempFiles)
#include "tst_tempfiles.moc"
