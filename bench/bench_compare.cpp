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
//            refreshView, called after the toast is shown), less the time
//            the host itself spent writing the exported pages (curl is given
//            ready files); between fixes the toast of the one before is
//            closed, untimed, as a user's would have gone by the next fix;
//   curl     two uploads in parallel (one curl process), the gateway POST
//            reading the event stream, the GET of the result: three curl
//            processes, their start-up included (printed apart);
//   http     the same four HTTP requests to the same server, made by the
//            smallest client there is (blocking sockets with TCP_NODELAY,
//            each request in one write): what the server's HTTP work costs;
//   bare     the same bytes over plain loopback sockets with TCP_NODELAY:
//            both pages in parallel, a request of the gateway's size and its
//            answer, the result; client and server each one thread (poll),
//            with buffers made once: the floor of the transfer itself.
//
// Then the upload stage alone, straight on the network module, two ways: in
// memory, as the stage did before it streamed (each file read, hashed and
// copied into its form on the GUI thread), and streamed, as it does now
// (hashed on a pool thread, the form read from the file as it is sent:
// service/multipartbody.h).
//
// Arguments: [rounds for 100 KiB] (default 9; 5 MiB gets half, 50 MiB 3).
// Environment: LUMO_ADDON_LIBRARY (default: the build's liblumomend.so);
// LUMO_BENCH_PAGES, the page sizes to run (say "100KiB"; default all), in
// the fixes and in the upload stage alone;
// LUMO_BENCH_LOG=1 keeps the log lines (a time line of each fix);
// LUMO_BENCH_FIXES_ONLY=1 runs the fixes alone (for a profiler);
// LUMO_BENCH_PHASES=1 adds, per server, the medians of the fix's phases as
// the host's callbacks mark them, and the GUI thread's CPU time (FixPhases);
// LUMO_BENCH_TLS_DELAY_MS=20 runs, instead of all the above, the network a
// user has: the server speaks TLS (a self-signed certificate this process
// trusts) behind a relay on 127.0.0.1 that delays each direction by that
// many milliseconds (20: a 40 ms round trip), 100 KiB pages. A fix is set
// beside libcurl in this process making the same requests on kept
// connections (two uploads in parallel, then the POST and the GET), and both
// are counted in round trips, with the connections the relay saw, the
// bytes that went up through it and the server's TLS handshakes (resumed or
// full).
//
// Every figure's line ends with the cores this process may run on (its
// affinity: `taskset -c 0,1 bench/compare` shows 2), of how many are online,
// and the load average; the servers and curl run on the same mask.
#include "controller/aireflow.h"
#include "service/multipartbody.h"
#include "worker/worker.h"
#include "windowlesshost.h"

#include "pavlink/pavlink.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/klitetoastwidget.h"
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
#include <QtWidgets/QApplication>

#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <curl/curl.h>
#include <httplib.h>

#include "cores.h"
#include "procmemory.h"
#include "selfsigned.h"
#include "sizedresults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using lumoai::IAiReflowUiController;
using Factory = IAiReflowUiController *(*)(QObject *);

