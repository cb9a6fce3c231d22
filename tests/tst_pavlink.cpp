// The network module, loaded as the host loads it and driven against the
// loopback fixture.
#include "httpfixture.h"
#include "pavlink/pavlink.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QLibrary>
#include <QtCore/QLoggingCategory>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <QtTest/QtTest>

#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using lumotest::HttpAnswer;
using lumotest::HttpFixture;
using lumotest::RecordedRequest;

namespace {

// What the completion callback of one request saw.
struct Outcome
{
    // Counts the calls instead of noting that one came, because the tests check for exactly one
    // completion and, after a release or a destroyed owner, for none.
    int calls = 0;
    // Neither -1 can come from a completion the tests expect: 0 stands for no transfer error, and
    // a status of 0 for an answer that never came. A -1 left here therefore means that the
    // callback did not run.
    int error = -1;
    int status = -1;
    QByteArray body;
    QString errorString;
    // Starts true and is then only combined with "and", so a single call on the wrong thread
    // leaves it false for good. It is also true if no call came, so it says something only
    // together with `calls`.
    bool onOwnerThread = true;
};

// The callback holds the outcome through a shared pointer. The manager may keep the callback after
// the test function has returned, and a reference to a local would dangle then.
AiNetworkCallback recordInto(const std::shared_ptr<Outcome> &outcome)
{
    return [outcome](INetworkReply *reply) {
        ++outcome->calls;
        outcome->error = reply->error();
        outcome->status = reply->httpStatus();
        outcome->body = reply->readAll();
        outcome->errorString = reply->errorString();
        // The owners in these tests live on the application's main thread, so that is the thread a
        // completion has to arrive on.
        outcome->onOwnerThread
            = outcome->onOwnerThread && QThread::currentThread() == qApp->thread();
    };
}

// What the data handler of one unbuffered request saw.
struct Stream
{
    int deliveries = 0;
    QByteArray bytes;
    // The longest single piece, for the tests that bound how much of an answer may be handed over
    // at once.
    int largest = 0;
    bool repeated = false;
};

// Reads twice in one call. The first read takes what there is; the second has to come back empty,
// since no event runs between the two. Bytes it did return would set `repeated` and would not be
// added to `bytes`.
AiNetworkCallback collectInto(const std::shared_ptr<Stream> &stream)
{
    return [stream](INetworkReply *reply) {
        ++stream->deliveries;
        const QByteArray piece = reply->readAvailable();
        stream->bytes += piece;
        stream->largest = qMax(stream->largest, piece.size());
        // What was handed out once is never handed out again.
        stream->repeated = stream->repeated || !reply->readAvailable().isEmpty();
    };
}

// Each chunk differs from the next in number, length and letter, so a lost, doubled or swapped one
// changes the joined bytes. Chunk 0 is "chunk-0", 100 times 'a' and a line feed, 108 bytes; chunk
// 1 has 101 times 'b' and is 109 bytes long.
QList<QByteArray> numberedChunks(int count)
{
    QList<QByteArray> chunks;
    for (int i = 0; i < count; ++i)
        chunks.append("chunk-" + QByteArray::number(i) + QByteArray(100 + i, char('a' + i)) + '\n');
    return chunks;
}

// The body a client has to end up with when the chunks come through whole and in order, without
// the framing around them.
QByteArray joined(const QList<QByteArray> &chunks)
{
    QByteArray all;
    for (const QByteArray &chunk : chunks)
        all += chunk;
    return all;
}

HttpAnswer slowAnswer()
{
    HttpAnswer answer = HttpAnswer::text(200, "late\n");
    // Ten seconds outlast the 5 s that QTRY_COMPARE waits unless told otherwise, so a request to
    // such a route stays open until the test ends it. Should it be answered after all, it
    // completes without an error, which the tests' error checks notice.
    answer.delayMs = 10000;
    return answer;
}

// Makes Qt trust one more certificate for as long as it lives.
class TrustedCertificate
{
public:
    // Qt's default TLS configuration belongs to the whole process. It is saved first and put back
    // by the destructor, so an object of this class has to be made before the request that needs
    // it and has to outlive the transfer. One certificate's trust then does not leak into the next
    // test.
    explicit TrustedCertificate(const QByteArray &pem)
        : m_original(QSslConfiguration::defaultConfiguration())
    {
        // Works on a copy, since the destructor needs the saved configuration unchanged. The
        // certificate is added to the authorities already trusted and does not replace them.
        QSslConfiguration trusting = m_original;
        trusting.addCaCertificates(QSslCertificate::fromData(pem));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustedCertificate() { QSslConfiguration::setDefaultConfiguration(m_original); }
    // A copy would put the saved configuration back a second time, possibly while the first object
    // is still meant to be in force.
    TrustedCertificate(const TrustedCertificate &) = delete;
    TrustedCertificate &operator=(const TrustedCertificate &) = delete;

private:
    const QSslConfiguration m_original;
};

// A device that can only be read front to back, as a pipe or a generator is.
class SequentialBuffer final : public QIODevice
{
public:
    // Opens itself, so a test can pass the new object straight to setBodyDevice(); the QBuffers
    // elsewhere have to be opened by hand.
    explicit SequentialBuffer(const QByteArray &data) : m_data(data) { open(ReadOnly); }
    bool isSequential() const override { return true; }
    // QIODevice may have taken bytes from readData() into a buffer of its own before anyone asked
    // for them. The base class counts those and the first term counts what is still here; leaving
    // out either would make the device look drained too early.
    qint64 bytesAvailable() const override
    {
        return m_data.size() - m_position + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // At its end for good, as a closed pipe is.
        if (m_position == m_data.size())
            return -1;
        // At least 1 when the caller asks for anything, because the end was dealt with above. A 0
        // would mean "nothing yet" for a sequential device and leave a reader waiting for a signal
        // that does not come.
        const qint64 count = qMin<qint64>(maxSize, m_data.size() - m_position);
        memcpy(data, m_data.constData() + m_position, size_t(count));
        m_position += count;
        return count;
    }
    // Read-only: QIODevice declares this pure virtual, so it has to exist, and -1 reports the
    // failure.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    // Moves forward only, in readData(). Bytes given out once cannot be had again, which is why a
    // request with this body cannot be repeated.
    qint64 m_position = 0;
};

// The top byte of index times constant modulo 2^32, starting 0x00, 0x9E, 0x3C. The body holds zero
// bytes and values above 0x7F, so treating it as text would damage it, and each byte depends on
// its index, so pieces in the wrong order do not compare equal.
QByteArray patterned(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((uint(i) * 2654435761u) >> 24);
    return bytes;
}

// Lets queued events run, long enough for a completion that should not come.
void settle()
{
    // A second completion would come from a queued event or a timer, and neither runs while the
    // thread merely sleeps; qWait() turns the event loop meanwhile.
    QTest::qWait(100);
}

// A server on a thread of its own that answers one request with a body with
// `answer` as fast as the socket takes it, so that the answer piles up
// faster than the client reads it, as a hostile server's does.
class FloodServer
{
public:
    // Does the socket work on the caller's thread and hands over to a thread of its own once
    // listening has begun. By the time the constructor returns, a client can connect and the
    // kernel queues it, even if serve() has not reached accept().
    explicit FloodServer(const QByteArray &answer)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() below reads back
        // which.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // On a failure the object stays without a thread and with port 0. The destructor copes
        // with that, because a thread that was never started is not joinable.
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // The answer is captured by value, so the thread does not depend on the caller's array.
        // `this` is captured too, which is why the class cannot be copied and why the destructor
        // has to wait.
        m_thread = std::thread([this, answer] { serve(answer); });
    }
    // The thread is joined before the listener is closed: serve() still polls and accepts on that
    // descriptor, and after a close its number could belong to something else. The wait ends when
    // the client closes its side, or when a poll in readable() runs out after 20 s.
    ~FloodServer()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    FloodServer(const FloodServer &) = delete;
    FloodServer &operator=(const FloodServer &) = delete;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/v1/reflow").arg(m_port); }

private:
    // Backstops for a client that never comes or never closes.
    static bool readable(int fd) { pollfd p { fd, POLLIN, 0 }; return ::poll(&p, 1, 20000) == 1; }

    // Takes one connection, reads the request, sends the answer, closes its sending side and then
    // reads on until the client closes. Each early return leaves only the listener open, which the
    // destructor closes.
    void serve(const QByteArray &answer)
    {
        if (!readable(m_listener))
            return;
        const int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0)
            return;
        QByteArray request;
        char buffer[4096];
        // Finds the end of the request by its text instead of parsing a length: an empty line
        // followed by the body "{}". The test therefore has to post exactly that body, or this
        // loop waits until the poll gives up.
        while (!request.contains("\r\n\r\n{}") && readable(connection)) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, int(got));
        }
        qint64 sent = 0;
        while (sent < answer.size()) {
            // send() may take only part, so the rest is offered again from `sent` on. The socket
            // blocks once the kernel's buffers are full, which paces the thread by the client.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process.
            const ssize_t put = ::send(connection, answer.constData() + sent,
                                       size_t(answer.size() - sent), MSG_NOSIGNAL);
            // The client gave up on it.
            if (put <= 0)
                break;
            sent += put;
        }
        ::shutdown(connection, SHUT_WR);
        // Reads whatever else comes until the client closes. Closing a socket with unread input
        // makes TCP send a reset, and that could throw away the part of the answer the client has
        // not read yet.
        while (readable(connection) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(connection);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

} // namespace

class PavlinkTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these three by name: initTestCase() once at the start, init() and cleanup()
    // around each test function and, where there is a data table, around each of its rows. So a
    // row starts with a new fixture and a new manager.
    void initTestCase();
    void init();
    void cleanup();

    void createRequestAcceptsOnlyAbsoluteHttpUrls_data();
    void createRequestAcceptsOnlyAbsoluteHttpUrls();
    void sendRefusesRequestsItCannotStart();
    void requestArrivesExactly_data();
    void requestArrivesExactly();
    void unsafeHeadersAreLeftOut();
    void everyStatusCompletesOnce_data();
    void everyStatusCompletesOnce();
    void redirectIsFollowed();
    void concurrentRequestsKeepTheirCallbacks();
    void networkFailuresCompleteOnceWithError_data();
    void networkFailuresCompleteOnceWithError();
    void timeoutEndsASilentTransfer();
    void timeoutSparesAStreamThatKeepsSending();
    void abortCompletesLaterOnce();
    void abortInsideDataHandlerEndsDeliveries();
    void releaseSilencesOpenRequests();
    void releaseInsideCallbackIsSafe();
    void destroyedOwnerGetsNoCallback_data();
    void destroyedOwnerGetsNoCallback();
    void ownerOnAnotherThreadIsRefused();
    void streamingDeliversWholeBodyToReplyHandler();
    void unbufferedBodyArrivesInPieces_data();
    void unbufferedBodyArrivesInPieces();
    void replacingDataHandlerEndsDeliveries_data();
    void replacingDataHandlerEndsDeliveries();
    void proxyCarriesCredentials();
    void proxyAppliesToRequestsCreatedAfterwards();
    void proxyRefusingCredentialsEndsTheRequest();
    void logsCarryNoSecrets();
    void tlsGoesThroughAProxyTunnel();
    void untrustedCertificateIsRefused_data();
    void untrustedCertificateIsRefused();
    void redirectToLessSafeUrlIsRefused();
    void redirectOfRequestWithBody_data();
    void redirectOfRequestWithBody();
    void requestsWithBodyKeepTheirConnection();
    void requestGoesOutInsideSend_data();
    void requestGoesOutInsideSend();
    void abortRightAfterSend_data();
    void abortRightAfterSend();
    void keptConnectionClosedByTheServer_data();
    void abortedAnswerStopsTheServer();
    void keptConnectionClosedByTheServer();
    void streamedBodyArrivesExactly_data();
    void streamedBodyArrivesExactly();
    void streamedBodyEndingEarlyFails();
    void uploadOverTlsArrivesWhole_data();
    void uploadOverTlsArrivesWhole();
    void answerToRequestWithBody_data();
    void answerToRequestWithBody();
    void malformedAnswerFails_data();
    void malformedAnswerFails();
    void lenientAnswerIsRead_data();
    void lenientAnswerIsRead();
    void hostileAnswerLeavesTheThreadFree_data();
    void hostileAnswerLeavesTheThreadFree();

