// Peak memory of a whole fix whose result is small or large. The download
// streams the result to disk, so the peak should not grow with its size.
//
// A child process serves the upload endpoint, the gateway and the result,
// generating the result's bytes as it sends them, so that the server's own
// memory is not counted. The parent runs real workers through the network
// module against it.
#include "events/identifiers.h"
#include "worker/worker.h"

#include "nzolite/kcoreapplication.h"

#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTimer>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "procmemory.h"
#include "sizedresults.h"

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int g_port = 0;

[[noreturn]] void serve(int portPipe)
{
    httplib::Server server;
    server.Post("/upload", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"url":"http://127.0.0.1/stored.pdf"})", "application/json");
    });
    int port = 0;
    lumobench::addSizedResultRoutes(server, port);
    port = server.bind_to_any_port("127.0.0.1");
    if (write(portPipe, &port, sizeof port) != sizeof port)
        _exit(1);
    close(portPipe);
    server.listen_after_bind();
    _exit(0);
}


void BM_FixWithResultOfSize(benchmark::State &state)
{
    const qint64 size = state.range(0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(g_port);
    qputenv("LUMO_AI_UPLOAD_ENDPOINT", (base + QStringLiteral("/upload")).toUtf8());
    qputenv("LUMO_AI_GATEWAY_ENDPOINT",
            (base + QStringLiteral("/v1/reflow/") + QString::number(size)).toUtf8());

    long growthKb = 0;
    for (auto _ : state) {
        lumoai::KAiReflowWorker worker;
        worker.setPageCount(1);
        // The add-on takes a result of up to four times the larger page (at
        // least 64 MiB): the pages are a third of the result here, written
        // in slices so that they add nothing to the peak.
        worker.setExportCallback([size](std::vector<int> &, const std::wstring &path) {
            QFile file(QString::fromStdWString(path));
            if (!file.open(QIODevice::WriteOnly) || file.write("%PDF-1.4\n") != 9)
                return false;
            const QByteArray slice(64 * 1024, ' ');
            for (qint64 left = size / 3; left > 0; left -= slice.size()) {
                if (file.write(slice.constData(), std::min<qint64>(left, slice.size())) <= 0)
                    return false;
            }
            return file.write("%%EOF\n") == 6;
        });
        qint64 replacedSize = 0;
        worker.setReplaceCallback(
            [&replacedSize](const std::vector<int> &, const std::wstring &path) {
                replacedSize = QFile(QString::fromStdWString(path)).size();
                return true;
            });
        lumoai::AiReflowRequest request;
        request.firstBlock.pageIndex = 0;
        request.secondBlock.pageIndex = 0;
        request.secondBlock.bounds = { 1, 1, 100, 100 };
        int code = 999;
        QEventLoop loop;
        QObject::connect(&worker, &lumoai::KAiReflowWorker::finished, &loop,
                         [&](int c, const QString &) {
                             code = c;
                             loop.quit();
                         });
        lumobench::resetPeak();
        const long before = lumobench::ownStatusKib("VmRSS:");
        worker.start(request);
        loop.exec();
        growthKb = lumobench::ownStatusKib("VmHWM:") - before;
        if (code != 0 || replacedSize != size) {
            state.SkipWithError("the fix did not complete");
            break;
        }
    }
    state.counters["peak_rss_growth_MiB"] = double(growthKb) / 1024.0;
    state.SetBytesProcessed(state.iterations() * size);
}

} // namespace

int main(int argc, char **argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        serve(fds[1]);
    }
    close(fds[1]);
    if (read(fds[0], &g_port, sizeof g_port) != sizeof g_port)
        return 1;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    KCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("fix/result_1MiB", BM_FixWithResultOfSize)
        ->Arg(1 << 20)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fix/result_200MiB", BM_FixWithResultOfSize)
        ->Arg(200 << 20)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