namespace {

// "cores: 2 (of 15 online)  load 1.02 0.88 0.75", at the end of each figure.
std::string coresNow()
{
    return lumobench::coresNote() + "  " + lumobench::loadNote();
}

// --- the server, in a child process -----------------------------------------

struct Ports
{
    int http = 0;
    int bare = 0;
};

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
// the server reads them and answers with the second length's bytes. One
// thread serves every connection at once (non-blocking sockets and poll),
// from one buffer made once: nothing of the floor is thread start-up or
// memory being zeroed.
struct BareConnection
{
    int fd = -1;
    quint64 lengths[2] = { 0, 0 };
    size_t headRead = 0; // of the two lengths
    quint64 left = 0; // to read, then to write
    bool answering = false;
};

void serveBare(int listener)
{
    static std::vector<char> buffer(1 << 20);
    fcntl(listener, F_SETFL, O_NONBLOCK);
    std::vector<BareConnection> connections;
    std::vector<pollfd> polled;
    for (;;) {
        polled.assign(1, pollfd { listener, POLLIN, 0 });
        for (const BareConnection &c : connections)
            polled.push_back({ c.fd, short(c.answering ? POLLOUT : POLLIN), 0 });
        if (poll(polled.data(), nfds_t(polled.size()), -1) < 0)
            continue;
        if (polled[0].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                setNoDelay(fd);
                BareConnection c;
                c.fd = fd;
                connections.push_back(c);
            }
        }
        for (size_t i = 0; i < connections.size(); ++i) {
            BareConnection &c = connections[i];
            bool ended = false;
            for (;;) {
                ssize_t done = 0;
                if (c.headRead < sizeof c.lengths) {
                    done = ::read(c.fd, reinterpret_cast<char *>(c.lengths) + c.headRead,
                                  sizeof c.lengths - c.headRead);
                    if (done > 0) {
                        c.headRead += size_t(done);
                        c.left = c.lengths[0];
                    }
                } else if (!c.answering && c.left > 0) {
                    done = ::read(c.fd, buffer.data(),
                                  size_t(std::min<quint64>(c.left, buffer.size())));
                    if (done > 0)
                        c.left -= quint64(done);
                } else if (!c.answering) {
                    c.answering = true;
                    c.left = c.lengths[1];
                    continue;
                } else if (c.left > 0) {
                    done = ::write(c.fd, buffer.data(),
                                   size_t(std::min<quint64>(c.left, buffer.size())));
                    if (done > 0)
                        c.left -= quint64(done);
                } else {
                    ended = true;
                    break;
                }
                if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (done <= 0) {
                    ended = true;
                    break;
                }
            }
            if (ended) {
                close(c.fd);
                connections.erase(connections.begin() + long(i));
                --i;
            }
        }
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

// The CPU time this thread has used, in ns.
qint64 threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// --- the host ---------------------------------------------------------------

class Host : public lumotest::WindowlessHost
{
public:
    QByteArray page;
    qint64 exportNs = 0;
    qint64 exportCpuNs = 0; // of the GUI thread
    StallWatch *stalls = nullptr;
    int ends = 0;
    bool replaced = false;
    std::function<void()> onEnd;
    // When the host's callbacks came during a fix, on the fix's clock.
    const QElapsedTimer *clock = nullptr;
    std::vector<std::pair<const char *, qint64>> marks;

    void mark(const char *what)
    {
        if (clock)
            marks.emplace_back(what, clock->nsecsElapsed());
        // In the time line of LUMO_BENCH_LOG=1.
        qDebug("host: %s", what);
    }

    bool exportPages(std::vector<int> &, const std::wstring &path) override
    {
        mark("exportPages");
        if (stalls)
            stalls->hostBegins();
        QElapsedTimer clock;
        clock.start();
        const qint64 cpuBefore = threadCpuNs();
        QFile file(QString::fromStdWString(path));
        const bool ok = file.open(QIODevice::WriteOnly) && file.write(page) == page.size();
        file.close();
        exportNs += clock.nsecsElapsed();
        exportCpuNs += threadCpuNs() - cpuBefore;
        if (stalls)
            stalls->hostEnds();
        mark("exportPages returns");
        return ok;
    }
    bool replacePages(const std::vector<int> &, const std::wstring &) override
    {
        mark("replacePages");
        replaced = true;
        return true;
    }
    void refreshView() override
    {
        // Called when a session starts and when it ends.
        mark("refreshView");
        ++ends;
        if (onEnd)
            onEnd();
    }
};

// Where a fix's time went, in ms, from the host's callbacks: the session's
// start (requestReflow() to the host's first refreshView()), the turn to the
// first export, the host's two exports, the transfers (the last export's
// end to the replacement of the pages: the four requests and the writing of
// the result) and the end (the replacement to the last refreshView(), after
// the toast).
struct FixPhases
{
    double start = 0;
    double toExport = 0;
    double exports = 0;
    double transfers = 0;
    double end = 0;
    // The GUI thread's CPU time in the fix, the host's exports left out.
    double guiCpu = 0;
};

FixPhases phasesOf(const std::vector<std::pair<const char *, qint64>> &marks)
{
    const auto at = [&marks](const char *what, int nth) -> double {
        for (const auto &m : marks) {
            if (strcmp(m.first, what) == 0 && nth-- == 0)
                return double(m.second) / 1e6;
        }
        return -1;
    };
    FixPhases p;
    p.start = at("refreshView", 0);
    p.toExport = at("exportPages", 0) - p.start;
    p.exports = at("exportPages returns", 1) - at("exportPages", 0);
    p.transfers = at("replacePages", 0) - at("exportPages returns", 1);
    p.end = at("refreshView", 1) - at("replacePages", 0);
    return p;
}

struct FixResult
{
    bool ok = false;
    double ms = 0;
    double exportMs = 0;
    FixPhases phases;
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
    host.exportCpuNs = 0;
    host.replaced = false;
    const int endsBefore = host.ends;
    QElapsedTimer clock;
    qint64 ns = -1;
    qint64 cpuNs = -1;
    host.onEnd = [&] {
        // The first call starts the session, the second ends it: the fix is
        // done when the host is told to refresh its view, the toast shown.
        // What the event loop does after that (painting the toast, deleting
        // the closed surfaces) is no longer the fix's.
        if (host.ends >= endsBefore + 2 && ns < 0) {
            ns = clock.nsecsElapsed();
            cpuNs = threadCpuNs();
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
        }
    };

    lumobench::resetPeak();
    const long rssBefore = lumobench::ownStatusKib("VmRSS:");
    stalls.start();
    const qint64 cpuBefore = threadCpuNs();
    clock.start();
    host.clock = &clock;
    host.marks.clear();
    controller->requestReflow(request, {});
    limit.start(30000);
    loop.exec();
    if (ns < 0)
        ns = clock.nsecsElapsed();
    result.stallMs = stalls.stopMs();
    result.stallWithHostMs = stalls.withHostMs();
    result.rssGrowthMiB = double(lumobench::ownStatusKib("VmHWM:") - rssBefore) / 1024.0;
    host.onEnd = nullptr;
    host.clock = nullptr;
    result.phases = phasesOf(host.marks);
    result.phases.guiCpu = double(cpuNs - cpuBefore - host.exportCpuNs) / 1e6;
    result.ok = host.replaced && host.ends >= endsBefore + 2;
    result.exportMs = double(host.exportNs) / 1e6;
    result.ms = double(ns) / 1e6 - result.exportMs;
    // A user reads one fix's toast before the next fix; here fixes follow
    // each other within milliseconds, and toasts that stay 5 s would pile
    // up, with every top-level window the add-on looks through. Not timed.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (qobject_cast<KLiteToastWidget *>(window))
            window->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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

// Bare exchanges of the client, all at once on one thread (non-blocking
// sockets and poll), into one buffer made once; false when one fails.
struct BareExchange
{
    const QByteArray *send;
    quint64 receive;
};

bool bareExchanges(int port, const std::vector<BareExchange> &exchanges)
{
    static std::vector<char> buffer(1 << 20);
    struct Running
    {
        int fd;
        quint64 lengths[2];
        size_t sent; // of the lengths and the bytes after them
        quint64 left; // to receive
    };
    std::vector<Running> running;
    bool ok = true;
    for (const BareExchange &exchange : exchanges) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ok = connectLoopback(fd, port) && ok;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        running.push_back({ fd,
                            { quint64(exchange.send->size()), exchange.receive },
                            0,
                            exchange.receive });
    }
    std::vector<pollfd> polled;
    size_t open = running.size();
    while (ok && open > 0) {
        polled.clear();
        for (size_t i = 0; i < running.size(); ++i) {
            const Running &r = running[i];
            const size_t toSend = sizeof r.lengths + size_t(exchanges[i].send->size());
            if (r.fd >= 0)
                polled.push_back({ r.fd, short(r.sent < toSend ? POLLOUT : POLLIN), 0 });
        }
        if (poll(polled.data(), nfds_t(polled.size()), 30000) <= 0)
            return false;
        for (size_t i = 0; i < running.size() && ok; ++i) {
            Running &r = running[i];
            if (r.fd < 0)
                continue;
            const QByteArray &body = *exchanges[i].send;
            const size_t toSend = sizeof r.lengths + size_t(body.size());
            for (;;) {
                ssize_t done;
                if (r.sent < sizeof r.lengths) {
                    done = ::write(r.fd, reinterpret_cast<const char *>(r.lengths) + r.sent,
                                   sizeof r.lengths - r.sent);
                    if (done > 0)
                        r.sent += size_t(done);
                } else if (r.sent < toSend) {
                    const size_t at = r.sent - sizeof r.lengths;
                    done = ::write(r.fd, body.constData() + at, size_t(body.size()) - at);
                    if (done > 0)
                        r.sent += size_t(done);
                } else if (r.left > 0) {
                    done = ::read(r.fd, buffer.data(),
                                  size_t(std::min<quint64>(r.left, buffer.size())));
                    if (done > 0)
                        r.left -= quint64(done);
                } else {
                    close(r.fd);
                    r.fd = -1;
                    --open;
                    break;
                }
                if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (done <= 0) {
                    ok = false;
                    break;
                }
            }
        }
    }
    for (const Running &r : running) {
        if (r.fd >= 0)
            close(r.fd);
    }
    return ok;
}

double bareFix(int port, const QByteArray &page, const QByteArray &json, quint64 resultSize)
{
    static const QByteArray nothing;
    QElapsedTimer clock;
    clock.start();
    const bool ok = bareExchanges(port, { { &page, 80 }, { &page, 80 } })
        && bareExchanges(port, { { &json, 160 } })
        && bareExchanges(port, { { &nothing, resultSize } });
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

void compareUploads(int port, const QString &prePath, const QString &postPath, StallWatch &stalls,
                    const QStringList &only)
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
        if (!only.isEmpty() && !only.contains(QLatin1String(size.name)))
            continue;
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
            printf("%-9s %-9s %8.1f %9.1f %9.1f  %s\n", size.name,
                   streamed ? "streamed" : "memory", median(ms),
                   *std::max_element(rss.begin(), rss.end()),
                   *std::max_element(stall.begin(), stall.end()), coresNow().c_str());
            fflush(stdout);
        }
    }
}


