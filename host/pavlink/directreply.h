#pragma once

#include "answerparser.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>

class QTcpSocket;

namespace pavlink {
namespace internal {

// One HTTP/1.1 exchange: the reply of a request with a body, or of a GET or
// HEAD to a place the thread keeps a connection to.
//
// Qt's access manager writes a body after its headers and leaves Nagle's
// algorithm on, so on a connection the server answered before the body
// waits for a delayed ACK; it runs its transfers on a thread of its own, so
// every piece of a body crosses threads twice. Here the headers and the
// first piece of the body go out in one write on a socket with TCP_NODELAY,
// on the manager's thread.
//
// A gateway is often tens of milliseconds away, and a new connection costs a
// round trip, two with TLS. So connections are kept: after an answer read
// whole from a server that did not say close, with the whole request sent
// and nothing more on the wire, the connection goes to a small pool of the
// thread's, one per scheme, host, port and proxy, and the next exchange to
// the same place takes it (every manager of the thread shares it). Only a
// request whose body can be sent again from its start takes a kept
// connection: a server may close one it kept just as the request goes out,
// and such a request, failing before any byte of an answer, is sent once
// more on a new connection. New TLS connections offer the session of the
// last one to the same place, so the server may resume it.
//
// It is a QNetworkReply so that the manager treats it as it treats Qt's: it
// opens on the next turn of the event loop (or at once, through startNow(),
// still saying nothing inside that call), says readyRead() as body bytes
// arrive and finished() once, sets the status and headers before the first
// readyRead(), and reports:
// - NoError for an answer that arrived whole, whatever its status;
// - RemoteHostClosedError for an answer cut short, by its length or its
//   chunks, with the status that had arrived;
// - TimeoutError when nothing moved for the time-out;
// - OperationCanceledError after abort();
// - ProtocolFailure for an answer that is not HTTP/1.x;
// - the socket's failure otherwise (refused, TLS, proxy, ...).
//
// Proxies: a SOCKS5 proxy and, for https, an HTTP proxy (CONNECT) are the
// socket's business; for http an HTTP proxy gets the request in absolute
// form. A proxy that answers 407 gets its Basic credentials once, on a new
// connection with the body from its start, when it has them and the body
// can be sent again; otherwise the reply fails with
// ProxyAuthenticationRequiredError. TLS verifies the server against Qt's
// default configuration, as Qt's own replies do.
//
// A body device is read from where it stood when the reply was made, as the
// socket takes the bytes; the reply stops reading it once it has finished,
// so the device may go on to a reply that sends it again.
class DirectReply final : public QNetworkReply
{
public:
    struct Setup
    {
        QByteArray verb;
        QUrl url;
        // Checked names and values, Content-Type among them.
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QIODevice *device = nullptr;
        qint64 deviceSize = 0;
        // As the request had it; the application default is looked up here.
        QNetworkProxy proxy;
        // How long nothing may move before the reply times out; 0: no limit.
        qint64 timeoutMs = 0;
    };

    DirectReply(const Setup &setup, QObject *parent);
    ~DirectReply() override;

    // Whether the thread keeps an open connection to where a request to
    // `url` through `proxy` would go: a request without a body then goes on
    // it too, rather than on a connection of Qt's.
    static bool hasKeptConnection(const QUrl &url, const QNetworkProxy &proxy);

    // Starts the exchange inside the call rather than on the next turn of
    // the event loop: a kept connection is taken and the request handed to
    // it, or a new connection's connect begins, so that the request is on
    // its way before whatever else that turn holds (a window's first paint,
    // other posted work). Nothing is said inside the call: an end found
    // there (a refused connect, a body that cannot be read) is told on the
    // next turn, as it would have been without this call. Called once the
    // caller has connected to the reply; without it the reply starts on the
    // next turn.
    void startNow();

    void abort() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    enum class Phase { Idle, Connecting, Exchanging, Done };

    // The proxy a connection goes through, and how.
    struct Route
    {
        QNetworkProxy socketProxy;
        QNetworkProxy httpProxy;
        bool absoluteForm = false;
        // False when no proxy of a usable kind fits.
        bool usable = false;
    };
    static Route routeOf(const QUrl &url, const QNetworkProxy &proxy);
    static QString poolKeyOf(const QUrl &url, const Route &route);

    void start();
    // On a kept connection when `mayReuse` and one is there, else a new one.
    void connectSocket(bool mayReuse);
    void watchSocket();
    void dropSocket();
    // Gives the connection to the pool when it may carry another request.
    void releaseSocket();
    bool canSendAgain();
    // A kept connection failed before any answer: true when the request
    // started over on a new one.
    bool retryOnNewConnection();
    void onConnected();
    QByteArray requestHead() const;
    void pump();
    // Writes into the socket what the write-ahead has room for.
    void writeSome();
    // Has the kernel acknowledge what arrives without delay.
    void ackAtOnce();
    void onReadyRead();
    // Reads and parses at most readPerTurn bytes of the answer, and posts
    // another turn while the socket holds more.
    void readTurn();
    void postReadTurn();
    void onSocketError();
    void onDisconnected();
    // The connection has ended and all it brought is read.
    void endOfConnection();
    // Reads what has arrived; false when the reply has ended (or started
    // over).
    bool parse();
    // The head has arrived; false when it ends the reply or starts it over.
    bool takeHead();
    void takeBody(const QByteArray &bytes);
    bool retryWithProxyCredentials();
    void touch();
    void finish(NetworkError error, const QString &text);
    // The part of finish() that the reply's owner hears.
    void announceFinished(NetworkError error);
    qint64 socketPending() const;

    Setup m_setup;
    QTcpSocket *m_socket = nullptr;
    QTimer m_idle;
    Phase m_phase = Phase::Idle;
    // Inside startNow(): an end is told on the next turn.
    bool m_startingNow = false;

    // The route: where the socket connects and in which form the request
    // names its target.
    QNetworkProxy m_socketProxy;
    QNetworkProxy m_httpProxy;
    bool m_absoluteForm = false;
    bool m_proxyCredentialsSent = false;
    // Where kept connections of this route are found.
    QString m_poolKey;
    bool m_reused = false;
    bool m_retried = false;
    // The answer has come whole and the connection may carry another one.
    bool m_keepSocket = false;

    // Sending.
    qint64 m_deviceStart = 0;
    qint64 m_bodySent = 0;
    bool m_headSent = false;
    bool m_pumping = false;
    bool m_pumpPosted = false;

    // Receiving.
    AnswerParser m_parser;
    QByteArray m_body;
    qint64 m_bodyRead = 0;
    qint64 m_readBufferSize = 0;
    bool m_readPosted = false;
    bool m_socketClosed = false;
    bool m_answerStarted = false;
};

} // namespace internal
} // namespace pavlink