private:
    // The manager keeps what it creates: a request that is never sent goes with it. The result is
    // null if the URL is refused, so tests check it before using it.
    AiNetworkRequest *request(const QString &path)
    {
        return m_manager->createRequest(m_server->url(path));
    }
    // Sends `body` to `url` as a POST and records its completion; null when
    // the request was not made or not started.
    std::shared_ptr<Outcome> post(const QString &url, const QByteArray &body,
                                  const QString &contentType, bool buffered = true)
    {
        // Sets up the whole request before send(), because a request is used up once it has been
        // sent. A null result tells "never started" apart from an outcome whose `calls` is still
        // 0, which means "started, not finished yet".
        AiNetworkRequest *req = m_manager->createRequest(url);
        if (!req)
            return nullptr;
        req->setMethod(pavlink::MethodPost);
        req->setBody(body, contentType);
        req->setBuffered(buffered);
        auto outcome = std::make_shared<Outcome>();
        // The handle of a started request is positive, and 0 means refused. Callers of post() that
        // need no abort do without the handle.
        if (m_manager->send(req, this, recordInto(outcome)) <= 0)
            return nullptr;
        return outcome;
    }

    // Posts "body" to a server of the test's own that says `answer` once the
    // request is in, then closes; the completion once it has come.
    Outcome answeredWith(const QByteArray &answer)
    {
        // The server is a local of this method, and its sockets are its children. The lambda's
        // reference to `received` stays valid because the waiting below is done before either
        // goes. An outcome with `calls` at 0 is returned if anything fails to start, so the
        // callers' check for one call fails.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost))
            return Outcome();
        QByteArray received;
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [&received, socket, answer] {
                received += socket->readAll();
                // The request may come in several reads. Answering before the body is in would
                // test an early answer instead of a malformed one, so the empty line with "body"
                // behind it has to have arrived.
                if (!received.contains("\r\n\r\nbody"))
                    return;
                socket->write(answer);
                // Lets the bytes just written go out first and then closes. For an empty answer
                // nothing precedes the close, which makes the row "closed without answer".
                socket->disconnectFromHost();
            });
        });
        const auto outcome = post(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort()),
                                  "body", QStringLiteral("text/plain"));
        // Waits at most 5 s for the first completion; the settling afterwards leaves time for a
        // second one, so that the returned count tells the truth.
        if (!outcome || !QTest::qWaitFor([&] { return outcome->calls > 0; }, 5000))
            return Outcome();
        settle();
        return *outcome;
    }

    // The module's entry point, looked up once in initTestCase() and called anew in each init().
    PavlinkCreateNetworkManager m_create = nullptr;
    std::unique_ptr<HttpFixture> m_server;
    // Given back through release(), not through delete. A test that releases the manager itself
    // sets this to null, or cleanup() would release it a second time.
    AiNetworkManager *m_manager = nullptr;
};

void PavlinkTest::initTestCase()
{
    // Loaded as the host loads it: by path, never linked. It stays loaded, so
    // that nothing it deferred outlives its code.
    auto *library = new QLibrary(
        QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/libpavlink.so"), this);
    QVERIFY2(library->load(), qPrintable(library->errorString()));
    // resolve() returns an untyped function pointer, so nothing checks that the library's function
    // has the signature named in the cast; the shared header has to agree with the library that is
    // loaded. A missing symbol gives null.
    m_create
        = reinterpret_cast<PavlinkCreateNetworkManager>(library->resolve("createNetworkManager"));
    QVERIFY(m_create);
}

void PavlinkTest::init()
{
    // A new fixture takes a port of its own and starts with an empty request list. With the new
    // manager this keeps request counts and kept connections from running over from one row to the
    // next.
    m_server = std::make_unique<HttpFixture>();
    QVERIFY(m_server->isListening());
    // The manager is handed back through the last argument, so it is that pointer and not a return
    // value that gets checked.
    m_create(QString(), QString(), QString(), QString(), &m_manager);
    QVERIFY(m_manager);
}

// The manager goes first. Were the fixture stopped while requests are open, they would see their
// connections drop and could still report failures to a test that is over; release() silences them
// before that.
void PavlinkTest::cleanup()
{
    if (m_manager)
        m_manager->release();
    m_manager = nullptr;
    m_server.reset();
}

void PavlinkTest::createRequestAcceptsOnlyAbsoluteHttpUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("http") << QStringLiteral("http://127.0.0.1:8080/a?b=c") << true;
    QTest::newRow("https") << QStringLiteral("https://127.0.0.1/a") << true;
    // Schemes do not depend on case, so this one counts as http.
    QTest::newRow("scheme in capitals") << QStringLiteral("HTTP://127.0.0.1/") << true;
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/file") << false;
    QTest::newRow("data") << QStringLiteral("data:text/plain,hello") << false;
    QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
    QTest::newRow("relative path") << QStringLiteral("/upload") << false;
    QTest::newRow("no scheme") << QStringLiteral("127.0.0.1/upload") << false;
    QTest::newRow("scheme-relative") << QStringLiteral("//127.0.0.1/upload") << false;
    QTest::newRow("no host") << QStringLiteral("http:///upload") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("space in host") << QStringLiteral("http://127.0.0 .1/") << false;
    // Ports end at 65535, so 70000 leaves the URL invalid as a whole.
    QTest::newRow("port out of range") << QStringLiteral("http://127.0.0.1:70000/") << false;
}

void PavlinkTest::createRequestAcceptsOnlyAbsoluteHttpUrls()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);

    AiNetworkRequest *created = m_manager->createRequest(url);
    QCOMPARE(created != nullptr, accepted);
    if (created)
        QCOMPARE(QUrl(created->url()), QUrl(url));
}

// The three calls to send() share one outcome on purpose. A callback from a refused one would
// raise the count past 1, whichever it came from, and the fixture's own count shows that one
// request went out.
void PavlinkTest::sendRefusesRequestsItCannotStart()
{
    m_server->get("/once", [](const RecordedRequest &) { return HttpAnswer::text(200, "ok"); });
    auto outcome = std::make_shared<Outcome>();

    // The return value alone reports the refusal. The callback is not used for it, so a caller
    // that ignores a 0 would wait for good.
    QCOMPARE(m_manager->send(nullptr, this, recordInto(outcome)), qint64(0));

    AiNetworkRequest *once = request(QStringLiteral("/once"));
    QVERIFY(once);
    QVERIFY(m_manager->send(once, this, recordInto(outcome)) > 0);
    // A sent request is used up: sending it again starts nothing.
    QCOMPARE(m_manager->send(once, this, recordInto(outcome)), qint64(0));

    QTRY_COMPARE(outcome->calls, 1);
    settle();
    QCOMPARE(outcome->calls, 1);
    QCOMPARE(m_server->requestCount(), 1);
}

void PavlinkTest::requestArrivesExactly_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("answer");

    // The length is given because the data starts with a zero byte, where a C string would end.
    // Sixteen bytes are written out, and the seventeenth is the literal's closing zero. The line
    // break and "--boundary" inside check that nothing looks for a structure in the body.
    const QByteArray binary("\x00\x01\xff\r\n--boundary\x7f", 17);
    // The escaped space has to reach the server as %20: decoding it or encoding it twice would
    // change the target.
    QTest::newRow("GET with query")
        << int(pavlink::MethodGet) << QByteArray("GET") << QStringLiteral("/items?page=2&q=a%20b")
        << QByteArray() << QString() << QByteArray("[1,2,3]");
    QTest::newRow("POST binary") << int(pavlink::MethodPost) << QByteArray("POST")
                                 << QStringLiteral("/upload") << binary
                                 << QStringLiteral("application/octet-stream")
                                 << QByteArray("stored");
    QTest::newRow("POST JSON in UTF-8")
        << int(pavlink::MethodPost) << QByteArray("POST") << QStringLiteral("/chat")
        << QStringLiteral("{\"text\":\"Grüße, 世界\"}").toUtf8()
        << QStringLiteral("application/json; charset=utf-8") << QByteArray("{}");
    QTest::newRow("PUT") << int(pavlink::MethodPut) << QByteArray("PUT") << QStringLiteral("/doc/7")
                         << QByteArray("new text") << QStringLiteral("text/plain")
                         << QByteArray("replaced");
    QTest::newRow("DELETE") << int(pavlink::MethodDelete) << QByteArray("DELETE")
                            << QStringLiteral("/doc/7") << QByteArray() << QString()
                            << QByteArray("gone");
    // The expected body is empty though the route has one, since an answer to HEAD describes a
    // body without sending it.
    QTest::newRow("HEAD") << int(pavlink::MethodHead) << QByteArray("HEAD")
                          << QStringLiteral("/doc/7") << QByteArray() << QString() << QByteArray();
}

void PavlinkTest::requestArrivesExactly()
{
    QFETCH(int, method);
    QFETCH(QByteArray, verb);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(QString, contentType);
    QFETCH(QByteArray, answer);

    // Routes are found by path alone, so the query is cut off: "/items?page=2&q=a%20b" is
    // registered as "/items". The full target is compared further down.
    const QByteArray path = target.section(QLatin1Char('?'), 0, 0).toLatin1();
    m_server->route(verb, path, [answer](const RecordedRequest &) {
        // For HEAD the route gets the four-byte text "head", so that the answer's header can name
        // a length while no body follows. A client that waited for those bytes would not complete
        // in time.
        HttpAnswer reply = HttpAnswer::text(200, answer.isEmpty() ? QByteArray("head") : answer);
        reply.withHeader("X-Answer", "yes");
        return reply;
    });

    AiNetworkRequest *req = request(target);
    QVERIFY(req);
    req->setMethod(method);
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("X-Client-Token"), QStringLiteral("t0k3n=="));
    // A number inside the variant: it has to arrive as the text "42".
    headers.insert(QStringLiteral("X-Trace"), 42);
    headers.insert(QStringLiteral("Accept"), QStringLiteral("application/json"));
    req->setHeaders(headers);
    // Rows with neither body nor type skip the call, so GET, DELETE and HEAD go out as requests to
    // which no body was ever given.
    if (!body.isEmpty() || !contentType.isEmpty())
        req->setBody(body, contentType);
    req->setScene(QStringLiteral("test"));

    auto outcome = std::make_shared<Outcome>();
    const qint64 handle = m_manager->send(req, this, recordInto(outcome));
    QVERIFY(handle > 0);
    QTRY_COMPARE(outcome->calls, 1);

    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, answer);
    QVERIFY(outcome->errorString.isEmpty());
    QVERIFY(outcome->onOwnerThread);

    const QList<RecordedRequest> received = m_server->requests();
    QCOMPARE(received.size(), 1);
    const RecordedRequest &got = received.first();
    QCOMPARE(got.method, verb);
    QCOMPARE(got.target, target.toLatin1());
    // A target that is a whole URL is what a proxy gets. Here the client talks to the server
    // directly and has to send the path and query alone.
    QVERIFY(!got.isAbsoluteForm());
    QCOMPARE(got.body, body);
    QCOMPARE(got.header("X-Client-Token"), QByteArray("t0k3n=="));
    QCOMPARE(got.header("X-Trace"), QByteArray("42"));
    QCOMPARE(got.header("Accept"), QByteArray("application/json"));
    if (!contentType.isEmpty())
        QCOMPARE(got.header("Content-Type"), contentType.toUtf8());
    // Checked for rows with a body; whether an empty one is announced by a length is left open
    // here.
    if (!body.isEmpty())
        QCOMPARE(got.header("Content-Length"), QByteArray::number(body.size()));
}

