#include "httpfixture.h"
#include "selfsigned.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtTest/QTest>

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lumotest {

namespace {

QByteArray toBytes(const std::string &s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

std::string toStd(const QByteArray &b)
{
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

int portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return -1;
}

// Shuts down the server side of the connections that were accepted on
// `localPort` and, when `remotePort` is not -1, come from that client port.
// The server library keeps no handle of a connection where a route could
// reach it, so the connection is found among the process's descriptors. Only
// shutdown() is used: the library still owns the descriptor and closes it.
void shutdownConnections(int localPort, int remotePort)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    const int ownFd = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ownFd)
            continue;
        struct stat info;
        if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_storage local {};
        socklen_t length = sizeof(local);
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &length) != 0
            || portOf(local) != localPort)
            continue;
        sockaddr_storage peer {};
        length = sizeof(peer);
        // The listening socket has no peer and is left alone.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &length) != 0)
            continue;
        if (remotePort != -1 && portOf(peer) != remotePort)
            continue;
        shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(dir);
}

// The server library parses a multipart body into its parts and leaves the
// body itself empty. The fixture records bodies byte for byte, so it hides a
// multipart content type from the library under this name until the request
// is recorded.
const char hiddenContentType[] = "X-Fixture-Multipart-Content-Type";

RecordedRequest record(const httplib::Request &req)
{
    RecordedRequest r;
    r.remotePort = req.remote_port;
    r.method = toBytes(req.method);
    r.target = toBytes(req.target);
    QByteArray rest = r.target;
    if (r.isAbsoluteForm()) {
        const int authority = rest.indexOf("://") + 3;
        const int slash = rest.indexOf('/', authority);
        rest = slash < 0 ? QByteArray("/") : rest.mid(slash);
    }
    const int question = rest.indexOf('?');
    r.path = question < 0 ? rest : rest.left(question);
    r.query = question < 0 ? QByteArray() : rest.mid(question + 1);
    for (const auto &header : req.headers) {
        const QByteArray name = header.first == hiddenContentType ? QByteArray("Content-Type")
                                                                  : toBytes(header.first);
        r.headers.append({ name, toBytes(header.second) });
    }
    r.body = toBytes(req.body);
    return r;
}

} // namespace

