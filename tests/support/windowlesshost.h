// A host without windows or a document view, for programs that load
// liblumomend.so and drive whole fixes through the public interface only
// (the host-loading test, the soak, the comparison benchmark). It places
// nothing on screen, has four one-page-wide pages and replaces nothing; a
// program overrides what it watches. Header-only, so that it needs nothing
// of the add-on's core.
#pragma once

#include "controller/aireflow.h"

namespace lumotest {

class WindowlessHost : public lumoai::IAiReflowHost
{
public:
    bool mapPageRectsToGlobal(int, const QVector<QRectF> &, int &, int &, int &, int &) override
    {
        return false;
    }
    bool mapPageRectToGlobal(int, const lumoai::AiReflowBox &, int &, int &) override
    {
        return false;
    }
    bool placeWidget(int, int, int, int &, int &) override { return false; }
    bool placeToast(int, int, int &, int &) override { return false; }
    int pageCount() override { return 4; }
    int pageSpan() override { return 1; }
    bool replacePages(const std::vector<int> &, const std::wstring &) override { return false; }
    void undoReplace() override { }
    void refreshView() override { }
    void onFixRequested() override { }
    void prepareForReflow() override { }
    bool visibleViewportRect(QRect &) override { return false; }
    bool isViewActive() override { return true; }
    bool fileIdentity(QString &, QString &) override { return false; }
};

} // namespace lumotest
