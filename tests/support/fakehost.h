// A host for tests: implements IAiReflowHost, records every call and answers
// as told.
#pragma once

#include "controller/aireflow.h"

#include <QtCore/QByteArray>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <vector>

namespace lumotest {

class FakeHost : public lumoai::IAiReflowHost
{
public:
    struct ExportCall
    {
        std::vector<int> pages;
        QString path;
    };
    struct ReplaceCall
    {
        std::vector<int> pages;
        QString path;
        QByteArray content; // the file's bytes at the moment of the call
    };

    // Answers.
    int pages = 10;
    int span = 3;
    bool exportSucceeds = true;
    int failExportCall = -1; // 0-based index of the export call that fails; -1 none
    QByteArray exportContent = QByteArrayLiteral("%PDF-1.4\n% lumomend test page\n%%EOF\n");
    std::vector<int> exportRewritesPages; // when non-empty, written back into the page list
    bool replaceSucceeds = true;
    std::function<void()> duringReplace; // runs inside replacePages, before it answers
    bool hasFileIdentity = true;
    QString integrityCheckValue = QStringLiteral("icv-1");
    QString cloudFileId = QStringLiteral("cloud-1");
    bool viewActive = true;

    // Records.
    std::vector<ExportCall> exports;
    std::vector<ReplaceCall> replaces;
    int undoCount = 0;
    int refreshCount = 0;
    int fixRequestedCount = 0;
    int prepareCount = 0;
    QStringList calls; // names of every call, in order

    bool mapPageRectsToGlobal(int pageIndex, const QVector<QRectF> &rects, int &x, int &y,
                              int &width, int &height) override;
    bool mapPageRectToGlobal(int pageIndex, const lumoai::AiReflowBox &box, int &x,
                             int &y) override;
    bool placeWidget(int width, int height, int margin, int &x, int &y) override;
    bool placeToast(int width, int margin, int &x, int &y) override;
    int pageCount() override;
    int pageSpan() override;
    bool exportPages(std::vector<int> &pageList, const std::wstring &pdfPath) override;
    bool replacePages(const std::vector<int> &pageList, const std::wstring &pdfPath) override;
    void undoReplace() override;
    void refreshView() override;
    void onFixRequested() override;
    void prepareForReflow() override;
    bool visibleViewportRect(QRect &rect) override;
    bool isViewActive() override;
    bool fileIdentity(QString &integrity, QString &cloud) override;
};

// A request whose second block has a box and text, on the given page.
lumoai::AiReflowRequest sampleRequest(int pageIndex = 0);

} // namespace lumotest
