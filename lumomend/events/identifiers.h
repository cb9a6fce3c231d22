// Session identifiers. They live as dynamic properties of the application
// object so that the controller, the worker and anything else in the process
// read the same values.
#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

namespace lumoai {

namespace props {
inline constexpr const char trackId[] = "lumo_ai_fix_track_id";
inline constexpr const char actionId[] = "lumo_ai_fix_action_id";
inline constexpr const char requestId[] = "lumo_ai_fix_request_id";
inline constexpr const char sessionId[] = "lumo_ai_fix_session_id";
inline constexpr const char requestSource[] = "lumo_ai_fix_request_source";
inline constexpr const char clickStartMs[] = "lumo_ai_fix_click_start_ms";
} // namespace props

// A fresh UUID as 32 lower-case hexadecimal digits.
QString newUuidText();

// Milliseconds since the epoch, the process suffix "_<host part>_" and the
// first 12 digits of a fresh UUID, e.g. 1734567890123_10.7_3f2a9c0d41b7.
QString newRequestIdentifier();

// The process suffix, computed once per process.
const QString &identifierProcessSuffix();

// The host part for a list of address texts in the order the system lists
// them with their loopback and protocol facts; exposed for tests.
struct IdentifierAddress
{
    QString text;
    bool loopback = false;
    bool ipv4 = false;
};
QString identifierHostPart(const QVector<IdentifierAddress> &addresses);

// The identifiers that join the usage events of one use, as one session took
// them when it started. A session keeps its own copy, so that events posted
// after a newer session began still carry the identifiers of their own.
struct SessionIdentifiers
{
    QString trackId;
    QString actionId;
    QString requestId;
    QString sessionId;
    QString requestSource;
    qint64 clickStartMs = 0;

    // The application properties now.
    static SessionIdentifiers fromApplication();
};

// Read and write the application object's identifier properties. Reading
// without an application object gives an empty string; writing does nothing.
QString appProperty(const char *name);
void setAppProperty(const char *name, const QVariant &value);

} // namespace lumoai
