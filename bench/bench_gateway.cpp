// lumo-gateway under load, on loopback: a real service (the program, in a
// child process) re-lays out the same block again and again for 1, 8 and 32
// concurrent clients; and one client on one kept-alive connection, where
// each small write of an answer can wait for the client's delayed ACK.
//
//   build/bin/bench_gateway [--gateway PATH] [--requests N] [--clients 1,8,32]
//
// Each concurrent client makes its requests one after the other, each on a
// new connection (so the listen backlog counts); the run is bounded by the
// number of requests and by 120 s. Printed per level: requests per second,
// p50/p99 latency, the slowest connect, how many connects took 900 ms or
// more (the kernel's SYN retry when the backlog is full), the service's
// resident memory after the level and its peak; and the throughput ratio to
// one client, measured in the same run. Every figure carries the cores it ran
// on: the affinity of the bench and of the service (a child, so it inherits
// the mask: `taskset -c 0,1 bench_gateway` pins both) and the load average.
#include <httplib.h>

#include "cores.h"
#include "procmemory.h"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QPageLayout>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A Letter page: a heading, the block, a neighbour below it.
QByteArray page(const QString &block)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    writer.setPageLayout(
        QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    painter.setFont(font);
    painter.drawText(QRectF(72, 50, 468, 20), QStringLiteral("Annual report"));
    painter.drawText(QRectF(72, 100, 228, 60), Qt::TextWordWrap, block);
    painter.drawText(QRectF(72, 140, 228, 60), Qt::TextWordWrap,
                     QStringLiteral("Costs fell in the second half, and margins held steady."));
    painter.end();
    return bytes;
}

struct Child
{
    pid_t pid = -1;
    int port = 0;
};

// Printed at the end of every figure's line: the mask of the clients and of
// the service can differ when one of them was pinned alone.
std::string coresOf(const Child &child)
{
    return lumobench::coresNote() + ", service " + std::to_string(lumobench::usableCores(child.pid))
        + "  " + lumobench::loadNote();
}

Child startGateway(const std::string &path)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2); // one line per request: not wanted here
        close(out[0]);
        close(out[1]);
        execl(path.c_str(), path.c_str(), "--listen", "127.0.0.1:0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    const size_t colon = line.rfind(':');
    child.port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    // Standard output is not read further; the service writes two lines.
    return child;
}

std::string upload(int port, const QByteArray &pdf)
{
    httplib::Client c("127.0.0.1", port);
    const std::string sha
        = QCryptographicHash::hash(pdf, QCryptographicHash::Sha1).toHex().toStdString();
    httplib::MultipartFormDataItems items {
        { "fsha", sha, "", "" },
        { "file", std::string(pdf.constData(), size_t(pdf.size())), "page.pdf", "application/pdf" }
    };
    const auto res = c.Post("/upload", items);
    if (!res || res->status != 200)
        return std::string();
    return QJsonDocument::fromJson(QByteArray::fromStdString(res->body))
        .object()
        .value(QStringLiteral("url"))
        .toString()
        .toStdString();
}

