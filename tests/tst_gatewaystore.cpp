// lumo-gateway's bounds: the upload store's size limit and the expiry of its
// files (on a clock that the tests move), and the memory that reading a
// reflow request costs.
#include "options.h"
#include "reflowrequest.h"
#include "server.h"
#include "store.h"
#include "pdfpages.h"

#include <httplib.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <string>

// The heap that this thread takes while `counting` is set: glibc's malloc is
// wrapped for the whole program, but only the measuring thread counts, so
// the figure is the same on any machine. AddressSanitizer brings an
// allocator of its own, which the wrapper would bypass: there the heap is not
// counted.
#if defined(__SANITIZE_ADDRESS__)
#define LUMO_HEAP_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_HEAP_COUNTED 0
#endif
#endif
#ifndef LUMO_HEAP_COUNTED
#define LUMO_HEAP_COUNTED 1
#endif

namespace {
thread_local bool t_counting = false;
thread_local long long t_inUse = 0;
thread_local long long t_peak = 0;
} // namespace

#if LUMO_HEAP_COUNTED
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
void counted(void *block, long long sign)
{
    if (!t_counting || !block)
        return;
    t_inUse += sign * (long long)malloc_usable_size(block);
    if (t_inUse > t_peak)
        t_peak = t_inUse;
}
} // namespace

extern "C" {
void *malloc(size_t size)
{
    void *block = __libc_malloc(size);
    counted(block, 1);
    return block;
}
void *calloc(size_t count, size_t size)
{
    void *block = __libc_calloc(count, size);
    counted(block, 1);
    return block;
}
void *realloc(void *old, size_t size)
{
    counted(old, -1);
    void *block = __libc_realloc(old, size);
    counted(block ? block : old, 1);
    return block;
}
void free(void *block)
{
    counted(block, -1);
    __libc_free(block);
}
}
#endif

// The recv() calls of the whole program while `g_countingReads` is set: the
// service's reads of a request body, counted, not timed.
namespace {
std::atomic<bool> g_countingReads { false };
std::atomic<long> g_reads { 0 };
} // namespace

extern "C" ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    using Recv = ssize_t (*)(int, void *, size_t, int);
    static const Recv next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
    if (g_countingReads.load())
        ++g_reads;
    return next(fd, buffer, length, flags);
}

namespace {

QByteArray pdfWithText(const QString &text)
{
    return lumotest::makePdf({ { { QRectF(72, 72, 300, 40), text } } });
}

QByteArray uploadForm(const QByteArray &pdf, std::string *contentType)
{
    const QByteArray boundary = "----StoreTestBoundary";
    const QByteArray fsha = QCryptographicHash::hash(pdf, QCryptographicHash::Sha1).toHex();
    *contentType = "multipart/form-data; boundary=" + boundary.toStdString();
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"fsha\"\r\n\r\n" + fsha
        + "\r\n--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.pdf\"\r\n"
          "Content-Type: application/pdf\r\n\r\n"
        + pdf + "\r\n--" + boundary + "--\r\n";
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

const qint64 minute = 60 * 1000;

} // namespace

class TestGatewayStore : public QObject
{
    Q_OBJECT

private slots:
    void refusesWhatWouldPassItsLimit()
    {
        QTemporaryDir dir;
        lumogw::StoreLimits limits;
        limits.maxBytes = 250;
        lumogw::FileStore store(dir.path(), limits);
        QVERIFY(store.isValid());
        const QByteArray a(100, 'a'), b(100, 'b'), c(100, 'c');
        QString error;
        lumogw::FileStore::PutFailure failure = lumogw::FileStore::NotStored;
        QVERIFY(!store.put(a).isEmpty());
        QVERIFY(!store.put(b).isEmpty());
        QVERIFY(store.put(c, &error, &failure).isEmpty());
        QCOMPARE(failure, lumogw::FileStore::Full);
        QVERIFY2(error.startsWith(QStringLiteral("the store is full: ")), qPrintable(error));
        QVERIFY(!store.contains(lumogw::FileStore::nameFor(c)));
        // Bytes already there take no more space.
        QCOMPARE(store.put(a), lumogw::FileStore::nameFor(a));
        QCOMPARE(store.read(lumogw::FileStore::nameFor(b)), b);
    }

