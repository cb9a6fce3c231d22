// A whole fix through liblumomend, loaded as a host loads it, side by side
// with curl making the same requests and with the bare transfer of the same
// bytes, against a small server on 127.0.0.1.
//
// Per page size (100 KiB, 5 MiB, 50 MiB) and per server (one that leaves
// Nagle's algorithm on, as most do, and one that sets TCP_NODELAY) it runs a
// few rounds; each round makes one fix, one curl run, one http run and one
// bare run, in a rotating order, so that a busy machine weighs on all alike. It prints
// medians, the medians of the per-round ratios, the peak RSS growth of the
// host process during a fix and the longest gap between ticks of a 2 ms
// timer on the GUI thread: with the time the host spends writing its
// exported pages cut out (stall_ms, the add-on's own), and with it
// (+host_ms; the host writes its pages on the GUI thread, as a host does).
//
//   fix      requestReflow() to the end of the session (the host's
//            refreshView), less the time the host itself spent writing the
//            exported pages (curl is given ready files);
//   curl     two uploads in parallel (one curl process), the gateway POST
//            reading the event stream, the GET of the result: three curl
//            processes, their start-up included (printed apart);
//   http     the same four HTTP requests to the same server, made by the
//            smallest client there is (blocking sockets with TCP_NODELAY,
//            each request in one write): what the server's HTTP work costs;
//   bare     the same bytes over plain loopback sockets with TCP_NODELAY:
//            both pages in parallel, a request of the gateway's size and its
//            answer, the result.
//
// Then the upload stage alone, straight on the network module, two ways: in
// memory, as the stage did before it streamed (each file read, hashed and
// copied into its form on the GUI thread), and streamed, as it does now
// (hashed on a pool thread, the form read from the file as it is sent:
// service/multipartbody.h).
//
// Arguments: [rounds for 100 KiB] (default 9; 5 MiB gets half, 50 MiB 3).
// Environment: LUMO_ADDON_LIBRARY (default: the build's liblumomend.so);
// LUMO_BENCH_PAGES, the page sizes to run (say "100KiB"; default all);
// LUMO_BENCH_LOG=1 keeps the log lines (a time line of each fix);
// LUMO_BENCH_FIXES_ONLY=1 runs the fixes alone (for a profiler).
#include "controller/aireflow.h"
#include "service/multipartbody.h"
#include "worker/worker.h"
#include "windowlesshost.h"

#include "pavlink/pavlink.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kpluginmanager.h"
#include "tessaplug/tessaplug.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <httplib.h>

#include "procmemory.h"
#include "sizedresults.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using lumoai::IAiReflowUiController;
using Factory = IAiReflowUiController *(*)(QObject *);

namespace {

// --- the server, in a child process -----------------------------------------

struct Ports
{
    int http = 0;
    int bare = 0;
};

bool readFully(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

bool writeFully(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put <= 0)
            return false;
        data += put;
        size -= size_t(put);
    }
    return true;
}

void setNoDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Bare exchanges: the client sends two 64-bit lengths, then that many bytes;
// the server reads them and answers with the second length's bytes.
void serveBare(int listener)
{
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::thread([fd] {
            setNoDelay(fd);
            quint64 lengths[2];
            static thread_local std::vector<char> buffer(1 << 20);
            if (readFully(fd, reinterpret_cast<char *>(lengths), sizeof lengths)) {
                quint64 left = lengths[0];
                while (left > 0) {
                    const size_t part = size_t(std::min<quint64>(left, buffer.size()));
                    if (!readFully(fd, buffer.data(), part))
                        break;
                    left -= part;
                }
                left = lengths[1];
                while (left > 0) {
                    const size_t part = size_t(std::min<quint64>(left, buffer.size()));
                    if (!writeFully(fd, buffer.data(), part))
                        break;
                    left -= part;
                }
            }
            close(fd);
        }).detach();
    }
}

int listenBare()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 64) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        _exit(1);
    std::thread(serveBare, fd).detach();
    return ntohs(address.sin_port);
}