// --- TLS behind a delaying relay ----------------------------------------------

// Written by the relay in the server's process, read by the bench.
struct RelayCounters
{
    std::atomic<long> connections { 0 };
    std::atomic<long> bytesUp { 0 };
    // TLS handshakes the server completed, and of them those that resumed
    // a session, as of its last request.
    std::atomic<long> handshakes { 0 };
    std::atomic<long> resumed { 0 };
};

// A key and a self-signed certificate for 127.0.0.1, as PEM files.
bool makeCertificate(const QString &certPath, const QString &keyPath)
{
    const lumotest::SelfSigned credentials;
    if (!credentials.key || !credentials.certificate)
        return false;
    QFile certificate(certPath), key(keyPath);
    return certificate.open(QIODevice::WriteOnly) && key.open(QIODevice::WriteOnly)
        && certificate.write(credentials.pem()) >= 0 && key.write(credentials.keyPem()) >= 0;
}

// Copies `from` to `to`, each piece handed on `delayMs` after it arrived;
// then half-closes `to`.
void relayDirection(int from, int to, int delayMs, std::atomic<long> *counted)
{
    using Clock = std::chrono::steady_clock;
    struct Piece
    {
        Clock::time_point due;
        std::string bytes;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Piece> queue;
    bool ended = false;
    std::thread writer([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return !queue.empty() || ended; });
            if (queue.empty())
                break;
            Piece piece = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            std::this_thread::sleep_until(piece.due);
            if (!writeFully(to, piece.bytes.data(), piece.bytes.size()))
                break;
        }
        ::shutdown(to, SHUT_WR);
    });
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        if (counted)
            *counted += got;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            queue.push_back({ Clock::now() + std::chrono::milliseconds(delayMs),
                              std::string(buffer.data(), size_t(got)) });
        }
        wake.notify_one();
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    wake.notify_one();
    writer.join();
}

