/*
 * Plays the upload endpoint, the gateway and the result download over one HTTP fixture. The
 * constructor registers the routes and then publishes their URLs through the environment, so it
 * has to run before the client reads those settings. Tests replace the two stored answers at any
 * time, while the handlers copy them out on the server's threads; one mutex guards both.
 */
#include "reflowserver.h"

namespace lumotest {

ReflowServer::ReflowServer()
{
    m_http.post("/upload", [this](const RecordedRequest &) {
        // Atomic because uploads may arrive on several threads; keeping the incremented value
        // gives each its own number, so the first is told /files/1.pdf.
        const int n = ++m_uploads;
        const QString stored = m_http.url(QStringLiteral("/files/%1.pdf").arg(n));
        return HttpAnswer::text(200, QStringLiteral("{\"url\":\"%1\"}").arg(stored).toUtf8());
    });
    // Routes run on the server's threads; the answers are read under the lock.
    m_http.post("/v1/reflow", [this](const RecordedRequest &) { return gatewayAnswer(); });
    m_http.get(resultPath().toUtf8(), [this](const RecordedRequest &) { return downloadAnswer(); });
    qputenv("LUMO_AI_UPLOAD_ENDPOINT", m_http.url(QStringLiteral("/upload")).toUtf8());
    qputenv("LUMO_AI_GATEWAY_ENDPOINT", m_http.url(QStringLiteral("/v1/reflow")).toUtf8());
}

void ReflowServer::setGatewayAnswer(const HttpAnswer &answer)
{
    QMutexLocker lock(&m_mutex);
    m_gateway = answer;
}

void ReflowServer::setDownloadAnswer(const HttpAnswer &answer)
{
    QMutexLocker lock(&m_mutex);
    m_download = answer;
}

HttpAnswer ReflowServer::gatewayAnswer() const
{
    QMutexLocker lock(&m_mutex);
    return m_gateway;
}

HttpAnswer ReflowServer::downloadAnswer() const
{
    QMutexLocker lock(&m_mutex);
    return m_download;
}

QByteArray ReflowServer::successJson(const QByteArray &key) const
{
    return QStringLiteral("{\"code\":200,\"msg\":\"ok\",\"data\":{\"%1\":\"%2\"}}")
        .arg(QLatin1String(key), m_http.url(resultPath()))
        .toUtf8();
}

QByteArray ReflowServer::eventStream(const QByteArray &finalJson)
{
    // A blank line ends each event, so finalJson has to be a single line: a line break inside it
    // would cut the data field short.
    return QByteArrayLiteral("event:start\ndata:{\"code\":100,\"msg\":\"accepted\"}\n\n"
                             "event:progress\ndata:{\"code\":101,\"msg\":\"layout\"}\n\n"
                             "event:end\ndata:")
        + finalJson + "\n\n";
}

QByteArray ReflowServer::resultPdf(int size)
{
    QByteArray pdf = QByteArrayLiteral("%PDF-1.4\n% corrected page\n");
    // Reserved at once: appending a few bytes at a time would otherwise
    // reallocate the whole body each time under some allocators.
    pdf.reserve(size + 8);
    while (pdf.size() < size - 6) {
        pdf.append(QByteArray::number(pdf.size() % 97));
        pdf.append(' ');
    }
    // The filler can overshoot by a byte or two. Cutting to size - 6 leaves room for the six-byte
    // trailer, so 100 gives 94 + 6 bytes. Below 32 the cut reaches into the 26-byte header.
    pdf.truncate(size - 6);
    pdf += "\n%%EOF";
    return pdf;
}

void ReflowServer::answerWithSuccess(const QByteArray &pdf)
{
    HttpAnswer gateway = HttpAnswer::text(200, eventStream(successJson()));
    gateway.contentType = "text/event-stream";
    // The two answers are stored under separate locks, so call this before the client starts its
    // request.
    setGatewayAnswer(gateway);
    HttpAnswer download = HttpAnswer::text(200, pdf);
    download.contentType = "application/pdf";
    setDownloadAnswer(download);
}

void ReflowServer::clearRequests()
{
    m_http.clearRequests();
    // Numbering restarts too: the next upload is /files/1.pdf again.
    m_uploads = 0;
}

} // namespace lumotest
