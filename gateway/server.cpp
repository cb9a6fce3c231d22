#include "server.h"

#include "reflowrequest.h"
#include "relayout.h"
#include "store.h"

#include "pdf/document.h"

#include <httplib.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <QtCore/QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lumogw {

namespace {

std::string toStd(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

std::string toStd(const QString &text)
{
    return toStd(text.toUtf8());
}

QString fromStd(const std::string &text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

std::string jsonText(const QJsonObject &object)
{
    return toStd(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void answerJson(httplib::Response &res, int status, const QJsonObject &object)
{
    res.status = status;
    res.set_content(jsonText(object), "application/json");
}

void refuse(httplib::Response &res, int status, const QString &message)
{
    answerJson(res, status, QJsonObject { { QStringLiteral("msg"), message } });
}

// One event of the stream; the data is one line of compact JSON.
std::string event(const char *name, int code, const QString &message,
                  const QJsonObject &data = QJsonObject())
{
    const QJsonObject object { { QStringLiteral("code"), code },
                               { QStringLiteral("msg"), message },
                               { QStringLiteral("data"), data } };
    return std::string("event:") + name + "\ndata:" + jsonText(object) + "\n\n";
}

// What the log line of the request on this thread needs besides the request.
struct RequestLog
{
    std::chrono::steady_clock::time_point start;
    bool started = false;
    QString code; // the final code of a reflow answer
};
thread_local RequestLog t_log;

// A request that read a large body leaves what it allocated free in its
// thread's malloc arena, which glibc keeps; the connection loop gives it
// back to the system after such a request (see trimAfterBytes).
thread_local bool t_trimAfterRequest = false;
constexpr size_t trimAfterBytes = 256 << 10;

// Text from the network for a log line: printable ASCII only, bounded.
QString printable(const std::string &text, size_t limit = 160)
{
    QString out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += QLatin1Char(char(c));
        else
            out += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
    }
    if (text.size() > limit)
        out += QStringLiteral("...");
    return out;
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1 << 20), 'f', bytes % (1 << 20) ? 2 : 0)
        + QStringLiteral(" MiB");
}

bool isWildcard(const QString &host)
{
    return host.isEmpty() || host == QLatin1String("0.0.0.0") || host == QLatin1String("::");
}

QString authority(const QString &host, int port)
{
    const QString h
        = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return h.toLower() + QLatin1Char(':') + QString::number(port);
}

using Clock = std::chrono::steady_clock;

// The answer code of work given up because the service stops or the
// request ran out of time.
constexpr int CodeUnavailable = 503;

// How far a stop has come; shared by the connection loop, the workers and
// the streams they write.
struct StopState
{
    // No new connection or request is taken, and connections without a
    // request under way are closed; what is under way goes on.
    std::atomic<bool> stopping { false };
    // The grace period is over: the work under way gives up (a reflow ends
    // its stream with 503), reads give up, and writes have until writesEnd.
    std::atomic<bool> abandoning { false };
    std::atomic<qint64> writesEnd { std::numeric_limits<qint64>::max() };

    static qint64 nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }
    bool writesOver() const { return nowMs() > writesEnd.load(); }
};

// Waits for `events` on the socket until `deadline`, waking every 50 ms to
// ask `giveUp`. >0 ready, 0 deadline passed or given up, <0 error.
template <typename GiveUp>
int waitFor(int fd, short events, Clock::time_point deadline, const GiveUp &giveUp)
{
    for (;;) {
        if (giveUp())
            return 0;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                  .count();
        if (left <= 0)
            return 0;
        pollfd p { fd, events, 0 };
        const int ready = ::poll(&p, 1, int(qMin<qint64>(left, 50)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 0)
            return ready > 0 ? 1 : -1;
    }
}

// A client's connection, and what has been read from it ahead of the
// request parser. While no request of it is under way it waits in the
// connection loop, which costs a descriptor and a few bytes, not a thread.
struct Connection
{
    int fd = -1;
    std::string peer; // the client's address: the key of the per-address limit
    std::string buffer; // read and not yet parsed: a request's head, maybe more
    Clock::time_point since; // accepted, or its last answer sent
    Clock::time_point firstByte; // of the head that `buffer` holds
    bool keptAlive = false; // it has been answered before
    int served = 0; // requests answered on it
};

// Whether `buffer` holds a request's whole line and headers.
bool hasWholeHead(const std::string &buffer)
{
    return buffer.find("\r\n\r\n") != std::string::npos;
}

// A connection as cpp-httplib's request code sees it. Reads take what the
// connection loop read ahead first; then they take from the socket in large
// pieces (readPiece), a recv() first and a poll() only when nothing is
// there: cpp-httplib asks for 4 KiB at a time, and a wait on the socket
// before each of those made an upload cost four system calls per 4 KiB.
// Reads and writes wait with poll()
// against deadlines of the service's own: one for the request line and
// headers, one for the body, one per write. cpp-httplib's own timeouts apply
// per read, so a client that sends a byte now and then would hold its
// thread for ever. Once a stop's grace period is over, reads give up at once
// and writes soon after (StopState).
class ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream(Connection &connection, const StopState &stop, int writeTimeoutMs)
        : m_connection(connection), m_stop(stop), m_writeTimeout(writeTimeoutMs)
    { }

    void setReadDeadline(Clock::time_point deadline) { m_readDeadline = deadline; }
    // A read or write gave up: the connection is not used again.
    bool failed() const { return m_failed; }
    // Drops what the parser has taken; the rest (the start of a next
    // request) stays with the connection.
    void consume()
    {
        dropTaken();
        if (m_pieceBegin < m_pieceEnd)
            m_connection.buffer.append(m_piece.get() + m_pieceBegin, m_pieceEnd - m_pieceBegin);
        m_pieceBegin = m_pieceEnd = 0;
    }

    bool is_readable() const override
    {
        return m_taken < m_connection.buffer.size() || m_pieceBegin < m_pieceEnd
            || waitFor(m_connection.fd, POLLIN, m_readDeadline, [this] { return readsOver(); }) > 0;
    }
    bool is_writable() const override
    {
        if (m_stop.writesOver())
            return false;
        pollfd p { m_connection.fd, POLLOUT, 0 };
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
    ssize_t read(char *ptr, size_t size) override
    {
        std::string &ahead = m_connection.buffer;
        if (m_taken < ahead.size()) {
            const size_t n = qMin(size, ahead.size() - m_taken);
            std::memcpy(ptr, ahead.data() + m_taken, n);
            m_taken += n;
            if (m_taken == ahead.size())
                dropTaken();
            return ssize_t(n);
        }
        if (m_pieceBegin == m_pieceEnd) {
            const ssize_t got = readPiece();
            if (got <= 0)
                return got;
        }
        const size_t n = qMin(size, m_pieceEnd - m_pieceBegin);
        std::memcpy(ptr, m_piece.get() + m_pieceBegin, n);
        m_pieceBegin += n;
        return ssize_t(n);
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_writeTimeout);
        if (waitFor(m_connection.fd, POLLOUT, deadline, [this] { return m_stop.writesOver(); })
            <= 0) {
            m_failed = true;
            return -1;
        }
        ssize_t n;
        do {
            n = ::send(m_connection.fd, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        address(true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        address(false, ip, port);
    }
    socket_t socket() const override { return m_connection.fd; }

    // The text of a socket's peer or own address, and its port.
    static void address(int fd, bool peer, std::string &ip, int &port)
    {
        sockaddr_storage storage {};
        socklen_t length = sizeof storage;
        sockaddr *sa = reinterpret_cast<sockaddr *>(&storage);
        if ((peer ? ::getpeername(fd, sa, &length) : ::getsockname(fd, sa, &length)) != 0)
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (storage.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (storage.ss_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            port = ntohs(in6->sin6_port);
        }
        ip = text;
    }

private:
    static constexpr size_t pieceBytes = 256 << 10;

    void dropTaken()
    {
        m_connection.buffer.erase(0, m_taken);
        m_taken = 0;
    }
    // Reads what the socket holds, up to pieceBytes, waiting (against the
    // read deadline) only when it holds nothing yet.
    ssize_t readPiece()
    {
        if (!m_piece)
            m_piece.reset(new char[pieceBytes]);
        m_pieceBegin = m_pieceEnd = 0;
        for (;;) {
            const ssize_t n = ::recv(m_connection.fd, m_piece.get(), pieceBytes, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (n > 0)
                    m_pieceEnd = size_t(n);
                return n;
            }
            if (waitFor(m_connection.fd, POLLIN, m_readDeadline, [this] { return readsOver(); })
                <= 0) {
                m_failed = true;
                return -1;
            }
        }
    }
    void address(bool peer, std::string &ip, int &port) const
    {
        address(m_connection.fd, peer, ip, port);
    }
    bool readsOver() const { return m_stop.abandoning.load(); }

    Connection &m_connection;
    const StopState &m_stop;
    int m_writeTimeout;
    size_t m_taken = 0;
    // Read from the socket past the bytes read ahead; freed with the stream,
    // so a connection that waits holds none of it.
    std::unique_ptr<char[]> m_piece;
    size_t m_pieceBegin = 0;
    size_t m_pieceEnd = 0;
    Clock::time_point m_readDeadline = Clock::now();
    mutable bool m_failed = false;
};

// The threads that serve requests. A connection comes here only with a
// request's whole head in hand, so no thread waits on a client that has not
// said what it wants. A connection runs only when a thread is free for it;
// otherwise the connection loop answers 503 at once.
class WorkerPool
{
public:
    // `serve` runs on a worker; `done` is called after each, once the
    // thread counts as free again.
    WorkerPool(int threads, std::function<void(Connection &)> serve, std::function<void()> done)
        : m_serve(std::move(serve)), m_done(std::move(done))
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~WorkerPool() { shutdown(); }
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Takes the connection and true, or leaves it and false when every
    // thread is taken.
    bool tryRun(Connection &connection)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_shutdown || m_busy + m_jobs.size() >= m_threads.size())
            return false;
        m_jobs.push_back(std::move(connection));
        connection.fd = -1;
        m_wake.notify_one();
        return true;
    }

    // Connections being served or about to be.
    size_t busy()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_busy + m_jobs.size();
    }

    // Runs what is queued, then joins the threads.
    void shutdown()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_shutdown = true;
        }
        m_wake.notify_all();
        for (std::thread &thread : m_threads)
            if (thread.joinable())
                thread.join();
    }

private:
    void work()
    {
        for (;;) {
            Connection connection;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_shutdown || !m_jobs.empty(); });
                if (m_jobs.empty())
                    return; // shutting down, nothing left
                connection = std::move(m_jobs.front());
                m_jobs.pop_front();
                ++m_busy;
            }
            m_serve(connection);
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                --m_busy;
            }
            m_done();
        }
    }

    std::function<void(Connection &)> m_serve;
    std::function<void()> m_done;
    std::vector<std::thread> m_threads;
    std::deque<Connection> m_jobs;
    size_t m_busy = 0;
    bool m_shutdown = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

