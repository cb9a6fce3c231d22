// KAiReflowWorker carries one reflow request from the host's page to a
// replaced page: page list and change record, export of the pages after and
// before the edit, two parallel uploads, the gateway request, the download of
// the corrected page and its replacement through the host.
//
// Outcome contract: finished(code, message) is emitted at most once per
// start(), always on the worker's thread, never from inside start() or
// cancel(). cancel() only marks the request; the next continuation that runs
// turns it into finished(-7, "Generation stopped").
//
// Codes: 0 replaced, 1 nothing to change, -1 local file or host callback
// failed, -3 upload failed, -4 network set-up or download failed, -5 the
// gateway answered with an error, -6 no result, -7 stopped.
#pragma once

#include "controller/aireflow.h"
#include "service/requestbody.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkProxy>

#include <atomic>
#include <vector>

class AiNetworkManager;
class INetworkReply;
class QFile;

namespace lumoai {

// The state of one upload.
struct AiReflowUploadSlot
{
    QString localPath; // the page file being uploaded; owned by the slot
    QString url; // returned by the endpoint; empty until the upload succeeded
    bool done = false;
    qint64 handle = 0; // outstanding request; 0 when none

    void reset() { *this = AiReflowUploadSlot {}; }
};

// The multipart form of one page upload; contentType, when given, receives
// the matching "multipart/form-data; boundary=..." value.
QByteArray buildMultipartBody(const QByteArray &fileData, const QString &fileName,
                              const QString &fsha, QString *contentType);

// The gateway headers of a request; "AI-Gateway-Uid" only while the host
// describes a signed-in user.
QMap<QString, QVariant> gatewayHeaders(const QString &requestId);

class KAiReflowWorker : public QObject
{
    Q_OBJECT
public:
    explicit KAiReflowWorker(QObject *parent = nullptr);
    ~KAiReflowWorker() override;

    void setExportCallback(AiReflowExportCallback callback);
    void setReplaceCallback(AiReflowReplaceCallback callback);
    void setPageCount(int count);
    void setPageSpan(int span);
    void setOpenPosition(const QString &position);
    void setFileIdentity(const QString &integrityCheckValue, const QString &cloudFileId);

    // Takes the request and posts the run; returns at once.
    void start(const AiReflowRequest &request);
    void cancel();
    bool pageReplaced() const { return m_pageReplaced.load(); }

    // Read-only views for the controller's logs and for tests.
    const std::vector<int> &pages() const { return m_pages; }
    const AiReflowModifyRecord &modifyRecord() const { return m_modify; }
    QString requestId() const { return m_requestId; }
    QString sessionId() const { return m_sessionId; }
    QString openPosition() const { return m_openPosition; }

Q_SIGNALS:
    void finished(int, const QString &);

private:
    void run();
    // Takes over a ready-made page file or has the host export one into
    // localPath. On failure every export file and localPath are gone.
    bool producePageFile(QString &readyMadePath, const char *kind, QString &localPath);
    void identify();

    void readProxySettings();
    QNetworkProxy makeProxy() const;

    bool upload(AiReflowUploadSlot &slot, const QString &path);
    void onUploadReply(AiReflowUploadSlot *slot, INetworkReply *reply);
    void failUpload(int code, const QString &message);
    void continueAfterUploads();
    void abortUploads();

    void startReflowRequest(const QString &preEditUrl, const QString &postEditUrl);
    void onGatewayReply(INetworkReply *reply);
    void download(const QString &url, const std::vector<int> &pages);
    void onDownloadFinished(INetworkReply *reply, const QSharedPointer<QFile> &file,
                            const QSharedPointer<bool> &writeError, const QString &resultPath,
                            const std::vector<int> &pages, const AiReflowReplaceCallback &replace);

    void deleteExportFiles();
    void deleteUploadFiles();
    void deleteResultFile();
    void abortOutstanding();
    void reportRequestResult(int code, const QString &message);
    // The fields of the request's usage events, from this worker's copies.
    QHash<QString, QString> requestEventFields() const;

    QString stoppedMessage() const;

    AiReflowExportCallback m_exportPages;
    AiReflowReplaceCallback m_replacePages;
    bool m_useFirstBlock = false;
    AiReflowPageBlock m_firstBlock;
    AiReflowPageBlock m_secondBlock;
    QString m_preEditPath;
    QString m_postEditPath;
    int m_pageCount = 0;
    int m_pageSpan = 3;
    std::vector<int> m_pages;
    AiNetworkManager *m_network = nullptr;
    std::atomic<bool> m_requestInFlight { false };
    std::atomic<bool> m_downloadStarted { false };
    AiReflowUploadSlot m_preUpload;
    AiReflowUploadSlot m_postUpload;
    bool m_uploadFailed = false;
    QString m_resultPath;
    AiReflowModifyRecord m_modify;
    QString m_proxyHost;
    int m_proxyPort = 0;
    QString m_proxyUser;
    QString m_proxyPassword;
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_pageReplaced { false };
    std::atomic<qint64> m_activeHandle { 0 };
    QString m_requestId;
    QString m_sessionId;
    QString m_trackId;
    QString m_actionId;
    QString m_openPosition = QStringLiteral("toast");
    QString m_integrityCheckValue;
    QString m_cloudFileId;
    qint64 m_requestStartMs = 0;
};

} // namespace lumoai
