/*
 * Defines the add-on's logging categories and turns text from outside into one bounded line for
 * them, walking it character by character.
 */
#include "log.h"

namespace lumoai {
Q_LOGGING_CATEGORY(lcLumo, "lumomend")
Q_LOGGING_CATEGORY(lcLumoController, "lumomend.controller")
Q_LOGGING_CATEGORY(lcLumoWorker, "lumomend.worker")
Q_LOGGING_CATEGORY(lcLumoService, "lumomend.service")

QString escapedForLog(const QString &text, int maxChars)
{
    // The limit counts characters of the input, so the output may be longer: an escape turns one
    // character into two or more. A negative limit acts as zero, which leaves just the closing
    // note for non-empty text.
    const int shown = qMin(text.size(), qMax(0, maxChars));
    QString out;
    out.reserve(shown + 16);
    for (int i = 0; i < shown; ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            // C0 and C1 controls, and the line and paragraph separators.
            if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0)
                || c.unicode() == 0x2028 || c.unicode() == 0x2029)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    // With 250 characters and a limit of 200, the note reads "... (50 more)".
    if (shown < text.size())
        out += QStringLiteral("... (%1 more)").arg(text.size() - shown);
    return out;
}

} // namespace lumoai