std::string reflowBody(const std::string &pre, const std::string &post)
{
    const auto run = [](const QString &text) {
        return QJsonObject { { QStringLiteral("content"), text },
                             { QStringLiteral("font"), QStringLiteral("DejaVuSans") },
                             { QStringLiteral("font_size"), QStringLiteral("12.0") } };
    };
    const QJsonObject record {
        { QStringLiteral("index"), 0 },
        { QStringLiteral("bbox"), QJsonArray { 72, 100, 300, 130 } },
        { QStringLiteral("new_bbox"), QJsonArray { 72, 100, 300, 160 } },
        { QStringLiteral("ori_texts"),
          QJsonArray { run(QStringLiteral("Quarterly results were strong.")) } },
        { QStringLiteral("new_texts"),
          QJsonArray { run(QStringLiteral("Quarterly results were strong, and revenue grew in "
                                          "every region we serve.")) } },
    };
    const QJsonObject body { { QStringLiteral("pdf_url"), QString::fromStdString(pre) },
                             { QStringLiteral("pdf_saved_url"), QString::fromStdString(post) },
                             { QStringLiteral("modify"), QJsonArray { record } } };
    return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

const char *const gatewayHeaders = "Client-Request-Id: bench\r\n"
                                   "AI-Gateway-Product-Name: bench\r\n"
                                   "AI-Gateway-Intention-Code: zuv_pdf_ai_fix\r\n"
                                   "AI-Gateway-Audit-From: bench\r\n";

struct Sample
{
    double connectMs = 0;
    double totalMs = 0;
    bool ok = false;
    std::string url; // of the result: the same request must give the same bytes
};

// One request on a new connection, read to the end (Connection: close).
Sample request(int port, const std::string &body)
{
    Sample sample;
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout { 30, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    sample.connectMs = msSince(start);
    if (connected) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::string message = "POST /v1/reflow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nConnection: close\r\n"
            + std::string(gatewayHeaders) + "Content-Length: " + std::to_string(body.size())
            + "\r\n\r\n" + body;
        std::string answer;
        if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size())) {
            char buffer[16384];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, size_t(n));
        }
        sample.ok = answer.find("\"code\":200,") != std::string::npos;
        if (!sample.ok) {
            static std::atomic<int> shown { 0 };
            if (shown++ < 3)
                std::fprintf(stderr, "bench_gateway: a request failed: %s\n",
                             answer.substr(0, 400).c_str());
        }
        const size_t at = answer.find("/files/", answer.find("event:end"));
        if (at != std::string::npos)
            sample.url = answer.substr(at, 51);
    }
    close(fd);
    sample.totalMs = msSince(start);
    return sample;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

struct Level
{
    int clients = 0;
    double perSecond = 0;
};

Level runLevel(const Child &child, const std::string &body, int clients, int total)
{
    const int each = std::max(1, total / clients);
    std::vector<std::vector<Sample>> samples(static_cast<size_t>(clients));
    const auto start = Clock::now();
    const auto bound = start + std::chrono::seconds(120);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < each && Clock::now() < bound; ++r)
                samples[size_t(i)].push_back(request(child.port, body));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const double wallMs = msSince(start);
    std::vector<double> latencies;
    double slowestConnect = 0;
    int retries = 0;
    int failed = 0;
    std::set<std::string> results;
    for (const auto &list : samples) {
        for (const Sample &s : list) {
            results.insert(s.url);
            latencies.push_back(s.totalMs);
            slowestConnect = std::max(slowestConnect, s.connectMs);
            retries += s.connectMs >= 900 ? 1 : 0;
            failed += s.ok ? 0 : 1;
        }
    }
    Level level;
    level.clients = clients;
    level.perSecond = double(latencies.size()) / (wallMs / 1000);
    std::printf("%3d clients  %4zu requests  %7.1f req/s  p50 %7.1f ms  p99 %7.1f ms  "
                "slowest connect %7.1f ms  connects >= 900 ms: %d  failed: %d  "
                "distinct results: %zu  RSS %ld MiB (peak %ld MiB)  %s\n",
                clients, latencies.size(), level.perSecond, percentile(latencies, 0.5),
                percentile(latencies, 0.99), slowestConnect, retries, failed, results.size(),
                lumobench::statusKib(child.pid, "VmRSS:") / 1024,
                lumobench::statusKib(child.pid, "VmHWM:") / 1024, coresOf(child).c_str());
    std::fflush(stdout);
    return level;
}

