// The values and the host interface that the add-on and its host exchange:
// boxes, text runs, the request, the callbacks and IAiReflowHost. Part of the
// host's interface (controller/aireflow.h includes it), and the one header
// every layer of the add-on may use, because it depends on nothing of the
// add-on itself.
#pragma once

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtCore/QtGlobal>

#include <functional>
#include <string>
#include <vector>

class QObject;
class QRect;
class QPoint;

namespace lumoai {

// A box in page coordinates.
struct AiReflowBox
{
    qint32 left = 0;
    qint32 top = 0;
    qint32 right = 0;
    qint32 bottom = 0;

    qint32 width() const { return right - left; }
    qint32 height() const { return bottom - top; }
    bool isZero() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    friend bool operator==(const AiReflowBox &a, const AiReflowBox &b)
    {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
    friend bool operator!=(const AiReflowBox &a, const AiReflowBox &b) { return !(a == b); }
};

// One formatted run of text. Units and formats are the host's own; the add-on
// passes them on to the AI service.
struct AiReflowTextRun
{
    QString content;
    QString font;
    double fontSize = 0.0;
    bool italic = false;
    bool bold = false;
    QString color;
    bool underline = false;
    bool strikethrough = false;
    bool superscript = false;
    bool subscript = false;
    QString align;
    double firstLineIndent = 0.0;
    double lineIndent = 0.0;
    double leading = 0.0;
};

// One text block of the host: its formatted run and two strings of the host's
// own that the add-on copies but never sends.
struct AiReflowTextBlock
{
    AiReflowTextRun run;
    QString blockId;
    QString paragraphStyle;
};

// One text block of a request.
struct AiReflowPageBlock
{
    int pageIndex = -1; // 0-based; -1 when unset
    AiReflowBox bounds;
    QVector<AiReflowTextBlock> texts;
};

// The host's request for a reflow session.
struct AiReflowRequest
{
    // The page range starts at firstBlock's page instead of secondBlock's; the
    // overlay may also fall back to firstBlock's box.
    bool useFirstBlock = false;
    // Copied with the request, not interpreted by the add-on.
    bool overflowsBody = false;
    AiReflowPageBlock firstBlock; // before the edit
    AiReflowPageBlock secondBlock; // as it is now
    // Optional ready-made PDFs of the pages before and after the edit; empty
    // when the add-on must have the host export them.
    QString preEditPdfPath;
    QString postEditPdfPath;
};

using AiReflowExportCallback = std::function<bool(std::vector<int> &, const std::wstring &)>;
using AiReflowReplaceCallback = std::function<bool(const std::vector<int> &, const std::wstring &)>;
using AiReflowAction = std::function<void()>;
using AiReflowPointTest = std::function<bool(const QPoint &)>;

// Implemented and owned by the host. The controller never deletes it and never
// calls it after setHost(nullptr).
class IAiReflowHost
{
public:
    // The add-on never deletes the host through this interface.
    virtual ~IAiReflowHost() = default;

    // On true: the global screen rectangle covering the rectangles of that
    // page. Callers preset x = y = 0, width = height = 1.
    virtual bool mapPageRectsToGlobal(int pageIndex, const QVector<QRectF> &rects, int &x, int &y,
                                      int &width, int &height)
        = 0;
    // On true: the global point above the block at which the tip bar anchors.
    virtual bool mapPageRectToGlobal(int pageIndex, const AiReflowBox &box, int &x, int &y) = 0;
    // On true: the global top-left point for a floating bar of that size.
    virtual bool placeWidget(int width, int height, int margin, int &x, int &y) = 0;
    // On true: the global top-left point for a toast of that width.
    virtual bool placeToast(int width, int margin, int &x, int &y) = 0;
    virtual int pageCount() = 0;
    // Consecutive pages, starting at the request's page, that a request exports
    // and replaces; values below 1 count as 1.
    virtual int pageSpan() = 0;
    // Writes those 1-based pages of the open document into a new PDF at the
    // path. The host may change the list; the changed list is what is later
    // replaced.
    virtual bool exportPages(std::vector<int> &pages, const std::wstring &pdfPath) = 0;
    // Replaces those pages by the pages of the PDF at the path, as one change
    // that undoReplace() reverts.
    virtual bool replacePages(const std::vector<int> &pages, const std::wstring &pdfPath) = 0;
    virtual void undoReplace() = 0;
    virtual void refreshView() = 0;
    // The user asked for the fix from a tip bar. A session starts only when
    // the host then calls requestReflow().
    virtual void onFixRequested() = 0;
    virtual void prepareForReflow() = 0;
    virtual bool visibleViewportRect(QRect &rect) = 0;
    // False suppresses the floating surfaces and their re-placement.
    virtual bool isViewActive() = 0;
    virtual bool fileIdentity(QString &integrityCheckValue, QString &cloudFileId) = 0;
};

} // namespace lumoai