[[noreturn]] void serve(int portPipe, bool noDelay)
{
    httplib::Server server;
    server.set_tcp_nodelay(noDelay);
    int port = 0;
    server.Post("/upload", [&port](const httplib::Request &req, httplib::Response &res) {
        // The body is read whole by the library; answer with where it "is".
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stored/"
            + std::to_string(req.body.size()) + ".pdf";
        res.set_content("{\"url\":\"" + url + "\"}", "application/json");
    });
    lumobench::addSizedResultRoutes(server, port);
    port = server.bind_to_any_port("127.0.0.1");
    Ports ports { port, listenBare() };
    if (write(portPipe, &ports, sizeof ports) != sizeof ports)
        _exit(1);
    close(portPipe);
    server.listen_after_bind();
    _exit(0);
}

pid_t startServer(bool noDelay, Ports *ports)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        serve(fds[1], noDelay);
    }
    close(fds[1]);
    const bool ok = read(fds[0], ports, sizeof *ports) == sizeof *ports;
    close(fds[0]);
    return ok ? child : -1;
}

// --- measuring --------------------------------------------------------------


double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The longest gap between ticks of a 2 ms timer on the GUI thread, twice:
// in all, and with the time the host spends in its own callbacks (writing
// the exported pages) cut out, which is the add-on's own stall.
class StallWatch
{
public:
    StallWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
            m_longestOwn = std::max(m_longestOwn, now - m_ownLast);
            m_ownLast = now;
        });
    }
    void start()
    {
        m_longest = 0;
        m_longestOwn = 0;
        m_clock.start();
        m_last = 0;
        m_ownLast = 0;
        m_timer.start();
    }
    // Around a host callback: what the add-on did up to it counts, the
    // callback does not.
    void hostBegins()
    {
        if (!m_timer.isActive())
            return;
        m_longestOwn = std::max(m_longestOwn, m_clock.nsecsElapsed() - m_ownLast);
    }
    void hostEnds()
    {
        if (m_timer.isActive())
            m_ownLast = m_clock.nsecsElapsed();
    }
    double stopMs()
    {
        m_timer.stop();
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_longestOwn = std::max(m_longestOwn, now - m_ownLast);
        return double(m_longestOwn) / 1e6;
    }
    double withHostMs() const { return double(m_longest) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    qint64 m_ownLast = 0;
    qint64 m_longestOwn = 0;
};

// --- the host ---------------------------------------------------------------

class Host : public lumotest::WindowlessHost
{
public:
    QByteArray page;
    qint64 exportNs = 0;
    StallWatch *stalls = nullptr;
    int ends = 0;
    bool replaced = false;
    std::function<void()> onEnd;

    bool exportPages(std::vector<int> &, const std::wstring &path) override
    {
        if (stalls)
            stalls->hostBegins();
        QElapsedTimer clock;
        clock.start();
        QFile file(QString::fromStdWString(path));
        const bool ok = file.open(QIODevice::WriteOnly) && file.write(page) == page.size();
        file.close();
        exportNs += clock.nsecsElapsed();
        if (stalls)
            stalls->hostEnds();
        return ok;
    }
    bool replacePages(const std::vector<int> &, const std::wstring &) override
    {
        replaced = true;
        return true;
    }
    void refreshView() override
    {
        // Called when a session starts and when it ends.
        ++ends;
        if (onEnd)
            onEnd();
    }
};

struct FixResult
{
    bool ok = false;
    double ms = 0;
    double exportMs = 0;
    double rssGrowthMiB = 0;
    double stallMs = 0;
    double stallWithHostMs = 0;
};