// One client, one kept-alive connection, requests one after the other:
// the reflow alone, a file alone, and a whole fix as the add-on makes it
// (two uploads, the reflow, the download of the result).
void runKeptAlive(const Child &child, const std::string &body, const std::string &file, int count,
                  const QByteArray &prePdf, const QByteArray &postPdf)
{
    httplib::Client c("127.0.0.1", child.port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true); // only the service's own writes are measured
    c.set_read_timeout(30);
    httplib::Headers headers { { "Client-Request-Id", "bench" },
                               { "AI-Gateway-Product-Name", "bench" },
                               { "AI-Gateway-Intention-Code", "zuv_pdf_ai_fix" },
                               { "AI-Gateway-Audit-From", "bench" } };
    const std::string path = file.substr(file.find("/files/"));
    for (const bool reflow : { true, false }) {
        std::vector<double> latencies;
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            const auto res = reflow ? c.Post("/v1/reflow", headers, body, "application/json")
                                    : c.Get(path.c_str());
            if (res && res->status == 200)
                latencies.push_back(msSince(start));
        }
        std::printf("kept-alive  %-15s %3zu times  p50 %7.1f ms  p99 %7.1f ms  %s\n",
                    reflow ? "POST /v1/reflow" : "GET /files/", latencies.size(),
                    percentile(latencies, 0.5), percentile(latencies, 0.99),
                    coresOf(child).c_str());
    }
    const auto form = [](const QByteArray &pdf) {
        return httplib::MultipartFormDataItems {
            { "fsha", QCryptographicHash::hash(pdf, QCryptographicHash::Sha1).toHex().toStdString(),
              "", "" },
            { "file", std::string(pdf.constData(), size_t(pdf.size())), "page.pdf",
              "application/pdf" }
        };
    };
    std::vector<double> fixes;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const auto a = c.Post("/upload", form(prePdf));
        const auto b = c.Post("/upload", form(postPdf));
        const auto r = c.Post("/v1/reflow", headers, body, "application/json");
        if (!a || !b || !r || r->status != 200)
            continue;
        const size_t at = r->body.find("/files/", r->body.find("event:end"));
        const auto d = c.Get(r->body.substr(at, 51).c_str());
        if (d && d->status == 200)
            fixes.push_back(msSince(start));
    }
    std::printf("kept-alive  %-15s %3zu times  p50 %7.1f ms  p99 %7.1f ms  %s\n", "whole fix",
                fixes.size(), percentile(fixes, 0.5), percentile(fixes, 0.99),
                coresOf(child).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    signal(SIGPIPE, SIG_IGN);
    QGuiApplication app(argc, argv);
    std::string gateway = QCoreApplication::applicationDirPath().toStdString() + "/lumo-gateway";
    int total = 96;
    std::vector<int> levels { 1, 8, 32 };
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--gateway") == 0) {
            gateway = argv[++i];
        } else if (std::strcmp(argv[i], "--requests") == 0) {
            total = std::max(32, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--clients") == 0) {
            // The concurrent levels, e.g. 1,2,8 for a 2-core machine.
            levels.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ','))
                if (std::atoi(item.c_str()) > 0)
                    levels.push_back(std::atoi(item.c_str()));
            if (levels.empty()) {
                std::fprintf(stderr, "bench_gateway: --clients wants a list such as 1,2,8\n");
                return 2;
            }
        }
    }
    const Child child = startGateway(gateway);
    if (child.port <= 0) {
        std::fprintf(stderr, "bench_gateway: %s did not start\n", gateway.c_str());
        return 1;
    }
    const QByteArray prePdf = page(QStringLiteral("Quarterly results were strong."));
    const QByteArray postPdf = page(QStringLiteral(
        "Quarterly results were strong, and revenue grew in every region we serve."));
    const std::string pre = upload(child.port, prePdf);
    const std::string post = upload(child.port, postPdf);
    if (pre.empty() || post.empty()) {
        std::fprintf(stderr, "bench_gateway: the uploads failed\n");
        kill(child.pid, SIGTERM);
        return 1;
    }
    const std::string body = reflowBody(pre, post);
    std::printf("lumo-gateway %s, %s\n", gateway.c_str(), coresOf(child).c_str());
    runKeptAlive(child, body, pre, 20, prePdf, postPdf);
    request(child.port, body); // warm caches: fonts, the first layout
    // One client alone makes a quarter of the requests: it is the slowest.
    std::vector<Level> measured;
    for (const int clients : levels)
        measured.push_back(runLevel(child, body, clients, clients == 1 ? total / 4 : total));
    const auto one = std::find_if(measured.begin(), measured.end(),
                                  [](const Level &level) { return level.clients == 1; });
    if (one != measured.end() && one->perSecond > 0) {
        std::printf("throughput ratio to 1 client:");
        const char *separator = " ";
        for (const Level &level : measured) {
            if (level.clients == 1)
                continue;
            std::printf("%s%d clients %.2fx", separator, level.clients,
                        level.perSecond / one->perSecond);
            separator = ", ";
        }
        std::printf("  %s\n", coresOf(child).c_str());
    }
    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return 0;
}
