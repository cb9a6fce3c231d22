// Several lumo-gateway instances on one data directory, as real processes on
// loopback ports: one serves what another stored, an instance killed in the
// middle of a request costs the others nothing, and behind HAProxy (where it
// is installed) the URLs the service writes name the balancer. The health
// check and the public base URL are also tested on one in-process service.
#include "options.h"
#include "server.h"
#include "pdfpages.h"
#include "gatewaywire.h"

#include <httplib.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using gatewaywire::connectTo;
using gatewaywire::fromStd;
using gatewaywire::runJson;
using gatewaywire::sha1Of;
using gatewaywire::toStd;

namespace {

// This text is drawn on the first page and sent as the record's original run, so the request
// describes what the stored PDF holds. The longer text below plays the same part for the edited
// page.
const QString originalText = QStringLiteral("Quarterly results were strong.");
const QString newText
    = QStringLiteral("Quarterly results were strong, and revenue grew in every region we serve.");

// The rectangle is x, y, width, height, while the request gives corners: 72 + 228 = 300 and 100 +
// 30 = 130, hence the bbox 72, 100, 300, 130 in reflowBody. Change one and the other must follow.
QByteArray prePdf()
{
    return lumotest::makePdf({ { { QRectF(72, 100, 228, 30), originalText } } });
}

// Same left, top and width as the first page but twice the height, so the bottom edge is 100 + 60
// = 160, as new_bbox says.
QByteArray postPdf()
{
    return lumotest::makePdf({ { { QRectF(72, 100, 228, 60), newText } } });
}

// Builds the form body by hand and hands back the matching header value through contentType, which
// must not be null. The two belong together, since the boundary named in the header is what
// separates the parts.
QByteArray multipart(const QByteArray &file, std::string *contentType)
{
    const QByteArray boundary = "----ScaleTestBoundary";
    *contentType = "multipart/form-data; boundary=" + toStd(boundary);
    // Inside the body each delimiter is the boundary with two more dashes in front, and the last
    // one also ends in two. The fsha part carries the SHA-1 of the same bytes that follow in the
    // file part.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"fsha\"\r\n\r\n"
        + sha1Of(file).toLatin1() + "\r\n--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.pdf\"\r\n"
          "Content-Type: application/pdf\r\n\r\n"
        + file + "\r\n--" + boundary + "--\r\n";
}

// One edit record for the first text block. The URLs go in exactly as given, which lets callers
// try foreign hosts and schemes with an otherwise valid request.
QByteArray reflowBody(const QString &preUrl, const QString &postUrl)
{
    const QJsonObject record {
        { QStringLiteral("index"), 0 },
        { QStringLiteral("bbox"), QJsonArray { 72, 100, 300, 130 } },
        { QStringLiteral("new_bbox"), QJsonArray { 72, 100, 300, 160 } },
        { QStringLiteral("ori_texts"), QJsonArray { runJson(originalText) } },
        { QStringLiteral("new_texts"), QJsonArray { runJson(newText) } }
    };
    return QJsonDocument(QJsonObject { { QStringLiteral("pdf_url"), preUrl },
                                       { QStringLiteral("pdf_saved_url"), postUrl },
                                       { QStringLiteral("use_vlm"), true },
                                       { QStringLiteral("modify"), QJsonArray { record } } })
        .toJson(QJsonDocument::Compact);
}

// Kept apart from the client call because the health check test writes the same headers onto a raw
// socket.
httplib::Headers reflowHeaders()
{
    return { { "Client-Request-Id", "scale-test" },
             { "AI-Gateway-Product-Name", "zuv-pdf-pc" },
             { "AI-Gateway-Intention-Code", "zuv_pdf_ai_fix" },
             { "AI-Gateway-Audit-From", "AI_ZUV_AI_ORGANIZE" } };
}

// The decisive object of an event stream: the data after "event:end".
QJsonObject finalObject(const QByteArray &stream)
{
    // The search for the data starts at the end event, so data lines of earlier events are passed
    // over. A stream without that event gives an empty object, whose code reads as 0 and so
    // matches neither the 200 nor the 404 that the tests expect.
    const int end = stream.indexOf("event:end");
    const int data = end < 0 ? -1 : stream.indexOf("data:", end);
    // The 5 skips "data:" itself. Everything up to the end of the stream is then parsed as one
    // JSON document, so the final event has to be the last thing in it apart from white space.
    return data < 0 ? QJsonObject()
                    : QJsonDocument::fromJson(stream.mid(data + 5).trimmed()).object();
}

// A loopback port that is free now (for HAProxy's configuration, which
// cannot be told to pick one).
int freePort()
{
    // The address is bound with port 0, which makes the kernel choose, and getsockname reads the
    // choice back. The socket is closed before returning so that HAProxy can bind the number; 0
    // means that no port was found.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// One lumo-gateway process on a free loopback port.
struct Instance
{
    QProcess process;
    int port = 0;

    // Starts the service on port 0 and learns the real port from its standard output. False means
    // that the program did not start, ended early or did not announce itself within 20 seconds; a
    // process still running then is left to the destructor.
    bool start(const QString &dataDir, const QString &publicBase,
               const QStringList &more = QStringList())
    {
        QStringList arguments { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                QStringLiteral("--data-dir"), dataDir };
        if (!publicBase.isEmpty())
            arguments << QStringLiteral("--public-base-url") << publicBase;
        // Standard error is thrown away, since the port is looked for on standard output alone.
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QStringLiteral(LUMO_GATEWAY_EXE), arguments + more);
        if (!process.waitForStarted(10000))
            return false;
        const QRegularExpression listening(
            QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)\n"));
        // Collects across reads, because the announcement may be split between two of them.
        QByteArray out;
        QDeadlineTimer backstop(20000);
        // The wait is cut into steps of 100 ms so that a process that dies at once ends the loop
        // without using up the 20 seconds.
        while (!backstop.hasExpired() && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(out));
            if (match.hasMatch()) {
                port = match.captured(1).toInt();
                return true;
            }
        }
        return false;
    }
    // Runs on every way out of a test, including a failed check that returns early, so no service
    // outlives its test. An instance the test has already killed and waited for is not running and
    // is passed over.
    ~Instance()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

// HAProxy in front of the instances, on loopback, from a generated
// configuration: round robin, the health check on /healthz, and a request
// that finds its instance gone tried on another.
struct Balancer
{
    QProcess process;
    int port = 0;
    QTemporaryDir dir;