    void countsWhatTheDirectoryHolds()
    {
        // Another service on the same directory wrote a file: it counts.
        QTemporaryDir dir;
        lumogw::StoreLimits limits;
        limits.maxBytes = 250;
        lumogw::FileStore store(dir.path(), limits);
        const QString foreign = store.directory() + QLatin1Char('/')
            + lumogw::FileStore::nameFor("other") + QStringLiteral(".Xy12Ab");
        QVERIFY(writeFile(foreign, QByteArray(200, 'x')));
        lumogw::FileStore::PutFailure failure = lumogw::FileStore::NotStored;
        QVERIFY(store.put(QByteArray(100, 'a'), nullptr, &failure).isEmpty());
        QCOMPARE(failure, lumogw::FileStore::Full);
        QCOMPARE(store.sweep(), qint64(200));
        QVERIFY(QFile::remove(foreign));
        QVERIFY(!store.put(QByteArray(100, 'a')).isEmpty());
        QCOMPARE(store.sweep(), qint64(100));
    }

    void expiresOldFiles()
    {
        QTemporaryDir dir;
        qint64 now = QDateTime::currentMSecsSinceEpoch();
        lumogw::StoreLimits limits;
        limits.maxBytes = 250;
        limits.expiryMs = 60 * minute;
        limits.clock = [&now] { return now; };
        lumogw::FileStore store(dir.path(), limits);
        const QByteArray a(100, 'a'), b(100, 'b'), c(100, 'c');
        const QString nameA = store.put(a);
        const QString pathA = store.directory() + QLatin1Char('/') + nameA;
        now += 30 * minute;
        const QString nameB = store.put(b);
        QVERIFY(store.put(c).isEmpty()); // full

        now += 29 * minute; // a at 59 minutes
        QVERIFY(store.contains(nameA));
        now += 2 * minute; // a at 61: gone when looked up, and not served
        QVERIFY(!store.contains(nameA));
        QVERIFY(!QFile::exists(pathA));
        QFile file;
        QVERIFY(!store.open(nameA, &file));
        QCOMPARE(store.read(nameB), b); // 31 minutes old
        // Its space is free again.
        QVERIFY(!store.put(c).isEmpty());

        // Storing the same bytes again renews their life.
        now += 20 * minute; // b at 51
        QCOMPARE(store.put(b), nameB);
        now += 20 * minute; // b stored 20 minutes ago, c at 40
        QVERIFY(store.contains(nameB));
        // A sweep removes what has expired without a lookup.
        now += 30 * minute; // b at 50, c at 70
        QCOMPARE(store.sweep(), qint64(100));
        QVERIFY(!QFile::exists(store.directory() + QLatin1Char('/')
                               + lumogw::FileStore::nameFor(c)));
        now += 11 * minute;
        QCOMPARE(store.sweep(), qint64(0));
        QVERIFY(!store.contains(nameB));
    }

    void sharesOneDirectoryBetweenInstances()
    {
        // Two services on one directory (each with its own store object, as
        // in two processes), on one moving clock.
        QTemporaryDir dir;
        qint64 now = QDateTime::currentMSecsSinceEpoch();
        lumogw::StoreLimits limits;
        limits.maxBytes = 250;
        limits.expiryMs = 60 * minute;
        limits.clock = [&now] { return now; };
        lumogw::FileStore first(dir.path(), limits);
        lumogw::FileStore second(dir.path(), limits);
        const QByteArray a(100, 'a'), b(100, 'b'), c(100, 'c');
        const QString nameA = first.put(a);
        QVERIFY(!nameA.isEmpty());
        // What one stored the other serves, and so does a service started
        // later.
        QVERIFY(second.contains(nameA));
        QCOMPARE(second.read(nameA), a);
        QCOMPARE(lumogw::FileStore(dir.path(), limits).read(nameA), a);
        // The limit counts what both stored.
        now += 30 * minute;
        QVERIFY(!second.put(b).isEmpty());
        lumogw::FileStore::PutFailure failure = lumogw::FileStore::NotStored;
        QVERIFY(first.put(c, nullptr, &failure).isEmpty());
        QCOMPARE(failure, lumogw::FileStore::Full);
        // The same bytes stored by the other take no more space.
        QCOMPARE(second.put(a), nameA);
        QCOMPARE(first.sweep(), qint64(200));
        // Renewed by the second: the first finds it alive past its own
        // store's hour.
        now += 31 * minute; // a stored 31 minutes ago, 61 after the first stored it
        QVERIFY(first.contains(nameA));
        // Whichever finds a file expired removes it, for both.
        now += 30 * minute; // a at 61, b at 61
        QVERIFY(!first.contains(nameA));
        QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/files/") + nameA));
        QVERIFY(!second.contains(nameA));
        QCOMPARE(second.sweep(), qint64(0));
        QVERIFY(!first.contains(lumogw::FileStore::nameFor(b)));
        QVERIFY(!first.put(c).isEmpty());
    }