void PavlinkTest::unsafeHeadersAreLeftOut()
{
    m_server->post("/h", [](const RecordedRequest &) { return HttpAnswer::text(200, "ok"); });
    AiNetworkRequest *req = request(QStringLiteral("/h"));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    QMap<QString, QVariant> headers;
    // A line break inside a value would end the header line and turn the rest into a header of its
    // own. The header is dropped as a whole, so neither X-Split nor X-Injected reaches the server.
    headers.insert(QStringLiteral("X-Split"), QStringLiteral("a\r\nX-Injected: 1"));
    // A header name cannot contain a space. The bad headers cost the request only themselves: it
    // still goes out, with X-Good.
    headers.insert(QStringLiteral("X-Bad Name"), QStringLiteral("v"));
    headers.insert(QStringLiteral("X-Good"), QStringLiteral("kept"));
    req->setHeaders(headers);
    // Without a type the body is declared as plain bytes, not as a form.
    req->setBody("payload", QString());

    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->status, 200);

    const RecordedRequest got = m_server->requests().value(0);
    QCOMPARE(got.header("X-Good"), QByteArray("kept"));
    QVERIFY(!got.hasHeader("X-Split"));
    QVERIFY(!got.hasHeader("X-Injected"));
    QVERIFY(!got.hasHeader("X-Bad Name"));
    QCOMPARE(got.header("Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(got.body, QByteArray("payload"));
}

// No 3xx is listed, since redirects may be followed and have tests of their own. 204 is here as
// the answer that ends with its head.
void PavlinkTest::everyStatusCompletesOnce_data()
{
    QTest::addColumn<int>("status");
    for (int status :
         { 200, 201, 202, 204, 400, 401, 403, 404, 409, 410, 418, 429, 500, 501, 502, 503, 504 })
        QTest::newRow(QByteArray::number(status).constData()) << status;
}

void PavlinkTest::everyStatusCompletesOnce()
{
    QFETCH(int, status);
    // An answer with status 204 has no body by definition, so none is configured and none is
    // expected.
    const QByteArray body = status == 204 ? QByteArray() : "answer " + QByteArray::number(status);
    m_server->get("/status", [status, body](const RecordedRequest &) {
        HttpAnswer answer = HttpAnswer::text(status, body);
        // HTTP wants a 401 to name a way to log in. The client has no credentials for it, so the
        // challenge has to end in one completion with the 401 and not in a wait or a repeat.
        if (status == 401)
            answer.withHeader("WWW-Authenticate", "Basic realm=\"fixture\"");
        return answer;
    });

    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(request(QStringLiteral("/status")), this, recordInto(outcome)) > 0);
    QTRY_COMPARE(outcome->calls, 1);
    settle();
    QCOMPARE(outcome->calls, 1);
    // An answer received in full is no transfer error, whatever it says.
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->status, status);
    QCOMPARE(outcome->body, body);
}

void PavlinkTest::redirectIsFollowed()
{
    m_server->get("/old", [](const RecordedRequest &) {
        HttpAnswer answer = HttpAnswer::text(302, "moved");
        // A path without a host: it is resolved against the URL of the request that was answered,
        // so it leads back to the same fixture.
        answer.withHeader("Location", "/new");
        return answer;
    });
    m_server->get("/new", [](const RecordedRequest &) { return HttpAnswer::text(200, "here"); });

    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(request(QStringLiteral("/old")), this, recordInto(outcome)) > 0);
    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, QByteArray("here"));
    // One request for the old path and one for the new. The 302 was never reported, since the only
    // completion carried 200.
    QCOMPARE(m_server->requestCount(), 2);
}

void PavlinkTest::concurrentRequestsKeepTheirCallbacks()
{
    // Later requests answer first, so completions come in another order.
    m_server->get("/echo", [](const RecordedRequest &request) {
        HttpAnswer answer = HttpAnswer::text(200, request.query);
        // The number is the request's query: 0 waits 250 ms, 1 waits 200 ms and 4 only 50 ms. The
        // last one sent is thus the first one due.
        answer.delayMs = 250 - 50 * request.query.toInt();
        return answer;
    });

    QList<qint64> handles;
    QList<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 5; ++i) {
        outcomes.append(std::make_shared<Outcome>());
        handles.append(m_manager->send(request(QStringLiteral("/echo?") + QString::number(i)), this,
                                       recordInto(outcomes.last())));
        QVERIFY(handles.last() > 0);
        // The new handle occurs once in the list it was just added to, so no two open requests
        // share one. abort() would otherwise have no way to tell them apart.
        QCOMPARE(handles.count(handles.last()), 1);
    }
    for (int i = 0; i < 5; ++i) {
        QTRY_COMPARE(outcomes.at(i)->calls, 1);
        // The body repeats the number the request was sent with, so a callback given another
        // request's reply shows here even if the counts are right.
        QCOMPARE(outcomes.at(i)->body, QByteArray::number(i));
    }
}

void PavlinkTest::networkFailuresCompleteOnceWithError_data()
{
    QTest::addColumn<QString>("failure");
    // Whether the head of the answer got through before the failure. If it did, its status is
    // reported next to the error.
    QTest::addColumn<bool>("statusReceived");

    QTest::newRow("connection refused") << QStringLiteral("refused") << false;
    QTest::newRow("dropped before answer") << QStringLiteral("before") << false;
    QTest::newRow("dropped mid-body") << QStringLiteral("mid-body") << true;
    QTest::newRow("dropped mid-body, unbuffered") << QStringLiteral("mid-body-unbuffered") << true;
    // A chunked body cut short is missing here: Qt may send the request again
    // after the cut and then call the part it has a complete answer, and
    // without a length nothing above Qt can tell.
}

void PavlinkTest::networkFailuresCompleteOnceWithError()
{
    QFETCH(QString, failure);
    QFETCH(bool, statusReceived);

    QString url;
    if (failure == QLatin1String("refused")) {
        // A port that was just free: nothing listens there any more.
        int closedPort;
        {
            HttpFixture gone;
            closedPort = gone.port();
        }
        url = QStringLiteral("http://127.0.0.1:") + QString::number(closedPort)
            + QStringLiteral("/");
    } else {
        m_server->get("/fail", [failure](const RecordedRequest &) {
            HttpAnswer answer = HttpAnswer::text(200, QByteArray(4000, 'x'));
            // One route serves the three dropped rows, and the row's name decides whether the cut
            // comes before the answer or in its body.
            answer.drop = failure == QLatin1String("before") ? HttpAnswer::Drop::BeforeAnswer
                                                             : HttpAnswer::Drop::MidBody;
            return answer;
        });
        url = m_server->url(QStringLiteral("/fail"));
    }

    AiNetworkRequest *req = m_manager->createRequest(url);
    QVERIFY(req);
    const bool unbuffered = failure.endsWith(QLatin1String("unbuffered"));
    req->setBuffered(!unbuffered);
    auto stream = std::make_shared<Stream>();
    // Set before send(), so that the first piece finds a handler. It belongs to the owner, not to
    // a request, and therefore needs no handle.
    m_manager->setDataHandler(this, collectInto(stream));
    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    // Never inside send(), even where the connect fails inside it.
    QCOMPARE(outcome->calls, 0);
    QTRY_COMPARE(outcome->calls, 1);
    settle();
    QCOMPARE(outcome->calls, 1);
    QVERIFY(outcome->error != 0);
    QVERIFY(!outcome->errorString.isEmpty());
    // Without an answer the status is 0, which differs from the -1 of a callback that never ran.
    QCOMPARE(outcome->status, statusReceived ? 200 : 0);
    // The fixture cuts the 4000 bytes in half. The 2000 that arrived have to have reached the data
    // handler, although the request as a whole failed.
    if (unbuffered)
        QCOMPARE(stream->bytes, QByteArray(2000, 'x'));
}

void PavlinkTest::timeoutEndsASilentTransfer()
{
    m_server->get("/slow", [](const RecordedRequest &) { return slowAnswer(); });
    AiNetworkRequest *req = request(QStringLiteral("/slow"));
    QVERIFY(req);
    // Far below the 10 s the route takes, so the client's clock has to be the one that ends it.
    req->setTimeout(200);

    auto outcome = std::make_shared<Outcome>();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    // The error says the time-out ended it, not the server; how soon after
    // the interval it fired depends on the machine, so only a backstop.
    QTRY_COMPARE_WITH_TIMEOUT(outcome->calls, 1, 30000);
    // A lower bound, against a time-out that fires at once. It lies under 200 ms because timers
    // may fire a little early.
    QVERIFY(clock.elapsed() >= 150);
    QCOMPARE(outcome->error, int(QNetworkReply::TimeoutError));
    QCOMPARE(outcome->status, 0);
    settle();
    QCOMPARE(outcome->calls, 1);
}

void PavlinkTest::timeoutSparesAStreamThatKeepsSending()
{
    // The time-out bounds silence, not the length of a stream: eight chunks
    // 100 ms apart outlast a 600 ms time-out and still arrive whole.
    const QList<QByteArray> chunks = numberedChunks(8);
    m_server->get("/events", [chunks](const RecordedRequest &) {
        HttpAnswer answer;
        answer.contentType = "text/event-stream";
        // Eight chunks have seven pauses between them, at least 700 ms in all, while a single
        // pause is 100 ms.
        answer.chunks = chunks;
        answer.chunkDelayMs = 100;
        return answer;
    });
    AiNetworkRequest *req = request(QStringLiteral("/events"));
    QVERIFY(req);
    // Leaves each pause some 500 ms of slack on a slow machine and is still shorter than the whole
    // stream. A clock that is not restarted by arriving data would end the request with a time-out
    // error.
    req->setTimeout(600);

    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->body, joined(chunks));
}

void PavlinkTest::abortCompletesLaterOnce()
{
    m_server->get("/slow", [](const RecordedRequest &) { return slowAnswer(); });
    auto outcome = std::make_shared<Outcome>();
    const qint64 handle
        = m_manager->send(request(QStringLiteral("/slow")), this, recordInto(outcome));
    QVERIFY(handle > 0);
    // Waits until the server has the request, so that the abort meets a transfer in progress and
    // not one that is still connecting.
    QTRY_COMPARE(m_server->requestCount(), 1);

    m_manager->abort(handle);
    // Never from inside abort(): the caller may not expect to be re-entered.
    QCOMPARE(outcome->calls, 0);
    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, int(QNetworkReply::OperationCanceledError));

    // An ended, an unknown and a null handle change nothing.
    m_manager->abort(handle);
    // A handle that was never given out. Like the ended one before it, it has to be ignored
    // without touching another request or calling back.
    m_manager->abort(handle + 1000);
    m_manager->abort(0);
    settle();
    QCOMPARE(outcome->calls, 1);
}

void PavlinkTest::abortInsideDataHandlerEndsDeliveries()
{
    m_server->get("/events", [](const RecordedRequest &) {
        HttpAnswer answer;
        answer.chunks = numberedChunks(5);
        answer.chunkDelayMs = 50;
        return answer;
    });
    AiNetworkRequest *req = request(QStringLiteral("/events"));
    QVERIFY(req);
    req->setBuffered(false);

    auto deliveries = std::make_shared<int>(0);
    // The handler is set before send() returns the handle, so both look at a shared slot that is
    // filled in afterwards. Deliveries come from the event loop, after send() has returned, so the
    // handler finds the real handle there.
    auto handle = std::make_shared<qint64>(0);
    AiNetworkManager *manager = m_manager;
    m_manager->setDataHandler(this, [deliveries, handle, manager](INetworkReply *) {
        ++*deliveries;
        // Ends the request from inside its own delivery. The manager is still busy with that
        // request at this moment, so the completion has to wait for a later turn.
        manager->abort(*handle);
    });
    auto outcome = std::make_shared<Outcome>();
    *handle = m_manager->send(req, this, recordInto(outcome));
    QVERIFY(*handle > 0);

    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, int(QNetworkReply::OperationCanceledError));
    // The four chunks left are due within 4 x 50 = 200 ms, so 300 ms would show a delivery that
    // came after the abort.
    QTest::qWait(300);
    QCOMPARE(*deliveries, 1);
    QCOMPARE(outcome->calls, 1);
}

void PavlinkTest::releaseSilencesOpenRequests()
{
    m_server->get("/slow", [](const RecordedRequest &) { return slowAnswer(); });
    m_server->get("/events", [](const RecordedRequest &) {
        HttpAnswer answer;
        // 50 chunks at 20 ms make about a second of streaming. The release below comes after the
        // first delivery and so falls well inside it.
        answer.chunks = numberedChunks(50);
        answer.chunkDelayMs = 20;
        return answer;
    });

    // One outcome for each of the two open requests: one still waits for its answer while the
    // other is in the middle of receiving one. Neither may be told of the release.
    auto slow = std::make_shared<Outcome>();
    auto streamed = std::make_shared<Outcome>();
    auto stream = std::make_shared<Stream>();
    QVERIFY(m_manager->send(request(QStringLiteral("/slow")), this, recordInto(slow)) > 0);
    AiNetworkRequest *unbuffered = request(QStringLiteral("/events"));
    QVERIFY(unbuffered);
    unbuffered->setBuffered(false);
    m_manager->setDataHandler(this, collectInto(stream));
    QVERIFY(m_manager->send(unbuffered, this, recordInto(streamed)) > 0);
    // Created but never sent: freed with the manager.
    QVERIFY(request(QStringLiteral("/never")));
    QTRY_VERIFY(stream->deliveries > 0);

    m_manager->release();
    // Nothing may touch the manager after release(), and cleanup() relies on the null to leave it
    // alone.
    m_manager = nullptr;
    // Some fifteen more chunks would come in the 300 ms that follow. The count has to stand still,
    // although the handler was never taken back.
    const int deliveriesAtRelease = stream->deliveries;
    QTest::qWait(300);
    QCOMPARE(slow->calls, 0);
    QCOMPARE(streamed->calls, 0);
    QCOMPARE(stream->deliveries, deliveriesAtRelease);
}