FixResult runFix(IAiReflowUiController *controller, Host &host, StallWatch &stalls)
{
    lumoai::AiReflowRequest request;
    request.secondBlock.pageIndex = 1;
    request.secondBlock.bounds = { 10, 10, 200, 60 };
    request.firstBlock = request.secondBlock;

    FixResult result;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    host.exportNs = 0;
    host.replaced = false;
    const int endsBefore = host.ends;
    host.onEnd = [&] {
        // The first call starts the session, the second ends it.
        if (host.ends >= endsBefore + 2)
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
    };

    lumobench::resetPeak();
    const long rssBefore = lumobench::ownStatusKib("VmRSS:");
    QElapsedTimer clock;
    stalls.start();
    clock.start();
    controller->requestReflow(request, {});
    limit.start(30000);
    loop.exec();
    const qint64 ns = clock.nsecsElapsed();
    result.stallMs = stalls.stopMs();
    result.stallWithHostMs = stalls.withHostMs();
    result.rssGrowthMiB = double(lumobench::ownStatusKib("VmHWM:") - rssBefore) / 1024.0;
    host.onEnd = nullptr;
    result.ok = host.replaced && host.ends >= endsBefore + 2;
    result.exportMs = double(host.exportNs) / 1e6;
    result.ms = double(ns) / 1e6 - result.exportMs;
    return result;
}

// --- curl -------------------------------------------------------------------

double runCurl(const QStringList &arguments)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(60000) || curl.exitCode() != 0) {
        fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        return -1;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

double curlFix(const QString &base, const QString &prePath, const QString &postPath,
               const QString &fsha, qint64 resultSize, const QString &jsonPath,
               const QString &outPath)
{
    const QString upload = base + QStringLiteral("/upload");
    const QString fshaField = QStringLiteral("fsha=") + fsha;
    const QStringList uploads { QStringLiteral("-s"),
                                QStringLiteral("-f"),
                                QStringLiteral("-Z"),
                                QStringLiteral("-o"),
                                QStringLiteral("/dev/null"),
                                QStringLiteral("-F"),
                                fshaField,
                                QStringLiteral("-F"),
                                QStringLiteral("file=@%1;type=application/pdf").arg(prePath),
                                upload,
                                QStringLiteral("--next"),
                                QStringLiteral("-s"),
                                QStringLiteral("-f"),
                                QStringLiteral("-o"),
                                QStringLiteral("/dev/null"),
                                QStringLiteral("-F"),
                                fshaField,
                                QStringLiteral("-F"),
                                QStringLiteral("file=@%1;type=application/pdf").arg(postPath),
                                upload };
    const QStringList post { QStringLiteral("-s"),
                             QStringLiteral("-f"),
                             QStringLiteral("-N"),
                             QStringLiteral("-o"),
                             QStringLiteral("/dev/null"),
                             QStringLiteral("-H"),
                             QStringLiteral("Content-Type: application/json"),
                             QStringLiteral("--data-binary"),
                             QLatin1Char('@') + jsonPath,
                             base + QStringLiteral("/v1/reflow/") + QString::number(resultSize) };
    const QStringList get { QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"),
                            outPath,
                            base + QStringLiteral("/result/") + QString::number(resultSize) };
    double total = 0;
    for (const QStringList &arguments : { uploads, post, get }) {
        const double ms = runCurl(arguments);
        if (ms < 0)
            return -1;
        total += ms;
    }
    return total;
}

// --- bare transfer ------------------------------------------------------------

// Connects `fd` to 127.0.0.1:`port`, with TCP_NODELAY.
bool connectLoopback(int fd, int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    setNoDelay(fd);
    return ok;
}

bool bareExchange(int port, const QByteArray &send, quint64 receive)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connectLoopback(fd, port);
    const quint64 lengths[2] = { quint64(send.size()), receive };
    ok = ok && writeFully(fd, reinterpret_cast<const char *>(lengths), sizeof lengths)
        && writeFully(fd, send.constData(), size_t(send.size()));
    std::vector<char> buffer(1 << 20);
    while (ok && receive > 0) {
        const size_t part = size_t(std::min<quint64>(receive, buffer.size()));
        ok = readFully(fd, buffer.data(), part);
        receive -= part;
    }
    close(fd);
    return ok;
}

