// A controller that records every toast the session asks for, then shows it
// as usual.
#pragma once

#include "controller/uicontroller.h"

#include <QtCore/QString>
#include <QtCore/QVector>

namespace lumotest {

struct ToastCall
{
    QString text;
    int type = -1;
    QString buttonText;
    std::function<void()> onButton;
};

class RecordingController : public lumoai::KAiReflowUiController
{
public:
    using KAiReflowUiController::KAiReflowUiController;

    QVector<ToastCall> toasts;

    void showToast(const QString &text, int toastType, const QString &buttonText,
                   std::function<void()> onButton) override
    {
        toasts.push_back({ text, toastType, buttonText, onButton });
        KAiReflowUiController::showToast(text, toastType, buttonText, std::move(onButton));
    }
};

} // namespace lumotest
