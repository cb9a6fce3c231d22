#include "options.h"

#include <QtCore/QRegularExpression>

namespace lumogw {

bool parseListen(const QString &value, QString *host, int *port)
{
    static const QRegularExpression form(
        QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([A-Za-z0-9.-]*)):([0-9]{1,5})$"));
    const QRegularExpressionMatch match = form.match(value.trimmed());
    if (!match.hasMatch())
        return false;
    const int number = match.captured(3).toInt();
    if (number > 65535)
        return false;
    QString name = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    if (name.isEmpty())
        name = QStringLiteral("127.0.0.1");
    *host = name;
    *port = number;
    return true;
}

} // namespace lumogw
