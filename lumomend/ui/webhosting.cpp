#include "ui/webhosting.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace lumoai {

QString entryPagePath()
{
    return QString();
}

QString cleanedPagePath(const QString &htmlPath)
{
    return htmlPath;
}

KxWebViewContainer *createWebView(QWidget *hostWidget, const QString &htmlPath, int status)
{
    Q_UNUSED(hostWidget);
    Q_UNUSED(htmlPath);
    Q_UNUSED(status);
    return nullptr;
}

QWidget *parentWindow()
{
    return QApplication::activeWindow();
}

QString resourceDirPath()
{
    return QString();
}

} // namespace lumoai