void relay(int listener, int serverPort, int delayMs, RelayCounters *counters)
{
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        ++counters->connections;
        std::thread([client, serverPort, delayMs, counters] {
            setNoDelay(client);
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            if (connectLoopback(server, serverPort)) {
                std::thread up(relayDirection, client, server, delayMs, &counters->bytesUp);
                relayDirection(server, client, delayMs, nullptr);
                up.join();
            }
            close(server);
            close(client);
        }).detach();
    }
}

// The TLS server and the relay in front of it, in a child process; the
// relay's port comes back through the pipe.
[[noreturn]] void serveTls(int portPipe, const QString &certPath, const QString &keyPath,
                           int delayMs, RelayCounters *counters)
{
    httplib::SSLServer server(qPrintable(certPath), qPrintable(keyPath));
    server.set_tcp_nodelay(true);
    SSL_CTX *context = server.ssl_context();
    server.set_pre_routing_handler(
        [context, counters](const httplib::Request &, httplib::Response &) {
            counters->handshakes = SSL_CTX_sess_accept_good(context);
            counters->resumed = SSL_CTX_sess_hits(context);
            return httplib::Server::HandlerResponse::Unhandled;
        });
    int relayPort = 0;
    server.Post("/upload", [&relayPort](const httplib::Request &req, httplib::Response &res) {
        const std::string url = "https://127.0.0.1:" + std::to_string(relayPort) + "/stored/"
            + std::to_string(req.body.size()) + ".pdf";
        res.set_content("{\"url\":\"" + url + "\"}", "application/json");
    });
    lumobench::addSizedResultRoutes(server, relayPort, "https");
    const int serverPort = server.bind_to_any_port("127.0.0.1");
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || listen(listener, 64) != 0
            || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            _exit(1);
        relayPort = ntohs(address.sin_port);
    }
    std::thread(relay, listener, serverPort, delayMs, counters).detach();
    Ports ports { relayPort, 0 };
    if (write(portPipe, &ports, sizeof ports) != sizeof ports)
        _exit(1);
    close(portPipe);
    server.listen_after_bind();
    _exit(0);
}