// The host of a URL's authority as the service compares it: an IPv4 address
// only in its one dotted-decimal spelling, an IPv6 address in brackets (in
// its canonical text), or a lower-case name. Empty for any other spelling
// (127.1, 0x7f000001, 2130706433, 0177.0.0.1, "127.0.0.1.", percent
// signs): such a URL was not issued here, and other programs read those
// spellings differently.
QString canonicalHost(const QString &written)
{
    const QByteArray host = written.toLatin1().toLower();
    if (host.startsWith('[') && host.endsWith(']')) {
        in6_addr v6 {};
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_pton(AF_INET6, host.mid(1, host.size() - 2).constData(), &v6) != 1
            || !::inet_ntop(AF_INET6, &v6, text, sizeof text))
            return QString();
        return QLatin1Char('[') + QString::fromLatin1(text) + QLatin1Char(']');
    }
    in_addr v4 {};
    if (::inet_pton(AF_INET, host.constData(), &v4) == 1)
        return QString::fromLatin1(host); // inet_pton takes only a.b.c.d, without leading zeros
    static const QRegularExpression name(
        QStringLiteral("^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$"));
    // A last label of digits (or 0x...) is an address in another spelling.
    static const QRegularExpression numeric(QStringLiteral("(^|\\.)(0x[0-9a-f]*|[0-9]+)$"));
    const QString text = QString::fromLatin1(host);
    if (!name.match(text).hasMatch() || numeric.match(text).hasMatch())
        return QString();
    return text;
}

// "host:port" (or "[v6]:port") split and made canonical; empty when the host
// is not in a canonical spelling.
QString canonicalAuthority(const QString &authorityText)
{
    const int colon = authorityText.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || authorityText.endsWith(QLatin1Char(']')))
        return QString();
    const QString host = canonicalHost(authorityText.left(colon));
    return host.isEmpty() ? QString() : host + authorityText.mid(colon);
}