double bareFix(int port, const QByteArray &page, const QByteArray &json, quint64 resultSize)
{
    QElapsedTimer clock;
    clock.start();
    bool ok1 = false;
    bool ok2 = false;
    std::thread first([&] { ok1 = bareExchange(port, page, 80); });
    std::thread second([&] { ok2 = bareExchange(port, page, 80); });
    first.join();
    second.join();
    const bool ok = ok1 && ok2 && bareExchange(port, json, 160)
        && bareExchange(port, QByteArray(), resultSize);
    return ok ? double(clock.nsecsElapsed()) / 1e6 : -1;
}

// The same four HTTP exchanges as a fix, made by the smallest client there
// is: blocking sockets with TCP_NODELAY, each request written whole, each
// answer read up to the close. What is left between this and the bare
// transfer is the server's own HTTP work.
struct HttpRequests
{
    QByteArray uploads[2];
    QByteArray reflow;
    QByteArray result;
};

QByteArray httpRequest(const QByteArray &method, const QByteArray &target,
                       const QByteArray &contentType, const QByteArray &body)
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!contentType.isEmpty())
        request += "Content-Type: " + contentType + "\r\n";
    if (method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return request + "Connection: close\r\n\r\n" + body;
}

HttpRequests httpRequests(const QByteArray &page, const QByteArray &fsha, const QByteArray &json,
                          qint64 resultSize)
{
    const QByteArray boundary = "lumobenchboundary";
    const QByteArray form = "--" + boundary
        + "\r\nContent-Disposition: form-data; name=\"fsha\"\r\n\r\n" + fsha + "\r\n--"
        + boundary
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.pdf\"\r\n"
          "Content-Type: application/pdf\r\n\r\n"
        + page + "\r\n--" + boundary + "--\r\n";
    HttpRequests requests;
    requests.uploads[0] = requests.uploads[1] = httpRequest(
        "POST", "/upload", "multipart/form-data; boundary=" + boundary, form);
    requests.reflow = httpRequest("POST", "/v1/reflow/" + QByteArray::number(resultSize),
                                  "application/json", json);
    requests.result = httpRequest("GET", "/result/" + QByteArray::number(resultSize),
                                  QByteArray(), QByteArray());
    return requests;
}

bool httpExchange(int port, const QByteArray &request)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connectLoopback(fd, port);
    ok = ok && writeFully(fd, request.constData(), size_t(request.size()));
    static thread_local std::vector<char> buffer(1 << 20);
    bool first = true;
    for (;;) {
        const ssize_t got = ok ? ::read(fd, buffer.data(), buffer.size()) : -1;
        if (got <= 0) {
            ok = ok && got == 0 && !first;
            break;
        }
        if (first)
            ok = got >= 12 && std::string(buffer.data(), 12) == "HTTP/1.1 200";
        first = false;
    }
    close(fd);
    return ok;
}

double httpFix(int port, const HttpRequests &requests)
{
    QElapsedTimer clock;
    clock.start();
    bool ok1 = false;
    bool ok2 = false;
    std::thread first([&] { ok1 = httpExchange(port, requests.uploads[0]); });
    std::thread second([&] { ok2 = httpExchange(port, requests.uploads[1]); });
    first.join();
    second.join();
    const bool ok = ok1 && ok2 && httpExchange(port, requests.reflow)
        && httpExchange(port, requests.result);
    return ok ? double(clock.nsecsElapsed()) / 1e6 : -1;
}

// --- the run ----------------------------------------------------------------

QString libraryPath()
{
    const QString fromEnvironment = QString::fromLocal8Bit(qgetenv("LUMO_ADDON_LIBRARY"));
    return fromEnvironment.isEmpty() ? QStringLiteral(LUMO_BUILD_LIB_DIR "/liblumomend.so")
                                     : fromEnvironment;
}