void PavlinkTest::releaseInsideCallbackIsSafe()
{
    m_server->get("/fast", [](const RecordedRequest &) { return HttpAnswer::text(200, "fast"); });
    m_server->get("/slow", [](const RecordedRequest &) { return slowAnswer(); });

    auto slow = std::make_shared<Outcome>();
    auto fast = std::make_shared<Outcome>();
    // The lambda takes the pointer by value, so it does not depend on the member, which is set to
    // null only after the callback has run.
    AiNetworkManager *manager = m_manager;
    QVERIFY(m_manager->send(request(QStringLiteral("/slow")), this, recordInto(slow)) > 0);
    QVERIFY(m_manager->send(request(QStringLiteral("/fast")), this,
                            [fast, manager](INetworkReply *reply) {
                                // Records first, which already reads the body once, then releases
                                // and reads again. The second read overwrites the first and still
                                // has to give "fast": readAll() on this reply repeats the body and
                                // does not use it up, and the release has not freed it.
                                recordInto(fast)(reply);
                                manager->release();
                                // The reply stays readable until the callback returns.
                                fast->body = reply->readAll();
                            })
            > 0);
    QTRY_COMPARE(fast->calls, 1);
    m_manager = nullptr;
    QCOMPARE(fast->body, QByteArray("fast"));
    QTest::qWait(200);
    // The other request was open when its manager went away inside a callback, so it ends in
    // silence, as it does with a release from outside.
    QCOMPARE(slow->calls, 0);
}

void PavlinkTest::destroyedOwnerGetsNoCallback_data()
{
    QTest::addColumn<bool>("unbuffered");
    QTest::newRow("buffered, before the answer") << false;
    QTest::newRow("unbuffered, from its own data handler") << true;
}

void PavlinkTest::destroyedOwnerGetsNoCallback()
{
    QFETCH(bool, unbuffered);
    m_server->get("/events", [](const RecordedRequest &) {
        HttpAnswer answer;
        answer.chunks = numberedChunks(6);
        answer.chunkDelayMs = 60;
        return answer;
    });

    auto *owner = new QObject;
    // Turns null when the owner is destroyed, so the test can see that happen without touching a
    // pointer that may no longer be valid.
    QPointer<QObject> watched(owner);
    auto outcome = std::make_shared<Outcome>();
    auto deliveries = std::make_shared<int>(0);
    AiNetworkRequest *req = request(QStringLiteral("/events"));
    QVERIFY(req);
    req->setBuffered(!unbuffered);
    m_manager->setDataHandler(owner, [deliveries, owner](INetworkReply *) {
        ++*deliveries;
        // Destroys the owner while a handler registered for it is running. The manager has to
        // notice this on return and must not use the owner, its handler or its completion callback
        // again.
        delete owner;
    });
    QVERIFY(m_manager->send(req, owner, recordInto(outcome)) > 0);
    // The request has reached the server before the owner goes, so there is an answer under way
    // that could call back.
    QTRY_COMPARE(m_server->requestCount(), 1);

    if (unbuffered)
        QTRY_VERIFY(watched.isNull());
    else
        delete owner;
    // The answer takes about 6 x 60 = 360 ms. After 600 ms it would have been delivered and
    // completed if anything still listened.
    QTest::qWait(600);
    QCOMPARE(outcome->calls, 0);
    // Unbuffered, the one delivery that destroyed the owner. Buffered, the data handler is not
    // used at all, so a second delete cannot come from there.
    QCOMPARE(*deliveries, unbuffered ? 1 : 0);
}

void PavlinkTest::ownerOnAnotherThreadIsRefused()
{
    m_server->get("/x", [](const RecordedRequest &) { return HttpAnswer::text(200, "x"); });
    QThread thread;
    QObject elsewhere;
    // Changes only the thread the object belongs to. The thread is never started, as send() can
    // tell from that alone that the owner lives elsewhere.
    elsewhere.moveToThread(&thread);

    auto outcome = std::make_shared<Outcome>();
    QCOMPARE(m_manager->send(request(QStringLiteral("/x")), &elsewhere, recordInto(outcome)),
             qint64(0));
    settle();
    QCOMPARE(outcome->calls, 0);
    // Refused before anything reached the network, not sent and then silenced.
    QCOMPARE(m_server->requestCount(), 0);
}

void PavlinkTest::streamingDeliversWholeBodyToReplyHandler()
{
    const QList<QByteArray> chunks = numberedChunks(4);
    m_server->post("/gateway", [chunks](const RecordedRequest &) {
        HttpAnswer answer;
        answer.contentType = "text/event-stream";
        answer.chunks = chunks;
        answer.chunkDelayMs = 30;
        return answer;
    });

    // Without a reply handler there is nobody to tell the end to.
    AiNetworkRequest *orphan = request(QStringLiteral("/gateway"));
    QVERIFY(orphan);
    // The order counts: this is tried before setReplyHandler(), while the manager has nobody to
    // report to.
    QCOMPARE(m_manager->sendStreaming(orphan), qint64(0));

    QObject owner;
    auto outcome = std::make_shared<Outcome>();
    // sendStreaming() takes neither owner nor callback. The completion goes to the handler set
    // here and ends with this owner, a local object.
    m_manager->setReplyHandler(&owner, recordInto(outcome));
    AiNetworkRequest *req = request(QStringLiteral("/gateway"));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    req->setBody("{\"stream\":true}", QStringLiteral("application/json"));
    QVERIFY(m_manager->sendStreaming(req) > 0);

    QTRY_COMPARE(outcome->calls, 1);
    settle();
    QCOMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, joined(chunks));
    // The first request the fixture recorded is the second one made here, so the refused one was
    // never sent.
    QCOMPARE(m_server->requests().value(0).body, QByteArray("{\"stream\":true}"));
}

void PavlinkTest::unbufferedBodyArrivesInPieces_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("chunked, with pauses") << numberedChunks(8) << QByteArray();
    // 3145728 bytes with a pattern that depends on the index. Their size is well above the 1 MiB
    // allowed for a piece, so a body collected whole and handed over at once would fail.
    QByteArray large(3 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((uint(i) * 7919u) >> 3);
    // A reader that stalls: the rest of the body must not pile up meanwhile.
    QTest::newRow("3 MiB with a length, slow reader") << QList<QByteArray>() << large;
}

void PavlinkTest::unbufferedBodyArrivesInPieces()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QByteArray, body);
    m_server->get("/download", [chunks, body](const RecordedRequest &) {
        HttpAnswer answer;
        answer.contentType = "application/octet-stream";
        answer.body = body;
        answer.chunks = chunks;
        answer.chunkDelayMs = 20;
        return answer;
    });
    // Exactly one of the two columns is filled in a row, and the empty one decides which way the
    // fixture answers.
    const QByteArray expected = chunks.isEmpty() ? body : joined(chunks);

    AiNetworkRequest *req = request(QStringLiteral("/download"));
    QVERIFY(req);
    req->setBuffered(false);
    auto stream = std::make_shared<Stream>();
    auto outcome = std::make_shared<Outcome>();
    const AiNetworkCallback collect = collectInto(stream);
    // The row without chunks is the one with the stalling reader.
    const bool slowReader = chunks.isEmpty();
    m_manager->setDataHandler(this, [collect, stream, slowReader](INetworkReply *reply) {
        collect(reply);
        // Stalls once, on the first piece. The handler runs on the thread that also reads the
        // socket, so for 300 ms nothing is read while the server goes on sending. Whatever has
        // piled up then shows in the size of the next pieces.
        if (slowReader && stream->deliveries == 1)
            QThread::msleep(300);
    });
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);

    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->status, 200);
    QVERIFY(!stream->repeated);
    QCOMPARE(stream->bytes.size(), expected.size());
    QVERIFY(stream->bytes == expected);
    // Guards the name of the test: a single delivery with the right bytes would pass the checks
    // above.
    QVERIFY(stream->deliveries > 1);
    // However slowly the client reads, no piece grows towards the whole body.
    QVERIFY2(stream->largest <= 1024 * 1024, qPrintable(QString::number(stream->largest)));
    // The body went to the data handler, and nowhere else.
    QVERIFY(outcome->body.isEmpty());
}

void PavlinkTest::replacingDataHandlerEndsDeliveries_data()
{
    QTest::addColumn<bool>("emptyFunction");
    QTest::newRow("empty function") << true;
    QTest::newRow("lambda that does nothing") << false;
}

void PavlinkTest::replacingDataHandlerEndsDeliveries()
{
    QFETCH(bool, emptyFunction);
    m_server->get("/events", [](const RecordedRequest &) {
        HttpAnswer answer;
        answer.chunks = numberedChunks(5);
        answer.chunkDelayMs = 50;
        return answer;
    });
    AiNetworkRequest *req = request(QStringLiteral("/events"));
    QVERIFY(req);
    req->setBuffered(false);

    // Records the first handler only. Its replacement counts nothing, so a second delivery here
    // can only mean that the old handler was called again.
    auto first = std::make_shared<Stream>();
    AiNetworkManager *manager = m_manager;
    QObject *owner = this;
    // The first handler replaces itself while it runs.
    m_manager->setDataHandler(this, [first, manager, owner, emptyFunction](INetworkReply *reply) {
        // Collects before it replaces itself, because the call below drops the function that is
        // running. After that call the lambda uses nothing it captured.
        collectInto(first)(reply);
        if (emptyFunction)
            manager->setDataHandler(owner, AiNetworkCallback());
        else
            manager->setDataHandler(owner, [](INetworkReply *) {});
    });
    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);

    QTRY_COMPARE(outcome->calls, 1);
    // Pieces that nobody takes any more must not stall the transfer: the request still runs to its
    // end and completes without an error.
    QCOMPARE(outcome->error, 0);
    QCOMPARE(first->deliveries, 1);
    // Compared by its start, since one delivery may hold more than the first chunk.
    QVERIFY(first->bytes.startsWith("chunk-0"));
}

void PavlinkTest::proxyCarriesCredentials()
{
    // The server the URL names. It exists so that its port is real, and it has to stay without a
    // request: the fixture acts as the proxy and gives the answer itself.
    HttpFixture origin;
    m_server->post("/upload", [](const RecordedRequest &request) {
        // The first request is turned away with a 407. A client that knows the credentials may
        // answer the challenge or send them at once, and both end in the 200.
        if (!request.hasHeader("Proxy-Authorization")) {
            HttpAnswer challenge = HttpAnswer::text(407, "credentials, please");
            challenge.withHeader("Proxy-Authenticate", "Basic realm=\"fixture\"");
            return challenge;
        }
        return HttpAnswer::text(200, "proxied");
    });

    // The password has a colon in it. Basic credentials are joined by the first colon, so
    // "alice:s3cr:et" is still the user alice with the password "s3cr:et".
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                      quint16(m_server->port()), QStringLiteral("alice"),
                                      QStringLiteral("s3cr:et")));
    const auto outcome = post(origin.url(QStringLiteral("/upload?id=9")), "file bytes",
                              QStringLiteral("application/octet-stream"));
    QVERIFY(outcome);
    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, QByteArray("proxied"));

    QCOMPARE(origin.requestCount(), 0);
    // The last one is the request that was accepted. A challenged attempt before it may lack the
    // header.
    const RecordedRequest last = m_server->requests().last();
    QCOMPARE(last.target, origin.url(QStringLiteral("/upload?id=9")).toLatin1());
    // A proxy is given the whole URL, so it knows where to go; the fixture takes the path out of
    // it to find the route.
    QVERIFY(last.isAbsoluteForm());
    QCOMPARE(last.path, QByteArray("/upload"));
    QCOMPARE(last.header("Proxy-Authorization"), "Basic " + QByteArray("alice:s3cr:et").toBase64());
    // The body has to come along with the repeated request, not only with the one the proxy turned
    // away.
    QCOMPARE(last.body, QByteArray("file bytes"));
}

