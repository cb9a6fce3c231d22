#include "ui/overlay.h"

#include "ui/tipbar.h"

#include <QtCore/QByteArray>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>

namespace lumoai {

namespace {

// Without a compositor the overlay is a frame only (see createOverlayHost),
// so the frame is drawn solid and the text being fixed shows inside it.
QString opaqueStyle()
{
    return QStringLiteral("QWidget#aiReflowOverlayBg { "
                          "background-color: #4A90D9; border: none; }");
}

// How wide the overlay's frame is where it is a frame only.
constexpr int kOpaqueFrameWidth = 3;

QString normalStyle()
{
    return QStringLiteral("QWidget#aiReflowOverlayBg { "
                          "background-color: rgba(74, 144, 217, 0.15); "
                          "border: 2px solid rgba(74, 144, 217, 0.4); "
                          "border-radius: 2px; }");
}

// Loud on purpose: for seeing where the overlay lands, not for users.
QString debugStyle()
{
    return QStringLiteral("QWidget#aiReflowOverlayBg { "
                          "background-color: rgba(255, 0, 255, 0.45); "
                          "border: 4px dashed #FF8800; "
                          "border-radius: 2px; }");
}

} // namespace

QWidget *createOverlayHost(QWidget *parent)
{
    auto *host = new QWidget(parent);
    host->setObjectName(QStringLiteral("aiReflowOverlayHost"));
    applySurfaceWindowSettings(host);
    // Whatever fills the host, only its frame shows where nothing blends a
    // translucent window: a solid box would hide the paragraph being fixed.
    maskOpaqueSurface(host, 0, kOpaqueFrameWidth);
    return host;
}

void addOverlayBackground(QWidget *host, const QSize &size, bool debugLook)
{
    auto *background = new QWidget(host);
    background->setObjectName(QStringLiteral("aiReflowOverlayBg"));
    background->setGeometry(QRect(QPoint(0, 0), size));
    background->setStyleSheet(debugLook                          ? debugStyle()
                                  : surfaceTranslucencyAvailable() ? normalStyle()
                                                                   : opaqueStyle());
}

bool overlayDebugLookWanted()
{
    const QByteArray value = qgetenv("LUMO_AI_REFLOW_OVERLAY_LAYER_DEBUG");
    return !value.isEmpty() && value != "0" && value != "false";
}

void fillWithChildren(QWidget *host, const QSize &size)
{
    const QList<QWidget *> children
        = host->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *child : children)
        child->setGeometry(QRect(QPoint(0, 0), size));
}

} // namespace lumoai
