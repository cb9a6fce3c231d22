// The download's file writer: every byte in order, one report after the
// last, a small file's bytes written at once, a refused write and bytes
// beyond the limit reported as soon as they are found, the file never
// beyond its limit, a writer that goes early leaves a closed file, and the
// file is opened without being truncated.
#include "testapp.h"

#include "worker/filewriter.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace lumoai;
using Failure = KAiReflowFileWriter::Failure;

namespace {

QString emptyFile(const QTemporaryDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) ? path : QString();
}

// Slices of different sizes and contents, more in all than the writer
// queues, so that write() also waits for the disk.
QVector<QByteArray> slices(int count)
{
    QVector<QByteArray> out;
    for (int i = 0; i < count; ++i)
        out << QByteArray(64 * 1024 + i * 977, char('a' + i % 26));
    return out;
}

} // namespace

class TestFileWriter : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void writesEverythingThenTellsOnce_data()
    {
        QTest::addColumn<int>("count");
        // Finished only once the pool has written everything: finish()
        // closes the file itself then.
        QTest::addColumn<bool>("drainedFirst");
        QTest::newRow("nothing") << 0 << false;
        QTest::newRow("one slice") << 1 << false;
        QTest::newRow("one slice, written before finish") << 1 << true;
        QTest::newRow("more than is queued") << 120 << false;
        QTest::newRow("more than is queued, written before finish") << 120 << true;
    }
    void writesEverythingThenTellsOnce()
    {
        QFETCH(int, count);
        QFETCH(bool, drainedFirst);
        const QString path = emptyFile(m_dir, QStringLiteral("result.pdf"));
        QVERIFY(!path.isEmpty());
        const QVector<QByteArray> parts = slices(count);
        QByteArray expected;
        for (const QByteArray &part : parts)
            expected += part;
        QVERIFY(expected.size() > KAiReflowFileWriter::maxQueuedBytes || count < 100);

        QObject context;
        QVector<Failure> reports;
        {
            // Exactly as much as the limit lets in is no failure.
            KAiReflowFileWriter writer(path, expected.size());
            QVERIFY(writer.open());
            writer.onFailure(&context, [&reports](Failure failure) { reports << failure; });
            for (const QByteArray &part : parts)
                writer.write(part);
            if (drainedFirst)
                QTRY_COMPARE(QFileInfo(path).size(), qint64(expected.size()));
            writer.finish(&context, [&reports](Failure failure) { reports << failure; });
            QVERIFY(reports.isEmpty()); // never from inside finish()
            QTRY_COMPARE(reports.size(), 1);
        }
        QVERIFY(reports == QVector<Failure> { Failure::None });
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), expected);
        QTest::qWait(20);
        QCOMPARE(reports.size(), 1);
    }

    // The first bytes of a small file are in it when write() returns: no
    // trip to a pool thread for a page of a hundred KiB. What comes after
    // them still arrives whole and in order.
    void smallFileIsWrittenAtOnce()
    {
        const QString path = emptyFile(m_dir, QStringLiteral("small.pdf"));
        QVERIFY(!path.isEmpty());
        const QByteArray first(100 * 1024, 'p');
        QObject context;
        QVector<Failure> reports;
        {
            KAiReflowFileWriter writer(path);
            QVERIFY(writer.open());
            writer.write(first);
            QCOMPARE(QFileInfo(path).size(), qint64(first.size()));
            for (const QByteArray &part : slices(8))
                writer.write(part);
            writer.finish(&context, [&reports](Failure failure) { reports << failure; });
            QTRY_COMPARE(reports.size(), 1);
        }
        QCOMPARE(reports.at(0), Failure::None);
        QByteArray expected = first;
        for (const QByteArray &part : slices(8))
            expected += part;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), expected);
    }

    // A full disk: the first refused write is the error, told at once
    // while the bytes still come, and the rest is dropped.
    void refusedWriteIsReported()
    {
        if (!QFile::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full here");
        QObject context;
        QVector<Failure> failures;
        QVector<Failure> reports;
        KAiReflowFileWriter writer(QStringLiteral("/dev/full"));
        QVERIFY(writer.open());
        writer.onFailure(&context, [&failures](Failure failure) { failures << failure; });
        for (const QByteArray &part : slices(8))
            writer.write(part);
        QTRY_VERIFY(failures == QVector<Failure> { Failure::WriteRefused });
        // Bytes after the failure are dropped at once, not queued.
        for (const QByteArray &part : slices(120))
            writer.write(part);
        writer.finish(&context, [&reports](Failure failure) { reports << failure; });
        QTRY_VERIFY(reports == QVector<Failure> { Failure::WriteRefused });
        QTest::qWait(20);
        QCOMPARE(failures.size(), 1);
    }

    // The file never takes more than the limit: the write that would go
    // beyond it is refused whole and told at once, and what was still queued
    // may be dropped with it.
    void limitIsNeverExceeded_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<qint64>("limit");
        const QVector<QByteArray> parts = slices(120);
        qint64 total = 0;
        for (const QByteArray &part : parts)
            total += part.size();
        QTest::newRow("beyond by one byte, more than is queued") << 120 << total - 1;
        QTest::newRow("first slice too large") << 120 << qint64(parts.at(0).size() - 1);
        QTest::newRow("in the middle") << 120 << total / 2;
        QTest::newRow("zero") << 1 << qint64(0);
    }
    void limitIsNeverExceeded()
    {
        QFETCH(int, count);
        QFETCH(qint64, limit);
        const QString path = emptyFile(m_dir, QStringLiteral("limited.pdf"));
        QVERIFY(!path.isEmpty());
        QObject context;
        QVector<Failure> failures;
        QVector<Failure> reports;
        {
            KAiReflowFileWriter writer(path, limit);
            QVERIFY(writer.open());
            writer.onFailure(&context, [&failures](Failure failure) { failures << failure; });
            for (const QByteArray &part : slices(count))
                writer.write(part);
            QTRY_VERIFY(failures == QVector<Failure> { Failure::TooLarge });
            writer.finish(&context, [&reports](Failure failure) { reports << failure; });
            QTRY_VERIFY(reports == QVector<Failure> { Failure::TooLarge });
        }
        QVERIFY2(QFileInfo(path).size() <= limit,
                 qPrintable(QString::number(QFileInfo(path).size())));
        QTest::qWait(20);
        QCOMPARE(failures.size(), 1);
        QVERIFY(QFile::remove(path));
    }

    // Gone before it was finished: what was queued is dropped and the file
    // is closed when the destructor returns, no longer written.
    void writerThatGoesEarlyLeavesTheFileAlone()
    {
        const QString path = emptyFile(m_dir, QStringLiteral("abandoned.pdf"));
        {
            KAiReflowFileWriter writer(path);
            QVERIFY(writer.open());
            for (const QByteArray &part : slices(60))
                writer.write(part);
        }
        const qint64 size = QFileInfo(path).size();
        QTest::qWait(50);
        QCOMPARE(QFileInfo(path).size(), size);
        QVERIFY(QFile::remove(path));
    }

    // The file is opened as it is, not truncated: truncating even an empty
    // file marks it modified, and a file truncated and then written has
    // ext4 write it back when it is closed, on the thread that closes it.
    // A file that already holds bytes is refused and left alone.
    void openTruncatesNothing()
    {
        const QString path = emptyFile(m_dir, QStringLiteral("untouched.pdf"));
        QVERIFY(!path.isEmpty());
        const QDateTime past = QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(past, QFileDevice::FileModificationTime));
        }
        {
            KAiReflowFileWriter writer(path);
            QVERIFY(writer.open());
            QCOMPARE(QFileInfo(path).lastModified().toUTC(), past);
            writer.write("%PDF-1.7\n");
        }
        QCOMPARE(QFileInfo(path).size(), qint64(9));

        KAiReflowFileWriter second(path);
        QVERIFY(!second.open());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("%PDF-1.7\n"));
    }
};

LUMO_TEST_MAIN(TestFileWriter)
#include "tst_filewriter.moc"