void PavlinkTest::proxyAppliesToRequestsCreatedAfterwards()
{
    HttpFixture origin;
    origin.any("/r", [](const RecordedRequest &) { return HttpAnswer::text(200, "direct"); });
    origin.get("/old", [](const RecordedRequest &) {
        return HttpAnswer::text(302, "moved").withHeader("Location", "/r");
    });
    m_server->setFallback([](const RecordedRequest &) { return HttpAnswer::text(200, "proxied"); });
    const QNetworkProxy viaFixture(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                   quint16(m_server->port()));
    // An application-wide proxy must not creep in where the client said none.
    const QNetworkProxy applicationProxy = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(viaFixture);
    // Runs when the function is left, also when a failed check returns early. The application's
    // proxy belongs to the process and would otherwise reach into later tests.
    const auto restore
        = qScopeGuard([applicationProxy] { QNetworkProxy::setApplicationProxy(applicationProxy); });

    struct Case
    {
        // Request and expected body are paired when the request is made, because that is when the
        // proxy in force is decided, not at send().
        AiNetworkRequest *request;
        QByteArray expected;
        std::shared_ptr<Outcome> outcome;
    };
    QList<Case> cases;
    // Makes a request but does not send it. Between two groups of calls the proxy is changed, and
    // each request has to keep the one it was made under.
    const auto add = [&](int method, const QString &path, const QByteArray &expected) {
        AiNetworkRequest *req = m_manager->createRequest(origin.url(path));
        req->setMethod(method);
        if (method == pavlink::MethodPost)
            req->setBody("body", QStringLiteral("text/plain"));
        cases.append({ req, expected, std::make_shared<Outcome>() });
    };
    // From here on requests are to go direct, even though the application's proxy points at the
    // fixture.
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    add(pavlink::MethodPost, QStringLiteral("/r"), "direct");
    add(pavlink::MethodGet, QStringLiteral("/old"), "direct");
    // The two requests above exist already but have not been sent. Changing the proxy now must not
    // move them.
    m_manager->setProxy(viaFixture);
    add(pavlink::MethodPost, QStringLiteral("/r"), "proxied");
    add(pavlink::MethodGet, QStringLiteral("/r"), "proxied");

    // All sent in one turn of the event loop, in which Qt starts some of them
    // at once and the others later; the redirect starts later still.
    for (const Case &c : qAsConst(cases))
        QVERIFY(m_manager->send(c.request, this, recordInto(c.outcome)) > 0);
    for (const Case &c : qAsConst(cases)) {
        QTRY_COMPARE(c.outcome->calls, 1);
        QCOMPARE(c.outcome->error, 0);
        QCOMPARE(c.outcome->body, c.expected);
    }
    // The origin sees the direct POST, the GET for /old and the redirected GET for /r, which makes
    // three. The fixture sees the two requests made after the change. A redirect that picked up
    // the newer proxy would shift the counts to 2 and 3.
    QCOMPARE(origin.requestCount(), 3);
    QCOMPARE(m_server->requestCount(), 2);
    for (const RecordedRequest &proxied : m_server->requests())
        QVERIFY(proxied.isAbsoluteForm());
}

void PavlinkTest::proxyRefusingCredentialsEndsTheRequest()
{
    HttpFixture origin;
    // Turns every request away, whatever it carries, so no answer to the challenge can succeed.
    m_server->setFallback([](const RecordedRequest &) {
        HttpAnswer challenge = HttpAnswer::text(407, "no");
        challenge.withHeader("Proxy-Authenticate", "Basic realm=\"fixture\"");
        return challenge;
    });
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                      quint16(m_server->port()), QStringLiteral("alice"),
                                      QStringLiteral("wrong")));

    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(m_manager->createRequest(origin.url(QStringLiteral("/x"))), this,
                            recordInto(outcome))
            > 0);
    QTRY_COMPARE(outcome->calls, 1);
    settle();
    QCOMPARE(outcome->calls, 1);
    // A refused proxy login counts as a transfer error, unlike a 401 from the server itself: what
    // was asked for was never reached.
    QCOMPARE(outcome->error, int(QNetworkReply::ProxyAuthenticationRequiredError));
    // Asked once without and once with the credentials, never in a loop.
    QVERIFY(m_server->requestCount() <= 2);
    QCOMPARE(origin.requestCount(), 0);
}

namespace {
// A message handler is a plain function pointer and cannot capture anything, so the list it fills
// has to be reachable from here. Null means that nothing is being collected.
QStringList *capturedLog = nullptr;
// The handler that was in place before, both to pass messages on and to put it back afterwards.
QtMessageHandler previousHandler = nullptr;

// Adds to the list and then passes the message on, so the test's log still shows it.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (capturedLog)
        capturedLog->append(message);
    previousHandler(type, context, message);
}
} // namespace

void PavlinkTest::logsCarryNoSecrets()
{
    // The path, like the other texts below, contains the word "secret". One search for that word
    // therefore covers user, password, path, query, headers, request body and answer body.
    m_server->post("/secret/path", [](const RecordedRequest &request) {
        if (!request.hasHeader("Proxy-Authorization")) {
            HttpAnswer challenge = HttpAnswer::text(407, "credentials, please");
            challenge.withHeader("Proxy-Authenticate", "Basic realm=\"fixture\"");
            return challenge;
        }
        return HttpAnswer::text(200, "answer-body-secret");
    });
    HttpFixture origin;

    QStringList log;
    capturedLog = &log;
    previousHandler = qInstallMessageHandler(captureMessage);
    // Turns the module's debug messages on. Without this the check would cover only what is logged
    // by default, and the debug lines are the most likely to name details.
    QLoggingCategory::setFilterRules(QStringLiteral("pavlink.debug=true"));
    // Declared after `log`, so it runs before the list is destroyed and the pointer to the list
    // never dangles. Rules and handler are put back even if a check returns early.
    const auto restore = qScopeGuard([] {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previousHandler);
        capturedLog = nullptr;
    });

    m_manager->setProxy(QNetworkProxy(
        QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(m_server->port()),
        QStringLiteral("proxy-user-secret"), QStringLiteral("proxy-password-secret")));
    AiNetworkRequest *req
        = m_manager->createRequest(origin.url(QStringLiteral("/secret/path?token=query-secret")));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    QMap<QString, QVariant> headers;
    headers.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer header-secret"));
    // A value with a line break is left out of the request. That is an occasion to log something
    // about it, and the value itself must not appear there.
    headers.insert(QStringLiteral("X-Broken"), QStringLiteral("broken\r\nheader-secret"));
    req->setHeaders(headers);
    req->setBody("body-secret", QStringLiteral("text/plain"));
    req->setScene(QStringLiteral("upload"));

    auto outcome = std::make_shared<Outcome>();
    const qint64 handle = m_manager->send(req, this, recordInto(outcome));
    QVERIFY(handle > 0);
    QTRY_COMPARE(outcome->calls, 1);
    // The 200 shows that the path with challenge, credentials and body was really taken, so that
    // its messages are among those checked.
    QCOMPARE(outcome->status, 200);

    // Without at least one line from the module the loop below would have nothing of its to look
    // at and would pass for no reason.
    QVERIFY(!log.filter(QStringLiteral("[pavlink]")).isEmpty());
    for (const QString &line : qAsConst(log))
        QVERIFY2(!line.contains(QLatin1String("secret")), qPrintable(line));
}

namespace {

// An HTTP proxy that only tunnels: it asks for Basic credentials once, then
// answers CONNECT and relays bytes both ways. It records each CONNECT head.
class TunnelProxy
{
public:
    // Listens on the loopback address with a port the system picks. Connections are looked after
    // only once start() has been called.
    TunnelProxy() { m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }
    // One entry per complete request head, the refused ones included, in the order they came.
    QList<QByteArray> heads;

    void start(const QByteArray &credentials)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this, credentials] {
            // One signal may stand for several waiting connections, so they are taken until none
            // is left.
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                // Input of one connection, collected across reads. It is freed together with the
                // socket, because the lambdas that use it are tied to the socket too.
                auto *buffer = new QByteArray;
                QObject::connect(client, &QObject::destroyed, [buffer] { delete buffer; });
                QObject::connect(client, &QTcpSocket::readyRead, client,
                                 [this, client, buffer, credentials] {
                    *buffer += client->readAll();
                    const int end = buffer->indexOf("\r\n\r\n");
                    // The head has not ended yet; the next readyRead goes on from the same buffer.
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    heads << head;
                    // The head takes `end` bytes plus the four of its closing empty line. What
                    // follows stays in the buffer: the next head after a refusal, or the first
                    // bytes for the tunnel.
                    buffer->remove(0, end + 4);
                    if (!head.contains("Proxy-Authorization: Basic " + credentials.toBase64())) {
                        // The length of 0 says that the answer is complete, so the client can
                        // repeat its CONNECT on the same connection.
                        client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"tunnel\"\r\n"
                                      "Content-Length: 0\r\n\r\n");
                        return;
                    }
                    const QList<QByteArray> target = head.split(' ').value(1).split(':');
                    // A child of the client's socket, so both ends of the tunnel go together.
                    auto *origin = new QTcpSocket(client);
                    // From here on the client's bytes are no longer HTTP to this proxy. If this
                    // handler stayed connected, it would swallow them in search of another head.
                    QObject::disconnect(client, &QTcpSocket::readyRead, nullptr, nullptr);
                    QObject::connect(origin, &QTcpSocket::connected, client,
                                     [client, origin, buffer] {
                        // Sent only when the connection to the origin stands, since the client
                        // starts its TLS handshake on seeing it. The relays are connected in the
                        // same step, so no byte can arrive before there is somebody to pass it on.
                        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                        // Bytes the client sent directly behind its CONNECT are waiting in the
                        // buffer and have to go first. Usually there are none.
                        origin->write(*buffer);
                        QObject::connect(client, &QTcpSocket::readyRead, origin,
                                         [client, origin] { origin->write(client->readAll()); });
                        QObject::connect(origin, &QTcpSocket::readyRead, client,
                                         [client, origin] { client->write(origin->readAll()); });
                        // The end of the origin ends the client's side as well. In the other
                        // direction the parent relation does it.
                        QObject::connect(origin, &QTcpSocket::disconnected, client,
                                         &QTcpSocket::disconnectFromHost);
                    });
                    origin->connectToHost(QString::fromLatin1(target.value(0)),
                                          quint16(target.value(1).toInt()));
                });
            }
        });
    }

private:
    QTcpServer m_server;
};

} // namespace

void PavlinkTest::tlsGoesThroughAProxyTunnel()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS back end here");
    HttpFixture origin(HttpFixture::Transport::TlsSelfSigned);
    QVERIFY(origin.isListening());
    origin.post("/upload", [](const RecordedRequest &request) {
        return HttpAnswer::text(200, "stored " + request.body);
    });
    // Made before the request is created. The fixture's certificate is signed by itself, so the
    // handshake would fail without it.
    const TrustedCertificate trust(origin.certificatePem());
    TunnelProxy proxy;
    proxy.start("alice:s3cr:et");
    // The proxy is reached in plain HTTP, and the TLS session runs through it to the origin.
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                      proxy.port(), QStringLiteral("alice"),
                                      QStringLiteral("s3cr:et")));

    const auto outcome
        = post(origin.url(QStringLiteral("/upload")), "page", QStringLiteral("application/pdf"));
    QVERIFY(outcome);
    QTRY_COMPARE(outcome->calls, 1);
    QVERIFY2(outcome->error == 0, qPrintable(outcome->errorString));
    QCOMPARE(outcome->body, QByteArray("stored page"));
    // The proxy saw a tunnel to the origin, never the request inside it:
    // asked without credentials, then with them.
    QCOMPARE(proxy.heads.size(), 2);
    for (const QByteArray &head : qAsConst(proxy.heads)) {
        // The origin's address and port in the CONNECT line are all the proxy needs to know.
        QVERIFY2(head.startsWith("CONNECT 127.0.0.1:" + QByteArray::number(origin.port())),
                 head.constData());
        QVERIFY(!head.contains("/upload"));
    }
    // Inside the tunnel the request has the form for a server, a bare path, although a proxy is in
    // use.
    QCOMPARE(origin.requests().value(0).target, QByteArray("/upload"));
}

void PavlinkTest::untrustedCertificateIsRefused_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("GET") << int(pavlink::MethodGet);
    // Sent by the manager itself rather than by Qt.
    QTest::newRow("POST") << int(pavlink::MethodPost);
}

