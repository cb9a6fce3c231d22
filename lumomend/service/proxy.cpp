// Proxy settings of KAiReflowWorker, read from the environment.
//
// The user and password never leave these fields and the proxy object handed
// to the network manager: no log line, message or event carries them.
#include "worker/worker.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace lumoai {

namespace {

QString proxyFromEnvironment()
{
    static const char *const names[]
        = { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" };
    for (const char *name : names) {
        const QString value = QString::fromLocal8Bit(qgetenv(name));
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

} // namespace

void KAiReflowWorker::readProxySettings()
{
    if (!m_proxyHost.isEmpty() && m_proxyPort > 0)
        return;
    QString value = proxyFromEnvironment();
    if (value.isEmpty())
        return;

    if (value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        value.remove(0, 7);
    else if (value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        value.remove(0, 8);

    QString hostPart = value;
    const int at = value.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString credentials = value.left(at);
        const int colon = credentials.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            m_proxyUser = credentials.left(colon);
            m_proxyPassword = credentials.mid(colon + 1);
        }
        hostPart = value.mid(at + 1);
    }

    const int colon = hostPart.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return;
    m_proxyHost = hostPart.left(colon);
    bool ok = false;
    const int port = hostPart.mid(colon + 1).toInt(&ok, 10);
    // Out of range counts like a port that is not a number: no proxy.
    m_proxyPort = ok && port <= 65535 ? port : 0;
}

QNetworkProxy KAiReflowWorker::makeProxy() const
{
    if (m_proxyHost.isEmpty() || m_proxyPort < 1)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QNetworkProxy proxy(QNetworkProxy::HttpProxy);
    proxy.setHostName(m_proxyHost);
    proxy.setPort(static_cast<quint16>(m_proxyPort));
    if (!m_proxyUser.isEmpty())
        proxy.setUser(m_proxyUser);
    if (!m_proxyPassword.isEmpty())
        proxy.setPassword(m_proxyPassword);
    return proxy;
}

} // namespace lumoai