QByteArray pageOfSize(qint64 size)
{
    QByteArray page("%PDF-1.4\n");
    page.reserve(int(size));
    while (page.size() < size)
        page += char('a' + page.size() % 26);
    page.resize(int(size));
    return page;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// --- the upload stage alone ------------------------------------------------

struct UploadResult
{
    bool ok = false;
    double ms = 0;
    double rssGrowthMiB = 0;
    double stallMs = 0;
};

UploadResult uploadPair(AiNetworkManager *manager, const QString &endpoint,
                        const QStringList &paths, bool streamed, StallWatch &stalls)
{
    UploadResult result;
    QObject owner;
    QEventLoop loop;
    int answered = 0;
    int accepted = 0;
    const auto onReply = [&](INetworkReply *reply) {
        if (reply && reply->error() == 0 && reply->httpStatus() == 200)
            ++accepted;
        if (++answered == paths.size())
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
    };
    const auto send = [&](AiNetworkRequest *request) {
        request->setMethod(pavlink::MethodPost);
        request->setTimeout(120000);
        if (manager->send(request, &owner, onReply) == 0)
            onReply(nullptr);
    };

    lumobench::resetPeak();
    const long rssBefore = lumobench::ownStatusKib("VmRSS:");
    QElapsedTimer clock;
    stalls.start();
    clock.start();
    for (const QString &path : paths) {
        AiNetworkRequest *request = manager->createRequest(endpoint);
        const QString name = QFileInfo(path).fileName();
        if (!streamed) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            const QByteArray data = file.readAll();
            const QString fsha = QString::fromLatin1(
                QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
            QString contentType;
            request->setBody(lumoai::buildMultipartBody(data, name, fsha, &contentType),
                             contentType);
            send(request);
            continue;
        }
        lumoai::hashFileInBackground(
            path, &owner, [&, request, path, name](const lumoai::AiReflowFileDigest &digest) {
                auto *body = new lumoai::KAiReflowMultipartBody(path, name, digest.fsha,
                                                                digest.size);
                if (!digest.isValid() || !body->open(QIODevice::ReadOnly)) {
                    delete body;
                    onReply(nullptr);
                    return;
                }
                request->setBodyDevice(body, body->size(), body->contentType());
                send(request);
            });
    }
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(60000);
    loop.exec();
    result.ms = double(clock.nsecsElapsed()) / 1e6;
    result.stallMs = stalls.stopMs();
    result.rssGrowthMiB = double(lumobench::ownStatusKib("VmHWM:") - rssBefore) / 1024.0;
    result.ok = accepted == paths.size();
    return result;
}

void compareUploads(int port, const QString &prePath, const QString &postPath, StallWatch &stalls)
{
    QLibrary module(QStringLiteral(LUMO_BUILD_LIB_DIR "/libpavlink.so"));
    const auto create
        = reinterpret_cast<PavlinkCreateNetworkManager>(module.resolve("createNetworkManager"));
    if (!create) {
        fprintf(stderr, "no network module: %s\n", qPrintable(module.errorString()));
        return;
    }
    const QString endpoint = QStringLiteral("http://127.0.0.1:%1/upload").arg(port);
    printf("\nupload stage alone, two pages in parallel (nodelay server):\n");
    printf("%-9s %-9s %8s %9s %9s\n", "page", "body", "ms", "rss+MiB", "stall_ms");
    const struct
    {
        const char *name;
        qint64 size;
    } sizes[] = { { "100KiB", 100 * 1024 }, { "5MiB", 5 * 1024 * 1024 }, { "50MiB", 50 * 1024 * 1024 } };
    for (const auto &size : sizes) {
        const QByteArray page = pageOfSize(size.size);
        writeFile(prePath, page);
        writeFile(postPath, page);
        for (const bool streamed : { false, true }) {
            std::vector<double> ms, rss, stall;
            for (int round = 0; round < 3; ++round) {
                AiNetworkManager *manager = nullptr;
                create(QString(), QString(), QString(), QString(), &manager);
                const UploadResult r
                    = uploadPair(manager, endpoint, { prePath, postPath }, streamed, stalls);
                manager->release();
                if (!r.ok) {
                    fprintf(stderr, "an upload failed\n");
                    return;
                }
                ms.push_back(r.ms);
                rss.push_back(r.rssGrowthMiB);
                stall.push_back(r.stallMs);
            }
            printf("%-9s %-9s %8.1f %9.1f %9.1f\n", size.name, streamed ? "streamed" : "memory",
                   median(ms), *std::max_element(rss.begin(), rss.end()),
                   *std::max_element(stall.begin(), stall.end()));
            fflush(stdout);
        }
    }
}

// The add-on's and Qt's log lines would bury the table.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

// Or a time line, in microseconds since the start.
void timeLine(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    fprintf(stderr, "%10.3f ms %s: %s\n", double(clock.nsecsElapsed()) / 1e6,
            context.category ? context.category : "", qPrintable(message));
}

} // namespace

