// Memory the add-on keeps for a hostile gateway reply: a 20 MB event stream
// whose decisive data line repeats one key over and over. "qt" reads the
// stream the way the add-on used to (the whole body, the last data line
// through QJsonDocument); "addon" feeds it in 64 KiB pieces through the
// EventStreamTail and parseEventStream, as the worker does now. Each mode
// reads the reply five times, as five sessions would, and prints the
// resident set after each and the peak.
//
//   build/bin/bench_replymemory qt|addon|none [megabytes]
#include "service/eventstream.h"
#include "service/replies.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace {

long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * 4 : -1;
}

long peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QByteArray hostileReply(int megabytes)
{
    QByteArray body = QByteArrayLiteral("event:end\ndata:{\"code\":200");
    const QByteArray pair = QByteArrayLiteral(",\"k\":\"") + QByteArray(1000, 'x') + '"';
    while (body.size() < megabytes * 1024 * 1024)
        body += pair;
    body += QByteArrayLiteral(",\"data\":{\"url\":\"http://127.0.0.1:9/r.pdf\"}}\n\n");
    return body;
}

} // namespace

int main(int argc, char **argv)
{
    const bool qtMode = argc > 1 && std::strcmp(argv[1], "qt") == 0;
    // "none" only makes the replies: the floor both other modes share.
    const bool noneMode = argc > 1 && std::strcmp(argv[1], "none") == 0;
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 20;
    std::printf("mode %s, reply %d MB, start: resident %ld KiB\n",
                noneMode ? "none" : qtMode ? "qt" : "addon",
                megabytes, residentKiB());
    int codeSum = 0;
    for (int session = 1; session <= 5; ++session) {
        {
            // The reply arrives; each session gets its own copy, as from the network.
            QByteArray reply = hostileReply(megabytes);
            if (noneMode) {
                codeSum += reply.size() > 0;
            } else if (qtMode) {
                const int at = reply.lastIndexOf("data:");
                const QJsonDocument document = QJsonDocument::fromJson(reply.mid(at + 5).trimmed());
                codeSum += document.object().value(QLatin1String("code")).toInt(-1);
            } else {
                lumoai::EventStreamTail tail(lumoai::maxStreamTailBytes);
                for (int at = 0; at < reply.size(); at += 64 * 1024)
                    tail.append(reply.mid(at, 64 * 1024));
                reply.clear();
                reply.squeeze();
                codeSum += lumoai::interpretGatewayReply(0, 200, tail).proceed ? 1 : 0;
            }
        }
        std::printf("after session %d: resident %ld KiB\n", session, residentKiB());
    }
    std::printf("peak %ld KiB (check %d)\n", peakKiB(), codeSum);
    return 0;
}