size_t discardBytes(char *, size_t size, size_t count, void *) { return size * count; }

// The same requests as a fix, by libcurl, on the connections its multi
// handle keeps from one run to the next.
class CurlClient
{
public:
    explicit CurlClient(const QString &caPath) : m_ca(caPath.toStdString())
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_multi = curl_multi_init();
    }
    ~CurlClient()
    {
        curl_multi_cleanup(m_multi);
        curl_global_cleanup();
    }

    bool fix(const QString &base, const QString &prePath, const QString &postPath,
             const QByteArray &fsha, const QByteArray &json, qint64 resultSize)
    {
        const std::string upload = QString(base + QStringLiteral("/upload")).toStdString();
        CURL *first = uploadHandle(upload, prePath, fsha);
        CURL *second = uploadHandle(upload, postPath, fsha);
        bool ok = run({ first, second });
        CURL *post = handle(
            QString(base + QStringLiteral("/v1/reflow/") + QString::number(resultSize))
                .toStdString());
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(post, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(post, CURLOPT_POSTFIELDS, json.constData());
        curl_easy_setopt(post, CURLOPT_POSTFIELDSIZE, long(json.size()));
        ok = ok && run({ post });
        curl_slist_free_all(headers);
        CURL *get = handle(
            QString(base + QStringLiteral("/result/") + QString::number(resultSize))
                .toStdString());
        ok = ok && run({ get });
        for (curl_mime *mime : m_mimes)
            curl_mime_free(mime);
        m_mimes.clear();
        return ok;
    }

private:
    CURL *handle(const std::string &url)
    {
        CURL *easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, m_ca.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBytes);
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        return easy;
    }
    CURL *uploadHandle(const std::string &url, const QString &path, const QByteArray &fsha)
    {
        CURL *easy = handle(url);
        curl_mime *mime = curl_mime_init(easy);
        curl_mimepart *field = curl_mime_addpart(mime);
        curl_mime_name(field, "fsha");
        curl_mime_data(field, fsha.constData(), size_t(fsha.size()));
        curl_mimepart *file = curl_mime_addpart(mime);
        curl_mime_name(file, "file");
        curl_mime_filedata(file, qPrintable(path));
        curl_mime_type(file, "application/pdf");
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
        m_mimes.push_back(mime);
        return easy;
    }
    // Runs the transfers to their end, in parallel, and frees them.
    bool run(const std::vector<CURL *> &transfers)
    {
        for (CURL *easy : transfers)
            curl_multi_add_handle(m_multi, easy);
        int running = 1;
        while (running > 0) {
            if (curl_multi_perform(m_multi, &running) != CURLM_OK)
                break;
            if (running > 0)
                curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
        bool ok = true;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
                fprintf(stderr, "curl: %s\n", curl_easy_strerror(message->data.result));
                ok = false;
            }
        }
        for (CURL *easy : transfers) {
            curl_multi_remove_handle(m_multi, easy);
            curl_easy_cleanup(easy);
        }
        return ok && running == 0;
    }

    std::string m_ca;
    CURLM *m_multi = nullptr;
    std::vector<curl_mime *> m_mimes;
};

