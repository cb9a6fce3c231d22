// lumo-gateway, the reference AI service, against the add-on's real pipeline.
//
// The service runs in this process on an ephemeral loopback port (and once
// as its own program). A real two-page, two-block PDF made here goes through
// KAiReflowWorker with a host whose export and replace callbacks cut and
// paste pages with lumopdf, over the real network module. The result is read
// back with poppler: page count, where the new text landed, the neighbour's
// text untouched. A table of bad requests checks each status and message
// while the service keeps serving.
#include "testapp.h"

#include "worker/worker.h"

#include "options.h"
#include "server.h"
#include "store.h"

#include "pdf/document.h"
#include "pdf/textlayout.h"
#include "pdfpages.h"
#include "gatewaywire.h"

#include <httplib.h>
#include <poppler-qt5.h>

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace lumoai;

using lumotest::Block;
using lumotest::makePdf;
using lumotest::Word;
using lumotest::wordsOf;

using gatewaywire::connectTo;
using gatewaywire::fromStd;
using gatewaywire::runJson;
using gatewaywire::sha1Of;
using gatewaywire::toStd;

namespace {

// Builds small PDFs, sends them to the service over HTTP or raw sockets, and checks the answers,
// the stored files and the log. initTestCase starts the shared server, points the add-on's
// endpoint variables at it and uploads two fixtures, whose URLs withUrls() later puts into request
// bodies. Tests that need tight limits or a stop run a server of their own from quietOptions(), or
// the program through startOwnProgram(), so the shared one keeps serving. A test that counts log
// lines clears the log first and then waits, because a line is written after its answer went out.
const QString originalText = QStringLiteral("Quarterly results were strong.");
// The old text ends in "strong." and this one has "strong," so finding the word "strong." on a
// result page means that old text was left behind.
const QString newText
    = QStringLiteral("Quarterly results were strong, and revenue grew in every region we serve.");
const QString neighbourText
    = QStringLiteral("Costs fell in the second half, and margins held steady across all units.");

// QRectF's four-number constructor takes a width and a height, whereas the boxes in requests are
// left, top, right, bottom. Going through two corner points lets the tests write the same four
// numbers in both places.
QRectF corners(qreal left, qreal top, qreal right, qreal bottom)
{
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

// The neighbour starts at 140, ten points below the block's lower edge of 130. The edited box
// reaches down to 160 and so overlaps it by 20 points.
const QRectF neighbourBox = corners(72, 140, 300, 200);
const QRectF headingBox = corners(72, 50, 540, 70);

// The pages before the edit: a heading, the block, its neighbour below; a
// second page.
QByteArray preEditPdf()
{
    return makePdf(
        { { { headingBox, QStringLiteral("Annual report"), 16 },
            { corners(72, 100, 300, 130), originalText },
            { neighbourBox, neighbourText } },
          { { corners(72, 72, 540, 100), QStringLiteral("Appendix tables follow.") } } });
}

// The pages after the edit: the longer text runs into the neighbour; the
// second page was edited too.
QByteArray postEditPdf()
{
    // The word "revised" on the second page differs from preEditPdf(), which shows later which of
    // the two files that page was taken from.
    return makePdf(
        { { { headingBox, QStringLiteral("Annual report"), 16 },
            { corners(72, 100, 300, 160), newText },
            { neighbourBox, neighbourText } },
          { { corners(72, 72, 540, 100), QStringLiteral("Appendix tables follow, revised.") } } });
}

// A word belongs to a region when its centre lies inside. A word that sticks out over the edge is
// therefore still found, and the caller can then complain about its position.
QVector<Word> wordsIn(const QVector<Word> &words, const QRectF &region)
{
    QVector<Word> result;
    for (const Word &word : words)
        if (region.contains(word.box.center()))
            result << word;
    return result;
}

QStringList textsOf(const QVector<Word> &words)
{
    QStringList texts;
    // A word broken at a line end comes back as two pieces. They are joined first, so that the
    // list can be compared with the source text split at its blanks.
    for (const Word &word : lumotest::joinHyphenated(words))
        texts << word.text;
    return texts;
}

// Gives -1 when poppler cannot open the data, which matches no expected page count.
int pageCountOf(const QByteArray &pdf)
{
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    return document ? document->numPages() : -1;
}

// A missing file reads as an empty array. runWorker() relies on that: without a replacement there
// is no result file, and the run's result stays empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A multipart form like the add-on's; a field is left out when its value is
// null.
QByteArray multipart(const QByteArray &fsha, const QByteArray &file, QByteArray *contentType)
{
    const QByteArray boundary = "----TestBoundary42";
    QByteArray body;
    // Null and empty differ here: QByteArray() leaves the field out, while QByteArray("") sends it
    // with no bytes. The row "upload: empty file" needs the second form.
    if (!fsha.isNull())
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"fsha\"\r\n\r\n" + fsha
            + "\r\n";
    if (!file.isNull())
        body += "--" + boundary
            + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.pdf\"\r\n"
              "Content-Type: application/pdf\r\n\r\n"
            + file + "\r\n";
    body += "--" + boundary + "--\r\n";
    *contentType = "multipart/form-data; boundary=" + boundary;
    return body;
}

// The request id comes back in the service's log line, so a test can pick its own request by
// giving an id such as "child-1". Uploads are sent without these headers and are logged with
// "id=-".
httplib::Headers requestHeaders(const QByteArray &requestId = "test-request")
{
    return { { "Client-Request-Id", toStd(requestId) },
             { "AI-Gateway-Product-Name", "zuv-pdf-pc" },
             { "AI-Gateway-Intention-Code", "zuv_pdf_ai_fix" },
             { "AI-Gateway-Audit-From", "AI_ZUV_AI_ORGANIZE" } };
}

// A valid reflow body with the placeholders PRE_URL and POST_URL, changed
// by `mutate`.
QByteArray reflowBody(const std::function<void(QJsonObject &body, QJsonObject &record)> &mutate
                      = {},
                      const QString &text = newText, const QJsonArray &box = { 72, 100, 300, 130 },
                      const QJsonArray &newBox = { 72, 100, 300, 160 })
{
    QJsonObject record { { QStringLiteral("index"), 0 },
                         { QStringLiteral("bbox"), box },
                         { QStringLiteral("new_bbox"), newBox },
                         { QStringLiteral("ori_texts"), QJsonArray { runJson(originalText) } },
                         { QStringLiteral("new_texts"), QJsonArray { runJson(text) } } };
    QJsonObject body { { QStringLiteral("pdf_url"), QStringLiteral("PRE_URL") },
                       { QStringLiteral("pdf_saved_url"), QStringLiteral("POST_URL") },
                       { QStringLiteral("use_vlm"), true } };
    // The record is still a separate object at this point. It is copied into the array below, so a
    // change made after that would not reach the body.
    if (mutate)
        mutate(body, record);
    // When `mutate` has set "modify" itself, as the row with an empty array does, that value stays
    // and the record is dropped.
    if (!body.contains(QStringLiteral("modify")))
        body.insert(QStringLiteral("modify"), QJsonArray { record });
    // Compact output starts with the brace directly followed by the first key. The repeated-key
    // row cuts off that one character and puts a first member of its own in front.
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The decisive object of an event stream, picked as the add-on picks it:
// the first data line at or after "event:end", to the end of the body.
QJsonObject finalObject(const QByteArray &stream)
{
    const int end = stream.indexOf("event:end");
    const int data = end < 0 ? stream.lastIndexOf("data:") : stream.indexOf("data:", end);
    if (data < 0)
        return QJsonObject();
    // Text that does not parse gives an empty object, whose code reads as 0 and so fails a
    // comparison with an expected 200 or 503.
    return QJsonDocument::fromJson(stream.mid(data + 5).trimmed()).object();
}

// Whether the service has closed the connection (end of file or reset).
bool closedByPeer(int fd)
{
    // Reading is the way to find out, so bytes that have arrived are thrown away. Take what a test
    // needs from the connection before asking.
    char buffer[4096];
    for (;;) { // past whatever answer came first
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            continue;
        // recv() gives 0 at an orderly end. "Would block" means open with nothing to read; other
        // errors, such as a reset, count as closed.
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Clients that send a request's headers one byte every 50 ms: each read
// finds data in time, the headers never end.
class Tricklers
{
public:
    // Connections that fail are left out rather than reported, so a test first compares
    // connected() with the number it asked for.
    Tricklers(int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port);
            if (fd >= 0)
                m_fds.push_back(fd);
        }
        // The thread starts once m_fds is complete. The list does not change after that, so this
        // thread and closedByService() can read it without a lock.
        m_thread = std::thread([this] {
            const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            for (const int fd : m_fds)
                (void)!::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
            // MSG_NOSIGNAL keeps a connection that the service has cut from ending the test with
            // SIGPIPE, and MSG_DONTWAIT keeps one full socket from holding up the others. Failed
            // sends are ignored, as being cut is what some tests wait for.
            while (!m_stop.load()) {
                for (const int fd : m_fds)
                    (void)!::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Tricklers()
    {
        // The order matters: stop, join, then close. If the sockets were closed while the thread
        // still ran, it could send into a descriptor number that had been given to another
        // connection.
        m_stop.store(true);
        m_thread.join();
        for (const int fd : m_fds)
            ::close(fd);
    }
    int connected() const { return int(m_fds.size()); }
    // Asks the sockets while the thread may still be sending on them; sending and receiving on one
    // socket from two threads do not disturb each other.
    int closedByService() const
    {
        int closed = 0;
        for (const int fd : m_fds)
            closed += closedByPeer(fd) ? 1 : 0;
        return closed;
    }

private:
    std::vector<int> m_fds;
    // Set by the destructor and read by the sending thread, hence atomic.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Reads from a raw connection until `needle` has come (true), or the
// connection ends or the backstop passes (false). `into` keeps what came.
bool readUntil(int fd, const QByteArray &needle, QByteArray &into, int backstopMs = 20000)
{
    QDeadlineTimer backstop(backstopMs);
    char buffer[4096];
    // `into` is searched before anything is read, so a needle that came with an earlier read gives
    // true at once.
    while (!into.contains(needle)) {
        pollfd p { fd, POLLIN, 0 };
        // Once the backstop has passed, the remaining time is 0. The lower bound of 1 ms still
        // gives poll() a short look at the socket.
        if (::poll(&p, 1, int(qMax<qint64>(1, backstop.remainingTime()))) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        into.append(buffer, int(n));
    }
    return true;
}

// Reads a raw connection to its end (true), or until the backstop (false).
bool readToEnd(int fd, QByteArray &into, int backstopMs = 20000)
{
    // New bytes are added to `into`, so a stream begun with readUntil() continues in the same
    // buffer and the whole answer can be decoded afterwards.
    QDeadlineTimer backstop(backstopMs);
    char buffer[4096];
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, int(qMax<qint64>(1, backstop.remainingTime()))) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An error such as a reset also counts as the end. Whether the answer is complete is for
        // dechunked() to say.
        if (n <= 0)
            return true;
        into.append(buffer, int(n));
    }
}

// The body of a chunked answer; `whole` says whether its last chunk came.
QByteArray dechunked(const QByteArray &answer, bool *whole)
{
    *whole = false;
    QByteArray body;
    int at = answer.indexOf("\r\n\r\n");
    if (at < 0)
        return body;
    // Skips the blank line that ends the headers; `at` then stands on the first chunk's size line.
    at += 4;
    for (;;) {
        const int lineEnd = answer.indexOf("\r\n", at);
        if (lineEnd < 0)
            return body;
        bool ok = false;
        // Sizes are hexadecimal: "1a" announces 26 bytes. The body then grows by 26, and `at`
        // moves past the size line's two end bytes, the 26 bytes and the two that close the chunk.
        const int size = answer.mid(at, lineEnd - at).toInt(&ok, 16);
        // An answer cut inside a chunk gives the chunks before it, with `whole` still false.
        if (!ok || answer.size() < lineEnd + 2 + size + 2)
            return body;
        if (size == 0) {
            *whole = answer.mid(lineEnd, 4) == "\r\n\r\n";
            // A size of 0 marks the last chunk. The answer counts as whole when the blank line
            // follows directly, so a connection dropped just before it is noticed.
            return body;
        }
        body += answer.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

// Whether a raw connection is still open: the service has not closed it.
bool stillOpen(int fd)
{
    // A plain function, so that std::none_of can take it as its predicate. Like closedByPeer(), it
    // discards whatever has arrived.
    return !closedByPeer(fd);
}

// Sends the add-on's reflow request with `body` on a raw connection.
bool sendReflow(int fd, const QByteArray &body)
{
    // Written by hand because the tests have to hold the connection open in the middle of an
    // answer, which a blocking client call would read to its end.
    QByteArray request = "POST /v1/reflow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\n";
    for (const auto &header : requestHeaders())
        request += QByteArray::fromStdString(header.first) + ": "
            + QByteArray::fromStdString(header.second) + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // A send that took just part of the request counts as failed; without the rest of the body the
    // service would go on waiting for it.
    return ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
        == request.size();
}

} // namespace

// Qt Test runs the slots in the order of their declaration, and that order matters here: the check
// of the data directory looks at files that the tests before it left behind. QVERIFY and QCOMPARE
// return from the function they stand in, so a test that calls a helper with such checks must ask
// currentTestFailed() itself.
class TestGateway : public QObject
{
    Q_OBJECT

private:
    // Declared before m_server and so destroyed after it, which keeps the data directory in place
    // for as long as the server can use it.
    QTemporaryDir m_tmp;
    std::unique_ptr<lumogw::GatewayServer> m_server;
    // The log callback runs on the server's threads while the tests read from their own, so both
    // sides take this lock.
    QMutex m_logMutex;
    QStringList m_log;
    QByteArray m_pre;
    QByteArray m_post;
    QString m_preUrl;
    QString m_postUrl;

    // Gives a copy made under the lock; a test can look through it while further lines arrive.
    QStringList log()
    {
        QMutexLocker lock(&m_logMutex);
        return m_log;
    }
    // Call it when no earlier request still owes its line. A late line would land in the cleared
    // log and spoil the count.
    void clearLog()
    {
        QMutexLocker lock(&m_logMutex);
        m_log.clear();
    }
    // A service of a test's own, on a free port, with its data in `name`
    // and nothing logged.
    lumogw::GatewayOptions quietOptions(const QString &name) const
    {
        lumogw::GatewayOptions options;
        options.port = 0;
        options.dataDir = m_tmp.filePath(name);
        options.log = [](const QString &) {};
        return options;
    }

    // A new client for each call, so no connection or state passes from one test to the next. The
    // read timeout of 20 s turns a hanging service into a failed test.
    std::unique_ptr<httplib::Client> client() const
    {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", m_server->port());
        c->set_read_timeout(20);
        return c;
    }
    QString upload(const QByteArray &pdf, int *status = nullptr)
    {
        QByteArray contentType;
        // The service compares fsha with the digest of the file it receives, so the digest is
        // taken from the very bytes that go into the form.
        const QByteArray body = multipart(sha1Of(pdf).toLatin1(), pdf, &contentType);
        const auto res = client()->Post("/upload", toStd(body), contentType.constData());
        if (status)
            *status = res ? res->status : -1;
        // No answer and an answer without a url both give an empty string, which the callers can
        // test.
        if (!res)
            return QString();
        return QJsonDocument::fromJson(fromStd(res->body))
            .object()
            .value(QStringLiteral("url"))
            .toString();
    }
    QByteArray withUrls(QByteArray body) const
    {
        // Works on its own copy of the body and replaces text wherever it stands. Upload bodies
        // pass through here as well; the search heeds case, so a PDF's /BaseFont is not taken for
        // BASE.
        body.replace("PRE_URL", m_preUrl.toUtf8());
        body.replace("POST_URL", m_postUrl.toUtf8());
        body.replace("BASE", m_server->baseUrl().toUtf8());
        body.replace("OWN_PORT", QByteArray::number(m_server->port()));
        // The last part of the URL, that is, the stored file's name without its server and
        // directory.
        body.replace("PRE_NAME", m_preUrl.section(QLatin1Char('/'), -1).toUtf8());
        return body;
    }

    struct WorkerRun
    {
        // Stands for "did not finish": no test expects 999, so a run that broke off early cannot
        // pass as a result.
        int code = 999;
        QString message;
        QByteArray result; // the document after the host's replacement
        std::vector<int> replacedPages;
        // Tells the export callback which state of the document to hand out, and the test how
        // often it was asked.
        int exports = 0;
    };

    // The add-on's pipeline with a host whose document is `post` and whose
    // state before the edit is `pre`: the first export is the page as it is
    // now, the second the page before the edit, as the worker asks.
    void runWorker(const AiReflowRequest &request, const QByteArray &pre, const QByteArray &post,
                   WorkerRun &run)
    {
        const QString prePath = m_tmp.filePath(QStringLiteral("host-pre.pdf"));
        const QString postPath = m_tmp.filePath(QStringLiteral("host-post.pdf"));
        const QString resultPath = m_tmp.filePath(QStringLiteral("host-result.pdf"));
        // The name is the same for each run. A result left by an earlier test would otherwise be
        // read back as this one's.
        QFile::remove(resultPath);
        QVERIFY(writeFile(prePath, pre));
        QVERIFY(writeFile(postPath, post));

        // The callbacks hold `run` by reference. The worker is local to this function and `run`
        // belongs to the caller, so the worker is gone first.
        KAiReflowWorker worker;
        worker.setPageCount(lumopdf::Document::fromData(post).pageCount());
        worker.setPageSpan(3);
        worker.setExportCallback(
            [&run, prePath, postPath](std::vector<int> &pages, const std::wstring &path) {
                // Counted before the choice is made: the first call sees 1 and cuts from the file
                // after the edit, the next sees 2 and cuts from the one before it.
                ++run.exports;
                return lumopdf::extractPages(run.exports == 1 ? postPath : prePath, pages,
                                             QString::fromStdWString(path));
            });
        worker.setReplaceCallback([&run, postPath, resultPath](const std::vector<int> &pages,
                                                               const std::wstring &path) {
            run.replacedPages = pages;
            QString error;
            // The replacement reads the edited document and writes to a third path, so postPath
            // stays as it was.
            const bool ok = lumopdf::replacePages(postPath, pages, QString::fromStdWString(path),
                                                  resultPath, &error);
            if (!ok)
                qWarning("replacement failed: %s", qPrintable(error));
            return ok;
        });
        // Set up before start(), so that a run which finishes quickly is still recorded.
        QSignalSpy finished(&worker, &KAiReflowWorker::finished);
        worker.start(request);
        // The waiting macro runs the event loop, which the worker's network replies and queued
        // signals need.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        run.code = finished.at(0).at(0).toInt();
        run.message = finished.at(0).at(1).toString();
        run.result = readFile(resultPath);
    }

    static AiReflowRequest request(const AiReflowBox &newBox, const QString &text)
    {
        AiReflowTextBlock before;
        before.run.content = originalText;
        before.run.font = QStringLiteral("DejaVuSans");
        before.run.fontSize = 12;
        before.run.color = QStringLiteral("#000000");
        before.run.align = QStringLiteral("left");
        // A copy of the first block with just its content changed: font, size, colour and
        // alignment stay equal on both sides.
        AiReflowTextBlock after = before;
        after.run.content = text;
        AiReflowRequest r;
        r.firstBlock.pageIndex = 0;
        r.firstBlock.bounds = { 72, 100, 300, 130 };
        r.firstBlock.texts = { before };
        r.secondBlock.pageIndex = 0;
        r.secondBlock.bounds = newBox;
        r.secondBlock.texts = { after };
        return r;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // Temporary files of this process then go into m_tmp, where
        // keepsItsFilesInItsDataDirectory looks for leftovers named ai_reflow_*.
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        // A proxy set in the developer's environment could catch requests that are meant for the
        // loopback port.
        for (const char *name : { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" })
            qunsetenv(name);

        lumogw::GatewayOptions options;
        options.port = 0;
        options.dataDir = m_tmp.filePath(QStringLiteral("data"));
        // 2 << 20 is 2 MiB. The row "upload: body over the limit" sends 3 MiB, so a change here
        // has to keep to that size and to the message the row expects.
        options.maxUploadBytes = qint64(2) << 20;
        options.log = [this](const QString &line) {
            QMutexLocker lock(&m_logMutex);
            m_log << line;
        };
        m_server = std::make_unique<lumogw::GatewayServer>(options);
        QString error;
        // With port 0 the system picks a free port. The number is known once listen() has
        // succeeded, so the endpoint variables are set after it.
        QVERIFY2(m_server->listen(&error), qPrintable(error));
        QVERIFY(m_server->port() > 0);
        m_server->start();
        qputenv("LUMO_AI_UPLOAD_ENDPOINT",
                (m_server->baseUrl() + QStringLiteral("/upload")).toUtf8());
        qputenv("LUMO_AI_GATEWAY_ENDPOINT",
                (m_server->baseUrl() + QStringLiteral("/v1/reflow")).toUtf8());

        m_pre = preEditPdf();
        m_post = postEditPdf();
        QCOMPARE(lumopdf::Document::fromData(m_pre).pageCount(), 2);
        m_preUrl = upload(m_pre);
        m_postUrl = upload(m_post);
        // The stored name is the SHA-1 of the content plus ".pdf", so a test can work out a file's
        // URL without asking the service.
        QCOMPARE(m_preUrl,
                 m_server->baseUrl() + QStringLiteral("/files/") + sha1Of(m_pre)
                     + QStringLiteral(".pdf"));
        QVERIFY(!m_postUrl.isEmpty());
        // A request's line is logged after its answer went out: wait for
        // both, so that no test finds them in its own log.
        QTRY_COMPARE(log().size(), 2);
    }

    // Ends the server while m_log and its lock still exist. They are declared after m_server and
    // would be destroyed before it, although its log callback uses them.
    void cleanupTestCase() { m_server.reset(); }

    void fixesTheBlockThroughTheAddOnsPipeline()
    {
        clearLog();
        WorkerRun run;
        runWorker(request({ 72, 100, 300, 160 }, newText), m_pre, m_post, run);
        // A failed check inside runWorker() returns from there alone. Without this test the
        // function would go on with a half-filled run.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.code, 0);
        QCOMPARE(run.message, QString());
        QCOMPARE(run.exports, 2);
        // Page numbers count from 1 here while the request's pageIndex counts from 0. With a span
        // of 3, a document of two pages gives both of them.
        QCOMPARE(run.replacedPages, (std::vector<int> { 1, 2 }));
        // For a look at the pages: LUMO_GATEWAY_TEST_OUTPUT=/some/dir.
        const QString output = qEnvironmentVariable("LUMO_GATEWAY_TEST_OUTPUT");
        if (!output.isEmpty()) {
            writeFile(output + QStringLiteral("/pre-edit.pdf"), m_pre);
            writeFile(output + QStringLiteral("/post-edit.pdf"), m_post);
            writeFile(output + QStringLiteral("/result.pdf"), run.result);
        }

        // The result opens and has the document's page count.
        QCOMPARE(pageCountOf(run.result), 2);

        // The new text, word for word, inside the original box; the old text
        // is gone from the page (not merely painted over).
        const QVector<Word> words = wordsOf(run.result, 0);
        const QRectF box = corners(72, 100, 300, 130);
        // The search reaches 5 points below the box. A word that slipped out at the bottom is then
        // found here and fails the position check, instead of just missing from the list. The
        // neighbour starts at 140 and stays outside.
        const QVector<Word> inBox = wordsIn(words, box.adjusted(0, 0, 0, 5));
        QCOMPARE(textsOf(inBox), newText.split(QLatin1Char(' ')));
        // One point of play on each side, for glyph boxes that reach slightly beyond the text's
        // own area.
        for (const Word &word : inBox)
            QVERIFY2(box.adjusted(-1, -1, 1, 1).contains(word.box),
                     qPrintable(QStringLiteral("%1 at %2,%3-%4,%5")
                                    .arg(word.text)
                                    .arg(word.box.left())
                                    .arg(word.box.top())
                                    .arg(word.box.right())
                                    .arg(word.box.bottom())));
        // Looks at the whole page, as old text could also remain outside the box.
        QVERIFY(!textsOf(words).contains(QStringLiteral("strong.")));

        // The neighbour and the heading: the same words at the same places as
        // before the edit.
        const QVector<Word> before = wordsOf(m_pre, 0);
        for (const QRectF &region : { neighbourBox, headingBox }) {
            const QVector<Word> was = wordsIn(before, region);
            const QVector<Word> is = wordsIn(words, region);
            QCOMPARE(textsOf(is), textsOf(was));
            for (int i = 0; i < is.size(); ++i) {
                QVERIFY(qAbs(is[i].box.left() - was[i].box.left()) < 0.01);
                QVERIFY(qAbs(is[i].box.top() - was[i].box.top()) < 0.01);
            }
        }
        // Keeps the loop above from passing on nothing: if the region had caught no words, two
        // empty lists would have compared equal.
        QCOMPARE(textsOf(wordsIn(before, neighbourBox)).join(QLatin1Char(' ')), neighbourText);

        // Pages after the first come from the file after the edit.
        QCOMPARE(textsOf(wordsOf(run.result, 1)).join(QLatin1Char(' ')),
                 QStringLiteral("Appendix tables follow, revised."));

        // One log line per request: two uploads, the gateway, the download.
        QTRY_VERIFY2(log().size() == 4, qPrintable(log().join(QLatin1Char('\n'))));
        // Four lines are expected: two uploads, one reflow and one download. The exports run
        // through callbacks in this process and leave no line.
        const QStringList lines = log();
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^POST /upload 200 \\d+ ms id=-$")))
                     .size(),
                 2);
        // A reflow line ends in the code of the stream's final event, next to the HTTP status. The
        // two can differ: a refused reflow is answered with status 200 and, say, code 400.
        QCOMPARE(lines
                     .filter(QRegularExpression(
                         QStringLiteral("^POST /v1/reflow 200 \\d+ ms id=\\S+ code=200$")))
                     .size(),
                 1);
        QCOMPARE(lines
                     .filter(QRegularExpression(
                         QStringLiteral("^GET /files/[0-9a-f]{40}\\.pdf 200 \\d+ ms id=-$")))
                     .size(),
                 1);
    }

    // The edited box, 72 to 240 by 100 to 115, lies within the original one, so nothing needs to
    // move. The worker reports code 1, and the result stays empty because no replacement file was
    // written.
    void answersAlreadyFitsWhenTheEditKeepsWithinItsBox()
    {
        const QString shorter = QStringLiteral("Quarterly results were good.");
        const QByteArray post = makePdf(
            { { { corners(72, 100, 300, 130), shorter }, { neighbourBox, neighbourText } },
              { { corners(72, 72, 540, 100), QStringLiteral("Appendix.") } } });
        WorkerRun run;
        runWorker(request({ 72, 100, 240, 115 }, shorter), m_pre, post, run);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.code, 1);
        QCOMPARE(run.message, QStringLiteral("Already optimal"));
        QVERIFY(run.result.isEmpty());
    }

    void refusesTextThatCannotFit()
    {
        const QString essay = QString(newText + QLatin1Char(' ')).repeated(6).trimmed();
        WorkerRun run;
        // The edited box would reach down to 400, but the neighbour stands at 140. The six copies
        // of the text must therefore fit into little more than the original box.
        runWorker(request({ 72, 100, 300, 400 }, essay), m_pre, m_post, run);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.code, -5);
        QVERIFY2(run.message.startsWith(
                     QLatin1String("Server error 422: modify[0]: the new text does not fit")),
                 qPrintable(run.message));
        // By how much: the height it needs at the smallest size, and the
        // height the box may grow to (here down to the text below).
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("at 75 % of its size it needs ([0-9.]+) pt, the "
                                                "box can grow to ([0-9.]+) pt"))
                  .match(run.message);
        QVERIFY2(m.hasMatch(), qPrintable(run.message));
        // Compares the two numbers with each other instead of fixed values, so a small change in
        // font metrics does not break the test.
        QVERIFY(m.captured(1).toDouble() > m.captured(2).toDouble());
        QVERIFY(run.result.isEmpty());
    }

    void growsIntoFreeSpaceBelow()
    {
        // No neighbour: the box may grow down to the page's body.
        const QByteArray pre = makePdf({ { { corners(72, 100, 300, 130), originalText } } });
        // Three copies need more than the 30 points of the original box, but far less than the
        // rest of the page.
        const QString essay = QString(newText + QLatin1Char(' ')).repeated(3).trimmed();
        const QByteArray post = makePdf({ { { corners(72, 100, 300, 200), essay } } });
        const QString preUrl = upload(pre);
        const QString postUrl = upload(post);
        QByteArray body = reflowBody({}, essay);
        // This test has files of its own, so it fills in the placeholders itself; withUrls() would
        // insert the shared fixtures.
        body.replace("PRE_URL", preUrl.toUtf8()).replace("POST_URL", postUrl.toUtf8());
        const auto res
            = client()->Post("/v1/reflow", requestHeaders(), toStd(body), "application/json");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(QByteArray::fromStdString(res->get_header_value("Content-Type")),
                 QByteArray("text/event-stream"));
        const QByteArray stream = fromStd(res->body);
        // The stream opens with its start event and carries at least one progress event before the
        // decisive one.
        QVERIFY(stream.startsWith("event:start\ndata:{"));
        QVERIFY(stream.contains("\nevent:progress\ndata:{"));
        // The decisive data line is the last non-blank line of the body.
        const QList<QByteArray> lines = stream.trimmed().split('\n');
        QCOMPARE(lines.at(lines.size() - 2), QByteArray("event:end"));
        QVERIFY(lines.last().startsWith("data:{"));

        const QJsonObject answer = finalObject(stream);
        QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 200);
        const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
        const QJsonObject block = data.value(QStringLiteral("blocks")).toArray().at(0).toObject();
        QCOMPARE(block.value(QStringLiteral("fit")).toString(), QStringLiteral("grown"));
        // At its own size: growing comes before shrinking.
        QCOMPARE(block.value(QStringLiteral("scale")).toDouble(), 1.0);
        const QJsonArray grown = block.value(QStringLiteral("bbox")).toArray();
        QVERIFY(grown.at(3).toDouble() > 130);
        // 792 points of page height less 36 give 756, the lowest edge that the box may grow to.
        QVERIFY(grown.at(3).toDouble() <= 792 - 36);

        const QString url = data.value(QStringLiteral("url")).toString();
        QVERIFY(url.startsWith(m_server->baseUrl() + QStringLiteral("/files/")));
        // The client already knows the server, so the base is cut off and just the path is
        // requested.
        const auto file = client()->Get(toStd(url.mid(m_server->baseUrl().size()).toUtf8()));
        QVERIFY(file);
        QCOMPARE(file->status, 200);
        const QByteArray result = fromStd(file->body);
        const QRectF area = corners(72, 100, 300, grown.at(3).toDouble());
        const QVector<Word> words = wordsOf(result, 0);
        QCOMPARE(textsOf(words), essay.split(QLatin1Char(' ')));
        for (const Word &word : words)
            QVERIFY(area.adjusted(-1, -1, 1, 1).contains(word.box));
        // The last word ends below 131, that is, beyond the original edge of 130 plus a point of
        // play. The reported growth was really used and did not just appear in the answer.
        QVERIFY(words.last().box.bottom() > 131);
    }

    void answersConcurrentRequestsAlike()
    {
        const QByteArray body = withUrls(reflowBody());
        // Sized before the threads start: each thread writes to its own element, and no element
        // moves while they run.
        QVector<QJsonObject> answers(4);
        std::vector<std::thread> threads;
        const int port = m_server->port();
        for (int i = 0; i < answers.size(); ++i) {
            threads.emplace_back([&answers, i, body, port] {
                httplib::Client c("127.0.0.1", port);
                c.set_read_timeout(20);
                const auto res
                    = c.Post("/v1/reflow", requestHeaders(), toStd(body), "application/json");
                // Nothing is verified inside the thread. A failed request leaves its object empty,
                // and the checks after the join find a missing url or code.
                if (res && res->status == 200)
                    answers[i] = finalObject(fromStd(res->body));
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        const QString url = answers[0]
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("url"))
                                .toString();
        // Four empty answers would also be alike, so the url has to exist before the others are
        // compared with it.
        QVERIFY(!url.isEmpty());
        for (const QJsonObject &answer : answers) {
            QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 200);
            // The same request gives the same bytes, so the same name.
            QCOMPARE(answer.value(QStringLiteral("data"))
                         .toObject()
                         .value(QStringLiteral("url"))
                         .toString(),
                     url);
        }
    }

    void refusesBadRequests_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("headers"); // the gateway headers
        QTest::addColumn<int>("status");
        // Refusals come in two forms. Uploads, files, routes and oversized bodies are answered
        // with an HTTP error and a JSON object; the other reflow refusals with status 200 and a
        // stream whose last event holds the code.
        QTest::addColumn<int>("code"); // of the event stream's final data; 0: a JSON answer
        QTest::addColumn<QString>("message"); // a regular expression

        const QByteArray pdf = makePdf({ { { QRectF(72, 72, 200, 40), QStringLiteral("x") } } });
        const QByteArray fsha = sha1Of(pdf).toLatin1();
        QByteArray type;
        // Calling this also sets `type`, which the row then uses. The form therefore has to be
        // built in a statement of its own before row(): the order in which one call's arguments
        // are evaluated is not fixed.
        const auto form = [&type](const QByteArray &sha, const QByteArray &file) {
            return multipart(sha, file, &type);
        };
        const auto row = [](const char *name, const QByteArray &method, const QByteArray &path,
                            const QByteArray &contentType, const QByteArray &body, bool headers,
                            int status, int code, const QString &message) {
            QTest::newRow(name) << method << path << contentType << body << headers << status
                                << code << message;
        };

        // The upload store.
        row("upload: JSON instead of a form", "POST", "/upload", "application/json", "{}", false,
            415, 0, QStringLiteral("^expected a multipart/form-data body"));
        QByteArray b = form(QByteArray(), pdf);
        row("upload: no fsha", "POST", "/upload", type, b, false, 400, 0,
            QStringLiteral("^missing the form field \"fsha\""));
        b = form(fsha, QByteArray());
        row("upload: no file", "POST", "/upload", type, b, false, 400, 0,
            QStringLiteral("^missing the form field \"file\""));
        b = form("not-a-digest", pdf);
        row("upload: fsha not hexadecimal", "POST", "/upload", type, b, false, 400, 0,
            QStringLiteral("40 hexadecimal digits"));
        // Forty times the letter a has the right form, so this row gets past the check for
        // hexadecimal digits and fails on the comparison. The expected message names the digest
        // that the service worked out.
        b = form(QByteArray(40, 'a'), pdf);
        row("upload: digest mismatch", "POST", "/upload", type, b, false, 400, 0,
            QStringLiteral("^\"fsha\" a{40} does not match the file, whose SHA-1 is %1$")
                .arg(QString::fromLatin1(fsha)));
        const QByteArray text = "just some text, not a PDF\n";
        // The digest is the right one, so that the content is what gets refused and not the fsha
        // field.
        b = form(sha1Of(text).toLatin1(), text);
        row("upload: not a PDF", "POST", "/upload", type, b, false, 415, 0,
            QStringLiteral("^the file is not a PDF \\(no %PDF- header\\)$"));
        // Starts with a proper header but ends in the middle of its first object, so it gets past
        // the header check of the row above.
        const QByteArray broken = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R";
        b = form(sha1Of(broken).toLatin1(), broken);
        row("upload: a PDF that cannot be read", "POST", "/upload", type, b, false, 415, 0,
            QStringLiteral("^the file is not a PDF that can be read: "));
        b = form(sha1Of(QByteArray("")).toLatin1(), QByteArray(""));
        row("upload: empty file", "POST", "/upload", type, b, false, 400, 0,
            QStringLiteral("^the file is empty$"));
        // The digest is wrong too, yet 413 is expected: the size is refused before the file is
        // compared with it.
        b = form(QByteArray(40, 'b'), QByteArray(3 << 20, 'x'));
        row("upload: body over the limit", "POST", "/upload", type, b, false, 413, 0,
            QStringLiteral("larger than the upload limit of 2 MiB"));

        // The file server.
        const QByteArray stored = "/files/" + sha1Of(preEditPdf()).toLatin1() + ".pdf";
        // A well-formed name that is not stored. The traversal rows below expect the same status
        // and message, so an answer does not tell why a name was not served.
        row("files: unknown name", "GET", "/files/" + QByteArray(40, '0') + ".pdf", "", "", false,
            404, 0, QStringLiteral("^no such file$"));
        row("files: traversal", "GET", "/files/../../../../etc/passwd", "", "", false, 404, 0,
            QStringLiteral("^no such file$"));
        row("files: encoded traversal", "GET", "/files/..%2F..%2F..%2Fetc%2Fpasswd", "", "", false,
            404, 0, QStringLiteral("^no such file$"));
        row("files: traversal after a stored name", "GET", stored + "/../../files", "", "", false,
            404, 0, QStringLiteral("^no such file$"));
        // Raises the digits and the suffix to capitals, then puts the route back, so that the name
        // alone differs from the stored one.
        row("files: upper-case name", "GET", stored.toUpper().replace("/FILES/", "/files/"), "", "",
            false, 404, 0, QStringLiteral("^no such file$"));
        row("files: the store's own directory", "GET", "/files/", "", "", false, 404, 0,
            QStringLiteral("^no such file$"));
        row("files: absolute path", "GET", "/files//etc/passwd", "", "", false, 404, 0,
            QStringLiteral("^no such file$"));

        // Routes and methods.
        row("unknown route", "GET", "/v2/anything", "", "", false, 404, 0,
            QStringLiteral("^no route for GET /v2/anything$"));
        row("upload with GET", "GET", "/upload", "", "", false, 405, 0,
            QStringLiteral("^GET is not allowed on /upload; use POST$"));
        row("reflow with GET", "GET", "/v1/reflow", "", "", false, 405, 0,
            QStringLiteral("^GET is not allowed on /v1/reflow; use POST$"));
        // The file exists, so 405 is about the method and not about a missing name.
        row("posting to a file", "POST", stored, "application/pdf", "x", false, 405, 0,
            QStringLiteral("use GET$"));

        // The gateway: refusals come as the stream's final data line.
        const QByteArray json = "application/json";
        row("reflow: malformed JSON", "POST", "/v1/reflow", json, "{\"pdf_url\": ", true, 200, 400,
            QStringLiteral("^the body is not valid JSON: "));
        row("reflow: not an object", "POST", "/v1/reflow", json, "[1, 2]", true, 200, 400,
            QStringLiteral("^the body must be a JSON object$"));
        row("reflow: no pdf_url", "POST", "/v1/reflow", json,
            reflowBody(
                [](QJsonObject &body, QJsonObject &) { body.remove(QStringLiteral("pdf_url")); }),
            true, 200, 400, QStringLiteral("^pdf_url: missing$"));
        row("reflow: pdf_url a number", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("pdf_url"), 7);
            }),
            true, 200, 400, QStringLiteral("^pdf_url: expected a string$"));
        row("reflow: use_vlm a string", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("use_vlm"), QStringLiteral("yes"));
            }),
            true, 200, 400, QStringLiteral("^use_vlm: expected true or false$"));
        // Written out by hand, since reflowBody() adds a record when "modify" is missing.
        row("reflow: no modify", "POST", "/v1/reflow", json,
            "{\"pdf_url\":\"PRE_URL\",\"pdf_saved_url\":\"POST_URL\",\"use_vlm\":true}", true, 200,
            400, QStringLiteral("^modify: missing$"));
        row("reflow: empty modify", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("modify"), QJsonArray());
            }),
            true, 200, 400, QStringLiteral("^modify: expected at least one record$"));
        row("reflow: bbox of three numbers", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) {
                r.insert(QStringLiteral("bbox"), QJsonArray { 1, 2, 3 });
            }),
            true, 200, 400,
            QStringLiteral("^modify\\[0\\]\\.bbox: expected an array of four whole numbers"));
        row("reflow: bbox with a fraction", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) {
                r.insert(QStringLiteral("bbox"), QJsonArray { 72, 100.5, 300, 130 });
            }),
            true, 200, 400,
            QStringLiteral("^modify\\[0\\]\\.bbox: expected an array of four whole numbers"));
        // The top is 130 and the bottom 100: four whole numbers, but in the wrong order.
        row("reflow: bbox upside down", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) {
                r.insert(QStringLiteral("bbox"), QJsonArray { 72, 130, 300, 100 });
            }),
            true, 200, 400,
            QStringLiteral("^modify\\[0\\]\\.bbox: right must be greater than left"));
        row("reflow: index negative", "POST", "/v1/reflow", json,
            reflowBody(
                [](QJsonObject &, QJsonObject &r) { r.insert(QStringLiteral("index"), -1); }),
            true, 200, 400, QStringLiteral("^modify\\[0\\]\\.index: expected a whole number"));
        row("reflow: no new_texts", "POST", "/v1/reflow", json,
            reflowBody(
                [](QJsonObject &, QJsonObject &r) { r.remove(QStringLiteral("new_texts")); }),
            true, 200, 400, QStringLiteral("^modify\\[0\\]\\.new_texts: missing$"));
        row("reflow: a run that is a string", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) {
                r.insert(QStringLiteral("new_texts"), QJsonArray { QStringLiteral("text") });
            }),
            true, 200, 400,
            QStringLiteral("^modify\\[0\\]\\.new_texts\\[0\\]: expected an object$"));
        row("reflow: font_size a word", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) {
                QJsonObject run = runJson(newText);
                run.insert(QStringLiteral("font_size"), QStringLiteral("large"));
                // The first run is valid and the second is not, so the message has to name
                // new_texts[1]. This checks that the index counts along with the runs.
                r.insert(QStringLiteral("new_texts"), QJsonArray { runJson(newText), run });
            }),
            true, 200, 400,
            QStringLiteral("^modify\\[0\\]\\.new_texts\\[1\\]\\.font_size: expected a size"));
        row("reflow: bold a string", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) {
                QJsonObject run = runJson(originalText);
                run.insert(QStringLiteral("bold"), QStringLiteral("true"));
                r.insert(QStringLiteral("ori_texts"), QJsonArray { run });
            }),
            true, 200, 400,
            QStringLiteral("^modify\\[0\\]\\.ori_texts\\[0\\]\\.bold: expected true or false$"));
        row("reflow: no content", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) {
                QJsonObject run = runJson(newText);
                run.remove(QStringLiteral("content"));
                r.insert(QStringLiteral("new_texts"), QJsonArray { run });
            }),
            true, 200, 400,
            QStringLiteral("^modify\\[0\\]\\.new_texts\\[0\\]\\.content: missing$"));
        // One unbroken word of 200,000 characters cost minutes of layout
        // under the drawing lock; a block's new text has a sane size.
        row("reflow: a block of 200,000 characters", "POST", "/v1/reflow", json,
            reflowBody({}, QString(200000, QLatin1Char('x'))), true, 200, 413,
            QStringLiteral("^modify\\[0\\]\\.new_texts: 200000 characters; a block holds at "
                           "most 20000$"));
        // The name has the store's form, so the foreign host is what the answer has to complain
        // about. The address comes from a block reserved for documentation.
        row("reflow: a URL of another server", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("pdf_url"),
                            QStringLiteral("http://203.0.113.9/files/%1.pdf")
                                .arg(QString(40, QLatin1Char('a'))));
            }),
            true, 200, 404,
            QStringLiteral("^pdf_url is not a file of this service: it names another server"));
        // This host in other spellings: QUrl reads them all as 127.0.0.1,
        // other programs do not, and the service never issues them.
        for (const char *spelling : { "127.1", "0x7f000001", "2130706433", "0177.0.0.1",
                                      "127.0.0.01", "127.0.0.1.", "[::ffff:127.0.0.1]" }) {
            const QByteArray name = QByteArray("reflow: this host spelt ") + spelling;
            row(name.constData(), "POST", "/v1/reflow", json,
                reflowBody([spelling](QJsonObject &body, QJsonObject &) {
                    // Port and file name are the real ones, so the spelling of the host is the
                    // single difference from a URL that the service would accept.
                    body.insert(QStringLiteral("pdf_url"),
                                QStringLiteral("http://%1:OWN_PORT/files/PRE_NAME")
                                    .arg(QLatin1String(spelling)));
                }),
                true, 200, 404,
                QStringLiteral("^pdf_url is not a file of this service: it names another "
                               "server"));
        }
        // Qt 5.15 leaks the value that a repeated key replaces.
        row("reflow: a repeated key", "POST", "/v1/reflow", json,
            "{\"pdf_url\":\"PRE_URL\"," + reflowBody().mid(1), true, 200, 400,
            QStringLiteral("^the body repeats the key \"pdf_url\" in one object$"));
        // The object and 100 arrays make 101 levels, well past the limit of 64. The text is
        // otherwise well-formed, so the depth is the reason for the refusal.
        row("reflow: nested too deep", "POST", "/v1/reflow", json,
            "{\"pdf_url\":" + QByteArray(100, '[') + QByteArray(100, ']') + "}", true, 200, 400,
            QStringLiteral("^the body is not valid JSON: .*nest more than 64 levels"));
        row("reflow: a file URL", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("pdf_saved_url"), QStringLiteral("file:///etc/passwd"));
            }),
            true, 200, 404,
            QStringLiteral("^pdf_saved_url is not a file of this service: not an http URL"));
        // Unlike the rows above, this one names the right server; it gets as far as the lookup and
        // fails there.
        row("reflow: an unknown name", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("pdf_url"),
                            QStringLiteral("BASE/files/%1.pdf").arg(QString(40, QLatin1Char('0'))));
            }),
            true, 200, 404, QStringLiteral("^pdf_url is not a file of this service: no such file"));
        row("reflow: traversal in a URL", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("pdf_url"),
                            QStringLiteral("BASE/files/../../etc/passwd"));
            }),
            true, 200, 404, QStringLiteral("^pdf_url is not a file of this service: no such file"));
        row("reflow: a URL with a query", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("pdf_url"), QStringLiteral("PRE_URL?x=1"));
            }),
            true, 200, 404, QStringLiteral("no user, query or fragment$"));
        row("reflow: without the gateway headers", "POST", "/v1/reflow", json, reflowBody(), false,
            200, 400, QStringLiteral("^missing the header Client-Request-Id$"));
        row("reflow: not JSON", "POST", "/v1/reflow", "text/plain", reflowBody(), true, 200, 415,
            QStringLiteral("^expected a JSON body"));
        // 1,100,000 bytes exceed 1 MiB, which is 1,048,576. This refusal comes as plain HTTP 413
        // with a JSON object, not as an event in a stream.
        row("reflow: body over the limit", "POST", "/v1/reflow", json,
            "{\"pdf_url\":\"" + QByteArray(1100000, 'x') + "\"}", true, 413, 0,
            QStringLiteral("^the reflow request is larger than 1 MiB$"));
        row("reflow: the same file before and after the edit", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &body, QJsonObject &) {
                body.insert(QStringLiteral("pdf_saved_url"), QStringLiteral("PRE_URL"));
            }),
            true, 200, 422, QStringLiteral("^pdf_url and pdf_saved_url are the same file: "));
        // The index counts from 0, so 5 would be the sixth page of a file that has two.
        row("reflow: index past the pages", "POST", "/v1/reflow", json,
            reflowBody([](QJsonObject &, QJsonObject &r) { r.insert(QStringLiteral("index"), 5); }),
            true, 200, 422,
            QStringLiteral("^modify\\[0\\]\\.index 5: the file before the edit has 2 pages"));
        // The upper left corner, at 500 and 700, does lie on the page of 612 by 792; the right
        // edge at 900 does not. Overlapping the page is not enough.
        row("reflow: bbox off the page", "POST", "/v1/reflow", json,
            reflowBody({}, newText, QJsonArray { 500, 700, 900, 900 },
                       QJsonArray { 500, 700, 950, 950 }),
            true, 200, 422,
            QStringLiteral("^modify\\[0\\]\\.bbox \\[500, 700, 900, 900\\] does not lie on the "
                           "page of 612 x 792 points$"));
    }
    void refusesBadRequests()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, headers);
        QFETCH(int, status);
        QFETCH(int, code);
        QFETCH(QString, message);

        clearLog();
        auto c = client();
        httplib::Headers sent = headers ? requestHeaders() : httplib::Headers();
        // The placeholders are filled in here and not in the table, whose rows are built without
        // the server's port or the fixtures' URLs.
        httplib::Result res = method == "GET"
            ? c->Get(path.constData(), sent)
            : c->Post(path.constData(), sent, toStd(withUrls(body)), contentType.constData());
        QVERIFY2(res, "no answer");
        QCOMPARE(res->status, status);
        QString text;
        if (code == 0) {
            QCOMPARE(QByteArray::fromStdString(res->get_header_value("Content-Type")),
                     QByteArray("application/json"));
            text = QJsonDocument::fromJson(fromStd(res->body))
                       .object()
                       .value(QStringLiteral("msg"))
                       .toString();
        } else {
            QCOMPARE(QByteArray::fromStdString(res->get_header_value("Content-Type")),
                     QByteArray("text/event-stream"));
            const QJsonObject answer = finalObject(fromStd(res->body));
            QCOMPARE(answer.value(QStringLiteral("code")).toInt(), code);
            text = answer.value(QStringLiteral("msg")).toString();
        }
        // The pattern is a search, not a full match; rows that care about the start or the end of
        // the message anchor it themselves.
        QVERIFY2(QRegularExpression(message).match(text).hasMatch(), qPrintable(text));

        // The service keeps serving, and logged this request in one line
        // without its body.
        const auto alive = c->Get("/");
        // The same client asks again, whether or not the refusal closed its connection.
        QVERIFY(alive);
        QCOMPARE(alive->status, 200);
        // (The two lines may come in either order when the refusal closed
        // the connection and the second request came on another.)
        QTRY_COMPARE(log().size(), 2);
        const QStringList lines = log();
        // Method and first path segment: "/v1/reflow" gives "POST /v1" and "/files//etc/passwd"
        // gives "GET /files". That finds the line without relying on how the rest of an odd path
        // is logged.
        const QString route = QString::fromLatin1(method + " /" + path.split('/').value(1));
        const QString statusText = QStringLiteral(" %1 ").arg(status);
        QCOMPARE(
            lines.filter(QRegularExpression(QStringLiteral("^GET / 200 \\d+ ms id=-$"))).size(), 1);
        // If a row asked for "/" itself, the filter would match the probe's line as well, so one
        // is taken off in that case.
        QCOMPARE(lines.filter(route).size() - (route == QLatin1String("GET /") ? 1 : 0), 1);
        QVERIFY(lines.join(QLatin1Char('\n')).contains(statusText));
        QVERIFY(!lines.join(QLatin1Char('\n')).contains(QLatin1String("%PDF")));
    }

    void keepsItsFilesInItsDataDirectory()
    {
        // After everything above: the data directory holds stored files
        // only, each under a name of the store's form; no temporary file is
        // left and nothing else was made.
        const QString files = m_server->dataDirectory() + QStringLiteral("/files");
        // Hidden and system entries are listed too, so a forgotten dot file or a dangling link
        // would show up.
        QDirIterator it(m_server->dataDirectory(),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        int count = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            if (path == files)
                continue;
            // Stored files lie directly in "files"; a directory below it would fail here or at the
            // name check.
            QCOMPARE(QFileInfo(path).absolutePath(), files);
            QVERIFY2(lumogw::FileStore::isWellFormedName(it.fileName()), qPrintable(path));
            ++count;
        }
        // Depends on the tests before it. initTestCase alone stores two files, so this slot cannot
        // pass when it is run by itself.
        QVERIFY(count >= 4);
        QCOMPARE(QDir(m_tmp.path()).entryList({ QStringLiteral("ai_reflow_*") }, QDir::Files),
                 QStringList());
    }

    void parsesTheListenOption_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("host and port") << "127.0.0.1:8790" << true << "127.0.0.1" << 8790;
        // Port 0 is valid input and asks the system for a free port; it must not be mistaken for a
        // missing one.
        QTest::newRow("ephemeral") << "127.0.0.1:0" << true << "127.0.0.1" << 0;
        // An empty host means loopback, not all interfaces.
        QTest::newRow("port only") << ":9000" << true << "127.0.0.1" << 9000;
        // The brackets separate the address from the port and are not part of the host that is
        // returned.
        QTest::newRow("IPv6") << "[::1]:8790" << true << "::1" << 8790;
        QTest::newRow("name") << "localhost:80" << true << "localhost" << 80;
        QTest::newRow("no port") << "127.0.0.1" << false << "" << 0;
        // 70000 is a number but lies above 65535, the highest port.
        QTest::newRow("port too large") << "127.0.0.1:70000" << false << "" << 0;
        QTest::newRow("words") << "anywhere" << false << "" << 0;
    }
    void parsesTheListenOption()
    {
        QFETCH(QString, value);
        QFETCH(bool, ok);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString h;
        int p = -1;
        QCOMPARE(lumogw::parseListen(value, &h, &p), ok);
        if (ok) {
            QCOMPARE(h, host);
            QCOMPARE(p, port);
        }
    }

    void cutsSlowClientsAndLimitsConnections()
    {
        // A service of its own, small enough to fill: four threads, headers
        // due within 300 ms.
        lumogw::GatewayOptions options = quietOptions(QStringLiteral("slow-data"));
        options.maxConnections = 4;
        options.headerTimeoutMs = 300;
        // Ten minutes: a reflow that has started stays at work for the rest of the test.
        // stopGraceMs of 0 then lets stop() end it without waiting that long.
        options.latencyMs = 600000;
        options.stopGraceMs = 0;
        lumogw::GatewayServer server(options);
        QVERIFY(server.listen());
        server.start();

        // Clients that never end their headers hold no thread: another
        // client is served beside them.
        Tricklers slow(server.port(), 8);
        // Eight slow clients against four threads, so they would fill the service twice over if
        // each of them held one.
        QCOMPARE(slow.connected(), 8);
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(20);
        const auto served = c.Get("/");
        QVERIFY(served);
        QCOMPARE(served->status, 200);
        // They are cut at their deadline, though they still send.
        QTRY_COMPARE_WITH_TIMEOUT(slow.closedByService(), 8, 10000);

        // Whole requests do take the threads: with all four at work, one
        // more hears so at once rather than waiting behind them.
        QByteArray type;
        const QByteArray form = multipart(sha1Of(m_pre).toLatin1(), m_pre, &type);
        const auto uploaded = c.Post("/upload", toStd(form), type.constData());
        QVERIFY(uploaded && uploaded->status == 200);
        const QString url = QJsonDocument::fromJson(fromStd(uploaded->body))
                                .object()
                                .value(QStringLiteral("url"))
                                .toString();
        QByteArray body = reflowBody();
        // Both URLs name the same file, which would be refused later on. That does not matter
        // here, as the request is still waiting out its latency when the server stops.
        body.replace("PRE_URL", url.toUtf8()).replace("POST_URL", url.toUtf8());
        // The thread that served the upload may still be on its way back to
        // the pool when its answer is read; a reflow that hears "busy" then
        // is sent again, so that all four threads end up at work.
        std::vector<int> working;
        for (int i = 0; i < 4; ++i) {
            bool atWork = false;
            // At most 400 tries with 25 ms between them, about ten seconds for a thread to return
            // to the pool.
            for (int attempt = 0; attempt < 400 && !atWork; ++attempt) {
                const int fd = connectTo(server.port());
                QVERIFY(fd >= 0);
                QVERIFY(sendReflow(fd, body));
                QByteArray started;
                atWork = readUntil(fd, "event:start", started);
                if (atWork) {
                    working.push_back(fd);
                } else {
                    // A stream that did not start has to be a refusal for lack of threads; another
                    // answer is a real failure and is not retried.
                    QVERIFY2(started.contains(" 503 "), started.constData());
                    ::close(fd);
                    QTest::qWait(25);
                }
            }
            QVERIFY(atWork);
        }
        const auto busy = c.Get("/");
        QVERIFY(busy);
        QCOMPARE(busy->status, 503);
        // Stops while the four reflows still wait. Their sockets are closed afterwards, so the
        // service ends the work by itself and not because the clients left.
        server.stop();
        for (const int fd : working)
            ::close(fd);
    }

    // Hundreds of sockets that connect and send nothing and of sockets that
    // send a request's head byte by byte, all from the one address that
    // every client here has: a client from that same address is still
    // served, each request on a new connection, more requests than threads.
    void servesClientsThroughASocketFlood()
    {
        lumogw::GatewayOptions options = quietOptions(QStringLiteral("flood-data"));
        options.maxConnections = 4;
        // There is a single client address here, so the limit of 32 per address is reached before
        // the 48 for the whole service.
        options.maxWaitingPerAddress = 32;
        options.maxWaitingConnections = 48;
        // Nothing is closed for its time here: what the flood loses, it
        // loses to the limits.
        options.headerTimeoutMs = 600000;
        options.keepAliveMs = 600000;
        lumogw::GatewayServer server(options);
        QVERIFY(server.listen());
        server.start();

        std::vector<int> idle;
        // A guard, because a failed check leaves the function early and would otherwise keep
        // hundreds of descriptors open for the tests that follow.
        const auto closeIdle = qScopeGuard([&idle] {
            for (const int fd : idle)
                ::close(fd);
        });
        for (int i = 0; i < 300; ++i) {
            idle.push_back(connectTo(server.port()));
            QVERIFY(idle.back() >= 0);
        }
        Tricklers slow(server.port(), 200);
        QCOMPARE(slow.connected(), 200);

        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(20);
        // Twelve requests against four threads: were a thread lost with each connection, the later
        // ones would get no answer.
        for (int i = 0; i < 12; ++i) {
            const auto res = c.Get("/");
            QVERIFY2(res, httplib::to_string(res.error()).c_str());
            QCOMPARE(res->status, 200);
        }
        QByteArray type;
        const QByteArray form = multipart(sha1Of(m_post).toLatin1(), m_post, &type);
        const auto uploaded = c.Post("/upload", toStd(form), type.constData());
        QVERIFY(uploaded);
        QCOMPARE(uploaded->status, 200);

        // The flood keeps its address's share and no more, its newest
        // connections: the slow ones, which came last.
        const auto open = [&idle, &slow] {
            // Slow clients still connected plus idle sockets still open, which is what the flood
            // has kept.
            int count = slow.connected() - slow.closedByService();
            for (const int fd : idle)
                count += stillOpen(fd) ? 1 : 0;
            return count;
        };
        QTRY_VERIFY(open() <= 32);
        // The client made 13 requests, 12 plus the upload, and each may have pushed out one
        // connection of the flood. At least 32 - 13 = 19 must therefore be left.
        QVERIFY(open() >= 32 - 13);
        // The 300 idle sockets came before the slow ones, so they are the oldest and have to be
        // gone.
        QVERIFY(std::none_of(idle.begin(), idle.end(), stillOpen));
    }

    void stopsTheWorkOfARequestPastItsDeadline()
    {
        lumogw::GatewayOptions options = quietOptions(QStringLiteral("deadline-data"));
        // With a limit of 0 ms the reflow is late as soon as the time is checked, so the test
        // needs no waiting. The uploads before it still have to succeed.
        options.requestDeadlineMs = 0; // every request is late
        lumogw::GatewayServer server(options);
        QVERIFY(server.listen());
        server.start();
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(20);
        QStringList urls;
        for (const QByteArray &pdf : { m_pre, m_post }) {
            QByteArray type;
            const QByteArray form = multipart(sha1Of(pdf).toLatin1(), pdf, &type);
            const auto res = c.Post("/upload", toStd(form), type.constData());
            QVERIFY2(res && res->status == 200,
                     res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
            urls << QJsonDocument::fromJson(fromStd(res->body))
                        .object()
                        .value(QStringLiteral("url"))
                        .toString();
        }
        QByteArray body = reflowBody();
        body.replace("PRE_URL", urls[0].toUtf8()).replace("POST_URL", urls[1].toUtf8());
        const auto res = c.Post("/v1/reflow", requestHeaders(), toStd(body), "application/json");
        QVERIFY(res);
        const QJsonObject answer = finalObject(fromStd(res->body));
        QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 503);
        QCOMPARE(answer.value(QStringLiteral("msg")).toString(),
                 QStringLiteral("the request took longer than the limit of 0 ms"));
    }

    void finishesTheRequestsUnderWayOnStop_data()
    {
        QTest::addColumn<int>("latencyMs");
        QTest::addColumn<int>("graceMs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // The grace period outlasts the work: every block is fixed.
        QTest::newRow("work within the grace period") << 100 << 600000 << 200 << QString();
        // The work outlasts the grace period: every stream still ends with
        // its final event.
        QTest::newRow("work past the grace period")
            << 600000 << 0 << 503 << QStringLiteral("the service is stopping");
    }

    void finishesTheRequestsUnderWayOnStop()
    {
        QFETCH(int, latencyMs);
        QFETCH(int, graceMs);
        QFETCH(int, code);
        QFETCH(QString, message);
        lumogw::GatewayOptions options = quietOptions(QStringLiteral("stop-data"));
        options.latencyMs = latencyMs;
        options.stopGraceMs = graceMs;
        lumogw::GatewayServer server(options);
        QVERIFY(server.listen());
        server.start();
        const int port = server.port();

        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20);
        QStringList urls;
        for (const QByteArray &pdf : { m_pre, m_post }) {
            QByteArray type;
            const QByteArray form = multipart(sha1Of(pdf).toLatin1(), pdf, &type);
            const auto res = c.Post("/upload", toStd(form), type.constData());
            QVERIFY(res && res->status == 200);
            urls << QJsonDocument::fromJson(fromStd(res->body))
                        .object()
                        .value(QStringLiteral("url"))
                        .toString();
        }
        QByteArray body = reflowBody();
        body.replace("PRE_URL", urls[0].toUtf8()).replace("POST_URL", urls[1].toUtf8());

        // A connection kept alive after its answer, and 16 streams begun.
        const int idle = connectTo(port);
        QVERIFY(idle >= 0);
        const QByteArray get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        QVERIFY(::send(idle, get.constData(), size_t(get.size()), MSG_NOSIGNAL) == get.size());
        QByteArray first;
        // The GET answer ends with these characters. After them the connection is idle between two
        // requests, the state in which stop() is to find it.
        QVERIFY(readUntil(idle, "/upload\"}", first));
        std::vector<int> streams;
        std::vector<QByteArray> answers(16);
        for (QByteArray &answer : answers) {
            streams.push_back(connectTo(port));
            QVERIFY(streams.back() >= 0);
            QVERIFY(sendReflow(streams.back(), body));
            // Waits for each start event before opening the next stream, so all 16 are under way
            // when the server is told to stop.
            QVERIFY(readUntil(streams.back(), "event:start", answer));
        }

        // stop() waits for the work, and the answers have to be read meanwhile, hence a thread for
        // it.
        std::thread stopper([&server] { server.stop(); });
        for (size_t i = 0; i < streams.size(); ++i)
            QVERIFY(readToEnd(streams[i], answers[i]));
        stopper.join();
        // Checked after the join: once stop() has returned, the idle connection is closed and the
        // port no longer accepts new ones.
        QVERIFY(closedByPeer(idle));
        QVERIFY(connectTo(port) < 0);
        ::close(idle);
        for (size_t i = 0; i < streams.size(); ++i) {
            ::close(streams[i]);
            bool whole = false;
            const QByteArray events = dechunked(answers[i], &whole);
            // The last chunk has to be there. A stream that was just cut off could otherwise pass
            // with an event that came earlier.
            QVERIFY2(whole, answers[i].right(200).constData());
            const QJsonObject last = finalObject(events);
            QCOMPARE(last.value(QStringLiteral("code")).toInt(), code);
            if (!message.isEmpty())
                QCOMPARE(last.value(QStringLiteral("msg")).toString(), message);
        }
    }

    void refusesATakenPort()
    {
        // cpp-httplib's SO_REUSEPORT let a second service bind the port and
        // take half of the connections.
        lumogw::GatewayOptions options;
        // The shared server holds this port, so it must still be running when this test starts.
        options.port = m_server->port();
        options.dataDir = m_tmp.filePath(QStringLiteral("second-data"));
        lumogw::GatewayServer second(options);
        QString error;
        QVERIFY(!second.listen(&error));
        QVERIFY2(error.startsWith(QStringLiteral("cannot listen on 127.0.0.1:")),
                 qPrintable(error));

        QProcess child;
        child.start(
            QStringLiteral(LUMO_GATEWAY_EXE),
            { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_server->port()) });
        QVERIFY(child.waitForFinished(10000));
        // Exit code 1 stands for a failed start; a bad option gives 2, as runsAsItsOwnProgram
        // checks.
        QCOMPARE(child.exitCode(), 1);
        QVERIFY(child.readAllStandardError().contains("cannot listen on"));
        // The line with "listening" is what startOwnProgram() takes as the sign of readiness, so
        // it must not appear before the port is really held.
        QVERIFY(!child.readAllStandardOutput().contains("listening"));
    }

    // Starts lumo-gateway as its own program on a free loopback port with
    // `arguments`, and gives the port it says it listens on (0 when it does
    // not say so within 10 s).
    static int startOwnProgram(QProcess &child, const QStringList &arguments)
    {
        child.start(QStringLiteral(LUMO_GATEWAY_EXE),
                    QStringList { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0") }
                        + arguments);
        if (!child.waitForStarted(5000))
            return 0;
        // The pattern includes the line's end. Output comes in pieces, and without it a port cut
        // after its first digits would be taken for the whole number.
        const QRegularExpression listening(
            QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)\n"));
        QByteArray out;
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            // Waits in short steps and keeps the output in `out`, so a line that arrives in two
            // parts is still matched.
            child.waitForReadyRead(100);
            out += child.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(out));
            if (match.hasMatch())
                return match.captured(1).toInt();
        }
        return 0;
    }

    void stopsPromptlyWhateverRuns()
    {
        QProcess child;
        const int port = startOwnProgram(
            child,
            { QStringLiteral("--latency-ms"), QStringLiteral("600000"),
              QStringLiteral("--stop-grace-ms"), QStringLiteral("0") });
        QVERIFY(port > 0);

        // A client that never finishes its headers, and a reflow that waits
        // out its (long) latency.
        Tricklers slow(port, 2);
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20);
        QByteArray type;
        const QByteArray form = multipart(sha1Of(m_pre).toLatin1(), m_pre, &type);
        const auto uploaded = c.Post("/upload", toStd(form), type.constData());
        QVERIFY(uploaded && uploaded->status == 200);
        const QString url = QJsonDocument::fromJson(fromStd(uploaded->body))
                                .object()
                                .value(QStringLiteral("url"))
                                .toString();
        QByteArray body = reflowBody();
        // One file serves as both, because the request never gets past its latency: the final
        // event below speaks of the stop, not of two equal files.
        body.replace("PRE_URL", url.toUtf8()).replace("POST_URL", url.toUtf8());
        const int reflow = connectTo(port);
        QVERIFY(reflow >= 0);
        QVERIFY(sendReflow(reflow, body));
        QByteArray answer;
        QVERIFY(readUntil(reflow, "event:start", answer));

        // Sends SIGTERM, so this covers the program's own way of shutting down, not just the
        // server's stop().
        child.terminate();
        // Bounded, not timed: before, the slow client held its thread (and
        // the exit) for as long as it kept sending.
        const bool finished = child.waitForFinished(5000);
        // The end of the stream is read after the process has gone. The bytes already delivered
        // wait in the socket, and reading them before `finished` is judged keeps the answer for
        // the checks below.
        QVERIFY(readToEnd(reflow, answer));
        ::close(reflow);
        QVERIFY(finished);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // The reflow at work was not cut: its stream ended with the final
        // event that says why.
        bool whole = false;
        const QJsonObject last = finalObject(dechunked(answer, &whole));
        // The last chunk has come, so the program finished the answer before it exited and did not
        // merely drop the connection.
        QVERIFY(whole);
        QCOMPARE(last.value(QStringLiteral("code")).toInt(), 503);
        QCOMPARE(last.value(QStringLiteral("msg")).toString(),
                 QStringLiteral("the service is stopping"));
    }

    // The service as its own program under a locale whose decimal mark is a
    // comma (a user's de_DE): the corrected page is the one it makes under
    // C, byte for byte. Before, numbers read from the page lost their
    // fraction and those written into it came out as "792,0000", so the new
    // text vanished from the page.
    void fixesAlikeInEveryLocale()
    {
        const QString locales = m_tmp.filePath(QStringLiteral("locales"));
        QDir().mkpath(locales);
        QProcess make;
        // Builds the locale in the temporary directory, so the machine does not need it installed
        // and nothing outside m_tmp changes.
        make.start(QStringLiteral("localedef"),
                   { QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                     QStringLiteral("UTF-8"), locales + QStringLiteral("/de_DE.UTF-8") });
        if (!make.waitForFinished(60000) || make.exitStatus() != QProcess::NormalExit
            || make.exitCode() != 0)
            QSKIP("no de_DE locale can be made here (localedef and Debian's locales)");

        QByteArray results[2];
        for (int k = 0; k < 2; ++k) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // LOCPATH leads the C library to the locale made above; LC_ALL then selects it over
            // other locale settings in the environment.
            environment.insert(QStringLiteral("LOCPATH"), locales);
            environment.insert(QStringLiteral("LC_ALL"),
                               k == 0 ? QStringLiteral("C") : QStringLiteral("de_DE.UTF-8"));
            QProcess child;
            child.setProcessEnvironment(environment);
            // A data directory for each run, so the second program cannot answer with a file that
            // the first one stored.
            const int port = startOwnProgram(
                child, { QStringLiteral("--data-dir"),
                         m_tmp.filePath(QStringLiteral("locale-data-%1").arg(k)) });
            QVERIFY(port > 0);
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(20);
            QString urls[2];
            for (int page = 0; page < 2; ++page) {
                const QByteArray &pdf = page == 0 ? m_pre : m_post;
                QByteArray type;
                const QByteArray form = multipart(sha1Of(pdf).toLatin1(), pdf, &type);
                const auto uploaded = c.Post("/upload", toStd(form), type.constData());
                QVERIFY(uploaded && uploaded->status == 200);
                urls[page] = QJsonDocument::fromJson(fromStd(uploaded->body))
                                 .object()
                                 .value(QStringLiteral("url"))
                                 .toString();
            }
            QByteArray body = reflowBody();
            body.replace("PRE_URL", urls[0].toUtf8()).replace("POST_URL", urls[1].toUtf8());
            const auto answered = c.Post("/v1/reflow", requestHeaders("locale"), toStd(body),
                                         "application/json");
            QVERIFY(answered);
            const QJsonObject answer = finalObject(fromStd(answered->body));
            QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 200);
            const QString url = answer.value(QStringLiteral("data"))
                                    .toObject()
                                    .value(QStringLiteral("url"))
                                    .toString();
            const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
            QVERIFY(url.startsWith(base));
            const auto file = c.Get(toStd(url.mid(base.size()).toUtf8()));
            QVERIFY(file && file->status == 200);
            results[k] = fromStd(file->body);
            child.terminate();
            QVERIFY(child.waitForFinished(10000));
        }
        const QVector<Word> words = wordsOf(results[1], 0);
        const QVector<Word> inBox = wordsIn(words, corners(72, 100, 300, 135));
        // The page made under the comma locale is read first. Equality alone would also hold if
        // both pages lacked the text.
        QCOMPARE(textsOf(inBox), newText.split(QLatin1Char(' ')));
        QVERIFY(results[0] == results[1]);
    }

    void runsAsItsOwnProgram()
    {
        const QString dataDir = m_tmp.filePath(QStringLiteral("child-data"));
        QProcess child;
        const int port = startOwnProgram(child, { QStringLiteral("--data-dir"), dataDir,
                                                  QStringLiteral("--latency-ms"),
                                                  QStringLiteral("300") });
        QVERIFY(port > 0);

        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20);
        QByteArray type;
        const QByteArray form = multipart(sha1Of(m_pre).toLatin1(), m_pre, &type);
        const auto uploaded = c.Post("/upload", toStd(form), type.constData());
        QVERIFY(uploaded);
        QCOMPARE(uploaded->status, 200);
        const QString url = QJsonDocument::fromJson(fromStd(uploaded->body))
                                .object()
                                .value(QStringLiteral("url"))
                                .toString();
        // Shows that the program puts the port it was really given into its URLs, not the 0 from
        // the command line.
        QCOMPARE(url,
                 QStringLiteral("http://127.0.0.1:%1/files/%2.pdf").arg(port).arg(sha1Of(m_pre)));
        QVERIFY(QFile::exists(dataDir + QStringLiteral("/files/") + sha1Of(m_pre)
                              + QStringLiteral(".pdf")));

        const QByteArray postForm = multipart(sha1Of(m_post).toLatin1(), m_post, &type);
        const auto postUploaded = c.Post("/upload", toStd(postForm), type.constData());
        QVERIFY(postUploaded);
        QCOMPARE(postUploaded->status, 200);
        const QString postUrl = QJsonDocument::fromJson(fromStd(postUploaded->body))
                                    .object()
                                    .value(QStringLiteral("url"))
                                    .toString();

        // --latency-ms holds the answer back.
        QByteArray body = reflowBody();
        body.replace("PRE_URL", url.toUtf8()).replace("POST_URL", postUrl.toUtf8());
        QElapsedTimer timer;
        timer.start();
        const auto answered
            = c.Post("/v1/reflow", requestHeaders("child-1"), toStd(body), "application/json");
        QVERIFY(answered);
        // A lower bound alone: the delay must have happened, while a slow machine may take longer.
        QVERIFY(timer.elapsed() >= 300);
        QCOMPARE(finalObject(fromStd(answered->body)).value(QStringLiteral("code")).toInt(), 200);

        child.terminate();
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        // The program writes its request log to standard error; the id given with the request
        // makes the line recognisable.
        QVERIFY2(errors.contains(QRegularExpression(QStringLiteral(
                     "lumo-gateway: POST /v1/reflow 200 \\d+ ms id=child-1 code=200\n"))),
                 qPrintable(errors));
        QVERIFY(!errors.contains(QLatin1String("%PDF")));

        // A bad option is refused before anything listens.
        QProcess bad;
        bad.start(QStringLiteral(LUMO_GATEWAY_EXE),
                  { QStringLiteral("--listen"), QStringLiteral("nowhere") });
        QVERIFY(bad.waitForFinished(10000));
        // Exit code 2 separates a mistake on the command line from a failure to listen, which
        // gives 1.
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY(bad.readAllStandardError().contains("--listen expects HOST:PORT"));
    }

    // An image of more than 2 GiB in two Flate layers, a few KB in the file,
    // that no content draws: on the page that is fixed and on another page of
    // the file after the edit. The result carries both as they came, byte for
    // byte (decoded and compressed again, each cost seconds and 2 MB).
    void reflowsPagesWithStreamsItNeverDecodes()
    {
        QFile corpus(QStringLiteral(LUMO_FUZZ_CORPUS_DIR "/pdf/fault-undrawn-image-bomb.pdf"));
        QVERIFY(corpus.open(QIODevice::ReadOnly));
        const QByteArray pre = corpus.readAll(); // "Quarterly results were strong." and the image
        const int dictionary = pre.indexOf("<< /Type /XObject /Subtype /Image");
        // The marker is 10 bytes long, so `data` points at the first byte of the compressed
        // stream.
        const int data = pre.indexOf(">>\nstream\n", dictionary) + 10;
        QVERIFY(dictionary > 0 && data > dictionary);
        // Dictionary, stream and the closing "endstream" in one piece, ready to become the body of
        // an object in the second file. Adding 10 takes in the newline and the nine letters.
        const QByteArray image = pre.mid(dictionary, pre.indexOf("\nendstream", data) + 10 - dictionary);
        // The compressed bytes alone. They are what is searched for in the result, so a changed
        // dictionary would not disturb the count.
        const QByteArray pixels = pre.mid(data, pre.indexOf("\nendstream", data) - data);
        QVERIFY(pixels.size() > 1000);

        // %1 stands for the number of the image object and %2 for that of the page's content. The
        // image is named in the resources, but no content draws it.
        const QByteArray page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources "
                                "<< /Font << /F1 5 0 R >> /XObject << /Im0 %1 0 R >> >> "
                                "/Contents %2 0 R >>";
        const auto content = [](const QByteArray &text) -> QByteArray {
            // The page is 792 points high, so a baseline at 700 lies 92 points below the top. The
            // request further down uses a box from 80 to 100, which encloses that line.
            const QByteArray ops = "BT /F1 12 Tf 72 700 Td (" + text + ") Tj ET";
            return "<< /Length " + QByteArray::number(ops.size()) + " >>\nstream\n" + ops
                + "\nendstream";
        };
        // The position decides the object number, index plus one: 3 and 4 are the pages, 5 the
        // font, 6 and 7 the two images, 8 and 9 the contents. Moving an entry breaks the
        // references written into the others.
        const QList<QByteArray> objects {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
            QByteArray(page).replace("%1", "6").replace("%2", "8"),
            QByteArray(page).replace("%1", "7").replace("%2", "9"),
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            image,
            image,
            content(newText.toLatin1()),
            content("Appendix tables follow."),
        };
        QByteArray post = "%PDF-1.7\n";
        // Ten entries: the free entry 0 and the nine objects. This count and the trailer's /Size
        // have to follow a change to the list.
        QByteArray xref = "xref\n0 10\n0000000000 65535 f \n";
        for (int i = 0; i < objects.size(); ++i) {
            // The offset is taken before the object is appended. It is padded to ten digits, and
            // with the text behind it the entry has the 20 bytes that the format demands.
            xref += QByteArray::number(post.size()).rightJustified(10, '0') + " 00000 n \n";
            post += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        // The size is read before anything is appended, so it is the offset at which the xref
        // table begins, as startxref requires.
        post += xref + "trailer\n<< /Size 10 /Root 1 0 R >>\nstartxref\n"
            + QByteArray::number(post.size()) + "\n%%EOF\n";
        // Makes sure that the file built here really holds the stream twice, or the count in the
        // result would prove little.
        QCOMPARE(post.count(pixels), 2);

        const QString preUrl = upload(pre);
        const QString postUrl = upload(post);
        QVERIFY(!preUrl.isEmpty() && !postUrl.isEmpty());
        QByteArray body = reflowBody({}, newText, { 72, 80, 300, 100 }, { 72, 80, 300, 140 });
        body.replace("PRE_URL", preUrl.toUtf8()).replace("POST_URL", postUrl.toUtf8());
        const auto res
            = client()->Post("/v1/reflow", requestHeaders(), toStd(body), "application/json");
        QVERIFY(res);
        const QJsonObject answer = finalObject(fromStd(res->body));
        QVERIFY2(answer.value(QStringLiteral("code")).toInt() == 200,
                 QJsonDocument(answer).toJson().constData());
        const QString url = answer.value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("url"))
                                .toString();
        const auto file = client()->Get(toStd(url.mid(m_server->baseUrl().size()).toUtf8()));
        QVERIFY(file);
        QCOMPARE(file->status, 200);
        const QByteArray result = fromStd(file->body);

        // Finding the compressed bytes twice shows that neither copy was decoded and packed again,
        // since that would hardly give the same bytes.
        QCOMPARE(result.count(pixels), 2);
        // The upload's size and the patch's (its form and font), no more.
        QVERIFY2(result.size() < post.size() + 48 * 1024, qPrintable(QString::number(result.size())));
        QCOMPARE(pageCountOf(result), 2);
        // "region" occurs in the new text and not in the old, so the edit did reach the page.
        QVERIFY(textsOf(wordsOf(result, 0)).contains(QStringLiteral("region")));
        QCOMPARE(textsOf(wordsOf(result, 1)).join(QLatin1Char(' ')),
                 QStringLiteral("Appendix tables follow."));
    }
};

LUMO_TEST_MAIN(TestGateway)
#include "tst_gateway.moc"