    void storesTheSameBytesFromTwoInstancesAtOnce()
    {
        // Two services store the same upload again and again while a third
        // reads it: no write collides with the other, and a read gets the
        // whole file or nothing.
        QTemporaryDir dir;
        lumogw::FileStore first(dir.path()), second(dir.path()), reader(dir.path());
        QByteArray bytes(1 << 20, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + i / 4096);
        const QString name = lumogw::FileStore::nameFor(bytes);
        std::atomic<int> failed { 0 };
        const auto store = [&](lumogw::FileStore &store) {
            for (int i = 0; i < 40; ++i) {
                // Removed by hand now and then, so that each writes anew.
                if (i % 2 == 0)
                    QFile::remove(store.directory() + QLatin1Char('/') + name);
                if (store.put(bytes) != name)
                    ++failed;
            }
        };
        std::thread a([&] { store(first); });
        std::thread b([&] { store(second); });
        int partial = 0;
        for (int i = 0; i < 200; ++i) {
            const QByteArray got = reader.read(name);
            if (!got.isEmpty() && got != bytes)
                ++partial;
        }
        a.join();
        b.join();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(partial, 0);
        QCOMPARE(reader.read(name), bytes);
        // Nothing left behind under a temporary name.
        QCOMPARE(QDir(reader.directory()).entryList(QDir::Files | QDir::Hidden), QStringList { name });
    }

    void servesOnlyStoredFiles_data()
    {
        QTest::addColumn<QString>("kind");
        // What a write killed half-way leaves: the temporary name only.
        QTest::newRow("half-written file") << QStringLiteral("temporary");
        QTest::newRow("link to a file outside") << QStringLiteral("link");
        QTest::newRow("directory of that name") << QStringLiteral("directory");
        QTest::newRow("upper-case name") << QStringLiteral("upper");
        QTest::newRow("nothing there") << QStringLiteral("none");
    }