// cpp-httplib's server with the connection handling of this service, in
// place of its own accept loop: one thread polls the listening socket and
// every connection that has no request under way (new, still sending its
// head, or kept alive), and hands a connection to the WorkerPool only once
// its request's whole head is in. Limits bound what one client address can
// hold there, and a stop lets the requests under way finish (README.md,
// "Limits" and "Stopping").
class HttpServer : public httplib::Server
{
public:
    HttpServer(const GatewayOptions &options, StopState &stop) : m_options(options), m_stop(stop)
    {
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~HttpServer() override
    {
        if (svr_sock_ != INVALID_SOCKET)
            ::close(svr_sock_);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    socket_t listeningSocket() const { return svr_sock_; }

    // Accepts and serves until requestStop(), then finishes what is under
    // way and returns. Returns at once when not bound or already run.
    void run();
    // Makes run() stop accepting and finish; returns at once.
    void requestStop()
    {
        m_stop.stopping.store(true);
        wake();
    }
    // Returns once no run() is under way.
    void waitStopped()
    {
        std::unique_lock<std::mutex> lock(m_runMutex);
        m_ranOut.wait(lock, [this] { return !m_running; });
    }

private:
    using Waiting = std::vector<Connection>;

    void wake()
    {
        const quint64 one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
    }
    // On a worker: the requests of one connection while their heads are in.
    void serveConnection(Connection &connection);

    // The connection loop's own steps; they run on its thread alone.
    // False when the descriptors ran out and none could be freed.
    bool acceptNew(int listenFd, WorkerPool &pool);
    // Reads what has arrived; false when the connection is done with
    // (closed, answered or handed to a worker).
    bool readAhead(Connection &connection, WorkerPool &pool);
    void dispatch(Connection &connection, WorkerPool &pool);
    void admit(Connection &connection);
    // Closes one waiting connection of `peer` to make room: one kept alive
    // and idle first, else the one that has waited longest.
    bool evictFrom(const std::string &peer);
    std::string busiestPeer() const;
    void forget(Connection &connection);
    Clock::time_point deadlineOf(const Connection &connection) const;
    std::vector<Connection> takeHandedBack();

    static void closeConnection(Connection &connection);
    // Answers with `status` and closes, without waiting: this runs on the
    // thread that accepts for everyone.
    static void answerAndClose(Connection &connection, const char *statusLine,
                               const std::string &message);

    static constexpr int maxRequestsPerConnection = 100;
    static constexpr int writeTimeoutMs = 5000;
    // Once the grace period of a stop is over, what a client does not take
    // within this time of it is not sent.
    static constexpr int finalWritesMs = 1000;
    // A request's line and headers larger than this are refused (431).
    static constexpr size_t maxHeadBytes = 64 << 10;

    const GatewayOptions &m_options;
    StopState &m_stop;
    int m_wakeFd = -1;
    std::mutex m_backMutex;
    std::vector<Connection> m_handedBack; // kept alive, from the workers
    Waiting m_waiting; // the connection loop's
    std::unordered_map<std::string, int> m_perPeer; // waiting connections per address
    std::mutex m_runMutex;
    std::condition_variable m_ranOut;
    bool m_running = false;
    bool m_ran = false;
};

void HttpServer::closeConnection(Connection &connection)
{
    if (connection.fd < 0)
        return;
    ::shutdown(connection.fd, SHUT_RDWR);
    ::close(connection.fd);
    connection.fd = -1;
}

void HttpServer::answerAndClose(Connection &connection, const char *statusLine,
                                const std::string &message)
{
    const std::string body = "{\"msg\":\"" + message + "\"}";
    const std::string answer = std::string("HTTP/1.1 ") + statusLine
        + "\r\nContent-Type: application/json\r\nRetry-After: 1\r\nConnection: close\r\n"
          "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection.fd, SHUT_WR);
    // What the client sent already is read away, so that closing does not
    // reset the connection before it reads the answer. (A little only.)
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(connection.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) { }
    ::close(connection.fd);
    connection.fd = -1;
}

void HttpServer::serveConnection(Connection &connection)
{
    ConnectionStream stream(connection, m_stop, writeTimeoutMs);
    bool keep = true;
    while (keep) {
        const bool last
            = ++connection.served >= maxRequestsPerConnection || m_stop.stopping.load();
        stream.setReadDeadline(connection.firstByte
                               + std::chrono::milliseconds(m_options.headerTimeoutMs));
        bool closed = false;
        const bool ok = process_request(stream, last, closed, [this, &stream](httplib::Request &) {
            stream.setReadDeadline(Clock::now()
                                   + std::chrono::milliseconds(m_options.bodyTimeoutMs));
        });
        stream.consume();
        if (t_trimAfterRequest) {
            t_trimAfterRequest = false;
            ::malloc_trim(0);
        }
        keep = ok && !closed && !last && !stream.failed() && !m_stop.stopping.load();
        // A next request sent right behind (pipelined) is served here too.
        if (!hasWholeHead(connection.buffer))
            break;
        connection.firstByte = Clock::now();
    }
    if (!keep) {
        closeConnection(connection);
        return;
    }
    connection.keptAlive = true;
    connection.since = connection.firstByte = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_backMutex);
        m_handedBack.push_back(std::move(connection));
    }
    wake();
}

std::vector<Connection> HttpServer::takeHandedBack()
{
    std::lock_guard<std::mutex> lock(m_backMutex);
    std::vector<Connection> taken;
    taken.swap(m_handedBack);
    return taken;
}

Clock::time_point HttpServer::deadlineOf(const Connection &connection) const
{
    return connection.buffer.empty()
        ? connection.since + std::chrono::milliseconds(m_options.keepAliveMs)
        : connection.firstByte + std::chrono::milliseconds(m_options.headerTimeoutMs);
}

void HttpServer::dispatch(Connection &connection, WorkerPool &pool)
{
    // While a stop lets the work under way finish, the service still answers,
    // so that a load balancer's health check (or a client) hears that it
    // stops rather than finding the port closed half-way through a request.
    if (m_stop.stopping.load())
        answerAndClose(connection, "503 Service Unavailable", "the service is stopping");
    else if (!pool.tryRun(connection))
        answerAndClose(connection, "503 Service Unavailable",
                       "the service is busy with other requests; try again");
}

bool HttpServer::readAhead(Connection &connection, WorkerPool &pool)
{
    char bytes[16 << 10];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0) {
            closeConnection(connection);
            return false;
        }
        if (connection.buffer.empty())
            connection.firstByte = Clock::now();
        const size_t searchFrom = connection.buffer.size() < 3 ? 0 : connection.buffer.size() - 3;
        connection.buffer.append(bytes, size_t(n));
        if (connection.buffer.find("\r\n\r\n", searchFrom) != std::string::npos) {
            dispatch(connection, pool);
            return false;
        }
        if (connection.buffer.size() > maxHeadBytes) {
            answerAndClose(connection, "431 Request Header Fields Too Large",
                           "the request line and headers are larger than 64 KiB");
            return false;
        }
    }
}