bool RecordedRequest::isAbsoluteForm() const
{
    const QByteArray lower = target.left(8).toLower();
    return lower.startsWith("http://") || lower.startsWith("https://");
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

HttpAnswer HttpAnswer::text(int status, const QByteArray &body)
{
    HttpAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

HttpAnswer &HttpAnswer::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append(qMakePair(name, value));
    return *this;
}

class HttpFixture::Private
{
public:
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    bool tls = false;
    QByteArray certificatePem;

    // Waits of slow routes end early when the fixture stops, so that stopping
    // never waits for a route's delay.
    std::mutex stopMutex;
    std::condition_variable stopCondition;
    bool stopping = false;

    mutable QMutex mutex;
    QMap<QPair<QByteArray, QByteArray>, HttpRoute> routes;
    HttpRoute fallback;
    QList<RecordedRequest> requests;

    // A connection dropped mid-body is closed only after this pause, so that
    // the client has read the part before it sees the close.
    static constexpr int dropPauseMs = 100;

    // Returns false when the fixture began to stop during the wait.
    bool pause(int milliseconds)
    {
        std::unique_lock<std::mutex> lock(stopMutex);
        return !stopCondition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       [this] { return stopping; });
    }

    bool isStopping()
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        return stopping;
    }

    // Holds a connection open with nothing more to send, until the fixture
    // stops (its destructor shuts the connection down).
    void stall()
    {
        std::unique_lock<std::mutex> lock(stopMutex);
        stopCondition.wait(lock, [this] { return stopping; });
    }

    HttpRoute findRoute(const RecordedRequest &request) const
    {
        QMutexLocker locker(&mutex);
        auto it = routes.constFind({ request.method, request.path });
        if (it == routes.constEnd() && request.method == "HEAD")
            it = routes.constFind({ QByteArray("GET"), request.path });
        if (it == routes.constEnd())
            it = routes.constFind({ QByteArray("*"), request.path });
        return it != routes.constEnd() ? it.value() : fallback;
    }

    void handle(const httplib::Request &req, httplib::Response &res)
    {
        const RecordedRequest request = record(req);
        {
            QMutexLocker locker(&mutex);
            requests.append(request);
        }
        // Answers go out exactly as routes give them: the server library would
        // otherwise compress text bodies for a client that accepts it, and hold
        // back chunks while doing so. The request object is the library's own
        // mutable one, handed to routes as const.
        const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");

        const HttpRoute route = findRoute(request);
        const HttpAnswer answer = route ? route(request) : HttpAnswer::text(404, "no route\n");
        apply(answer, req, res);
    }

    void apply(const HttpAnswer &answer, const httplib::Request &req, httplib::Response &res)
    {
        if (answer.delayMs > 0 && !pause(answer.delayMs)) {
            shutdownConnections(port, req.remote_port);
            return;
        }
        if (answer.drop == HttpAnswer::Drop::BeforeAnswer) {
            // Writing the answer then fails, and the library closes the socket.
            shutdownConnections(port, req.remote_port);
            return;
        }
        res.status = answer.status;
        for (const auto &header : answer.headers)
            res.set_header(toStd(header.first), toStd(header.second));
        const std::string contentType = toStd(answer.contentType);
        const bool dropMidBody = answer.drop == HttpAnswer::Drop::MidBody;

        if (answer.generatedBytes != 0) {
            auto sent = answer.generatedSent;
            const qint64 stallAfter = answer.generatedStallAfter;
            // This answer's own count; the provider runs on one thread.
            auto offered = std::make_shared<qint64>(0);
            const auto fill
                = [this, sent, stallAfter, offered](size_t length, httplib::DataSink &sink) {
                      static const std::string filler(64 * 1024, '%');
                      if (isStopping())
                          return false;
                      size_t size = std::min(length, filler.size());
                      if (stallAfter > 0) {
                          if (*offered >= stallAfter) {
                              stall();
                              return false;
                          }
                          size = std::min(size, static_cast<size_t>(stallAfter - *offered));
                      }
                      // Counted before the write: the client may read these bytes
                      // and act on them before the write returns, or close the
                      // connection, so that it fails.
                      *offered += static_cast<qint64>(size);
                      if (sent)
                          *sent += static_cast<qint64>(size);
                      return sink.write(filler.data(), size);
                  };
            if (answer.generatedBytes == HttpAnswer::endless)
                res.set_chunked_content_provider(
                    contentType, [fill](size_t, httplib::DataSink &sink) {
                        return fill(SIZE_MAX, sink);
                    });
            else
                res.set_content_provider(
                    static_cast<size_t>(answer.generatedBytes), contentType,
                    [fill](size_t, size_t length, httplib::DataSink &sink) {
                        return fill(length, sink);
                    });
        } else if (!answer.chunks.isEmpty()) {
            const QList<QByteArray> chunks = answer.chunks;
            const int chunkDelay = answer.chunkDelayMs;
            auto next = std::make_shared<int>(0);
            res.set_chunked_content_provider(
                contentType,
                [this, chunks, chunkDelay, next, dropMidBody](size_t, httplib::DataSink &sink) {
                    const int index = (*next)++;
                    if (index >= chunks.size()) {
                        if (dropMidBody) {
                            pause(dropPauseMs);
                            return false;
                        }
                        sink.done();
                        return true;
                    }
                    if (index > 0 && chunkDelay > 0 && !pause(chunkDelay))
                        return false;
                    if (isStopping())
                        return false;
                    const QByteArray &chunk = chunks.at(index);
                    // An empty chunk would end the body early.
                    if (chunk.isEmpty())
                        return true;
                    return sink.write(chunk.constData(), static_cast<size_t>(chunk.size()));
                });
        } else if (dropMidBody) {
            const QByteArray part = answer.body.left(answer.body.size() / 2);
            const size_t announced = static_cast<size_t>(qMax(answer.body.size(), 1));
            res.set_content_provider(announced, contentType,
                                     [this, part](size_t offset, size_t, httplib::DataSink &sink) {
                                         if (offset == 0 && !part.isEmpty())
                                             sink.write(part.constData(),
                                                        static_cast<size_t>(part.size()));
                                         pause(dropPauseMs);
                                         return false;
                                     });
        } else {
            res.set_content(toStd(answer.body), contentType);
        }
    }
};