    void servesOnlyStoredFiles()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        lumogw::FileStore store(dir.path());
        const QByteArray bytes("%PDF-1.4 not stored here");
        QString name = lumogw::FileStore::nameFor(bytes);
        const QString path = store.directory() + QLatin1Char('/') + name;
        const QString outside = dir.path() + QStringLiteral("/outside.pdf");
        QVERIFY(writeFile(outside, bytes));
        if (kind == QLatin1String("temporary")) {
            QVERIFY(writeFile(path + QStringLiteral(".Qa7Zt1"), bytes.left(8)));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(outside, path));
        } else if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("upper")) {
            name = name.toUpper().replace(QStringLiteral(".PDF"), QStringLiteral(".pdf"));
            QVERIFY(writeFile(store.directory() + QLatin1Char('/') + name, bytes));
        }
        QVERIFY(!store.contains(name));
        QVERIFY(store.read(name).isEmpty());
        QFile file;
        QVERIFY(!store.open(name, &file));
        // Storing the bytes puts a file in place of what was there (a link
        // is replaced, not written through).
        if (kind != QLatin1String("directory") && kind != QLatin1String("upper")) {
            QCOMPARE(store.put(bytes), lumogw::FileStore::nameFor(bytes));
            QCOMPARE(store.read(lumogw::FileStore::nameFor(bytes)), bytes);
            QVERIFY(!QFileInfo(path).isSymLink());
        }
    }

    void answersUploadsPastTheLimitWith507()
    {
        const QByteArray first = pdfWithText(QStringLiteral("first"));
        const QByteArray second = pdfWithText(QStringLiteral("second"));
        const QByteArray third = pdfWithText(QStringLiteral("third"));
        QTemporaryDir dir;
        lumogw::GatewayOptions options;
        options.port = 0;
        options.dataDir = dir.path();
        options.storeLimitBytes = first.size() + second.size() + third.size() / 2;
        options.log = [](const QString &) {};
        lumogw::GatewayServer server(options);
        QVERIFY(server.listen());
        server.start();
        httplib::Client client("127.0.0.1", server.port());

        QStringList urls;
        for (const QByteArray &pdf : { first, second, third, first }) {
            std::string type;
            const QByteArray form = uploadForm(pdf, &type);
            const auto res = client.Post("/upload", form.toStdString(), type.c_str());
            QVERIFY(res);
            const QJsonObject answer
                = QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object();
            if (pdf == third) {
                QCOMPARE(res->status, 507);
                QVERIFY2(answer.value(QStringLiteral("msg"))
                             .toString()
                             .startsWith(QStringLiteral("the store is full: ")),
                         res->body.c_str());
            } else {
                QCOMPARE(res->status, 200);
                urls << answer.value(QStringLiteral("url")).toString();
            }
        }
        QCOMPARE(urls.at(2), urls.at(0)); // stored again, in the space it had
        // What was stored is still served.
        for (int i = 0; i < 2; ++i) {
            const auto res = client.Get(QUrl(urls.at(i)).path().toStdString());
            QVERIFY(res);
            QCOMPARE(res->status, 200);
            QCOMPARE(QByteArray::fromStdString(res->body), i == 0 ? first : second);
        }
    }

    void readsAnUploadInLargePieces()
    {
        // cpp-httplib asks for 4 KiB at a time; the service read each of
        // those from the socket after a poll(): 256 reads (and as many
        // polls) for every MiB.
        QTemporaryDir dir;
        lumogw::GatewayOptions options;
        options.port = 0;
        options.dataDir = dir.path();
        options.log = [](const QString &) {};
        lumogw::GatewayServer server(options);
        QVERIFY(server.listen());
        server.start();

        const QByteArray pdf = pdfWithText(QStringLiteral("large")) + QByteArray(1 << 20, '%');
        std::string type;
        QByteArray form = uploadForm(pdf, &type);
        // A wrong SHA-1: the whole body is read and hashed, then refused.
        const int at = form.indexOf("\r\n\r\n") + 4;
        form.replace(at, 40, QByteArray(40, '0'));
        const QByteArray request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            + QByteArray::fromStdString(type) + "\r\nContent-Length: "
            + QByteArray::number(form.size()) + "\r\nConnection: close\r\n\r\n" + form;

        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        g_reads = 0;
        g_countingReads = true;
        for (int sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent),
                                     MSG_NOSIGNAL);
            QVERIFY(n > 0);
            sent += int(n);
        }
        QByteArray answer;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) // read(): not counted
            answer.append(buffer, int(n));
        g_countingReads = false;
        ::close(fd);
        QVERIFY2(answer.startsWith("HTTP/1.1 400"), answer.left(200).constData());
        QVERIFY2(answer.contains("does not match the file"), answer.constData());
        // About 1 MiB in pieces of up to 256 KiB: a few reads, however the
        // bytes arrive (loopback hands them over 64 KiB at a time at least).
        QVERIFY2(g_reads.load() <= 64, qPrintable(QString::number(g_reads.load())));
    }

    void readsARequestIntoWhatItUses_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<double>("most"); // of the peak heap, in times the body's size

        const QByteArray url = "http://127.0.0.1:1/files/" + QByteArray(40, '0') + ".pdf";
        const QByteArray head = "{\"pdf_url\":\"" + url + "\",\"pdf_saved_url\":\"" + url + "\",";
        const QByteArray run = "{\"content\":\"word \",\"font\":\"Helvetica\",\"font_size\":"
                               "\"12.0\",\"bold\":false,\"color\":\"#000000\",\"align\":\"left\"}";
        QByteArray runs = run;
        while (runs.size() < 15000)
            runs += ',' + run;
        QByteArray record = "{\"index\":0,\"bbox\":[72,80,300,100],\"ori_texts\":[" + runs
            + "],\"new_texts\":[" + run + "]}";
        QByteArray records = record;
        for (int i = 1; i < 64; ++i)
            records += ',' + record;
        QTest::newRow("64 records of many styled runs")
            << QByteArray(head + "\"modify\":[" + records + "]}") << 4.0;

        // What the request does not hold is read, not kept.
        QByteArray numbers = "0";
        while (numbers.size() < 1000000)
            numbers += ",0";
        QTest::newRow("a large array under a key of no use")
            << QByteArray(head + "\"extra\":[" + numbers + "],\"modify\":[" + record + "]}")
            << 0.5;
    }
    void readsARequestIntoWhatItUses()
    {
        if (!LUMO_HEAP_COUNTED)
            QSKIP("the sanitizer's allocator is not counted");
        QFETCH(QByteArray, body);
        QFETCH(double, most);
        lumogw::ReflowRequest request;
        lumogw::RequestError error;
        t_inUse = t_peak = 0;
        t_counting = true;
        const bool ok = lumogw::parseReflowRequest(body, &request, &error);
        t_counting = false;
        QVERIFY2(ok, qPrintable(error.message));
        QVERIFY(!request.records.isEmpty());
        QVERIFY2(double(t_peak) <= most * body.size(),
                 qPrintable(QStringLiteral("%1 bytes at the peak for a body of %2")
                                .arg(t_peak)
                                .arg(body.size())));
    }
};

QTEST_MAIN(TestGatewayStore)
#include "tst_gatewaystore.moc"
