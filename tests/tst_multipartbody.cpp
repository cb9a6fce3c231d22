// The streamed upload form and the background digest: the device must give
// exactly the bytes of the form that the upload stage builds in memory.
#include "service/multipartbody.h"
#include "worker/worker.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QTemporaryDir>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtTest/QtTest>

using namespace lumoai;

namespace {

// Multiplies the index by a 32-bit constant, lets the product wrap at 2^32 and keeps its top byte.
// The constant is 0x9E3779B1, so the indexes 0, 1 and 2 give 0x00, 0x9E and 0x3C. A byte depends
// on its index alone: equal sizes give equal pages, and a moved or lost byte shows in a
// comparison.
QByteArray pageBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((uint(i) * 2654435761u) >> 24);
    return bytes.left(size);
}

// Opening with WriteOnly empties a file that is already there, so a rewrite leaves no old tail.
// The QFile goes out of scope on return, which flushes and closes it, so callers can read the file
// at once. An empty array counts as written, since write() then returns 0.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Reads the whole device in slices of an odd size, as a network module does.
QByteArray readInSlices(QIODevice &device, int slice)
{
    QByteArray all;
    for (;;) {
        // read() gives an empty array both at the end and on an error, so callers compare the
        // length too.
        const QByteArray piece = device.read(slice);
        if (piece.isEmpty())
            break;
        all += piece;
    }
    return all;
}

QString sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace

class MultipartBodyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytesMatchTheStageForm_data();
    void bytesMatchTheStageForm();
    void rewindGivesTheSameBytes();
    void fileShorterThanDeclaredFails();
    void digestArrivesLaterOnTheCallingThread_data();
    void digestArrivesLaterOnTheCallingThread();
    void digestOfMissingFileIsInvalid();
    void destroyedContextGetsNoDigest();
    void digestPostedToAContextThatGoesIsDropped();
    void smallFilesAreHashedNowUnlessAHasherIsSet();
    void readAheadGivesOnlyAFinishedUnchangedPage();

private:
    // Shared by the tests and removed with the test object. Each test function uses file names of
    // its own; none.pdf and absent.pdf are never written and so serve as missing files.
    QTemporaryDir m_dir;
};

void MultipartBodyTest::bytesMatchTheStageForm_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("fileName");
    // The page's bytes given in memory rather than read from its file.
    QTest::addColumn<bool>("inMemory");

    QTest::newRow("empty") << 0 << QStringLiteral("ai_reflow_pre_1.pdf") << false;
    QTest::newRow("small") << 15 << QStringLiteral("ai_reflow_post_1.pdf") << false;
    QTest::newRow("small, in memory") << 15 << QStringLiteral("ai_reflow_post_1.pdf") << true;
    // 1048583 bytes. The name holds quotes and characters of two and three UTF-8 bytes, which the
    // expected form carries as they are, without escapes.
    QTest::newRow("1 MiB and a bit, UTF-8 name")
        << (1 << 20) + 7 << QStringLiteral("Grüße \"ü\" 世界.pdf") << false;
    QTest::newRow("1 MiB and a bit, UTF-8 name, in memory")
        << (1 << 20) + 7 << QStringLiteral("Grüße \"ü\" 世界.pdf") << true;
}

void MultipartBodyTest::bytesMatchTheStageForm()
{
    QFETCH(int, size);
    QFETCH(QString, fileName);
    QFETCH(bool, inMemory);

    const QByteArray data = pageBytes(size);
    const QString path = m_dir.filePath(QStringLiteral("page.pdf"));
    // In memory, no file is read: there is none.
    QVERIFY(inMemory ? !QFile::exists(path) || QFile::remove(path) : writeFile(path, data));
    const QString fsha = sha1Hex(data);
    // Four dashes belong to the boundary itself. In the form each delimiter puts two more in
    // front, hence the six in the literals below, and the last one also ends in two.
    const QByteArray boundary = "----AiReflowBoundary1734567890123";

    // The form, byte by byte, as the upload endpoint reads it.
    const QByteArray expected = "------AiReflowBoundary1734567890123\r\n"
                                "Content-Disposition: form-data; name=\"fsha\"\r\n\r\n"
        + fsha.toLatin1()
        + "\r\n"
          "------AiReflowBoundary1734567890123\r\n"
          "Content-Disposition: form-data; name=\"file\"; filename=\""
        + fileName.toUtf8()
        + "\"\r\n"
          "Content-Type: application/pdf\r\n\r\n"
        + data
        + "\r\n"
          "------AiReflowBoundary1734567890123--\r\n";

    KAiReflowMultipartBody fromFile(path, fileName, fsha.toLatin1(), size, boundary);
    KAiReflowMultipartBody fromMemory(data, fileName, fsha.toLatin1(), boundary);
    KAiReflowMultipartBody &body = inMemory ? fromMemory : fromFile;
    QVERIFY2(body.open(QIODevice::ReadOnly), qPrintable(body.errorString()));
    QCOMPARE(body.contentType(),
             QStringLiteral("multipart/form-data; boundary=----AiReflowBoundary1734567890123"));
    QCOMPARE(body.size(), qint64(expected.size()));
    QVERIFY(!body.isSequential());
    // The first slice already covers the form's head and the start of a large page, so a slice can
    // ask for bytes on both sides of a border between parts.
    const QByteArray produced = readInSlices(body, 4093);
    QCOMPARE(produced.size(), expected.size());
    if (size < 256)
        QCOMPARE(produced, expected);
    else
        QVERIFY(produced == expected);
    QVERIFY(body.atEnd());

    // Its own boundary has the stage's form: the prefix and the time in
    // milliseconds when the body was made.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    KAiReflowMultipartBody fresh(path, fileName, fsha.toLatin1(), size);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(fresh.boundary().startsWith("----AiReflowBoundary"));
    // "----AiReflowBoundary" is 4 + 16 = 20 characters, so the digits start at index 20. Text that
    // is no number converts to 0, which lies before the bracket and fails. Reading the clock on
    // both sides spares a guess at a tolerance.
    const qint64 made = fresh.boundary().mid(20).toLongLong();
    QVERIFY(made >= before && made <= after);
}

