// How long a hostile answer to a request with a body holds the thread that
// runs the reply: the network module, loaded by path as a host loads it,
// posts a request to a server of its own on 127.0.0.1 that answers with
//   chunks    a body of N MiB in chunks of one byte each (6 bytes a chunk on
//             the wire), then its last chunk;
//   continue  N MiB of "100 Continue" interim answers, then a small answer.
// For each it prints the longest gap between ticks of a 2 ms timer on that
// thread while the reply ran (stall_ms), the reply's whole time, the number
// of ticks, and how the reply ended.
//
//   bench_hostileanswer [LIBPAVLINK] [chunks|continue]...
//
// LIBPAVLINK defaults to the build's libpavlink.so; pass another build's to
// compare. LUMO_BENCH_SIZES (say "1,2") picks the sizes in MiB.
#include "pavlink/pavlink.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QLibrary>
#include <QtCore/QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray oneByteChunks(int mib)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n";
    const int chunks = mib * 1024 * 1024;
    QByteArray answer;
    answer.reserve(head.size() + chunks * 6 + 5);
    answer += head;
    for (int i = 0; i < chunks; ++i) {
        answer += "1\r\n";
        answer += char('a' + i % 26);
        answer += "\r\n";
    }
    answer += "0\r\n\r\n";
    return answer;
}

QByteArray continueFlood(int mib)
{
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const qint64 bytes = qint64(mib) * 1024 * 1024;
    QByteArray answer;
    answer.reserve(int(bytes) + 64);
    while (answer.size() < bytes)
        answer += interim;
    answer += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return answer;
}

// Answers one connection with `answer` once its request is in, as fast as
// the socket takes it, then closes.
class Server
{
public:
    Server()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Server() { ::close(m_listener); }

    int port() const { return m_port; }

    std::thread answerOnce(QByteArray answer)
    {
        return std::thread([this, answer] {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            // The request's head and its two-byte body.
            for (;;) {
                const size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos && request.size() >= end + 4 + 2)
                    break;
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
            }
            qint64 sent = 0;
            while (sent < answer.size()) {
                const ssize_t put = ::send(connection, answer.constData() + sent,
                                           size_t(answer.size() - sent), MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += put;
            }
            ::shutdown(connection, SHUT_WR);
            // Until the client has closed its end.
            while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(connection);
        });
    }

private:
    int m_listener = -1;
    int m_port = 0;
};

struct Run
{
    qint64 stallMs = 0;
    qint64 totalMs = 0;
    int ticks = 0;
    int error = -1;
    int status = 0;
    int bodySize = 0;
};

Run runOne(AiNetworkManager *manager, Server &server, const QByteArray &answer)
{
    std::thread serving = server.answerOnce(answer);
    Run run;
    QObject owner;
    QEventLoop loop;
    bool done = false;
    AiNetworkRequest *request
        = manager->createRequest(QStringLiteral("http://127.0.0.1:%1/v1/reflow").arg(server.port()));
    request->setMethod(pavlink::MethodPost);
    request->setBody("{}", QStringLiteral("application/json"));

    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(2);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        run.stallMs = qMax(run.stallMs, sinceTick.restart());
        ++run.ticks;
    });
    clock.start();
    sinceTick.start();
    ticker.start();
    manager->send(request, &owner, [&](INetworkReply *reply) {
        run.error = reply->error();
        run.status = reply->httpStatus();
        run.bodySize = reply->readAll().size();
        done = true;
        loop.quit();
    });
    if (!done)
        loop.exec();
    run.stallMs = qMax(run.stallMs, sinceTick.elapsed());
    run.totalMs = clock.elapsed();
    ticker.stop();
    serving.join();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString path = QStringLiteral(LUMO_BUILD_LIB_DIR "/libpavlink.so");
    QStringList cases;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("chunks") || argument == QLatin1String("continue"))
            cases.append(argument);
        else
            path = argument;
    }
    if (cases.isEmpty())
        cases = QStringList { QStringLiteral("chunks"), QStringLiteral("continue") };

    QLibrary module(path);
    if (!module.load()) {
        std::fprintf(stderr, "%s\n", qPrintable(module.errorString()));
        return 1;
    }
    auto create = reinterpret_cast<PavlinkCreateNetworkManager>(module.resolve("createNetworkManager"));
    AiNetworkManager *manager = nullptr;
    if (create)
        create(QString(), QString(), QString(), QString(), &manager);
    if (!manager) {
        std::fprintf(stderr, "no network manager in %s\n", qPrintable(path));
        return 1;
    }

    const QByteArray sizesSetting = qgetenv("LUMO_BENCH_SIZES");
    Server server;
    std::printf("%-9s %6s %10s %10s %7s %6s %7s %10s\n", "case", "MiB", "stall_ms", "total_ms",
                "ticks", "error", "status", "body");
    for (const QString &kind : qAsConst(cases)) {
        const bool chunks = kind == QLatin1String("chunks");
        QList<int> sizes = chunks ? QList<int> { 1, 2, 4, 8 } : QList<int> { 2, 4, 8, 16 };
        if (!sizesSetting.isEmpty()) {
            sizes.clear();
            for (const QByteArray &size : sizesSetting.split(','))
                sizes.append(size.toInt());
        }
        for (const int mib : qAsConst(sizes)) {
            const QByteArray answer = chunks ? oneByteChunks(mib) : continueFlood(mib);
            const Run run = runOne(manager, server, answer);
            std::printf("%-9s %6d %10lld %10lld %7d %6d %7d %10d\n", qPrintable(kind), mib,
                        run.stallMs, run.totalMs, run.ticks, run.error, run.status, run.bodySize);
            std::fflush(stdout);
        }
    }
    manager->release();
    return 0;
}
