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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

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

} // namespace

class GatewayServer::Private
{
public:
    explicit Private(const GatewayOptions &o) : options(o) { }

    void setUp();
    void log(const QString &line);

    void handleUpload(const httplib::Request &req, httplib::Response &res);
    void handleFile(const httplib::Request &req, httplib::Response &res);
    void handleReflow(const httplib::Request &req, httplib::Response &res);
    void answerStreamError(httplib::Response &res, int code, const QString &message);

    // The authority under which clients reach the service.
    QString ownAuthority(const httplib::Request &req) const;
    QString hostHeaderAuthority(const httplib::Request &req) const;
    // The store's name for a URL of this service, or empty with the reason.
    QString nameFromUrl(const QString &url, const httplib::Request &req, QString *why) const;
    bool pause(int ms, httplib::DataSink &sink) const;

    GatewayOptions options;
    std::unique_ptr<QTemporaryDir> temporary;
    QString dataDir;
    std::unique_ptr<FileStore> store;
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> stopping { false };
    int port = -1;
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

QString GatewayServer::Private::nameFromUrl(const QString &url, const httplib::Request &req,
                                            QString *why) const
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("http") || parsed.host().isEmpty()) {
        *why = QStringLiteral("not an http URL of this service");
        return QString();
    }
    if (!parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) {
        *why = QStringLiteral("a URL of this service has no user, query or fragment");
        return QString();
    }
    const QString given = authority(parsed.host(QUrl::FullyEncoded), parsed.port(80));
    if (given != ownAuthority(req) && given != authority(options.host, port)
        && given != hostHeaderAuthority(req)) {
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
        if (stopping.load() || !sink.is_writable())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void GatewayServer::Private::handleUpload(const httplib::Request &req, httplib::Response &res)
{
    if (!req.is_multipart_form_data()) {
        refuse(res, 415,
               QStringLiteral("expected a multipart/form-data body with the fields \"fsha\" and "
                              "\"file\""));
        return;
    }
    if (!req.has_file("fsha")) {
        refuse(res, 400, QStringLiteral("missing the form field \"fsha\" (the SHA-1 of the file)"));
        return;
    }
    if (!req.has_file("file")) {
        refuse(res, 400, QStringLiteral("missing the form field \"file\" (the PDF)"));
        return;
    }
    const QString fsha = fromStd(req.get_file_value("fsha").content).trimmed().toLower();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
    if (!hex.match(fsha).hasMatch()) {
        refuse(res, 400,
               QStringLiteral("\"fsha\" must be the 40 hexadecimal digits of the file's SHA-1"));
        return;
    }
    const std::string &content = req.get_file_value("file").content;
    if (qint64(content.size()) > options.maxUploadBytes) {
        refuse(res, 413,
               QStringLiteral("the file is larger than the upload limit of %1")
                   .arg(mebibytes(options.maxUploadBytes)));
        return;
    }
    const QByteArray data(content.data(), int(content.size()));
    if (data.isEmpty()) {
        refuse(res, 400, QStringLiteral("the file is empty"));
        return;
    }
    const QString digest
        = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
    if (digest != fsha) {
        refuse(res, 400,
               QStringLiteral("\"fsha\" %1 does not match the file, whose SHA-1 is %2")
                   .arg(fsha, digest));
        return;
    }
    if (!data.left(1024).contains("%PDF-")) {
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
    const QString name = store->put(data, &error);
    if (name.isEmpty()) {
        refuse(res, 500, QStringLiteral("cannot store the file: %1").arg(error));
        return;
    }
    const QString url
        = QStringLiteral("http://") + ownAuthority(req) + QStringLiteral("/files/") + name;
    answerJson(res, 200,
               QJsonObject { { QStringLiteral("url"), url },
                             { QStringLiteral("msg"), QStringLiteral("stored") },
                             { QStringLiteral("pages"), document.pageCount() } });
}

void GatewayServer::Private::handleFile(const httplib::Request &req, httplib::Response &res)
{
    const QString name = req.matches.size() > 1 ? fromStd(req.matches[1].str()) : QString();
    const QByteArray data = FileStore::isWellFormedName(name) ? store->read(name) : QByteArray();
    if (data.isEmpty()) {
        refuse(res, 404, QStringLiteral("no such file"));
        return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(toStd(data), "application/pdf");
}

void GatewayServer::Private::answerStreamError(httplib::Response &res, int code,
                                               const QString &message)
{
    t_log.code = QString::number(code);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(event("end", code, message), "text/event-stream");
}

void GatewayServer::Private::handleReflow(const httplib::Request &req, httplib::Response &res)
{
    if (qint64(req.body.size()) > options.maxRequestBytes) {
        refuse(res, 413,
               QStringLiteral("the reflow request is larger than %1")
                   .arg(mebibytes(options.maxRequestBytes)));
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
    if (!parseReflowRequest(QByteArray(req.body.data(), int(req.body.size())), &request,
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

    const QString base = QStringLiteral("http://") + ownAuthority(req);
    const QString requestId = fromStd(req.get_header_value("Client-Request-Id"));
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, request, pre, post, sameFile = preName == postName, base,
         requestId](size_t, httplib::DataSink &sink) {
            const auto send
                = [&sink](const std::string &text) { return sink.write(text.data(), text.size()); };
            if (!send(event("start", CodeProgress, QStringLiteral("accepted"),
                            QJsonObject { { QStringLiteral("request_id"), requestId },
                                          { QStringLiteral("progress"), 0 } })))
                return false;
            if (options.latencyMs > 0 && !pause(options.latencyMs, sink))
                return false;
            // The stream is written outside cpp-httplib's routing, which
            // would otherwise catch what escapes: nothing may end the thread.
            RelayoutResult result;
            try {
                result = relayout(
                    pre, post, sameFile, request, [&send](int percent, const QString &stage) {
                        send(event("progress", CodeProgress, stage,
                                   QJsonObject { { QStringLiteral("progress"), percent } }));
                    });
            } catch (const std::exception &e) {
                result = RelayoutResult();
                result.code = CodeInternal;
                result.message
                    = QStringLiteral("internal error: %1").arg(QString::fromLocal8Bit(e.what()));
            }
            int code = result.code;
            QString message = result.message;
            QJsonObject data = result.details;
            if (code == CodeSuccess) {
                QString storeError;
                const QString name = store->put(result.pdf, &storeError);
                if (name.isEmpty()) {
                    code = CodeInternal;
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
    http.set_keep_alive_timeout(5);

    http.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        t_log = RequestLog();
        t_log.start = std::chrono::steady_clock::now();
        t_log.started = true;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_logger([this](const httplib::Request &req, const httplib::Response &res) {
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

    http.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
        const QString base = QStringLiteral("http://") + ownAuthority(req);
        answerJson(res, 200,
                   QJsonObject {
                       { QStringLiteral("service"), QStringLiteral("lumo-gateway") },
                       { QStringLiteral("upload"), QString(base + QStringLiteral("/upload")) },
                       { QStringLiteral("reflow"), QString(base + QStringLiteral("/v1/reflow")) },
                   });
    });
    http.Post("/upload", [this](const httplib::Request &req, httplib::Response &res) {
        handleUpload(req, res);
    });
    http.Get("/upload", methodNotAllowed("POST"));
    http.Get("/files/(.*)",
             [this](const httplib::Request &req, httplib::Response &res) { handleFile(req, res); });
    http.Post("/files/.*", methodNotAllowed("GET"));
    http.Post("/v1/reflow", [this](const httplib::Request &req, httplib::Response &res) {
        handleReflow(req, res);
    });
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
    d->store = std::make_unique<FileStore>(d->dataDir);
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
    d->thread = std::thread([this] { d->http.listen_after_bind(); });
}

void GatewayServer::serve()
{
    if (d->port > 0)
        d->http.listen_after_bind();
}

void GatewayServer::stop()
{
    d->stopping.store(true);
    if (d->port > 0)
        d->http.stop();
    if (d->thread.joinable())
        d->thread.join();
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
