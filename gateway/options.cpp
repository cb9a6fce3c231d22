/*
 * Turns two textual settings into checked values, matching each trimmed string against one
 * anchored pattern and writing the outputs only once every check has passed.
 */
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
    // The pattern allows at most five digits, so toInt cannot overflow; 99999 gets this far and is
    // refused below.
    const int number = match.captured(3).toInt();
    if (number > 65535)
        return false;
    // Group 1 holds a bracketed host without its brackets, so "[::1]:80" gives "::1".
    QString name = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    if (name.isEmpty())
        name = QStringLiteral("127.0.0.1");
    *host = name;
    *port = number;
    return true;
}

bool parsePublicBaseUrl(const QString &value, QString *normalized)
{
    static const QRegularExpression form(QStringLiteral(
        "^([Hh][Tt][Tt][Pp][Ss]?)://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)"
        "(?::([0-9]{1,5}))?/?$"));
    const QRegularExpressionMatch match = form.match(value.trimmed());
    if (!match.hasMatch())
        return false;
    if (!match.captured(3).isEmpty()) {
        const int number = match.captured(3).toInt();
        if (number < 1 || number > 65535)
            return false;
    }
    QString text = match.captured(1).toLower() + QStringLiteral("://") + match.captured(2).toLower();
    if (!match.captured(3).isEmpty())
        text += QLatin1Char(':') + QString::number(match.captured(3).toInt());
    *normalized = text;
    return true;
}

} // namespace lumogw
