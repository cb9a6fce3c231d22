// What the tests of lumo-gateway send it and read back, byte for byte: the
// conversions between Qt's and cpp-httplib's strings, the digest a stored
// file is named by, one text run of a reflow request, and a raw loopback
// connection for clients that misbehave.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace gatewaywire {

inline QString sha1Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

inline std::string toStd(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

inline QByteArray fromStd(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

// One run of the block's new text in the editor's plain style.
inline QJsonObject runJson(const QString &content)
{
    return QJsonObject { { QStringLiteral("content"), content },
                         { QStringLiteral("font"), QStringLiteral("DejaVuSans") },
                         { QStringLiteral("font_size"), QStringLiteral("12.0") },
                         { QStringLiteral("italic"), false },
                         { QStringLiteral("bold"), false },
                         { QStringLiteral("color"), QStringLiteral("#000000") },
                         { QStringLiteral("underline"), false },
                         { QStringLiteral("strikethrough"), false },
                         { QStringLiteral("superscript"), false },
                         { QStringLiteral("subscript"), false },
                         { QStringLiteral("align"), QStringLiteral("left") },
                         { QStringLiteral("first_line_indent"), 0 },
                         { QStringLiteral("line_indent"), 0 },
                         { QStringLiteral("leading"), 0 } };
}

// A raw connection to 127.0.0.1:port, or -1.
inline int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace gatewaywire
