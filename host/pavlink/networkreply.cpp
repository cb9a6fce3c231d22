/*
 * Fills the snapshot and tracks how much of it readAvailable() has handed out; readAll() neither
 * uses nor moves that position.
 */
#include "networkreply.h"

namespace pavlink {
namespace internal {

QByteArray NetworkReply::readAvailable()
{
    const QByteArray unread = m_data.mid(m_readPosition);
    m_readPosition = m_data.size();
    return unread;
}

void NetworkReply::setError(int error, const QString &errorString)
{
    m_error = error;
    m_errorString = errorString;
}

void NetworkReply::setData(const QByteArray &data)
{
    m_data = data;
    // Makes all the new bytes unread.
    m_readPosition = 0;
}

} // namespace internal
} // namespace pavlink