int main(int argc, char **argv)
{
    // LUMO_BENCH_LOG=1 shows them instead, timed (with QT_LOGGING_RULES, a
    // time line of each fix).
    qInstallMessageHandler(qEnvironmentVariableIntValue("LUMO_BENCH_LOG") ? timeLine : quiet);
    const int rounds100k = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    Ports plainPorts;
    Ports noDelayPorts;
    const pid_t plain = startServer(false, &plainPorts);
    const pid_t noDelay = startServer(true, &noDelayPorts);
    // The servers go whatever way this ends.
    struct Reaper
    {
        pid_t children[2];
        ~Reaper()
        {
            for (const pid_t child : children) {
                if (child > 0) {
                    kill(child, SIGKILL);
                    waitpid(child, nullptr, 0);
                }
            }
        }
    } reaper { { plain, noDelay } };
    if (plain < 0 || noDelay < 0)
        return 1;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLibrary library(libraryPath());
    if (!library.load()) {
        fprintf(stderr, "cannot load %s: %s\n", qPrintable(libraryPath()),
                qPrintable(library.errorString()));
        return 1;
    }
    const auto factory = reinterpret_cast<Factory>(library.resolve("lumoai_createUiController"));
    if (!factory)
        return 1;

    KCoreApplication app(argc, argv);
    KTessaPlugin plugin;
    KPluginManager::registerPluginInstance(QStringLiteral("tessaplug"), &plugin);
    KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                          QStringLiteral("Bench"), true);
    QTemporaryDir scratch;
    const QString prePath = scratch.filePath(QStringLiteral("pre.pdf"));
    const QString postPath = scratch.filePath(QStringLiteral("post.pdf"));
    const QString jsonPath = scratch.filePath(QStringLiteral("request.json"));
    const QString outPath = scratch.filePath(QStringLiteral("result.pdf"));
    // About the size of the add-on's reflow request for a short block.
    const QByteArray json = "{\"texts\":\"" + QByteArray(1500, 'j') + "\"}";
    writeFile(jsonPath, json);

    StallWatch stalls;
    printf("%-8s %-9s %7s %7s %8s %8s %8s %7s %9s %9s %9s %9s %9s %9s\n", "server", "page",
           "fix_ms", "export", "curl_ms", "http_ms", "bare_ms", "rounds", "fix/curl", "fix/http",
           "fix/bare", "rss+MiB", "stall_ms", "+host_ms");
    fflush(stdout);
    const struct
    {
        const char *name;
        qint64 size;
        int rounds;
    } sizes[] = { { "100KiB", 100 * 1024, rounds100k },
                  { "5MiB", 5 * 1024 * 1024, std::max(3, rounds100k / 2) },
                  { "50MiB", 50 * 1024 * 1024, 3 } };
    // LUMO_BENCH_FIXES_ONLY=1 leaves out curl, the bare transfer and the
    // upload stage alone: for a profiler.
    const bool fixesOnly = qEnvironmentVariableIntValue("LUMO_BENCH_FIXES_ONLY") != 0;
    // LUMO_BENCH_PAGES=100KiB (or a comma-separated list) runs only those.
    const QStringList only = qEnvironmentVariable("LUMO_BENCH_PAGES")
                                 .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const auto &size : sizes) {
        if (!only.isEmpty() && !only.contains(QLatin1String(size.name)))
            continue;
        Host host;
        host.stalls = &stalls;
        host.page = pageOfSize(size.size);
        writeFile(prePath, host.page);
        writeFile(postPath, host.page);
        const QString fsha = QString::fromLatin1(
            QCryptographicHash::hash(host.page, QCryptographicHash::Sha1).toHex());
        const HttpRequests requests = httpRequests(host.page, fsha.toLatin1(), json, size.size);
        for (const auto &server : { std::make_pair("nagle", plainPorts),
                                    std::make_pair("nodelay", noDelayPorts) }) {
            const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.second.http);
            qputenv("LUMO_AI_UPLOAD_ENDPOINT", (base + QStringLiteral("/upload")).toUtf8());
            qputenv("LUMO_AI_GATEWAY_ENDPOINT",
                    (base + QStringLiteral("/v1/reflow/") + QString::number(size.size))
                        .toUtf8());
            QObject parent;
            IAiReflowUiController *controller = factory(&parent);
            controller->setHost(&host);
            // The first fix asks for access and warms the caches; not counted.
            if (!runFix(controller, host, stalls).ok) {
                fprintf(stderr, "the warm-up fix did not complete\n");
                return 1;
            }
            std::vector<double> fix, exported, curl, http, bare, toCurl, toHttp, toBare, rss,
                stall, withHost;
            for (int round = 0; round < size.rounds; ++round) {
                FixResult f;
                double c = 0;
                double h = 0;
                double b = 0;
                for (int step = 0; step < 4; ++step) {
                    switch ((round + step) % 4) {
                    case 0:
                        f = runFix(controller, host, stalls);
                        break;
                    case 1:
                        c = fixesOnly ? 1
                                      : curlFix(base, prePath, postPath, fsha, size.size,
                                                jsonPath, outPath);
                        break;
                    case 2:
                        h = fixesOnly ? 1 : httpFix(server.second.http, requests);
                        break;
                    default:
                        b = fixesOnly ? 1
                                      : bareFix(server.second.bare, host.page, json,
                                                quint64(size.size));
                        break;
                    }
                }
                if (!f.ok || c < 0 || h < 0 || b < 0) {
                    fprintf(stderr, "round %d failed (fix %d, curl %.1f, http %.1f, bare %.1f)\n",
                            round, f.ok, c, h, b);
                    return 1;
                }
                fix.push_back(f.ms);
                exported.push_back(f.exportMs);
                curl.push_back(c);
                http.push_back(h);
                bare.push_back(b);
                toCurl.push_back(f.ms / c);
                toHttp.push_back(f.ms / h);
                toBare.push_back(f.ms / b);
                rss.push_back(f.rssGrowthMiB);
                stall.push_back(f.stallMs);
                withHost.push_back(f.stallWithHostMs);
            }
            controller->setHost(nullptr);
            printf("%-8s %-9s %7.1f %7.1f %8.1f %8.1f %8.1f %7d %9.2f %9.2f %9.2f %9.1f %9.1f "
                   "%9.1f\n",
                   server.first, size.name, median(fix), median(exported), median(curl),
                   median(http), median(bare), size.rounds, median(toCurl), median(toHttp),
                   median(toBare),
                   *std::max_element(rss.begin(), rss.end()),
                   *std::max_element(stall.begin(), stall.end()),
                   *std::max_element(withHost.begin(), withHost.end()));
            fflush(stdout);
        }
    }
    if (!fixesOnly) {
        compareUploads(noDelayPorts.http, prePath, postPath, stalls);

        // What three curl processes cost before they send a byte.
        std::vector<double> startup;
        for (int i = 0; i < 5; ++i)
            startup.push_back(3 * runCurl({ QStringLiteral("--version") }));
        printf("\ncurl start-up, three processes: %.1f ms (in curl_ms)\n", median(startup));
    }
    printf("fix_ms excludes the host's own page export (export column); stall_ms, +host_ms and "
           "rss+MiB are the worst round;\nstall_ms is the add-on's longest stall, the host's "
           "export cut out; +host_ms the longest with it\n");

    KPluginManager::unregisterPluginInstance(QStringLiteral("tessaplug"));
    return 0;
}