HttpFixture::HttpFixture(Transport transport) : d(new Private)
{
    // The server writes with plain send(): a client that goes away mid-answer
    // must not end the test process.
    static std::once_flag ignoreSigpipe;
    std::call_once(ignoreSigpipe, [] { signal(SIGPIPE, SIG_IGN); });

    if (transport == Transport::TlsSelfSigned) {
        const SelfSigned credentials;
        // The server takes its own references to both.
        d->server = std::make_unique<httplib::SSLServer>(credentials.certificate, credentials.key);
        d->certificatePem = credentials.pem();
        d->tls = true;
    } else {
        d->server = std::make_unique<httplib::Server>();
    }
    httplib::Server &server = *d->server;
    if (!server.is_valid())
        return;

    const auto handler
        = [this](const httplib::Request &req, httplib::Response &res) { d->handle(req, res); };
    // Every path, including the absolute-form targets a proxy receives, reaches
    // the fixture's own routing.
    const std::string everything = ".*";
    server.Get(everything, handler);
    server.Post(everything, handler);
    server.Put(everything, handler);
    server.Patch(everything, handler);
    server.Delete(everything, handler);
    server.Options(everything, handler);
    server.set_keep_alive_timeout(2);
    server.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
        // Runs before the body is read; the request is the library's own.
        auto &request = const_cast<httplib::Request &>(req);
        const auto it = request.headers.find("Content-Type");
        if (it != request.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
            const std::string value = it->second;
            request.headers.erase(it);
            request.headers.emplace(hiddenContentType, value);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    d->port = server.bind_to_any_port("127.0.0.1");
    if (d->port <= 0) {
        d->port = -1;
        return;
    }
    d->thread = std::thread([this] { d->server->listen_after_bind(); });
    // stop() only takes effect once the server runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFixture::~HttpFixture()
{
    {
        std::lock_guard<std::mutex> lock(d->stopMutex);
        d->stopping = true;
    }
    d->stopCondition.notify_all();
    if (d->thread.joinable()) {
        d->server->stop();
        // Connections a client keeps open would hold the server's threads
        // until their keep-alive time ends.
        shutdownConnections(d->port, -1);
        d->thread.join();
    }
}

bool HttpFixture::isListening() const
{
    return d->port > 0 && d->server->is_running();
}

int HttpFixture::port() const
{
    return d->port;
}

QString HttpFixture::url(const QString &path) const
{
    const QString scheme = d->tls ? QStringLiteral("https") : QStringLiteral("http");
    return scheme + QStringLiteral("://127.0.0.1:") + QString::number(d->port) + path;
}

QByteArray HttpFixture::certificatePem() const
{
    return d->certificatePem;
}

void HttpFixture::route(const QByteArray &method, const QByteArray &path, HttpRoute route)
{
    QMutexLocker locker(&d->mutex);
    d->routes.insert({ method.toUpper(), path }, std::move(route));
}

void HttpFixture::get(const QByteArray &path, HttpRoute route)
{
    this->route("GET", path, std::move(route));
}

void HttpFixture::post(const QByteArray &path, HttpRoute route)
{
    this->route("POST", path, std::move(route));
}

void HttpFixture::any(const QByteArray &path, HttpRoute route)
{
    this->route("*", path, std::move(route));
}

void HttpFixture::setFallback(HttpRoute route)
{
    QMutexLocker locker(&d->mutex);
    d->fallback = std::move(route);
}

QList<RecordedRequest> HttpFixture::requests() const
{
    QMutexLocker locker(&d->mutex);
    return d->requests;
}

int HttpFixture::requestCount() const
{
    QMutexLocker locker(&d->mutex);
    return d->requests.size();
}

bool HttpFixture::waitForRequests(int count, int timeoutMs) const
{
    return QTest::qWaitFor([this, count] { return requestCount() >= count; }, timeoutMs);
}

void HttpFixture::clearRequests()
{
    QMutexLocker locker(&d->mutex);
    d->requests.clear();
}

} // namespace lumotest