void HttpServer::forget(Connection &connection)
{
    const auto found = m_perPeer.find(connection.peer);
    if (found != m_perPeer.end() && --found->second <= 0)
        m_perPeer.erase(found);
}

bool HttpServer::evictFrom(const std::string &peer)
{
    size_t chosen = m_waiting.size();
    for (size_t i = 0; i < m_waiting.size(); ++i) {
        const Connection &c = m_waiting[i];
        if (c.peer != peer)
            continue;
        if (chosen == m_waiting.size()) {
            chosen = i;
            continue;
        }
        const Connection &best = m_waiting[chosen];
        const bool idle = c.keptAlive && c.buffer.empty();
        const bool bestIdle = best.keptAlive && best.buffer.empty();
        if (idle != bestIdle ? idle : c.since < best.since)
            chosen = i;
    }
    if (chosen == m_waiting.size())
        return false;
    forget(m_waiting[chosen]);
    closeConnection(m_waiting[chosen]);
    if (chosen + 1 != m_waiting.size())
        m_waiting[chosen] = std::move(m_waiting.back());
    m_waiting.pop_back();
    return true;
}

std::string HttpServer::busiestPeer() const
{
    std::string peer;
    int most = 0;
    for (const auto &entry : m_perPeer)
        if (entry.second > most) {
            most = entry.second;
            peer = entry.first;
        }
    return peer;
}

void HttpServer::admit(Connection &connection)
{
    // A client that holds its share makes room from its own connections;
    // only when every address together holds the whole, the one that holds
    // the most gives one up. So a flood from one address costs other
    // clients nothing, and a new connection of the flooding address itself
    // (which sends its request at once) is not the one closed.
    const auto held = m_perPeer.find(connection.peer);
    if (held != m_perPeer.end() && held->second >= qMax(1, m_options.maxWaitingPerAddress))
        evictFrom(connection.peer);
    if (int(m_waiting.size()) >= qMax(1, m_options.maxWaitingConnections))
        evictFrom(busiestPeer());
    ++m_perPeer[connection.peer];
    m_waiting.push_back(std::move(connection));
}

bool HttpServer::acceptNew(int listenFd, WorkerPool &pool)
{
    // A bounded number per round, so that the connections already waiting
    // are read in between.
    for (int round = 0; round < 256; ++round) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            // Out of descriptors: the one waiting longest makes room.
            if ((errno == EMFILE || errno == ENFILE) && !m_waiting.empty()
                && evictFrom(busiestPeer()))
                continue;
            return errno != EMFILE && errno != ENFILE;
        }
        // Answers go out as they are written: with Nagle's algorithm the
        // second small write of an answer waits for the client's delayed
        // acknowledgement, some 40 ms on Linux and up to 200 ms elsewhere.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Connection connection;
        connection.fd = fd;
        int port = 0;
        ConnectionStream::address(fd, true, connection.peer, port);
        connection.since = Clock::now();
        // On loopback the request is usually here before the accept.
        if (readAhead(connection, pool))
            admit(connection);
    }
    return true;
}

void HttpServer::run()
{
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        if (m_ran || svr_sock_ == INVALID_SOCKET)
            return;
        m_ran = m_running = true;
    }
    const int listenFd = svr_sock_;
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    {
        WorkerPool pool(
            qMax(1, m_options.maxConnections),
            [this](Connection &connection) { serveConnection(connection); }, [this] { wake(); });
        std::vector<pollfd> polled;
        // When the descriptors ran out, the listening socket rests a while
        // rather than being reported ready again and again.
        Clock::time_point acceptAgain = Clock::now();
        // Stopping: no new request is taken (a new one is answered 503 at
        // once, see dispatch()), the connections without a request under way
        // are closed, and what is under way has the grace period to finish,
        // then gives up and ends itself. The loop ends when nothing is under
        // way any more.
        bool draining = false;
        Clock::time_point graceEnd;
        for (;;) {
            if (m_stop.stopping.load() && !draining) {
                draining = true;
                for (Connection &c : m_waiting)
                    closeConnection(c);
                m_waiting.clear();
                m_perPeer.clear();
                graceEnd = Clock::now() + std::chrono::milliseconds(qMax(0, m_options.stopGraceMs));
            }
            if (draining) {
                for (Connection &c : takeHandedBack())
                    closeConnection(c);
                if (pool.busy() == 0)
                    break;
                if (Clock::now() >= graceEnd && !m_stop.abandoning.load()) {
                    m_stop.writesEnd.store(StopState::nowMs() + finalWritesMs);
                    m_stop.abandoning.store(true);
                }
            }
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::seconds(1);
            if (draining)
                next = qMin(next, m_stop.abandoning.load() ? now + std::chrono::milliseconds(50)
                                                          : graceEnd);
            polled.clear();
            polled.push_back({ m_wakeFd, POLLIN, 0 });
            const bool accepting = now >= acceptAgain;
            polled.push_back({ accepting ? listenFd : -1, POLLIN, 0 });
            if (!accepting)
                next = qMin(next, acceptAgain);
            for (const Connection &c : m_waiting) {
                polled.push_back({ c.fd, POLLIN, 0 });
                next = qMin(next, deadlineOf(c));
            }
            const auto wait
                = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            const int ready = ::poll(polled.data(), nfds_t(polled.size()),
                                     int(qBound<qint64>(0, wait + 1, 1000)));
            if (ready < 0 && errno != EINTR)
                break;
            if (polled[0].revents) {
                quint64 count;
                (void)!::read(m_wakeFd, &count, sizeof count);
            }
            if (m_stop.stopping.load() && !draining)
                continue; // the waiting connections are closed first

            // The connections that were waiting, in the order polled.
            const Clock::time_point after = Clock::now();
            for (size_t i = 0; i < m_waiting.size() && i + 2 < polled.size(); ++i) {
                Connection &c = m_waiting[i];
                const std::string peer = c.peer;
                if (polled[i + 2].revents && !readAhead(c, pool)) {
                    c.peer = peer; // moved to a worker, or closed
                    forget(c);
                    c.fd = -1;
                } else if (after >= deadlineOf(c)) {
                    forget(c);
                    if (c.buffer.empty())
                        closeConnection(c);
                    else
                        answerAndClose(c, "408 Request Timeout",
                                       "the request's line and headers did not arrive in time");
                }
            }
            m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                           [](const Connection &c) { return c.fd < 0; }),
                            m_waiting.end());

            for (Connection &c : takeHandedBack()) {
                if (draining)
                    closeConnection(c);
                else if (hasWholeHead(c.buffer))
                    dispatch(c, pool);
                else
                    admit(c);
            }
            if (accepting && (polled[1].revents & POLLIN) && !acceptNew(listenFd, pool))
                acceptAgain = Clock::now() + std::chrono::milliseconds(100);
        }
        ::close(listenFd);
        for (Connection &c : m_waiting)
            closeConnection(c);
        m_waiting.clear();
        m_perPeer.clear();
        // cpp-httplib ends the answers it writes once this is invalid, so it
        // is only now.
        svr_sock_ = INVALID_SOCKET;
    }
    for (Connection &c : takeHandedBack())
        closeConnection(c);
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        m_running = false;
    }
    m_ranOut.notify_all();
}

} // namespace