int runTlsMode(int argc, char **argv, int delayMs, int rounds)
{
    QTemporaryDir scratch;
    const QString certPath = scratch.filePath(QStringLiteral("cert.pem"));
    const QString keyPath = scratch.filePath(QStringLiteral("key.pem"));
    if (!makeCertificate(certPath, keyPath))
        return 1;
    auto *counters = static_cast<RelayCounters *>(
        mmap(nullptr, sizeof(RelayCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
             -1, 0));
    new (counters) RelayCounters;
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        serveTls(fds[1], certPath, keyPath, delayMs, counters);
    }
    close(fds[1]);
    Ports ports;
    const bool started = read(fds[0], &ports, sizeof ports) == sizeof ports;
    close(fds[0]);
    struct Reaper
    {
        pid_t child;
        ~Reaper()
        {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    } reaper { child };
    if (!started)
        return 1;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLibrary library(libraryPath());
    if (!library.load())
        return 1;
    const auto factory = reinterpret_cast<Factory>(library.resolve("lumoai_createUiController"));
    if (!factory)
        return 1;
    KCoreApplication app(argc, argv);
    // Qt reads no SSL_CERT_FILE: a host trusts a private certificate this way.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    QFile pem(certPath);
    pem.open(QIODevice::ReadOnly);
    trusting.addCaCertificates(QSslCertificate::fromData(pem.readAll()));
    QSslConfiguration::setDefaultConfiguration(trusting);

    KTessaPlugin plugin;
    KPluginManager::registerPluginInstance(QStringLiteral("tessaplug"), &plugin);
    KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                          QStringLiteral("Bench"), true);
    const qint64 size = 100 * 1024;
    const QString prePath = scratch.filePath(QStringLiteral("pre.pdf"));
    const QString postPath = scratch.filePath(QStringLiteral("post.pdf"));
    Host host;
    StallWatch stalls;
    host.stalls = &stalls;
    host.page = pageOfSize(size);
    writeFile(prePath, host.page);
    writeFile(postPath, host.page);
    const QByteArray fsha = QCryptographicHash::hash(host.page, QCryptographicHash::Sha1).toHex();
    const QByteArray json = "{\"texts\":\"" + QByteArray(1500, 'j') + "\"}";
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(ports.http);
    qputenv("LUMO_AI_UPLOAD_ENDPOINT", (base + QStringLiteral("/upload")).toUtf8());
    qputenv("LUMO_AI_GATEWAY_ENDPOINT",
            (base + QStringLiteral("/v1/reflow/") + QString::number(size)).toUtf8());
    QObject parent;
    IAiReflowUiController *controller = factory(&parent);
    controller->setHost(&host);
    CurlClient curl(certPath);
    // Warm-ups, not counted: the first fix asks for access; both sides then
    // hold what they keep between fixes.
    if (!runFix(controller, host, stalls).ok
        || !curl.fix(base, prePath, postPath, fsha, json, size)) {
        fprintf(stderr, "the warm-up did not complete\n");
        return 1;
    }
    const double rtt = 2.0 * delayMs;
    std::vector<double> fixMs, curlMs, ratio, fixConnections, curlConnections, fixUp, curlUp;
    long fixHandshakes = 0, fixResumed = 0, curlHandshakes = 0, curlResumed = 0;
    for (int round = 0; round < rounds; ++round) {
        double f = 0;
        double c = 0;
        for (int step = 0; step < 2; ++step) {
            const long connectionsBefore = counters->connections;
            const long upBefore = counters->bytesUp;
            const long handshakesBefore = counters->handshakes;
            const long resumedBefore = counters->resumed;
            if ((round + step) % 2 == 0) {
                const FixResult r = runFix(controller, host, stalls);
                if (!r.ok) {
                    fprintf(stderr, "round %d: the fix failed\n", round);
                    return 1;
                }
                f = r.ms;
                fixConnections.push_back(double(counters->connections - connectionsBefore));
                fixUp.push_back(double(counters->bytesUp - upBefore));
                fixHandshakes += counters->handshakes - handshakesBefore;
                fixResumed += counters->resumed - resumedBefore;
            } else {
                QElapsedTimer clock;
                clock.start();
                if (!curl.fix(base, prePath, postPath, fsha, json, size)) {
                    fprintf(stderr, "round %d: curl failed\n", round);
                    return 1;
                }
                c = double(clock.nsecsElapsed()) / 1e6;
                curlConnections.push_back(double(counters->connections - connectionsBefore));
                curlUp.push_back(double(counters->bytesUp - upBefore));
                curlHandshakes += counters->handshakes - handshakesBefore;
                curlResumed += counters->resumed - resumedBefore;
            }
        }
        fixMs.push_back(f);
        curlMs.push_back(c);
        ratio.push_back(f / c);
    }
    controller->setHost(nullptr);
    printf("TLS behind a relay delaying each direction %d ms (round trip %.0f ms), 100 KiB "
           "pages, %d rounds, %s\n",
           delayMs, rtt, rounds, coresNow().c_str());
    printf("%-6s %8s %8s %10s %10s %8s %8s %10s %10s\n", "", "fix_ms", "curl_ms", "fix_rtts",
           "curl_rtts", "fix/curl", "fix_conn", "curl_conn", "up_kib");
    printf("%-6s %8.1f %8.1f %10.2f %10.2f %8.2f %8.1f %10.1f %5.1f/%.1f  %s\n", "median",
           median(fixMs), median(curlMs), median(fixMs) / rtt, median(curlMs) / rtt,
           median(ratio), median(fixConnections), median(curlConnections),
           median(fixUp) / 1024, median(curlUp) / 1024, coresNow().c_str());
    printf("TLS handshakes in all rounds (resumed): fix %ld (%ld), curl %ld (%ld)\n",
           fixHandshakes, fixResumed, curlHandshakes, curlResumed);
    printf("fix_ms excludes the host's page export; *_conn: new connections the relay saw per "
           "fix; up_kib: bytes through the relay towards the server per fix (fix/curl), TLS "
           "included\n");
    KPluginManager::unregisterPluginInstance(QStringLiteral("tessaplug"));
    return 0;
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
    if (const int delayMs = qEnvironmentVariableIntValue("LUMO_BENCH_TLS_DELAY_MS"))
        return runTlsMode(argc, argv, delayMs, rounds100k);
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
    // LUMO_BENCH_PHASES=1 adds where the fix's time went (FixPhases).
    const bool phases = qEnvironmentVariableIntValue("LUMO_BENCH_PHASES") != 0;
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
            std::vector<double> starts, toExports, transfers, ends, guiCpu;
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
                starts.push_back(f.phases.start);
                toExports.push_back(f.phases.toExport);
                transfers.push_back(f.phases.transfers);
                ends.push_back(f.phases.end);
                guiCpu.push_back(f.phases.guiCpu);
            }
            controller->setHost(nullptr);
            printf("%-8s %-9s %7.2f %7.1f %8.1f %8.2f %8.2f %7d %9.2f %9.2f %9.2f %9.1f %9.1f "
                   "%9.1f  %s\n",
                   server.first, size.name, median(fix), median(exported), median(curl),
                   median(http), median(bare), size.rounds, median(toCurl), median(toHttp),
                   median(toBare),
                   *std::max_element(rss.begin(), rss.end()),
                   *std::max_element(stall.begin(), stall.end()),
                   *std::max_element(withHost.begin(), withHost.end()), coresNow().c_str());
            if (phases)
                printf("  phases of the fix (medians, ms): start %.2f, to the export %.2f, "
                       "transfers %.2f, end %.2f; GUI thread CPU %.2f\n",
                       median(starts), median(toExports), median(transfers), median(ends),
                       median(guiCpu));
            fflush(stdout);
        }
    }
    if (!fixesOnly) {
        compareUploads(noDelayPorts.http, prePath, postPath, stalls, only);

        // What three curl processes cost before they send a byte.
        std::vector<double> startup;
        for (int i = 0; i < 5; ++i)
            startup.push_back(3 * runCurl({ QStringLiteral("--version") }));
        printf("\ncurl start-up, three processes: %.1f ms (in curl_ms)  %s\n", median(startup),
               coresNow().c_str());
    }
    printf("fix_ms excludes the host's own page export (export column); stall_ms, +host_ms and "
           "rss+MiB are the worst round;\nstall_ms is the add-on's longest stall, the host's "
           "export cut out; +host_ms the longest with it\n");

    KPluginManager::unregisterPluginInstance(QStringLiteral("tessaplug"));
    return 0;
}