    // Empty when the program is not on the search path, which is what the balanced rows test
    // before they skip.
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("haproxy")); }

    // The instances must be running already, as their ports are written into the configuration.
    // True means that a request has gone through the balancer to an instance and come back with
    // 200.
    bool start(int onPort, const QList<int> &instancePorts)
    {
        port = onPort;
        QString servers;
        // Names the servers gw0, gw1 and so on. With a check every 200 ms and two failures needed,
        // a killed instance can stay in rotation for a few hundred milliseconds; one good check
        // brings a server back.
        for (int i = 0; i < instancePorts.size(); ++i)
            servers += QStringLiteral("    server gw%1 127.0.0.1:%2 check inter 200ms fall 2 rise 1\n")
                           .arg(i)
                           .arg(instancePorts.at(i));
        // The server lines are appended at the end because they belong to the backend section,
        // which therefore has to stay last. Redispatch with interval 1 lets each retry move to
        // another server, which covers the time before a dead instance is marked down.
        const QString config = QStringLiteral("global\n"
                                              "    maxconn 256\n"
                                              "defaults\n"
                                              "    mode http\n"
                                              "    timeout connect 2s\n"
                                              "    timeout client 60s\n"
                                              "    timeout server 60s\n"
                                              "    retries 3\n"
                                              "    option redispatch 1\n"
                                              "frontend lumo\n"
                                              "    bind 127.0.0.1:%1\n"
                                              "    default_backend gateways\n"
                                              "backend gateways\n"
                                              "    balance roundrobin\n"
                                              "    option httpchk GET /healthz\n"
                                              "    http-check expect status 200\n")
                                   .arg(port)
            + servers;
        const QString path = dir.filePath(QStringLiteral("haproxy.cfg"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
            return false;
        // Closing flushes the buffered text to disk; HAProxy reads the file as soon as it starts
        // and could otherwise find it empty or cut short.
        file.close();
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The -db option keeps HAProxy in the foreground, so the process held here is the balancer
        // itself and killing it stops the service.
        process.start(program(), { QStringLiteral("-db"), QStringLiteral("-f"), path });
        if (!process.waitForStarted(10000))
            return false;
        // Up once it answers the health check of an instance through itself.
        QDeadlineTimer backstop(20000);
        while (!backstop.hasExpired() && process.state() == QProcess::Running) {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(1);
            const auto res = client.Get("/healthz");
            if (res && res->status == 200)
                return true;
            // Besides pausing, this runs the event loop, through which QProcess notices that
            // HAProxy has exited, for example over a bad configuration; the loop condition depends
            // on that state.
            QTest::qWait(50);
        }
        return false;
    }
    // The process is stopped in the body, before the members go, so the configuration directory is
    // removed after HAProxy has ended.
    ~Balancer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

// Returns the URL exactly as the service wrote it, host included, or an empty string when the
// upload failed. Callers compare that host with the expected public base.
QString uploadTo(int port, const QByteArray &pdf)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    std::string type;
    const std::string form = toStd(multipart(pdf, &type));
    const auto res = client.Post("/upload", form, type.c_str());
    if (!res || res->status != 200) {
        // A status of -1 stands for no HTTP answer at all, as opposed to an answer with an error
        // status.
        qWarning("upload: %d %s", res ? res->status : -1, res ? res->body.c_str() : "no answer");
        return QString();
    }
    return QJsonDocument::fromJson(fromStd(res->body))
        .object()
        .value(QStringLiteral("url"))
        .toString();
}

// GET of a file's path (the URL's own host is not asked).
httplib::Result download(int port, const QString &url)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    return client.Get(toStd(QUrl(url).path().toUtf8()));
}

