/*
 * Stands in for the host during tests. Each host method first adds its name to calls, then answers
 * from constants or from public fields the test set beforehand. Export and replace use real files:
 * exportPages writes exportContent to the given path, and replacePages reads its path back and
 * keeps the bytes, so a test can check them after the file is gone. sampleRequest builds a request
 * to feed in.
 */
#include "fakehost.h"

#include <QtCore/QFile>

namespace lumotest {

bool FakeHost::mapPageRectsToGlobal(int, const QVector<QRectF> &rects, int &x, int &y, int &width,
                                    int &height)
{
    calls << QStringLiteral("mapPageRectsToGlobal");
    QRectF united;
    for (const QRectF &r : rects)
        united = united.united(r);
    // Fractions are cut off before the fixed offset of 100: a left edge of 72.9 gives 172. An
    // empty list gives 100, 100 and a size of 1 by 1.
    x = int(united.left()) + 100;
    y = int(united.top()) + 100;
    width = qMax(1, int(united.width()));
    height = qMax(1, int(united.height()));
    return true;
}

bool FakeHost::mapPageRectToGlobal(int, const lumoai::AiReflowBox &box, int &x, int &y)
{
    calls << QStringLiteral("mapPageRectToGlobal");
    x = box.left + 100;
    y = box.top + 100;
    return true;
}

bool FakeHost::placeWidget(int, int, int, int &x, int &y)
{
    calls << QStringLiteral("placeWidget");
    x = 200;
    y = 600;
    return true;
}

bool FakeHost::placeToast(int, int, int &x, int &y)
{
    calls << QStringLiteral("placeToast");
    x = 200;
    y = 120;
    return true;
}

int FakeHost::pageCount()
{
    calls << QStringLiteral("pageCount");
    return pages;
}

int FakeHost::pageSpan()
{
    calls << QStringLiteral("pageSpan");
    return span;
}

bool FakeHost::exportPages(std::vector<int> &pageList, const std::wstring &pdfPath)
{
    calls << QStringLiteral("exportPages");
    const QString path = QString::fromStdWString(pdfPath);
    // Recorded before success is decided, so failed exports count too. The size less one is this
    // call's index, and failExportCall 0 fails the first.
    exports.push_back({ pageList, path });
    const bool fails = !exportSucceeds || failExportCall == int(exports.size()) - 1;
    if (fails)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(exportContent);
    // The record above keeps the list as the caller passed it, not this rewritten one.
    if (!exportRewritesPages.empty())
        pageList = exportRewritesPages;
    return true;
}

bool FakeHost::replacePages(const std::vector<int> &pageList, const std::wstring &pdfPath)
{
    calls << QStringLiteral("replacePages");
    const QString path = QString::fromStdWString(pdfPath);
    QFile file(path);
    QByteArray content;
    if (file.open(QIODevice::ReadOnly))
        content = file.readAll();
    // Stored before duringReplace runs, so the hook can change or delete the file without altering
    // the record. A file that cannot be opened leaves the content empty.
    replaces.push_back({ pageList, path, content });
    if (duringReplace)
        duringReplace();
    return replaceSucceeds;
}

void FakeHost::undoReplace()
{
    calls << QStringLiteral("undoReplace");
    ++undoCount;
}

void FakeHost::refreshView()
{
    calls << QStringLiteral("refreshView");
    ++refreshCount;
}

void FakeHost::onFixRequested()
{
    calls << QStringLiteral("onFixRequested");
    ++fixRequestedCount;
}

void FakeHost::prepareForReflow()
{
    calls << QStringLiteral("prepareForReflow");
    ++prepareCount;
}

bool FakeHost::visibleViewportRect(QRect &rect)
{
    calls << QStringLiteral("visibleViewportRect");
    rect = QRect(100, 100, 800, 600);
    return true;
}

bool FakeHost::isViewActive()
{
    calls << QStringLiteral("isViewActive");
    return viewActive;
}

bool FakeHost::fileIdentity(QString &integrity, QString &cloud)
{
    calls << QStringLiteral("fileIdentity");
    // Leaves both outputs untouched.
    if (!hasFileIdentity)
        return false;
    integrity = integrityCheckValue;
    cloud = cloudFileId;
    return true;
}

lumoai::AiReflowRequest sampleRequest(int pageIndex)
{
    lumoai::AiReflowTextBlock before;
    before.run.content = QStringLiteral("Quarterly results were strong.");
    before.run.font = QStringLiteral("DejaVuSans");
    before.run.fontSize = 12;
    // Copied so that only the wording differs, not font or size.
    lumoai::AiReflowTextBlock after = before;
    after.run.content = QStringLiteral("Quarterly results were strong, and grew in every region.");

    lumoai::AiReflowRequest request;
    request.firstBlock.pageIndex = pageIndex;
    request.firstBlock.bounds = { 72, 100, 300, 130 };
    request.firstBlock.texts = { before };
    request.secondBlock.pageIndex = pageIndex;
    request.secondBlock.bounds = { 72, 100, 300, 160 };
    request.secondBlock.texts = { after };
    return request;
}

} // namespace lumotest