class GatewayServer::Private
{
public:
    explicit Private(const GatewayOptions &o) : options(o) { }

    void setUp();
    void log(const QString &line);

    void handleUpload(const httplib::Request &req, httplib::Response &res,
                      const httplib::ContentReader &reader);
    void handleFile(const httplib::Request &req, httplib::Response &res);
    void handleReflow(const httplib::Request &req, httplib::Response &res,
                      const httplib::ContentReader &reader);
    void answerStreamError(httplib::Response &res, int code, const QString &message);

    // The authority under which clients reach the service.
    QString ownAuthority(const httplib::Request &req) const;
    // What the URLs the service writes begin with: the public base URL when
    // one is set (a load balancer's), else "http://" and ownAuthority().
    QString ownBase(const httplib::Request &req) const;
    QString hostHeaderAuthority(const httplib::Request &req) const;
    // The store's name for a URL of this service, or empty with the reason.
    QString nameFromUrl(const QString &url, const httplib::Request &req, QString *why) const;
    bool pause(int ms, httplib::DataSink &sink) const;

    GatewayOptions options;
    std::unique_ptr<QTemporaryDir> temporary;
    QString dataDir;
    std::unique_ptr<FileStore> store;
    StopState stop;
    HttpServer http { options, stop };
    std::thread thread;
    int port = -1;
    // The public base URL's scheme and canonical "host:port"; empty when
    // none is set.
    QString publicScheme;
    QString publicAuthority;
    QMutex logLock;
};