// The code that callers check is the one inside the event stream, not the HTTP status. A refused
// URL is thus expected as HTTP 200 with code 404 in the final object; any other HTTP status gives
// an empty object and code 0.
QJsonObject reflowAt(int port, const QString &preUrl, const QString &postUrl)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    const auto res = client.Post("/v1/reflow", reflowHeaders(),
                                 toStd(reflowBody(preUrl, postUrl)), "application/json");
    return res && res->status == 200 ? finalObject(fromStd(res->body)) : QJsonObject();
}

// Forty lower-case hex digits are a SHA-1. The anchors at both ends matter: a temporary name that
// adds a suffix after .pdf must not count as a stored file.
const QRegularExpression storedName(QStringLiteral("^[0-9a-f]{40}\\.pdf$"));

} // namespace

class TestGatewayScale : public QObject
{
    Q_OBJECT

private:
    // Two instances on one directory; with `balanced`, HAProxy in front
    // (the test skips where it is not installed). `base` gets the public
    // base URL that both write.
    bool startInstances(bool balanced, Instance &a, Instance &b, std::unique_ptr<Balancer> &balancer,
                        QString *base)
    {
        // A new numbered directory for each call, so one row never sees the files of another. The
        // kill test relies on this when it counts the stored files, and rebuilds the same path
        // from m_runs afterwards.
        const QString data = m_tmp.filePath(QString::number(++m_runs));
        if (balanced) {
            // The instances must know the balancer's address before it
            // knows theirs: the port is taken first.
            balancer = std::make_unique<Balancer>();
            const int port = freePort();
            *base = QStringLiteral("http://127.0.0.1:%1").arg(port);
            // If the second instance fails to start, the first is still stopped, because both
            // belong to the caller and their destructors run when its check fails.
            if (!a.start(data, *base) || !b.start(data, *base))
                return false;
            return balancer->start(port, { a.port, b.port });
        }
        // No balancer: a name that nothing resolves, as a balancer's would
        // be for the instances.
        *base = QStringLiteral("http://gateway.example:8080");
        return a.start(data, *base) && b.start(data, *base);
    }

    // Parent of the numbered data directories. It belongs to the test object and so outlasts the
    // processes, which are local to the test functions.
    QTemporaryDir m_tmp;
    int m_runs = 0;

    // The instances on their own, and behind a load balancer.
    static void balancedRows()
    {
        QTest::addColumn<bool>("balanced");
        QTest::newRow("two instances") << false;
        QTest::newRow("behind HAProxy") << true;
    }

private slots:
    // A failure here keeps Qt Test from running the other tests, which would have nowhere to store
    // their files.
    void initTestCase() { QVERIFY(m_tmp.isValid()); }

