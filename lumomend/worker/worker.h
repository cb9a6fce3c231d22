// KAiReflowWorker carries one reflow request from the host's page to a
// replaced page. It is a job: start() posts the work, and the work ends in
// exactly one finish(outcome, message), however it ends.
//
// The stages run in this order, one file each, and each hands the next its
// result: export (export.cpp) -> upload of both pages in parallel (upload.cpp)
// -> the gateway request (request.cpp) -> its event stream (stream.cpp) ->
// the download of the corrected page (download.cpp) -> its replacement
// through the host (replace.cpp).
//
// The worker lives on its thread (in the add-on, the GUI thread). What would
// hold that thread for long runs on pool threads and reports back to it: the
// page files' digests (but that of a small pre-edit page, which is quicker
// made here than fetched), the writing of the downloaded result, and the
// freeing of removed large files.
//
// Outcome contract: finished(outcome, message) is emitted at most once per
// start(), always on the worker's thread, never from inside start() or
// cancel(), and never from the destructor. cancel() only marks the request
// and aborts what is outstanding; the next continuation that runs (a posted
// run, an aborted request's completion, the return of a host callback) turns
// it into Outcome::Stopped, "Generation stopped".
#pragma once

#include "api/reflowtypes.h"
#include "events/identifiers.h"
#include "service/eventstream.h"
#include "service/multipartbody.h"
#include "service/outcome.h"
#include "service/proxy.h"
#include "service/requestbody.h"
#include "worker/filewriter.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class AiNetworkManager;
class INetworkReply;

namespace lumoai {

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
    // The identifiers of the session this request belongs to. Without them
    // the worker takes the application's (and makes up a missing request or
    // session id) when it runs.
    void setSessionIdentifiers(const SessionIdentifiers &ids);

    // Takes the request and posts the run; returns at once.
    void start(const AiReflowRequest &request);
    void cancel();
    bool pageReplaced() const { return m_pageReplaced.load(); }
    bool isFinished() const { return m_finished; }

    // Read-only views for the controller's logs and for tests.
    const std::vector<int> &pages() const { return m_pages; }
    const AiReflowModifyRecord &modifyRecord() const { return m_modify; }
    QString requestId() const { return m_ids.requestId; }
    QString sessionId() const { return m_ids.sessionId; }
    const SessionIdentifiers &sessionIdentifiers() const { return m_ids; }
    QString openPosition() const { return m_openPosition; }

Q_SIGNALS:
    // outcome is an Outcome value (outcomeCode()).
    void finished(int outcome, const QString &message);

private:
    // What each stage hands the next.
    struct ExportedPages
    {
        QString prePath;
        QString postPath;
        std::vector<int> pages;
    };
    struct UploadedPages
    {
        QString preUrl;
        QString postUrl;
        std::vector<int> pages;
    };
    struct ResultLocation
    {
        QString url;
        std::vector<int> pages;
    };
    struct DownloadedPage
    {
        QString path;
        std::vector<int> pages;
    };
    // How the download's transfer ended, taken from its reply.
    struct DownloadEnd
    {
        bool replied = false;
        int status = 0;
        int networkError = 0;
        QString networkMessage;
    };

    // One of the two parallel uploads: its page file is hashed (on a pool
    // thread unless it is small), then its form is sent, read from the file
    // as it goes out.
    struct UploadSlot
    {
        QString localPath; // the page file being uploaded; owned by the slot
        QString url; // returned by the endpoint; empty until the upload succeeded
        bool done = false;
        qint64 handle = 0; // outstanding request; 0 when none
        qint64 size = 0; // the file's size when the stage took it
        AiReflowHashCancel hashing; // set while the digest is being computed
        AiReflowFileDigest digest; // valid once hashed
        bool hashHere = false; // small: hashed on this thread, see uploadPages()
        // A small page's bytes, read once when the stage took the file:
        // hashed and sent from here, so the file is not read again.
        QByteArray bytes;
        // Their digest when a read-ahead made it before the stage began.
        AiReflowFileDigest early;
        bool sent = false;
        // The reply as it arrives, up to its limit; the owner of the request
        // and of its data handler, one per upload so the replies stay apart.
        QByteArray reply;
        bool replyTooLarge = false;
        QObject *owner = nullptr;
    };
    // The request in flight: its page list and what is kept of its stream.
    struct StreamStage
    {
        std::vector<int> pages;
        EventStreamTail tail;
    };