void MultipartBodyTest::rewindGivesTheSameBytes()
{
    const QByteArray data = pageBytes(300 * 1024);
    const QString path = m_dir.filePath(QStringLiteral("rewind.pdf"));
    QVERIFY(writeFile(path, data));
    const QByteArray fsha = sha1Hex(data).toLatin1();
    KAiReflowMultipartBody fromFile(path, QStringLiteral("rewind.pdf"), fsha, data.size());
    KAiReflowMultipartBody fromMemory(data, QStringLiteral("rewind.pdf"), fsha);
    for (KAiReflowMultipartBody *body : { &fromFile, &fromMemory }) {
        QVERIFY(body->open(QIODevice::ReadOnly));
        const QByteArray first = readInSlices(*body, 16384);
        // A read that failed midway would let the later comparisons agree on a cut body; the
        // declared size rules that out.
        QCOMPARE(first.size(), int(body->size()));
        // Sent again (a resend or a followed redirect): from the start, and
        // from the middle of the page.
        QVERIFY(body->seek(0));
        QCOMPARE(readInSlices(*body, 10000), first);
        QVERIFY(body->seek(first.size() / 2));
        QCOMPARE(readInSlices(*body, 777), first.mid(first.size() / 2));
        QVERIFY(!body->seek(first.size() + 1));
    }
}

void MultipartBodyTest::fileShorterThanDeclaredFails()
{
    const QByteArray data = pageBytes(50000);
    const QString path = m_dir.filePath(QStringLiteral("shrunk.pdf"));
    QVERIFY(writeFile(path, data));
    // The file has 50000 bytes and the body is told 51000. open() still succeeds: the shortage
    // shows once reading gets there.
    KAiReflowMultipartBody body(path, QStringLiteral("shrunk.pdf"), sha1Hex(data).toLatin1(),
                                data.size() + 1000);
    QVERIFY(body.open(QIODevice::ReadOnly));
    QByteArray buffer(int(body.size()), Qt::Uninitialized);
    qint64 got = 0;
    qint64 last = 0;
    // Short reads add up in the buffer. Had the whole form come, the room left would be 0 and
    // read() would return 0, which the check for -1 tells from a failure.
    while ((last = body.read(buffer.data() + got, buffer.size() - got)) > 0)
        got += last;
    // The declared length cannot be met: a read fails rather than ending.
    QCOMPARE(last, qint64(-1));
    QVERIFY(got < body.size());
    QVERIFY(!body.errorString().isEmpty());

    KAiReflowMultipartBody missing(m_dir.filePath(QStringLiteral("none.pdf")),
                                   QStringLiteral("none.pdf"), "x", 1);
    QVERIFY(!missing.open(QIODevice::ReadOnly));
}

void MultipartBodyTest::digestArrivesLaterOnTheCallingThread_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("3 MiB and a bit") << 3 * 1024 * 1024 + 11;
}

void MultipartBodyTest::digestArrivesLaterOnTheCallingThread()
{
    QFETCH(int, size);
    const QByteArray data = pageBytes(size);
    const QString path = m_dir.filePath(QStringLiteral("hash.pdf"));
    QVERIFY(writeFile(path, data));

    QObject context;
    int calls = 0;
    AiReflowFileDigest got;
    bool onCallingThread = false;
    hashFileInBackground(path, &context, [&](const AiReflowFileDigest &digest) {
        ++calls;
        got = digest;
        onCallingThread = QThread::currentThread() == context.thread();
    });
    // No event has run since the call, so even the empty file's digest cannot have come yet;
    // QTRY_COMPARE below turns the event loop that delivers it.
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);
    QVERIFY(onCallingThread);
    QVERIFY(got.isValid());
    QCOMPARE(QString::fromLatin1(got.fsha), sha1Hex(data));
    QCOMPARE(got.size, qint64(size));
    QTest::qWait(50);
    QCOMPARE(calls, 1);
}