    void servesOneStoreFromEveryInstance_data() { balancedRows(); }

    void servesOneStoreFromEveryInstance()
    {
        QFETCH(bool, balanced);
        if (balanced && Balancer::program().isEmpty())
            QSKIP("haproxy is not installed (Debian package haproxy; scripts/setup installs it)");
        // Destruction runs in reverse order, so the balancer is stopped before the instances it
        // forwards to.
        Instance a, b;
        std::unique_ptr<Balancer> balancer;
        QString base;
        QVERIFY(startInstances(balanced, a, b, balancer, &base));

        // Uploaded through one and the other; reflowed through the second
        // with the URL the first wrote.
        const QByteArray pre = prePdf(), post = postPdf();
        // Each file goes in through a different instance, so the reflow on the second has to read
        // a page that the first one stored.
        const QString preUrl = uploadTo(a.port, pre);
        const QString postUrl = uploadTo(b.port, post);
        // The file name is the SHA-1 of the contents, so the whole URL can be worked out
        // beforehand, and it must start with the public base and not with the address of the
        // instance that took the upload.
        QCOMPARE(preUrl, base + QStringLiteral("/files/") + sha1Of(pre) + QStringLiteral(".pdf"));
        QCOMPARE(postUrl, base + QStringLiteral("/files/") + sha1Of(post) + QStringLiteral(".pdf"));
        const QJsonObject answer = reflowAt(b.port, preUrl, postUrl);
        QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 200);
        const QString resultUrl
            = answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("url")).toString();
        // The contents of the result are not known in advance, so just the start of its URL is
        // checked here; the download loop below checks its name against its bytes.
        QVERIFY2(resultUrl.startsWith(base + QStringLiteral("/files/")), qPrintable(resultUrl));
        // The instance's own address in a URL is still its own; another's
        // is not (each knows only itself and the public base).
        QCOMPARE(reflowAt(a.port, preUrl,
                          QStringLiteral("http://127.0.0.1:%1").arg(b.port) + QUrl(postUrl).path())
                     .value(QStringLiteral("code"))
                     .toInt(),
                 404);

        // Every file, through every instance (and the balancer).
        QList<int> ports { a.port, b.port };
        // Listed twice because round robin alternates: two requests in a row give both instances a
        // turn.
        if (balancer)
            ports << balancer->port << balancer->port;
        for (const QString &url : { preUrl, postUrl, resultUrl })
            for (int port : ports) {
                const auto res = download(port, url);
                QVERIFY(res);
                QCOMPARE(res->status, 200);
                // Hashing the body and comparing it with the name proves that the file arrived
                // whole, without keeping the expected bytes of the result.
                QCOMPARE(sha1Of(fromStd(res->body)) + QStringLiteral(".pdf"),
                         QUrl(url).fileName());
            }
        // These requests are spread over the instances, so the upload and the download may well be
        // handled by different ones. It works because they share the directory.
        if (balancer) {
            // Through the balancer the whole round: upload, reflow, download.
            const QByteArray other = lumotest::makePdf({ { { QRectF(72, 100, 228, 30),
                                                             QStringLiteral("Another page.") } } });
            const QString otherUrl = uploadTo(balancer->port, other);
            QVERIFY(otherUrl.startsWith(base));
            QCOMPARE(reflowAt(balancer->port, preUrl, postUrl).value(QStringLiteral("code")).toInt(),
                     200);
            const auto res = download(balancer->port, otherUrl);
            QVERIFY(res && res->status == 200);
            QCOMPARE(fromStd(res->body), other);
        }
    }

    void outlivesAnInstanceKilledMidRequest_data() { balancedRows(); }

    void outlivesAnInstanceKilledMidRequest()
    {
        QFETCH(bool, balanced);
        if (balanced && Balancer::program().isEmpty())
            QSKIP("haproxy is not installed (Debian package haproxy; scripts/setup installs it)");
        Instance a, b;
        std::unique_ptr<Balancer> balancer;
        QString base;
        QVERIFY(startInstances(balanced, a, b, balancer, &base));
        const QByteArray pre = prePdf(), post = postPdf();
        // Both files go through the instance that is about to be killed, so what the other one
        // serves later was stored by a process that no longer exists.
        const QString preUrl = uploadTo(a.port, pre);
        const QString postUrl = uploadTo(a.port, post);
        QVERIFY(!preUrl.isEmpty() && !postUrl.isEmpty());

        // An upload half sent when the first instance is killed.
        QByteArray large = lumotest::makePdf({ { { QRectF(72, 100, 228, 30), originalText } } });
        // Adds 8 << 20 = 8388608 bytes, so that about 4 MiB of the upload are still to come when
        // half has been sent. The padding also gives the file a different SHA-1 from the first
        // page's, and with it a name of its own.
        large.append(QByteArray(8 << 20, '%'));
        std::string type;
        const QByteArray form = multipart(large, &type);
        // A raw socket, because an HTTP client would send the whole body; here the request has to
        // stop in the middle.
        const int uploading = connectTo(a.port);
        QVERIFY(uploading >= 0);
        // Content-Length announces the full form although half of it is sent, so the service has
        // to go on waiting for the rest.
        const QByteArray head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            + fromStd(type) + "\r\nContent-Length: " + QByteArray::number(form.size())
            + "\r\n\r\n";
        const QByteArray half = head + form.left(form.size() / 2);
        // MSG_NOSIGNAL turns a connection closed by the other side into an error that this check
        // reports; otherwise SIGPIPE would end the test program.
        QCOMPARE(::send(uploading, half.constData(), size_t(half.size()), MSG_NOSIGNAL),
                 ssize_t(half.size()));
        a.process.kill(); // SIGKILL
        // The instance must be gone before the checks below, or they could still be answered by
        // it.
        QVERIFY(a.process.waitForFinished(10000));
        ::close(uploading);

        // What a write that was killed half-way leaves behind: a temporary
        // name, never the file's own.
        const QString files = m_tmp.filePath(QString::number(m_runs)) + QStringLiteral("/files/");
        // Contents that were never uploaded, so the final name cannot exist for another reason,
        // and a 200 for it could come just from the leftover.
        const QByteArray cut = post + "-cut";
        const QString cutName = sha1Of(cut) + QStringLiteral(".pdf");
        {
            QFile leftover(files + cutName + QStringLiteral(".k1LLd9"));
            QVERIFY(leftover.open(QIODevice::WriteOnly));
            // Half of the bytes go into the file, so serving it under the full name would give
            // contents that do not match their hash.
            QVERIFY(leftover.write(cut.left(cut.size() / 2)) > 0);
        }

        // The other instance (and the balancer, ten times over) serves
        // every stored file whole, and nothing else.
        QList<int> ports { b.port };
        // Ten requests in a row make it likely that some are meant for the dead instance, before
        // the health checks have taken it out. Those have to be tried again on the living one.
        if (balancer)
            for (int i = 0; i < 10; ++i)
                ports << balancer->port;
        // The directory is read directly, and the filter drops temporary names such as the
        // leftover made above.
        const QStringList stored
            = QDir(files).entryList(QDir::Files, QDir::Name).filter(storedName);
        // The two complete uploads. A third name would mean that the half-sent file had been given
        // its final name.
        QCOMPARE(stored.size(), 2);
        for (const QString &name : stored)
            for (int port : ports) {
                const auto res = download(port, base + QStringLiteral("/files/") + name);
                QVERIFY(res);
                QCOMPARE(res->status, 200);
                QCOMPARE(sha1Of(fromStd(res->body)) + QStringLiteral(".pdf"), name);
            }
        // One name was cut off on the network and the other on disk; both have to look as if they
        // had never been stored.
        for (const QString &name : QStringList { sha1Of(large) + QStringLiteral(".pdf"), cutName }) {
            const auto res = download(b.port, base + QStringLiteral("/files/") + name);
            QVERIFY(res);
            QCOMPARE(res->status, 404);
        }
        // Serving files is not enough: the remaining instance must also still do new work on what
        // the dead one stored.
        QCOMPARE(reflowAt(balancer ? balancer->port : b.port, preUrl, postUrl)
                     .value(QStringLiteral("code"))
                     .toInt(),
                 200);
    }

    // In one process from here on: the health check and the public base.

    void answersTheHealthCheck()
    {
        QTemporaryDir dir;
        lumogw::GatewayOptions options;
        options.port = 0;
        options.dataDir = dir.path();
        options.latencyMs = 600000; // a reflow that waits until its client leaves
        // As long as the latency, so that the stop is still in progress while the checks look at
        // it and does not run out first.
        options.stopGraceMs = 600000;
        options.log = [](const QString &) {};
        lumogw::GatewayServer server(options);
        QVERIFY(server.listen());
        server.start();
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(20);
        auto res = client.Get("/healthz");
        QVERIFY(res);
        QCOMPARE(res->status, 200);
        QCOMPARE(QJsonDocument::fromJson(fromStd(res->body)).object().value(QStringLiteral("status")),
                 QJsonValue(QStringLiteral("accepting")));

        const QString url = uploadTo(server.port(), prePdf());
        QVERIFY(!url.isEmpty());
        // Raw again, since the test must read just the start of the stream, hold the connection
        // open and later break it off. A blocking client call would not return before the reflow
        // ended.
        const int reflow = connectTo(server.port());
        QVERIFY(reflow >= 0);
        const QByteArray body = reflowBody(url, url);
        QByteArray request = "POST /v1/reflow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n";
        for (const auto &header : reflowHeaders())
            request += fromStd(header.first) + ": " + fromStd(header.second) + "\r\n";
        request += "\r\n" + body;
        QCOMPARE(::send(reflow, request.constData(), size_t(request.size()), MSG_NOSIGNAL),
                 ssize_t(request.size()));
        QByteArray started;
        QDeadlineTimer backstop(20000);
        // The bytes are gathered because the event name may be split between two reads. Seeing it
        // proves that the reflow is running; stopping earlier could find nothing to wait for.
        while (!started.contains("event:start") && !backstop.hasExpired()) {
            pollfd p { reflow, POLLIN, 0 };
            char buffer[4096];
            if (::poll(&p, 1, 100) == 1) {
                const ssize_t n = ::recv(reflow, buffer, sizeof buffer, 0);
                // After poll has reported the socket, a result of 0 means that the service closed
                // the stream and a negative one an error, so either fails the test at once.
                QVERIFY(n > 0);
                started.append(buffer, int(n));
            }
        }
        QVERIFY(started.contains("event:start"));

        // Stopping, with the reflow under way: the port still answers, and
        // says so to the health check and to new work alike.
        std::thread stopper([&server] { server.stop(); });
        // However the checks below end, the client leaves (a reset, which
        // the paused stream sees at once) and the stop ends.
        struct Leave
        {
            int fd;
            std::thread &stopper;
            ~Leave()
            {
                // Linger switched on with a time of 0 makes close send a reset in place of the
                // usual orderly end.
                const linger reset { 1, 0 };
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
                // The join has to follow the close, since the stop waits for this very client. It
                // cannot be left out either: destroying a thread that was not joined ends the
                // program.
                stopper.join();
            }
        };
        // Held by pointer so that it can be released early for the last check, and declared after
        // the thread so that an early return joins it before it is destroyed.
        std::unique_ptr<Leave> leave(new Leave { reflow, stopper });
        backstop = QDeadlineTimer(20000);
        int status = 0;
        // The thread may not have reached the stop yet, so the first probes can still get 200.
        // Each probe uses a new connection, which also shows that the port still accepts them.
        while (status != 503 && !backstop.hasExpired()) {
            httplib::Client probe("127.0.0.1", server.port());
            res = probe.Get("/healthz");
            status = res ? res->status : 0;
        }
        QCOMPARE(status, 503);
        // The answer is the one from the last probe. It can be read because the status check above
        // returns first when there was none.
        QCOMPARE(QJsonDocument::fromJson(fromStd(res->body)).object().value(QStringLiteral("msg")),
                 QJsonValue(QStringLiteral("the service is stopping")));
        httplib::Client late("127.0.0.1", server.port());
        res = late.Get("/");
        QVERIFY(res);
        QCOMPARE(res->status, 503);
        // The reset and the join both happen here, so the stop has finished when the next line
        // finds the port closed.
        leave.reset();
        QVERIFY(connectTo(server.port()) < 0);
    }

    void writesThePublicBaseUrl_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("written"); // empty: refused
        // Two changes at once: the host becomes lower case and the slash at the end goes, so that
        // /files/ can be appended directly.
        QTest::newRow("host and port") << QStringLiteral("http://LB.Example:8080/")
                                       << QStringLiteral("http://lb.example:8080");
        // No default port is added, so the URLs read as the address was given.
        QTest::newRow("https, no port") << QStringLiteral("https://lb.example")
                                        << QStringLiteral("https://lb.example");
        QTest::newRow("IPv6") << QStringLiteral("http://[::1]:81")
                              << QStringLiteral("http://[::1]:81");
        QTest::newRow("a path") << QStringLiteral("http://lb.example/gw") << QString();
        QTest::newRow("a user") << QStringLiteral("http://u@lb.example") << QString();
        QTest::newRow("a query") << QStringLiteral("http://lb.example/?a") << QString();
        QTest::newRow("another scheme") << QStringLiteral("ftp://lb.example") << QString();
        QTest::newRow("port 0") << QStringLiteral("http://lb.example:0") << QString();
        // The largest port number is 65535, so 70000 has to be refused and not cut down to 16
        // bits.
        QTest::newRow("port too large") << QStringLiteral("http://lb.example:70000")
                                        << QString();
        QTest::newRow("no host") << QStringLiteral("http://:80") << QString();
    }

    void writesThePublicBaseUrl()
    {
        QFETCH(QString, given);
        QFETCH(QString, written);
        QString normalized;
        // One check covers both kinds of row: parsing must succeed exactly when the row names a
        // result. Refused rows end after it, without a server.
        QCOMPARE(lumogw::parsePublicBaseUrl(given, &normalized), !written.isEmpty());
        if (written.isEmpty())
            return;
        QCOMPARE(normalized, written);

        QTemporaryDir dir;
        lumogw::GatewayOptions options;
        options.port = 0;
        options.dataDir = dir.path();
        // The text as given goes in, not the normalized form, so the URLs checked below show that
        // the server normalizes it by itself.
        options.publicBaseUrl = given;
        options.log = [](const QString &) {};
        lumogw::GatewayServer server(options);
        QString error;
        QVERIFY2(server.listen(&error), qPrintable(error));
        server.start();
        const QByteArray pre = prePdf(), post = postPdf();
        const QString preUrl = uploadTo(server.port(), pre);
        QCOMPARE(preUrl, written + QStringLiteral("/files/") + sha1Of(pre) + QStringLiteral(".pdf"));
        // The instance's own URLs still name its files; the balancer's
        // name only in its own scheme, and no other host.
        const QString own = server.baseUrl() + QStringLiteral("/files/") + sha1Of(post)
            + QStringLiteral(".pdf");
        QVERIFY(!uploadTo(server.port(), post).isEmpty());
        const QJsonObject answer = reflowAt(server.port(), preUrl, own);
        QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 200);
        QVERIFY(answer.value(QStringLiteral("data"))
                    .toObject()
                    .value(QStringLiteral("url"))
                    .toString()
                    .startsWith(written + QStringLiteral("/files/")));
        QString otherScheme = preUrl;
        otherScheme.replace(QRegularExpression(QStringLiteral("^https?")),
                            written.startsWith(QLatin1String("https")) ? QStringLiteral("http")
                                                                       : QStringLiteral("https"));
        QString otherHost = preUrl;
        // The pattern takes everything between the two slashes and the next one, so the port is
        // replaced along with the host and the path stays.
        otherHost.replace(QRegularExpression(QStringLiteral("//[^/]+/")),
                          QStringLiteral("//elsewhere.example:8080/"));
        // Both URLs name a file that is stored, and the second URL of the request is one that was
        // just accepted, so the 404 can be laid to the changed part alone.
        for (const QString &url : { otherScheme, otherHost })
            QCOMPARE(reflowAt(server.port(), url, own).value(QStringLiteral("code")).toInt(), 404);
        httplib::Client client("127.0.0.1", server.port());
        const auto res = client.Get("/");
        QVERIFY(res);
        // The upload address in the service's own description must carry the public base too, not
        // just the file URLs.
        QCOMPARE(QJsonDocument::fromJson(fromStd(res->body)).object().value(QStringLiteral("upload")),
                 QJsonValue(written + QStringLiteral("/upload")));
    }
};

int main(int argc, char **argv)
{
    // Has to come before the application object, which picks its platform plugin when it is built.
    // Offscreen lets the tests run without a display, and a value set from outside is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestGatewayScale test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gatewayscale.moc"
