#pragma once

#include "pavlink.h"

namespace pavlink {
namespace internal {

// What a callback is shown: a snapshot that owns its bytes, so that it stays
// valid whatever the callback does to the request or the manager.
//
// A data delivery shows the bytes that just arrived; a completion shows the
// outcome and, for a buffered request, the whole body. readAll() always
// returns all the bytes of the snapshot, readAvailable() those it has not
// returned yet.
class NetworkReply final : public INetworkReply
{
public:
    int error() const override { return m_error; }
    int httpStatus() const override { return m_httpStatus; }
    QByteArray readAll() override { return m_data; }
    QByteArray readAvailable() override;
    QString errorString() const override { return m_errorString; }

    void setHttpStatus(int status) { m_httpStatus = status; }
    void setError(int error, const QString &errorString);
    void setData(const QByteArray &data);

private:
    int m_error = 0;
    int m_httpStatus = 0;
    QString m_errorString;
    QByteArray m_data;
    int m_readPosition = 0;
};

} // namespace internal
} // namespace pavlink