    // worker.cpp: the page list and the change record, then the stages.
    void run();
    void identify();
    // The one way the work ends: runs once per start(), removes every file
    // the worker still owns, posts the request's result event and emits
    // finished().
    void finish(Outcome outcome, const QString &message);
    bool stopIfCancelled();
    void abortOutstanding();
    void deleteUploadFiles();
    void deleteExportFiles();
    void deleteResultFile();
    QString stoppedMessage() const;

    // export.cpp
    std::optional<ExportedPages> exportPages();
    // Takes over a ready-made page file or has the host export one into
    // localPath. On failure every export file and localPath are gone.
    bool producePageFile(QString &readyMadePath, const char *kind, std::vector<int> &pages,
                         QString &localPath);

    // upload.cpp
    void uploadPages(const ExportedPages &exported);
    // A page of at most hashHereUpTo bytes is read whole and hashed on this
    // thread (hashHere).
    // A read-ahead of that file that has its page takes the place of both.
    bool prepareUpload(UploadSlot &slot, const QString &path, qint64 hashHereUpTo,
                       KAiReflowPageReadAhead *readAhead = nullptr);
    void onPageHashed(UploadSlot *slot, quint64 generation, const AiReflowFileDigest &digest);
    void takeDigest(UploadSlot &slot, const AiReflowFileDigest &digest);
    void sendHashedUploads();
    bool sendUpload(UploadSlot &slot);
    void onUploadReply(UploadSlot *slot, INetworkReply *reply);
    void failUpload(Outcome outcome, const QString &message);
    void abortUploads();
    void dropUploadOwners();

    // request.cpp
    void sendReflowRequest(const UploadedPages &uploaded);
    QHash<QString, QString> requestEventFields() const;
    void reportRequestResult(Outcome outcome, const QString &message);

    // stream.cpp
    void onStreamEnded(INetworkReply *reply);

    // download.cpp
    // The result's file and its writer, made ahead while the gateway works.
    void prepareResultFile();
    void download(const ResultLocation &result);
    void onDownloadFinished(INetworkReply *reply, const DownloadedPage &downloaded);
    void onResultWritten(quint64 generation, const DownloadEnd &end,
                         KAiReflowFileWriter::Failure failure, const DownloadedPage &downloaded);
    void onResultWriteFailed(quint64 generation, KAiReflowFileWriter::Failure failure);
    void failResultWrite(KAiReflowFileWriter::Failure failure);

    // replace.cpp
    void replacePages(const DownloadedPage &downloaded);

    AiReflowExportCallback m_exportPages;
    AiReflowReplaceCallback m_replacePages;
    AiReflowRequest m_request;
    int m_pageCount = 0;
    int m_pageSpan = 3;
    std::vector<int> m_pages;
    AiReflowModifyRecord m_modify;
    AiNetworkManager *m_network = nullptr;
    ProxySettings m_proxy;

    // The post-edit page read and hashed on a pool thread while the host
    // exports the pre-edit page; taken by the upload stage if ready by then.
    std::unique_ptr<KAiReflowPageReadAhead> m_postReadAhead;
    // Upload stage: both slots and the page list they carry on.
    UploadSlot m_preUpload;
    UploadSlot m_postUpload;
    std::vector<int> m_uploadPages;
    // Tells a digest or a written result of this start() from one of an
    // earlier start().
    quint64 m_startGeneration = 0;
    // Stream stage: until the stream of the request in flight ends.
    std::optional<StreamStage> m_stream;
    // The outstanding gateway request or download; 0 when none.
    std::atomic<qint64> m_activeHandle { 0 };
    // Set from the download's start until its file is written and closed.
    std::atomic<bool> m_downloadRunning { false };
    QString m_resultPath; // the downloaded file while the worker owns it
    std::unique_ptr<KAiReflowFileWriter> m_resultWriter;

    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_pageReplaced { false };
    bool m_finished = false;
    bool m_identifiersGiven = false;
    SessionIdentifiers m_ids;
    QString m_openPosition = QStringLiteral("toast");
    QString m_integrityCheckValue;
    QString m_cloudFileId;
    qint64 m_requestStartMs = 0;
};

} // namespace lumoai
