// lumo-gateway: the reference AI service of the reflow add-on. See README.md.
#include "options.h"
#include "server.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtGui/QGuiApplication>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

int main(int argc, char **argv)
{
    // A service draws text but shows no window.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // The signals that stop the service are taken by one thread that waits
    // for them; every other thread, started later, inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // glibc gives each of the connection threads a malloc arena of its own
    // (up to eight per core), and an arena keeps what it once held: a few
    // arenas shared by the threads hold far less. The server gives memory
    // back after large requests (malloc_trim).
    mallopt(M_ARENA_MAX, 4);

    QGuiApplication app(argc, argv);
    // Qt takes the user's locale for the C library too, and with it a
    // decimal comma (de_DE): PDF numbers, read by qpdf and written by the
    // drawing, always have a point.
    std::setlocale(LC_NUMERIC, "C");
    QCoreApplication::setApplicationName(QStringLiteral("lumo-gateway"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reference AI service of the lumomend reflow add-on: upload store, reflow gateway with "
        "an event-stream answer, and a real re-layout of the edited block."));
    parser.addHelpOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1:8790; "
                                                   "port 0 picks a free port)."),
                                    QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:8790"));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"),
                                     QStringLiteral("Directory for uploads and results (default: a "
                                                    "temporary directory, removed on exit)."),
                                     QStringLiteral("DIR"));
    const QCommandLineOption maxUpload(
        QStringLiteral("max-upload-mb"),
        QStringLiteral("Largest upload accepted, in MiB (default 64)."), QStringLiteral("N"),
        QStringLiteral("64"));
    const QCommandLineOption latency(QStringLiteral("latency-ms"),
                                     QStringLiteral("Delay before each reflow answer, in ms "
                                                    "(default 0)."),
                                     QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption storeLimit(
        QStringLiteral("store-limit-mib"),
        QStringLiteral("Most that the stored files may hold together, in MiB (default 1024); "
                       "an upload past it is refused with 507."),
        QStringLiteral("N"), QStringLiteral("1024"));
    const QCommandLineOption storeExpiry(
        QStringLiteral("store-expiry-minutes"),
        QStringLiteral("How long a stored file is kept after it was last stored, in minutes "
                       "(default 60; 0 keeps files for ever)."),
        QStringLiteral("N"), QStringLiteral("60"));
    const QCommandLineOption stopGrace(
        QStringLiteral("stop-grace-ms"),
        QStringLiteral("On SIGTERM, how long the requests under way have to finish before a "
                       "reflow ends its stream with 503, in ms (default 5000)."),
        QStringLiteral("MS"), QStringLiteral("5000"));
    const QCommandLineOption publicBase(
        QStringLiteral("public-base-url"),
        QStringLiteral("The URL under which clients reach the service, e.g. a load balancer's "
                       "(http://HOST[:PORT] or https://HOST[:PORT]); the URLs the service "
                       "writes begin with it (default: the instance's own address)."),
        QStringLiteral("URL"));
    parser.addOptions(
        { listen, dataDir, maxUpload, latency, storeLimit, storeExpiry, stopGrace, publicBase });
    parser.process(app);

    lumogw::GatewayOptions options;
    if (!lumogw::parseListen(parser.value(listen), &options.host, &options.port)) {
        std::fprintf(stderr, "lumo-gateway: --listen expects HOST:PORT, not \"%s\"\n",
                     qPrintable(parser.value(listen)));
        return 2;
    }
    bool ok = false;
    const qint64 megabytes = parser.value(maxUpload).toLongLong(&ok);
    if (!ok || megabytes < 1 || megabytes > 4096) {
        std::fprintf(stderr, "lumo-gateway: --max-upload-mb expects a number from 1 to 4096\n");
        return 2;
    }
    options.maxUploadBytes = megabytes << 20;
    options.latencyMs = parser.value(latency).toInt(&ok);
    if (!ok || options.latencyMs < 0 || options.latencyMs > 600000) {
        std::fprintf(stderr, "lumo-gateway: --latency-ms expects a number from 0 to 600000\n");
        return 2;
    }
    options.dataDir = parser.value(dataDir);
    const qint64 storeMebibytes = parser.value(storeLimit).toLongLong(&ok);
    if (!ok || storeMebibytes < 1 || storeMebibytes > (qint64(1) << 30)) {
        std::fprintf(stderr, "lumo-gateway: --store-limit-mib expects a number from 1 to %lld\n",
                     (long long)(qint64(1) << 30));
        return 2;
    }
    options.storeLimitBytes = storeMebibytes << 20;
    const qint64 minutes = parser.value(storeExpiry).toLongLong(&ok);
    if (!ok || minutes < 0 || minutes > 525600) {
        std::fprintf(stderr,
                     "lumo-gateway: --store-expiry-minutes expects a number from 0 to 525600\n");
        return 2;
    }
    options.storeExpiryMs = minutes * 60 * 1000;
    options.stopGraceMs = parser.value(stopGrace).toInt(&ok);
    if (!ok || options.stopGraceMs < 0 || options.stopGraceMs > 600000) {
        std::fprintf(stderr, "lumo-gateway: --stop-grace-ms expects a number from 0 to 600000\n");
        return 2;
    }
    if (parser.isSet(publicBase)
        && !lumogw::parsePublicBaseUrl(parser.value(publicBase), &options.publicBaseUrl)) {
        std::fprintf(stderr,
                     "lumo-gateway: --public-base-url expects http://HOST[:PORT] or "
                     "https://HOST[:PORT], not \"%s\"\n",
                     qPrintable(parser.value(publicBase)));
        return 2;
    }
    // Connections that wait for their request cost a descriptor each: the
    // service may hold a thousand of them (GatewayOptions), more than the
    // usual soft limit leaves beside its files.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192
        && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max < 8192 ? files.rlim_max : 8192;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    lumogw::GatewayServer server(options);
    QString error;
    if (!server.listen(&error)) {
        std::fprintf(stderr, "lumo-gateway: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("lumo-gateway: listening on %s\n", qPrintable(server.baseUrl()));
    std::printf("lumo-gateway: data in %s\n",
                qPrintable(QDir::toNativeSeparators(server.dataDirectory())));
    std::fflush(stdout);

    std::thread waiter([&server, &stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    server.serve();
    // serve() also returns when listening fails; wake the waiter then.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    server.stop();
    std::printf("lumo-gateway: stopped\n");
    return 0;
}