void PavlinkTest::untrustedCertificateIsRefused()
{
    QFETCH(int, method);
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS back end here");
    // Two servers with certificates of their own, one of them trusted: what
    // tells them apart is trust alone.
    HttpFixture untrusted(HttpFixture::Transport::TlsSelfSigned);
    HttpFixture trusted(HttpFixture::Transport::TlsSelfSigned);
    QVERIFY(untrusted.isListening() && trusted.isListening());
    for (HttpFixture *server : { &untrusted, &trusted })
        server->any("/private", [](const RecordedRequest &request) {
            return HttpAnswer::text(200, "private " + request.body);
        });

    const TrustedCertificate trust(trusted.certificatePem());
    // Like post(), but with the method of the row, since a GET and a POST may take different ways
    // through the manager and both have to check the certificate.
    const auto send = [this, method](const QString &url, const std::shared_ptr<Outcome> &outcome) {
        AiNetworkRequest *req = m_manager->createRequest(url);
        if (!req)
            return false;
        req->setMethod(method);
        if (method == pavlink::MethodPost)
            req->setBody("form", QStringLiteral("text/plain"));
        return m_manager->send(req, this, recordInto(outcome)) > 0;
    };

    auto refused = std::make_shared<Outcome>();
    auto accepted = std::make_shared<Outcome>();
    // Both are started before either is waited for, so one verdict on a certificate cannot be
    // carried over to the other connection unnoticed.
    QVERIFY(send(untrusted.url(QStringLiteral("/private")), refused));
    QVERIFY(send(trusted.url(QStringLiteral("/private")), accepted));
    QTRY_COMPARE(refused->calls, 1);
    // Ends in the handshake, hence without a status.
    QCOMPARE(refused->error, int(QNetworkReply::SslHandshakeFailedError));
    QCOMPARE(refused->status, 0);
    // Not even the request was sent: its headers and body would already have told the wrong server
    // something.
    QCOMPARE(untrusted.requestCount(), 0);

    QTRY_COMPARE(accepted->calls, 1);
    QVERIFY2(accepted->error == 0, qPrintable(accepted->errorString));
    // The route answers "private " and the body it got. A GET has none, which leaves the text with
    // the space at its end.
    QCOMPARE(accepted->body,
             method == pavlink::MethodPost ? QByteArray("private form") : QByteArray("private "));
}

void PavlinkTest::redirectToLessSafeUrlIsRefused()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS back end here");
    HttpFixture tls(HttpFixture::Transport::TlsSelfSigned);
    QVERIFY(tls.isListening());
    const TrustedCertificate trust(tls.certificatePem());
    // The plain fixture's address as the target: the redirect leads from https to http.
    const QByteArray plainTarget = m_server->url(QStringLiteral("/new")).toLatin1();
    tls.get("/old", [plainTarget](const RecordedRequest &) {
        return HttpAnswer::text(302, "moved").withHeader("Location", plainTarget);
    });
    m_server->get("/new", [](const RecordedRequest &) { return HttpAnswer::text(200, "plain"); });

    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(m_manager->createRequest(tls.url(QStringLiteral("/old"))), this,
                            recordInto(outcome))
            > 0);
    QTRY_COMPARE(outcome->calls, 1);
    // An error and not the 302 itself, as the request has no body and its redirects are followed
    // by default.
    QCOMPARE(outcome->error, int(QNetworkReply::InsecureRedirectError));
    QCOMPARE(tls.requestCount(), 1);
    // The plain server was never asked. Refusing only after fetching would already have sent the
    // request in clear.
    QCOMPARE(m_server->requestCount(), 0);
}

void PavlinkTest::redirectOfRequestWithBody_data()
{
    QTest::addColumn<int>("status");
    // "same", "other" (another port of 127.0.0.1) or "loop" (always back to
    // the same path).
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<bool>("followed");

    QTest::newRow("307 same origin") << 307 << QStringLiteral("same") << false << true;
    QTest::newRow("308 same origin") << 308 << QStringLiteral("same") << false << true;
    QTest::newRow("307 same origin, streamed body")
        << 307 << QStringLiteral("same") << true << true;
    // Qt would send these on as a GET, and its 200 would pass for the answer.
    QTest::newRow("301 same origin") << 301 << QStringLiteral("same") << false << false;
    QTest::newRow("302 same origin") << 302 << QStringLiteral("same") << false << false;
    QTest::newRow("303 same origin") << 303 << QStringLiteral("same") << false << false;
    // The body would go to a server it was not meant for.
    QTest::newRow("307 other origin") << 307 << QStringLiteral("other") << false << false;
    QTest::newRow("308 other origin, streamed body")
        << 308 << QStringLiteral("other") << true << false;
    QTest::newRow("302 other origin") << 302 << QStringLiteral("other") << false << false;
    QTest::newRow("307 without end") << 307 << QStringLiteral("loop") << false << false;
}

void PavlinkTest::redirectOfRequestWithBody()
{
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(bool, streamed);
    QFETCH(bool, followed);

    // The same host with another port, which makes it a different origin.
    HttpFixture other;
    QVERIFY(other.isListening());
    const auto stored = [](const RecordedRequest &) { return HttpAnswer::text(200, "stored"); };
    other.any("/new", stored);
    m_server->any("/new", stored);
    // The default is a path on the same server. The other rows replace it by a full URL or by the
    // path that was just asked for.
    QByteArray location = "/new";
    if (target == QLatin1String("other"))
        location = other.url(QStringLiteral("/new")).toLatin1();
    else if (target == QLatin1String("loop"))
        location = "/old";
    m_server->any("/old", [status, location](const RecordedRequest &) {
        return HttpAnswer::text(status, "moved").withHeader("Location", location);
    });

    // 300 KiB for the device, so that it does not fit into one small write, and 2000 bytes in
    // memory.
    const QByteArray body = patterned(streamed ? 300 * 1024 : 2000);
    AiNetworkRequest *req = request(QStringLiteral("/old"));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    if (streamed) {
        // The manager takes the device over with the request, so there is no delete here. It has
        // to be open already. A QBuffer can go back to its start, which a redirect needs to send
        // the body again.
        auto *device = new QBuffer;
        device->setData(body);
        QVERIFY(device->open(QIODevice::ReadOnly));
        req->setBodyDevice(device, body.size(), QStringLiteral("application/pdf"));
    } else {
        req->setBody(body, QStringLiteral("application/pdf"));
    }
    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    QTRY_COMPARE(outcome->calls, 1);
    settle();
    QCOMPARE(outcome->calls, 1);

    // Not followed, it is the answer: the 3xx is what the client decides on.
    QCOMPARE(outcome->error, 0);
    // In the endless row the redirects stop after five, and the sixth 307 becomes the answer. It
    // is thus reported like one that was never followed.
    QCOMPARE(outcome->status, followed ? 200 : status);
    // No row may reach the other server, not even with an empty request.
    QCOMPARE(other.requestCount(), 0);
    const QList<RecordedRequest> received = m_server->requests();
    if (target == QLatin1String("loop"))
        QCOMPARE(received.size(), 6); // the request and five redirects
    else
        QCOMPARE(received.size(), followed ? 2 : 1);
    // The repeated requests are checked as well as the first: the same method, the whole body and
    // its type. A device that was not rewound would give the second request an empty or partial
    // body.
    for (const RecordedRequest &got : received) {
        QCOMPARE(got.method, QByteArray("POST"));
        QCOMPARE(got.body, body);
        QCOMPARE(got.header("Content-Type"), QByteArray("application/pdf"));
    }
}

void PavlinkTest::requestsWithBodyKeepTheirConnection()
{
    // Kept connections spare a round trip per request (two with TLS); the
    // body still goes out with its head, so none waits for a delayed ACK.
    m_server->any("/r", [](const RecordedRequest &request) {
        return HttpAnswer::text(200, "ok " + request.body);
    });
    m_server->post("/last", [](const RecordedRequest &) {
        return HttpAnswer::text(200, "bye").withHeader("Connection", "close");
    });
    // Waits for the completion before it returns. Only then is the connection free again, so the
    // next call can take it up; requests sent together would need connections of their own.
    const auto sendOne = [this](const QString &path, int method, const QByteArray &body) {
        AiNetworkRequest *req = request(path);
        if (!req)
            return false;
        req->setMethod(method);
        if (!body.isEmpty())
            req->setBody(body, QStringLiteral("application/json"));
        auto outcome = std::make_shared<Outcome>();
        if (m_manager->send(req, this, recordInto(outcome)) <= 0)
            return false;
        return QTest::qWaitFor([&] { return outcome->calls == 1; }, 5000) && outcome->error == 0
            && outcome->status == 200;
    };
    // The three requests up to /last share the first connection. The server ends it there with
    // "Connection: close".
    QVERIFY(sendOne(QStringLiteral("/r"), pavlink::MethodPost, "{\"a\":1}"));
    QVERIFY(sendOne(QStringLiteral("/r"), pavlink::MethodPut, "{\"b\":2}"));
    QVERIFY(sendOne(QStringLiteral("/last"), pavlink::MethodPost, "{\"c\":3}"));
    // The server said close: the next request opens a new connection.
    QVERIFY(sendOne(QStringLiteral("/r"), pavlink::MethodPost, "{\"d\":4}"));
    // A GET where a connection is kept goes on it, and follows a redirect as
    // Qt's would.
    m_server->get("/moved", [](const RecordedRequest &) {
        return HttpAnswer::text(302, "elsewhere").withHeader("Location", "/r");
    });
    AiNetworkRequest *get = request(QStringLiteral("/moved"));
    QVERIFY(get);
    auto fetched = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(get, this, recordInto(fetched)) > 0);
    QTRY_COMPARE(fetched->calls, 1);
    QCOMPARE(fetched->error, 0);
    QCOMPARE(fetched->status, 200);
    QCOMPARE(fetched->body, QByteArray("ok "));

    // In order: POST, PUT, POST /last, POST, GET /moved and the redirected GET /r. The client's
    // port tells which connection a request came on: 0 to 2 share one, 3 to 5 another.
    const QList<RecordedRequest> received = m_server->requests();
    QCOMPARE(received.size(), 6);
    // Rules out that the equal ports below are merely two zeros.
    QVERIFY(received.at(0).remotePort > 0);
    QCOMPARE(received.at(1).remotePort, received.at(0).remotePort);
    QCOMPARE(received.at(2).remotePort, received.at(0).remotePort);
    QVERIFY(received.at(3).remotePort != received.at(0).remotePort);
    QCOMPARE(received.at(1).body, QByteArray("{\"b\":2}"));
    // HTTP/1.1 keeps connections unless told otherwise, so the client does not ask for it.
    QVERIFY(!received.at(0).hasHeader("Connection"));
    // The two GETs go on the connection opened by the fourth request. They have no body and
    // therefore announce no length.
    for (int i : { 4, 5 }) {
        QCOMPARE(received.at(i).method, QByteArray("GET"));
        QCOMPARE(received.at(i).remotePort, received.at(3).remotePort);
        QVERIFY(!received.at(i).hasHeader("Content-Length"));
    }
    QCOMPARE(received.at(5).path, QByteArray("/r"));
}

void PavlinkTest::requestGoesOutInsideSend_data()
{
    QTest::addColumn<bool>("fromDevice");
    QTest::newRow("body in memory") << false;
    QTest::newRow("body from a device") << true;
}

void PavlinkTest::requestGoesOutInsideSend()
{
    // On a kept connection the whole request is on the wire when send()
    // returns, before the event loop turns again (a window's first paint may
    // be next), and its completion still comes on a later turn.
    QFETCH(bool, fromDevice);
    m_server->post("/r", [](const RecordedRequest &request) {
        return HttpAnswer::text(200, "got " + QByteArray::number(request.body.size()));
    });
    // Within what any kernel takes at once on a fresh loopback connection.
    const QByteArray body = patterned(8 * 1024);
    // Starts a request and does not wait. The test needs the moment between the return of send()
    // and the next turn of the event loop.
    const auto sendOne = [&](std::shared_ptr<Outcome> outcome) {
        AiNetworkRequest *req = request(QStringLiteral("/r"));
        if (!req)
            return false;
        req->setMethod(pavlink::MethodPost);
        if (fromDevice) {
            auto *device = new QBuffer;
            device->setData(body);
            device->open(QIODevice::ReadOnly);
            req->setBodyDevice(device, body.size(), QStringLiteral("application/pdf"));
        } else {
            req->setBody(body, QStringLiteral("application/pdf"));
        }
        return m_manager->send(req, this, recordInto(outcome)) > 0;
    };
    auto first = std::make_shared<Outcome>();
    // Opens the connection that the second request is to find. Its own sending may take turns of
    // the loop, since connecting does.
    QVERIFY(sendOne(first));
    QTRY_COMPARE(first->calls, 1);
    QCOMPARE(first->status, 200);

    auto second = std::make_shared<Outcome>();
    QVERIFY(sendOne(second));
    // No event is processed while the server takes it; a backstop only.
    QElapsedTimer clock;
    clock.start();
    // Sleeps instead of using qWait(), which would run events and so hide a request that needs
    // them. The count can still rise, because the fixture serves on threads of its own.
    while (m_server->requestCount() < 2 && clock.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QCOMPARE(m_server->requestCount(), 2);
    // The server has had the request for a moment and may have answered already, but a completion
    // needs the event loop, and that has not turned.
    QCOMPARE(second->calls, 0);
    QTRY_COMPARE(second->calls, 1);
    QCOMPARE(second->status, 200);
    QCOMPARE(second->body, QByteArray("got ") + QByteArray::number(body.size()));
    const QList<RecordedRequest> received = m_server->requests();
    // Shows that the second request really took the kept connection; on a new one the test would
    // prove something else.
    QCOMPARE(received.at(1).remotePort, received.at(0).remotePort);
    QCOMPARE(received.at(1).body, body);
    settle();
    QCOMPARE(second->calls, 1);
}

void PavlinkTest::abortRightAfterSend_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("small body") << 8 * 1024;
    // More than the socket is given at once: the rest of the body is due on
    // a later turn, when the exchange has already ended.
    QTest::newRow("body beyond the write-ahead") << 3 * 1024 * 1024;
}

