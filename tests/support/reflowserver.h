// The AI service as the add-on sees it, on the loopback fixture: the upload
// endpoint (stores nothing, answers with a URL per upload), the gateway with
// an answer the test sets, and the result file. Points the add-on's endpoint
// settings at itself.
#pragma once

#include "httpfixture.h"

#include <QtCore/QMutex>

#include <atomic>
#include <memory>

namespace lumotest {

class ReflowServer
{
public:
    ReflowServer();

    bool isListening() const { return m_http.isListening(); }
    HttpFixture &http() { return m_http; }
    QString url(const QString &path) const { return m_http.url(path); }

    // What the gateway and the result route answer from now on.
    void setGatewayAnswer(const HttpAnswer &answer);
    void setDownloadAnswer(const HttpAnswer &answer);

    // The path the result is served under.
    static QString resultPath() { return QStringLiteral("/results/fixed.pdf"); }
    // A final answer naming the result under the given key of "data".
    QByteArray successJson(const QByteArray &key = "url") const;
    // An event stream of a few progress events, then "event:end" and the
    // final JSON.
    static QByteArray eventStream(const QByteArray &finalJson);
    // A PDF-looking body of the given size.
    static QByteArray resultPdf(int size);

    // The gateway answers with a success naming the result, and the result
    // route serves `pdf`.
    void answerWithSuccess(const QByteArray &pdf);

    void clearRequests();

private:
    HttpAnswer gatewayAnswer() const;
    HttpAnswer downloadAnswer() const;

    HttpFixture m_http;
    std::atomic<int> m_uploads { 0 };
    mutable QMutex m_mutex;
    HttpAnswer m_gateway;
    HttpAnswer m_download;
};

} // namespace lumotest