void GatewayServer::Private::log(const QString &line)
{
    if (options.log) {
        options.log(line);
        return;
    }
    QMutexLocker lock(&logLock);
    std::fprintf(stderr, "lumo-gateway: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString GatewayServer::Private::hostHeaderAuthority(const httplib::Request &req) const
{
    static const QRegularExpression form(
        QStringLiteral("^(?:[A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(?::[0-9]{1,5})?$"));
    QString host = fromStd(req.get_header_value("Host"));
    if (!form.match(host).hasMatch())
        return QString();
    if (!host.contains(QRegularExpression(QStringLiteral(":[0-9]+$"))))
        host += QStringLiteral(":80");
    return host.toLower();
}

QString GatewayServer::Private::ownAuthority(const httplib::Request &req) const
{
    if (isWildcard(options.host)) {
        const QString fromHeader = hostHeaderAuthority(req);
        return fromHeader.isEmpty() ? authority(QStringLiteral("127.0.0.1"), port) : fromHeader;
    }
    return authority(options.host, port);
}

QString GatewayServer::Private::ownBase(const httplib::Request &req) const
{
    return options.publicBaseUrl.isEmpty() ? QStringLiteral("http://") + ownAuthority(req)
                                           : options.publicBaseUrl;
}

QString GatewayServer::Private::nameFromUrl(const QString &url, const httplib::Request &req,
                                            QString *why) const
{
    const QUrl parsed(url, QUrl::StrictMode);
    const bool plain = parsed.scheme() == QLatin1String("http");
    const bool inPublicScheme = !publicScheme.isEmpty() && parsed.scheme() == publicScheme;
    if (!parsed.isValid() || !(plain || inPublicScheme) || parsed.host().isEmpty()) {
        *why = QStringLiteral("not an http URL of this service");
        return QString();
    }
    if (!parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) {
        *why = QStringLiteral("a URL of this service has no user, query or fragment");
        return QString();
    }
    // The host as written, not as QUrl reads it: QUrl turns 127.1 and
    // 0x7f000001 into 127.0.0.1, which a name issued here never is.
    static const QRegularExpression written(
        QStringLiteral("^[Hh][Tt][Tt][Pp][Ss]?://(\\[[^\\]/]*\\]|[^/:?#\\[]*)(?::[0-9]*)?(?:[/?#]|$)"));
    const QRegularExpressionMatch host = written.match(url);
    const QString given = host.hasMatch()
        ? canonicalAuthority(host.captured(1) + QLatin1Char(':')
                             + QString::number(parsed.port(plain ? 80 : 443)))
        : QString();
    const auto same = [&given](const QString &authorityText) {
        return !authorityText.isEmpty() && given == canonicalAuthority(authorityText);
    };
    // The balancer's URLs, and (behind it, or without one) the instance's own.
    const bool viaPublic = inPublicScheme && !given.isEmpty() && given == publicAuthority;
    const bool viaOwn = plain
        && (same(ownAuthority(req)) || same(authority(options.host, port))
            || same(hostHeaderAuthority(req)));
    if (given.isEmpty() || !(viaPublic || viaOwn)) {
        *why = QStringLiteral("it names another server; this service fetches nothing");
        return QString();
    }
    static const QRegularExpression path(QStringLiteral("^/files/([0-9a-f]{40}\\.pdf)$"));
    const QRegularExpressionMatch match = path.match(parsed.path(QUrl::FullyEncoded));
    if (!match.hasMatch() || !store->contains(match.captured(1))) {
        *why = QStringLiteral("no such file in this service's store");
        return QString();
    }
    return match.captured(1);
}

bool GatewayServer::Private::pause(int ms, httplib::DataSink &sink) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stop.abandoning.load() || !sink.is_writable())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void GatewayServer::Private::handleUpload(const httplib::Request &req, httplib::Response &res,
                                          const httplib::ContentReader &reader)
{
    if (!req.is_multipart_form_data()) {
        reader([](const char *, size_t) { return true; }); // read away, keep the connection
        refuse(res, 415,
               QStringLiteral("expected a multipart/form-data body with the fields \"fsha\" and "
                              "\"file\""));
        return;
    }
    // The parts are taken as they arrive, the file straight into the one
    // buffer that is hashed, parsed and stored: an upload costs about its
    // own size, not three copies of it.
    std::string fshaText;
    QByteArray data;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    bool hasFsha = false;
    bool hasFile = false;
    bool tooLarge = false;
    enum { Other, Fsha, File } part = Other;
    const qint64 expected
        = qint64(std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
    const bool read = reader(
        [&](const httplib::MultipartFormData &header) {
            part = header.name == "fsha" ? Fsha : header.name == "file" ? File : Other;
            if (part == File && !hasFile) {
                hasFile = true;
                data.reserve(int(qBound<qint64>(0, expected, options.maxUploadBytes)));
            } else if (part == File) {
                part = Other; // the first "file" counts
            }
            if (part == Fsha && !hasFsha)
                hasFsha = true;
            else if (part == Fsha)
                part = Other;
            return true;
        },
        [&](const char *bytes, size_t length) {
            if (part == Fsha && fshaText.size() < 256) {
                fshaText.append(bytes, qMin<size_t>(length, 256));
            } else if (part == File && !tooLarge) {
                if (qint64(data.size()) + qint64(length) > options.maxUploadBytes) {
                    tooLarge = true;
                    data = QByteArray();
                } else {
                    data.append(bytes, int(length));
                    hash.addData(bytes, int(length));
                }
            }
            return true;
        });
    t_trimAfterRequest = tooLarge || size_t(data.size()) >= trimAfterBytes;
    if (!read) {
        // cpp-httplib has said 413 for a body over its payload limit.
        if (res.status == 413)
            refuse(res, 413,
                   QStringLiteral("the request body is larger than the upload limit of %1")
                       .arg(mebibytes(options.maxUploadBytes)));
        else
            refuse(res, 400, QStringLiteral("the multipart body cannot be read"));
        res.set_header("Connection", "close");
        return;
    }
    if (!hasFsha) {
        refuse(res, 400, QStringLiteral("missing the form field \"fsha\" (the SHA-1 of the file)"));
        return;
    }
    if (!hasFile) {
        refuse(res, 400, QStringLiteral("missing the form field \"file\" (the PDF)"));
        return;
    }
    const QString fsha = fromStd(fshaText).trimmed().toLower();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
    if (!hex.match(fsha).hasMatch()) {
        refuse(res, 400,
               QStringLiteral("\"fsha\" must be the 40 hexadecimal digits of the file's SHA-1"));
        return;
    }
    if (tooLarge) {
        refuse(res, 413,
               QStringLiteral("the file is larger than the upload limit of %1")
                   .arg(mebibytes(options.maxUploadBytes)));
        return;
    }
    if (data.isEmpty()) {
        refuse(res, 400, QStringLiteral("the file is empty"));
        return;
    }
    const QString digest = QString::fromLatin1(hash.result().toHex());
    if (digest != fsha) {
        refuse(res, 400,
               QStringLiteral("\"fsha\" %1 does not match the file, whose SHA-1 is %2")
                   .arg(fsha, digest));
        return;
    }
    if (!QByteArray::fromRawData(data.constData(), qMin(data.size(), 1024)).contains("%PDF-")) {
        refuse(res, 415, QStringLiteral("the file is not a PDF (no %PDF- header)"));
        return;
    }
    QString error;
    const lumopdf::Document document = lumopdf::Document::fromData(data, &error);
    if (!document.isValid()) {
        refuse(res, 415,
               QStringLiteral("the file is not a PDF that can be read: %1").arg(error.left(300)));
        return;
    }
    if (document.pageCount() < 1) {
        refuse(res, 415, QStringLiteral("the PDF has no pages"));
        return;
    }
    FileStore::PutFailure failure = FileStore::NotStored;
    const QString name = store->put(data, &error, &failure);
    if (name.isEmpty()) {
        if (failure == FileStore::Full)
            refuse(res, 507, error);
        else
            refuse(res, 500, QStringLiteral("cannot store the file: %1").arg(error));
        return;
    }
    const QString url = ownBase(req) + QStringLiteral("/files/") + name;
    answerJson(res, 200,
               QJsonObject { { QStringLiteral("url"), url },
                             { QStringLiteral("msg"), QStringLiteral("stored") },
                             { QStringLiteral("pages"), document.pageCount() } });
}

void GatewayServer::Private::handleFile(const httplib::Request &req, httplib::Response &res)
{
    const QString name = req.matches.size() > 1 ? fromStd(req.matches[1].str()) : QString();
    // Sent from the file as it goes out, never held whole.
    auto file = std::make_shared<QFile>();
    if (!FileStore::isWellFormedName(name) || !store->open(name, file.get()) || file->size() <= 0) {
        refuse(res, 404, QStringLiteral("no such file"));
        return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(size_t(file->size()), "application/pdf",
                             [file](size_t offset, size_t length, httplib::DataSink &sink) {
                                 char buffer[64 * 1024];
                                 if (!file->seek(qint64(offset)))
                                     return false;
                                 const qint64 n
                                     = file->read(buffer, qint64(qMin(length, sizeof buffer)));
                                 return n > 0 && sink.write(buffer, size_t(n));
                             });
}

void GatewayServer::Private::answerStreamError(httplib::Response &res, int code,
                                               const QString &message)
{
    t_log.code = QString::number(code);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(event("end", code, message), "text/event-stream");
}

void GatewayServer::Private::handleReflow(const httplib::Request &req, httplib::Response &res,
                                          const httplib::ContentReader &reader)
{
    // At most the limit is kept: a larger body (up to the upload limit) is
    // read on, but thrown away as it comes.
    std::string body;
    bool tooLarge = false;
    const bool read = reader([&](const char *bytes, size_t length) {
        if (tooLarge || qint64(body.size() + length) > options.maxRequestBytes) {
            tooLarge = true;
            body.clear();
        } else {
            body.append(bytes, length);
        }
        return true;
    });
    t_trimAfterRequest = tooLarge || body.size() >= trimAfterBytes;
    if (tooLarge || (!read && res.status == 413)) {
        refuse(res, 413,
               QStringLiteral("the reflow request is larger than %1")
                   .arg(mebibytes(options.maxRequestBytes)));
        return;
    }
    if (!read) {
        refuse(res, 400, QStringLiteral("the request body cannot be read"));
        res.set_header("Connection", "close");
        return;
    }
    for (const char *header : { "Client-Request-Id", "AI-Gateway-Product-Name",
                                "AI-Gateway-Intention-Code", "AI-Gateway-Audit-From" }) {
        if (fromStd(req.get_header_value(header)).trimmed().isEmpty()) {
            answerStreamError(res, CodeBadRequest,
                              QStringLiteral("missing the header %1").arg(QLatin1String(header)));
            return;
        }
    }
    const std::string intention = req.get_header_value("AI-Gateway-Intention-Code");
    if (intention != "zuv_pdf_ai_fix") {
        answerStreamError(res, CodeBadRequest,
                          QStringLiteral("the intention \"%1\" is not served here; this service "
                                         "serves zuv_pdf_ai_fix")
                              .arg(printable(intention, 64)));
        return;
    }
    const QString contentType = fromStd(req.get_header_value("Content-Type")).trimmed().toLower();
    if (!contentType.startsWith(QLatin1String("application/json"))) {
        answerStreamError(res, CodeUnsupportedMediaType,
                          QStringLiteral("expected a JSON body (Content-Type application/json)"));
        return;
    }

    ReflowRequest request;
    RequestError requestError;
    if (!parseReflowRequest(QByteArray::fromRawData(body.data(), int(body.size())), &request,
                            &requestError)) {
        answerStreamError(res, requestError.code, requestError.message);
        return;
    }
    QString why;
    const QString preName = nameFromUrl(request.pdfUrl, req, &why);
    if (preName.isEmpty()) {
        answerStreamError(res, CodeNotFound,
                          QStringLiteral("pdf_url is not a file of this service: %1").arg(why));
        return;
    }
    const QString postName = nameFromUrl(request.pdfSavedUrl, req, &why);
    if (postName.isEmpty()) {
        answerStreamError(
            res, CodeNotFound,
            QStringLiteral("pdf_saved_url is not a file of this service: %1").arg(why));
        return;
    }
    QString error;
    const lumopdf::Document pre = lumopdf::Document::fromData(store->read(preName), &error);
    const lumopdf::Document post = pre.isValid()
        ? lumopdf::Document::fromData(store->read(postName), &error)
        : lumopdf::Document();
    if (!pre.isValid() || !post.isValid()) {
        answerStreamError(res, CodeInternal,
                          QStringLiteral("cannot read a stored file: %1").arg(error));
        return;
    }

    const QString base = ownBase(req);
    const QString requestId = fromStd(req.get_header_value("Client-Request-Id"));
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    const Clock::time_point deadline
        = Clock::now() + std::chrono::milliseconds(options.requestDeadlineMs);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, request, pre, post, sameFile = preName == postName, base, requestId,
         deadline](size_t, httplib::DataSink &sink) {
            // The page scans give up when a stop's grace period is over or the
            // request's time is up, so neither a stop nor a thread waits on
            // them for long; the stream still ends with its final event.
            const auto late = [this, deadline] {
                return stop.abandoning.load() || Clock::now() > deadline;
            };
            const lumopdf::StopScope scope(late);
            const auto send
                = [&sink](const std::string &text) { return sink.write(text.data(), text.size()); };
            if (!send(event("start", CodeProgress, QStringLiteral("accepted"),
                            QJsonObject { { QStringLiteral("request_id"), requestId },
                                          { QStringLiteral("progress"), 0 } })))
                return false;
            // A pause cut short by a stop still ends the stream with its
            // final event; one cut short by the client leaving ends it here.
            if (options.latencyMs > 0 && !pause(options.latencyMs, sink) && !late())
                return false;
            // The stream is written outside cpp-httplib's routing, which
            // would otherwise catch what escapes: nothing may end the thread.
            RelayoutResult result;
            result.code = CodeUnavailable;
            const auto progress = [&send](int percent, const QString &stage) {
                send(event("progress", CodeProgress, stage,
                           QJsonObject { { QStringLiteral("progress"), percent } }));
            };
            try {
                if (!late())
                    result = relayout(pre, post, sameFile, request, progress);
            } catch (const std::exception &e) {
                result = RelayoutResult();
                result.code = CodeInternal;
                result.message
                    = QStringLiteral("internal error: %1").arg(QString::fromLocal8Bit(e.what()));
            }
            int code = result.code;
            QString message = result.message;
            QJsonObject data = result.details;
            if (code != CodeSuccess && code != CodeAlreadyFits && late()) {
                code = CodeUnavailable;
                message = stop.abandoning.load()
                    ? QStringLiteral("the service is stopping")
                    : QStringLiteral("the request took longer than the limit of %1 ms")
                          .arg(options.requestDeadlineMs);
                data = QJsonObject();
            }
            if (code == CodeSuccess) {
                QString storeError;
                FileStore::PutFailure failure = FileStore::NotStored;
                const QString name = store->put(result.pdf, &storeError, &failure);
                if (name.isEmpty()) {
                    code = failure == FileStore::Full ? CodeInsufficientStorage : CodeInternal;
                    message = QStringLiteral("cannot store the result: %1").arg(storeError);
                } else {
                    data.insert(QStringLiteral("url"),
                                QString(base + QStringLiteral("/files/") + name));
                }
            }
            t_log.code = QString::number(code);
            send(event("end", code, message, data));
            sink.done();
            return true;
        });
}

void GatewayServer::Private::setUp()
{
    http.set_payload_max_length(size_t(options.maxUploadBytes + (64 << 10)));
    // SO_REUSEADDR alone: cpp-httplib's default adds SO_REUSEPORT, with which
    // a second service binds a taken port and the kernel splits the
    // connections between two stores.
    http.set_socket_options([](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    http.set_tcp_nodelay(true);

    http.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        t_log = RequestLog();
        t_log.start = std::chrono::steady_clock::now();
        t_log.started = true;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_logger([this](const httplib::Request &req, const httplib::Response &res) {
        // A balancer asks for the health every few seconds: only a change
        // from "accepting" is worth a line.
        if (req.path == "/healthz" && res.status == 200) {
            t_log = RequestLog();
            return;
        }
        const qint64 ms = t_log.started ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t_log.start)
                                              .count()
                                        : 0;
        const std::string id = req.get_header_value("Client-Request-Id");
        QString line = QStringLiteral("%1 %2 %3 %4 ms id=%5")
                           .arg(printable(req.method, 16), printable(req.path))
                           .arg(res.status)
                           .arg(ms)
                           .arg(id.empty() ? QStringLiteral("-") : printable(id, 80));
        if (!t_log.code.isEmpty())
            line += QStringLiteral(" code=") + t_log.code;
        t_log = RequestLog();
        log(line);
    });
    const httplib::Server::HandlerWithResponse errors
        = [this](const httplib::Request &req, httplib::Response &res) {
              if (!res.body.empty() || res.content_provider_)
                  return httplib::Server::HandlerResponse::Unhandled;
              QString message;
              switch (res.status) {
              case 404:
                  message = QStringLiteral("no route for %1 %2")
                                .arg(printable(req.method, 16), printable(req.path));
                  break;
              case 413:
                  message = QStringLiteral("the request body is larger than the upload limit "
                                           "of %1")
                                .arg(mebibytes(options.maxUploadBytes));
                  break;
              case 400:
                  message = QStringLiteral("malformed HTTP request");
                  break;
              default:
                  message = QStringLiteral("HTTP %1").arg(res.status);
                  break;
              }
              refuse(res, res.status, message);
              return httplib::Server::HandlerResponse::Handled;
          };
    http.set_error_handler(errors);
    http.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr pointer) {
            QString what = QStringLiteral("unknown");
            try {
                if (pointer)
                    std::rethrow_exception(pointer);
            } catch (const std::exception &e) {
                what = QString::fromLocal8Bit(e.what());
            } catch (...) { }
            refuse(res, 500, QStringLiteral("internal error: %1").arg(what));
        });

    const auto methodNotAllowed = [](const char *allowed) {
        return [allowed](const httplib::Request &req, httplib::Response &res) {
            res.set_header("Allow", allowed);
            refuse(
                res, 405,
                QStringLiteral("%1 is not allowed on %2; use %3")
                    .arg(printable(req.method, 16), printable(req.path), QLatin1String(allowed)));
        };
    };

    // The health check of a load balancer: 200 while the service takes work,
    // 503 once it stops (the connection loop answers new connections so
    // itself then; a request that was already in gets it here).
    http.Get("/healthz", [this](const httplib::Request &, httplib::Response &res) {
        if (stop.stopping.load()) {
            res.set_header("Retry-After", "1");
            refuse(res, 503, QStringLiteral("the service is stopping"));
        } else {
            answerJson(res, 200, QJsonObject { { QStringLiteral("status"), QStringLiteral("accepting") } });
        }
    });
    http.Post("/healthz", methodNotAllowed("GET"));
    http.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
        const QString base = ownBase(req);
        answerJson(res, 200,
                   QJsonObject {
                       { QStringLiteral("service"), QStringLiteral("lumo-gateway") },
                       { QStringLiteral("upload"), QString(base + QStringLiteral("/upload")) },
                       { QStringLiteral("reflow"), QString(base + QStringLiteral("/v1/reflow")) },
                   });
    });
    http.Post("/upload",
              [this](const httplib::Request &req, httplib::Response &res,
                     const httplib::ContentReader &reader) { handleUpload(req, res, reader); });
    http.Get("/upload", methodNotAllowed("POST"));
    http.Get("/files/(.*)",
             [this](const httplib::Request &req, httplib::Response &res) { handleFile(req, res); });
    http.Post("/files/.*", methodNotAllowed("GET"));
    http.Post("/v1/reflow",
              [this](const httplib::Request &req, httplib::Response &res,
                     const httplib::ContentReader &reader) { handleReflow(req, res, reader); });
    http.Get("/v1/reflow", methodNotAllowed("POST"));
}