void PavlinkTest::abortRightAfterSend()
{
    QFETCH(int, size);
    m_server->post("/r", [](const RecordedRequest &) { return HttpAnswer::text(200, "ok"); });
    // A kept connection, so that the exchange starts writing inside send().
    auto first = post(m_server->url(QStringLiteral("/r")), "{}", QStringLiteral("a/b"));
    // The request is only there to leave an idle connection behind, so its body does not matter.
    QVERIFY(first);
    QTRY_COMPARE(first->calls, 1);

    AiNetworkRequest *req = request(QStringLiteral("/r"));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    req->setBody(patterned(size), QStringLiteral("application/pdf"));
    auto outcome = std::make_shared<Outcome>();
    const qint64 handle = m_manager->send(req, this, recordInto(outcome));
    QVERIFY(handle > 0);
    // No event has run since send(): the exchange has written what it could and waits for its
    // first turn.
    m_manager->abort(handle);
    QCOMPARE(outcome->calls, 0);
    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, int(QNetworkReply::OperationCanceledError));
    // For the large body a write is still due from before the abort. It has to find the exchange
    // ended and do nothing, rather than write on or complete a second time.
    settle();
    QCOMPARE(outcome->calls, 1);
}

void PavlinkTest::abortedAnswerStopsTheServer()
{
    // The answer to a request with a body is read a piece per turn; the
    // socket under it must not take the rest of a large answer meanwhile,
    // or a client that ends it early has it come whole all the same.
    constexpr qint64 mib = 1024 * 1024;
    HttpAnswer flood;
    flood.contentType = "application/pdf";
    // Generated while sending, not held in memory. It is far more than sockets can hold, so an
    // early stop and a full transfer are easy to tell apart.
    flood.generatedBytes = 512 * mib;
    // The route keeps a copy of `flood`, and the copies share this counter. It is atomic since the
    // server's thread counts while the test's thread reads.
    flood.generatedSent = std::make_shared<std::atomic<qint64>>(0);
    m_server->post("/flood", [flood](const RecordedRequest &) { return flood; });

    AiNetworkRequest *req = request(QStringLiteral("/flood"));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    req->setBody("{}", QStringLiteral("application/json"));
    req->setBuffered(false);
    qint64 received = 0;
    qint64 handle = 0;
    m_manager->setDataHandler(this, [&](INetworkReply *reply) {
        received += reply->readAvailable().size();
        // `handle` is 0 until send() has returned and again after the abort. So abort() gets a
        // real handle and is called once, however many pieces follow.
        if (received >= 8 * mib && handle) {
            m_manager->abort(handle);
            handle = 0;
        }
    });
    auto outcome = std::make_shared<Outcome>();
    handle = m_manager->send(req, this, recordInto(outcome));
    QVERIFY(handle > 0);
    QTRY_COMPARE_WITH_TIMEOUT(outcome->calls, 1, 30000);
    QCOMPARE(outcome->error, int(QNetworkReply::OperationCanceledError));
    // The server is stopped and its threads joined: what it sent is final.
    m_server.reset();
    // 8 MiB were read and 16 MiB more are allowed, so at most 24 of the 512 MiB may have left the
    // server.
    const qint64 sent = flood.generatedSent->load();
    // What was read, and at most what the sockets hold on top.
    QVERIFY2(sent >= 8 * mib && sent <= 8 * mib + 16 * mib, qPrintable(QString::number(sent)));
}

void PavlinkTest::keptConnectionClosedByTheServer_data()
{
    QTest::addColumn<QString>("body");
    // What the server does with the second request on the kept connection.
    QTest::addColumn<bool>("cutAnswer");
    // How many connections the server sees in all, and next to it how many requests came on the
    // first. In the first row the second request arrives on connection 0, is cut off and comes
    // again on connection 1: two connections, two requests on the first.
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("onFirst");
    QTest::addColumn<bool>("succeeds");

    // Closed before any answer: sent again, once, on a new connection.
    QTest::newRow("in memory") << "memory" << false << 2 << 2 << true;
    QTest::newRow("random access") << "buffer" << false << 2 << 2 << true;
    // A body that cannot be sent again never takes a kept connection.
    QTest::newRow("sequential") << "sequential" << false << 2 << 1 << true;
    // Once the answer has begun the request is not sent again.
    QTest::newRow("answer cut short") << "memory" << true << 1 << 2 << false;
}

void PavlinkTest::keptConnectionClosedByTheServer()
{
    QFETCH(QString, body);
    QFETCH(bool, cutAnswer);
    QFETCH(int, connections);
    QFETCH(int, onFirst);
    QFETCH(bool, succeeds);

    // Answers every request whole on every connection but the first, where
    // the second request meets the connection's end.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // The index is the number of the connection in the order they came, and the value counts its
    // complete requests.
    QList<int> requestsOn;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        const int index = requestsOn.size();
        requestsOn.append(0);
        // Each connection has its own buffer, kept alive by the lambda that is connected to its
        // socket.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [&, socket, index, buffer] {
            *buffer += socket->readAll();
            // A read may hold part of a request or more than one, so it goes on until no complete
            // one is left.
            for (;;) {
                const int headEnd = buffer->indexOf("\r\n\r\n");
                if (headEnd < 0)
                    return;
                const int at = buffer->indexOf("Content-Length: ");
                // "Content-Length: " is 16 characters long, and the number runs from there to the
                // carriage return. For 5000 bytes that gives four digits.
                const int length = buffer->mid(at + 16, buffer->indexOf('\r', at) - at - 16).toInt();
                // The head is here but the body is not. Nothing has been removed yet, so the next
                // read starts over with more data.
                if (buffer->size() < headEnd + 4 + length)
                    return;
                buffer->remove(0, headEnd + 4 + length);
                // Counts first, then compares: the second complete request on the first connection
                // meets its end. Later connections answer whatever comes.
                if (++requestsOn[index] == 2 && index == 0) {
                    if (cutAnswer)
                        socket->write("HTTP/1.1 200 OK\r\nContent-Le");
                    socket->disconnectFromHost();
                    return;
                }
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        });
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort());
    const QByteArray payload = patterned(5000);
    // Builds body and request anew for each call, since the manager takes the device over and a
    // request can be sent once. It returns null if the request was not started.
    const auto sendOne = [&]() {
        AiNetworkRequest *req = m_manager->createRequest(url);
        req->setMethod(pavlink::MethodPost);
        if (body == QLatin1String("memory")) {
            req->setBody(payload, QStringLiteral("a/b"));
        } else if (body == QLatin1String("buffer")) {
            auto *device = new QBuffer;
            device->setData(payload);
            device->open(QIODevice::ReadOnly);
            req->setBodyDevice(device, payload.size(), QStringLiteral("a/b"));
        } else {
            req->setBodyDevice(new SequentialBuffer(payload), payload.size(),
                               QStringLiteral("a/b"));
        }
        auto outcome = std::make_shared<Outcome>();
        if (m_manager->send(req, this, recordInto(outcome)) <= 0)
            return std::shared_ptr<Outcome>();
        // The caller's checks tell an outcome that never came.
        (void)QTest::qWaitFor([&] { return outcome->calls > 0; }, 30000);
        return outcome;
    };
    // Leaves the connection open and idle. The second request then either takes it and meets the
    // close, or opens a new one because its body can be read only once.
    const auto first = sendOne();
    QVERIFY(first);
    QCOMPARE(first->error, 0);
    const auto second = sendOne();
    QVERIFY(second);
    QCOMPARE(second->calls, 1);
    QCOMPARE(second->error == 0, succeeds);
    if (succeeds)
        QCOMPARE(second->body, QByteArray("ok"));
    // Gives a repeat that should not happen the time to show up in the counts below.
    settle();
    QCOMPARE(requestsOn.size(), connections);
    QCOMPARE(requestsOn.value(0), onFirst);
}

void PavlinkTest::streamedBodyArrivesExactly_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("method");

    QTest::newRow("random access, empty") << false << 0 << int(pavlink::MethodPost);
    // 3 MiB do not go into the socket at once, so the device has to be read on as the socket
    // empties.
    QTest::newRow("random access, 3 MiB") << false << 3 * 1024 * 1024 << int(pavlink::MethodPost);
    QTest::newRow("sequential, 3 MiB") << true << 3 * 1024 * 1024 << int(pavlink::MethodPost);
    QTest::newRow("sequential, PUT") << true << 1000 << int(pavlink::MethodPut);
}

void PavlinkTest::streamedBodyArrivesExactly()
{
    QFETCH(bool, sequential);
    QFETCH(int, size);
    QFETCH(int, method);

    m_server->any("/upload", [](const RecordedRequest &request) {
        return HttpAnswer::text(201, QByteArray::number(request.body.size()));
    });
    const QByteArray body = patterned(size);
    QIODevice *device = nullptr;
    if (sequential) {
        device = new SequentialBuffer(body);
    } else {
        auto *buffer = new QBuffer;
        buffer->setData(body);
        QVERIFY(buffer->open(QIODevice::ReadOnly));
        device = buffer;
    }
    // Tells when the device has been destroyed, which is the manager's task once it has been
    // handed over.
    QPointer<QIODevice> watched(device);
    // A parent of the client's does not keep the device: the manager has it.
    QObject clientParent;
    // A parent destroys its children. If the device kept this one, two owners would be responsible
    // for it, so setBodyDevice() has to take it away from here.
    device->setParent(&clientParent);

    AiNetworkRequest *req = request(QStringLiteral("/upload"));
    QVERIFY(req);
    req->setMethod(method);
    // The length is given apart from the device: a sequential one cannot tell its size beforehand,
    // and the header needs it.
    req->setBodyDevice(device, body.size(), QStringLiteral("multipart/form-data; boundary=b"));
    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    QTRY_COMPARE(outcome->calls, 1);
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->status, 201);

    const RecordedRequest got = m_server->requests().value(0);
    QCOMPARE(got.method, method == pavlink::MethodPut ? QByteArray("PUT") : QByteArray("POST"));
    // Also for the empty body, which has to be announced with a length of 0.
    QCOMPARE(got.header("Content-Length"), QByteArray::number(size));
    QCOMPARE(got.header("Content-Type"), QByteArray("multipart/form-data; boundary=b"));
    QVERIFY(got.body == body);
    // Freed with the transfer.
    QTRY_VERIFY(watched.isNull());
}

void PavlinkTest::streamedBodyEndingEarlyFails()
{
    m_server->post("/upload", [](const RecordedRequest &) { return HttpAnswer::text(200, "ok"); });
    AiNetworkRequest *req = request(QStringLiteral("/upload"));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    // Promises more than it has: the request must not pass for complete.
    req->setBodyDevice(new SequentialBuffer(patterned(1000)), 5000, QStringLiteral("a/b"));
    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    // The server keeps waiting for the 4000 bytes that were promised and never come. The client
    // has to notice the end of the device itself, and 10 s is only the limit for that.
    QTRY_COMPARE_WITH_TIMEOUT(outcome->calls, 1, 10000);
    QVERIFY(outcome->error != 0);

    // Never sent: the device goes with the manager.
    AiNetworkRequest *unsent = request(QStringLiteral("/upload"));
    QVERIFY(unsent);
    auto *device = new SequentialBuffer("x");
    QPointer<QIODevice> watched(device);
    unsent->setBodyDevice(device, 1, QStringLiteral("a/b"));
    m_manager->release();
    m_manager = nullptr;
    // Checked directly after release(), with no event in between, so the device is destroyed
    // inside that call.
    QVERIFY(watched.isNull());
}

void PavlinkTest::uploadOverTlsArrivesWhole_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("streamed");

    // Over TLS the socket's progress shows in its encrypted bytes: a body
    // larger than what may wait in the socket must go on being fed by them.
    QTest::newRow("1 MiB, streamed") << 1024 * 1024 << true;
    QTest::newRow("2 MiB, in memory") << 2 * 1024 * 1024 << false;
    QTest::newRow("3 MiB, streamed") << 3 * 1024 * 1024 << true;
    QTest::newRow("5 MiB, in memory") << 5 * 1024 * 1024 << false;
    QTest::newRow("50 MiB, streamed") << 50 * 1024 * 1024 << true;
}