// An unreadable file is still answered, once, with an invalid digest, so a caller that waits for
// the answer is not left hanging.
void MultipartBodyTest::digestOfMissingFileIsInvalid()
{
    QObject context;
    int calls = 0;
    AiReflowFileDigest got;
    got.size = 99;
    hashFileInBackground(m_dir.filePath(QStringLiteral("absent.pdf")), &context,
                         [&](const AiReflowFileDigest &digest) {
                             ++calls;
                             got = digest;
                         });
    QTRY_COMPARE(calls, 1);
    QVERIFY(!got.isValid());
    QVERIFY(got.fsha.isEmpty());
}

void MultipartBodyTest::destroyedContextGetsNoDigest()
{
    const QString path = m_dir.filePath(QStringLiteral("gone.pdf"));
    QVERIFY(writeFile(path, pageBytes(8 * 1024 * 1024)));
    auto calls = std::make_shared<int>(0);
    {
        QObject context;
        const AiReflowHashCancel cancel = hashFileInBackground(
            path, &context, [calls](const AiReflowFileDigest &) { ++*calls; });
        cancel->store(true);
    }
    // First the pool finishes, then the event loop gets 50 ms to deliver whatever the task posted;
    // in the other order a late post would be missed.
    QThreadPool::globalInstance()->waitForDone(5000);
    QTest::qWait(50);
    QCOMPARE(*calls, 0);

}

// The hash is done and its answer already posted when the context goes:
// the answer goes with it.
void MultipartBodyTest::digestPostedToAContextThatGoesIsDropped()
{
    const QString path = m_dir.filePath(QStringLiteral("posted.pdf"));
    QVERIFY(writeFile(path, pageBytes(4096)));
    auto calls = std::make_shared<int>(0);
    {
        QObject context;
        hashFileInBackground(path, &context,
                             [calls](const AiReflowFileDigest &) { ++*calls; });
        // No event loop runs meanwhile, so the answer waits in the queue.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
    }
    QTest::qWait(50);
    QCOMPARE(*calls, 0);
}

void MultipartBodyTest::smallFilesAreHashedNowUnlessAHasherIsSet()
{
    for (const int size : { 1, 100 * 1024 + 3, int(maxInlineHashBytes) }) {
        const QByteArray data = pageBytes(size);
        const AiReflowFileDigest digest = digestOf(data);
        QCOMPARE(QString::fromLatin1(digest.fsha), sha1Hex(data));
        QCOMPARE(digest.size, qint64(size));
    }

    QVERIFY(mayHashPageFileNow(maxInlineHashBytes));
    QVERIFY(!mayHashPageFileNow(maxInlineHashBytes + 1));
    // A hasher put in place decides when every digest comes.
    setPageFileHasher([](const QString &, QObject *,
                         std::function<void(const AiReflowFileDigest &)>) {
        return std::make_shared<std::atomic_bool>(false);
    });
    QVERIFY(!mayHashPageFileNow(1));
    // The hasher is set through a free function and so lasts beyond this block; an empty function
    // takes it away again.
    setPageFileHasher({});
    QVERIFY(mayHashPageFileNow(1));
}

// The read-ahead hands over its page once, and only when its task has
// finished with the file as it still is; otherwise the stage reads itself.
void MultipartBodyTest::readAheadGivesOnlyAFinishedUnchangedPage()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const QString path = m_dir.filePath(QStringLiteral("ahead.pdf"));
    const QByteArray data = pageBytes(40000);
    QVERIFY(writeFile(path, data));
    {
        KAiReflowPageReadAhead ahead(path);
        // Waits for the read itself, without turning the event loop: take() needs no posted event
        // to find the page.
        QVERIFY(pool->waitForDone(10000));
        const std::optional<KAiReflowPageReadAhead::Page> page = ahead.take();
        QVERIFY(page);
        QVERIFY(page->bytes == data);
        QCOMPARE(QString::fromLatin1(page->digest.fsha), sha1Hex(data));
        QCOMPARE(page->digest.size, qint64(data.size()));
        QVERIFY(!ahead.take());
    }
    {
        // Written again after it was read.
        KAiReflowPageReadAhead ahead(path);
        QVERIFY(pool->waitForDone(10000));
        // One byte longer than before, so the size differs even where the file's time stamp is too
        // coarse to show the second write.
        QVERIFY(writeFile(path, pageBytes(40001)));
        QVERIFY(!ahead.take());
    }
    {
        // Not read yet: every pool thread is busy.
        QSemaphore release;
        const int threads = pool->maxThreadCount();
        // One blocked task per pool thread leaves the read-ahead waiting in the queue. The tasks
        // hold a reference to the semaphore, so it has to outlive them: release() hands out one
        // permit for each, and waitForDone() sees them end.
        for (int i = 0; i < threads; ++i)
            pool->start([&release] { release.acquire(); });
        KAiReflowPageReadAhead ahead(path);
        QVERIFY(!ahead.take());
        release.release(threads);
        QVERIFY(pool->waitForDone(10000));
        // Asking too early used up the one chance: the page that has been read since is not handed
        // over.
        QVERIFY(!ahead.take());
    }
}

QTEST_GUILESS_MAIN(MultipartBodyTest)
#include "tst_multipartbody.moc"