GatewayServer::GatewayServer(const GatewayOptions &options) : d(std::make_unique<Private>(options))
{ }

GatewayServer::~GatewayServer()
{
    stop();
}

bool GatewayServer::listen(QString *error)
{
    if (d->options.dataDir.isEmpty()) {
        d->temporary = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                                       + QStringLiteral("/lumo-gateway-XXXXXX"));
        if (!d->temporary->isValid()) {
            if (error)
                *error = QStringLiteral("cannot create a temporary data directory");
            return false;
        }
        d->dataDir = d->temporary->path();
    } else {
        d->dataDir = QDir(d->options.dataDir).absolutePath();
    }
    StoreLimits limits;
    limits.maxBytes = d->options.storeLimitBytes;
    limits.expiryMs = d->options.storeExpiryMs;
    d->store = std::make_unique<FileStore>(d->dataDir, limits);
    if (!d->options.publicBaseUrl.isEmpty()) {
        QString normalized;
        const QUrl base(d->options.publicBaseUrl, QUrl::StrictMode);
        const QString host = base.host().contains(QLatin1Char(':'))
            ? QLatin1Char('[') + base.host() + QLatin1Char(']')
            : base.host();
        d->publicAuthority = canonicalAuthority(
            host + QLatin1Char(':')
            + QString::number(base.port(base.scheme() == QLatin1String("https") ? 443 : 80)));
        if (!parsePublicBaseUrl(d->options.publicBaseUrl, &normalized)
            || d->publicAuthority.isEmpty()) {
            if (error)
                *error = QStringLiteral("the public base URL must be http://HOST[:PORT] or "
                                        "https://HOST[:PORT], not %1")
                             .arg(d->options.publicBaseUrl);
            return false;
        }
        d->options.publicBaseUrl = normalized;
        d->publicScheme = base.scheme();
    }
    if (!d->store->isValid()) {
        if (error)
            *error = QStringLiteral("cannot use the data directory %1").arg(d->dataDir);
        return false;
    }
    d->setUp();
    const std::string host = toStd(d->options.host);
    if (d->options.port == 0) {
        d->port = d->http.bind_to_any_port(host);
    } else if (d->http.bind_to_port(host, d->options.port)) {
        d->port = d->options.port;
    }
    // cpp-httplib listens with a backlog of 5: a burst of clients beyond
    // that waits for the kernel's connect retries (a second or more).
    if (d->port > 0 && ::listen(d->http.listeningSocket(), SOMAXCONN) != 0)
        d->port = -1;
    if (d->port <= 0) {
        d->port = -1;
        if (error)
            *error = QStringLiteral("cannot listen on %1")
                         .arg(authority(d->options.host, d->options.port));
        return false;
    }
    return true;
}

void GatewayServer::start()
{
    if (d->port <= 0 || d->thread.joinable())
        return;
    d->thread = std::thread([this] { d->http.run(); });
}

void GatewayServer::serve()
{
    if (d->port > 0)
        d->http.run();
}

void GatewayServer::stop()
{
    d->http.requestStop();
    if (d->thread.joinable())
        d->thread.join();
    else
        d->http.waitStopped(); // serve() on another thread
}

int GatewayServer::port() const
{
    return d->port;
}

QString GatewayServer::baseUrl() const
{
    const QString host
        = isWildcard(d->options.host) ? QStringLiteral("127.0.0.1") : d->options.host;
    return QStringLiteral("http://") + authority(host, d->port);
}

QString GatewayServer::dataDirectory() const
{
    return d->dataDir;
}

} // namespace lumogw