void PavlinkTest::uploadOverTlsArrivesWhole()
{
    QFETCH(int, size);
    QFETCH(bool, streamed);
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS back end here");
    HttpFixture origin(HttpFixture::Transport::TlsSelfSigned);
    QVERIFY(origin.isListening());
    // The route answers with what it got, and keeps only a digest of it.
    origin.post("/upload", [](const RecordedRequest &request) {
        // Size and digest together: the size tells a cut body from a damaged one, and a failing
        // comparison prints a short line and not megabytes.
        return HttpAnswer::text(200,
                                QByteArray::number(request.body.size()) + ' '
                                    + QCryptographicHash::hash(request.body,
                                                               QCryptographicHash::Sha1)
                                          .toHex());
    });
    const TrustedCertificate trust(origin.certificatePem());
    const QByteArray body = patterned(size);
    // The same format as the route's answer, made from the bytes before they were sent.
    const QByteArray expected = QByteArray::number(size) + ' '
        + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex();

    AiNetworkRequest *req = m_manager->createRequest(origin.url(QStringLiteral("/upload")));
    QVERIFY(req);
    req->setMethod(pavlink::MethodPost);
    // Both ways of giving a body go through the same TLS connection, once read from a device piece
    // by piece and once from an array.
    if (streamed) {
        auto *buffer = new QBuffer;
        buffer->setData(body);
        QVERIFY(buffer->open(QIODevice::ReadOnly));
        req->setBodyDevice(buffer, body.size(), QStringLiteral("application/pdf"));
    } else {
        req->setBody(body, QStringLiteral("application/pdf"));
    }
    auto outcome = std::make_shared<Outcome>();
    QVERIFY(m_manager->send(req, this, recordInto(outcome)) > 0);
    // A backstop far above the normal: the verdict is what arrived.
    QTRY_COMPARE_WITH_TIMEOUT(outcome->calls, 1, 60000);
    QVERIFY2(outcome->error == 0, qPrintable(outcome->errorString));
    QCOMPARE(outcome->status, 200);
    QCOMPARE(outcome->body, expected);
}

void PavlinkTest::answerToRequestWithBody_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("buffered");

    QTest::newRow("with length") << false << false << true;
    QTest::newRow("with length, cut") << false << true << true;
    QTest::newRow("chunked") << true << false << true;
    QTest::newRow("chunked, unbuffered") << true << false << false;
    // Qt can take such an answer for whole; the manager's own exchange cannot.
    QTest::newRow("chunked, cut") << true << true << true;
    QTest::newRow("chunked, cut, unbuffered") << true << true << false;
}

void PavlinkTest::answerToRequestWithBody()
{
    QFETCH(bool, chunked);
    QFETCH(bool, cut);
    QFETCH(bool, buffered);

    const QList<QByteArray> chunks = numberedChunks(6);
    m_server->post("/events", [=](const RecordedRequest &) {
        HttpAnswer answer = HttpAnswer::text(200, joined(chunks));
        // Without chunks the fixture sends the joined text with its length; with them the same
        // bytes come in chunked coding. So one expected body serves all rows.
        if (chunked)
            answer.chunks = chunks;
        if (cut)
            answer.drop = HttpAnswer::Drop::MidBody;
        return answer;
    });
    auto stream = std::make_shared<Stream>();
    m_manager->setDataHandler(this, collectInto(stream));
    const auto outcome = post(m_server->url(QStringLiteral("/events")), "{}",
                              QStringLiteral("application/json"), buffered);
    QVERIFY(outcome);
    QTRY_COMPARE(outcome->calls, 1);
    settle();
    QCOMPARE(outcome->calls, 1);
    // Holds for the cut rows too, since the head had arrived before the connection ended.
    QCOMPARE(outcome->status, 200);
    // A missing end is an error with and without a length: the count falls short in one case, and
    // in the other the closing chunk never came.
    QCOMPARE(outcome->error, cut ? int(QNetworkReply::RemoteHostClosedError) : 0);
    // The body arrives in one of two places, depending on the row: with the completion or through
    // the data handler.
    const QByteArray received = buffered ? outcome->body : stream->bytes;
    QVERIFY(!stream->repeated);
    // What came before the cut (the fixture's cut chunked answer lacks only
    // its last chunk).
    if (cut)
        QVERIFY(joined(chunks).startsWith(received));
    else
        QCOMPARE(received, joined(chunks));
}

void PavlinkTest::malformedAnswerFails_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("error");

    const int protocol = int(QNetworkReply::ProtocolFailure);
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-banner\r\n\r\n") << protocol;
    QTest::newRow("status without code") << QByteArray("HTTP/1.1 OK\r\n\r\n") << protocol;
    // Two lengths that disagree. Taking either would be a guess at where the body ends.
    QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                               "Content-Length: 3\r\n\r\nabc")
                                 << protocol;
    QTest::newRow("length not a number")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << protocol;
    // "zz" is no hexadecimal number, so the length of the chunk cannot be known.
    QTest::newRow("chunk size not hex")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n")
        << protocol;
    // The size says 2, but "cd" stands where the line end after "ab" belongs.
    QTest::newRow("chunk without its end")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n")
        << protocol;
    // 70 KiB in a single header line whose end never comes. The client has to give up by size
    // rather than keep collecting.
    QTest::newRow("head without end")
        << (QByteArray("HTTP/1.1 200 OK\r\nX-Pad: ") + QByteArray(70 * 1024, 'p')) << protocol;
    QTest::newRow("switching protocols")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n") << protocol;
    QTest::newRow("closed without answer") << QByteArray()
                                           << int(QNetworkReply::RemoteHostClosedError);
    // The request offers no transfer coding: a body still in one is not
    // passed on as if it were plain.
    QTest::newRow("gzip under the chunks")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                      "2\r\n\x1f\x8b\r\n0\r\n\r\n")
        << protocol;
    QTest::newRow("gzip alone")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b") << protocol;
    QTest::newRow("chunked twice")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        << protocol;
    // 101 interim answers before the real one. The same head with 100 of them passes in the
    // lenient table, so the two rows together mark the limit.
    QTest::newRow("one interim answer too many")
        << (QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(101)
            + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << protocol;
    // A carriage return alone ends a line for some readers and not for others, so the header could
    // be read as one or as two.
    QTest::newRow("bare CR in a header")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: a\rX-B: b\r\nContent-Length: 0\r\n\r\n")
        << protocol;
}

void PavlinkTest::malformedAnswerFails()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, error);

    // The answer is followed by a close in each row. The error expected therefore has to come from
    // reading the bytes, except where there are none and the close itself is the failure.
    const Outcome outcome = answeredWith(answer);
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.error, error);
    QVERIFY(!outcome.errorString.isEmpty());
}

void PavlinkTest::lenientAnswerIsRead_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("body");

    // A recipient may take LF alone for the end of a line.
    QTest::newRow("bare LF, with length")
        << QByteArray("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello") << QByteArray("hello");
    // An interim answer first, then chunks of 5 and 6 bytes: "hello" and " world" with its leading
    // space. ";x=y" is an extension of the chunk size and the line after the 0 is a trailer;
    // neither may end up in the body.
    QTest::newRow("bare LF, chunked with trailers")
        << QByteArray("HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n"
                      "5\nhello\n6;x=y\n world\n0\nX-Digest: abc\n\n")
        << QByteArray("hello world");
    // Each line may end either way, also within the same head or chunk.
    QTest::newRow("line ends mixed")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\n\r\n3\r\nabc\n2\nde\r\n"
                      "0\n\r\n")
        << QByteArray("abcde");
    QTest::newRow("coding named in capitals")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")
        << QByteArray("ok");
    // 50 + 50 = 100 interim answers of two kinds, counted together.
    QTest::newRow("as many interim answers as pass")
        << (QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(50)
            + QByteArray("HTTP/1.1 102 Processing\r\n\r\n").repeated(50)
            + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << QByteArray("ok");
}

void PavlinkTest::lenientAnswerIsRead()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, body);

    const Outcome outcome = answeredWith(answer);
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.error, 0);
    QCOMPARE(outcome.status, 200);
    QCOMPARE(outcome.body, body);
}

void PavlinkTest::hostileAnswerLeavesTheThreadFree_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("body");

    // Half a MiB of body in chunks of one byte: 3 MiB on the wire.
    QByteArray body(512 * 1024, Qt::Uninitialized);
    QByteArray chunks;
    // Each byte of body takes six on the wire: "1", CR and LF, the byte itself, CR and LF. For
    // 524288 bytes that is 3145728, and five more for the closing "0" chunk.
    chunks.reserve(body.size() * 6 + 5);
    for (int i = 0; i < body.size(); ++i) {
        body[i] = char('a' + i % 26);
        chunks += "1\r\n";
        chunks += body.at(i);
        chunks += "\r\n";
    }
    QTest::newRow("one-byte chunks")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks
                      + "0\r\n\r\n")
        << body;
    // 2 MiB of interim answers: an answer that never comes.
    QTest::newRow("interim flood") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(80000)
                                   << QByteArray();
}

void PavlinkTest::hostileAnswerLeavesTheThreadFree()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, body);

    // A turn of the event loop reads at most this much of an answer; the
    // one-byte chunks carry one body byte in six.
    constexpr int answerPerTurn = 64 * 1024;
    // 65536 / 6 is 10922 and a remainder, so a stretch of that length can hold 10923 body bytes at
    // most, depending on where in a chunk it starts.
    constexpr int bodyPerTurn = answerPerTurn / 6 + 1;

    // Declared first and so destroyed last. Its destructor waits for the serving thread, which
    // ends once the client has closed the connection.
    FloodServer server(answer);
    auto stream = std::make_shared<Stream>();
    m_manager->setDataHandler(this, collectInto(stream));

    // How long the thread went without running a timer: measured for the
    // log, never judged, since it depends on the machine.
    // A plain event loop, since QTRY_ waits sleep between their turns.
    QEventLoop loop;
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticks = 0;
    // Declared before the timer's lambda and filled only by post() below, so the lambda has to
    // check for null before it looks at the count.
    std::shared_ptr<Outcome> outcome;
    QTimer ticker;
    ticker.setInterval(2);
    connect(&ticker, &QTimer::timeout, this, [&] {
        // restart() returns the time since the last tick and starts over in one step, so no time
        // is lost between two measurements.
        longestGap = qMax(longestGap, sinceTick.restart());
        ++ticks;
        if (outcome && outcome->calls > 0)
            loop.quit();
    });
    // A backstop far above the normal, never a measure.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    // Started before the timer, since restart() needs a running clock. Both run before post(), so
    // the time spent inside send() counts towards the first gap.
    sinceTick.start();
    ticker.start();
    outcome = post(server.url(), "{}", QStringLiteral("application/json"), false);
    QVERIFY(outcome);
    // Runs until the ticker sees the completion or the backstop fires; in the second case the
    // check for one call below fails.
    loop.exec();
    // The stretch since the last tick has not been counted yet.
    longestGap = qMax(longestGap, sinceTick.elapsed());
    ticker.stop();
    QCOMPARE(outcome->calls, 1);
    qInfo("%s: %d answer bytes, longest gap of a 2 ms timer %lld ms, %d ticks, %d deliveries, "
          "largest %d bytes",
          QTest::currentDataTag(), answer.size(), longestGap, ticks, stream->deliveries,
          stream->largest);

    // The row without a body is the flood of interim answers. It has to fail by their number,
    // which the text of the error shows, and the data handler must not have been given any of
    // them.
    if (body.isEmpty()) {
        QCOMPARE(outcome->error, int(QNetworkReply::ProtocolFailure));
        QVERIFY2(outcome->errorString.contains(QLatin1String("interim")),
                 qPrintable(outcome->errorString));
        QCOMPARE(stream->deliveries, 0);
    } else {
        QCOMPARE(outcome->error, 0);
        QCOMPARE(outcome->status, 200);
        QVERIFY(stream->bytes == body);
        QVERIFY(!stream->repeated);
        // Counted, not timed: no turn took more of the answer than its share,
        // so the timers (a session's time-out among them) ran between turns.
        QVERIFY2(stream->largest <= bodyPerTurn, qPrintable(QString::number(stream->largest)));
    }
}

// Brings the application object, whose event loop drives the transfers and whose thread
// recordInto() compares with.
QTEST_MAIN(PavlinkTest)
#include "tst_pavlink.moc"
