// The Qt form of the highlight over the text block that a running fix works
// on: a translucent window whose one child paints a light blue box. A loud
// debug look (magenta with a dashed orange border) helps to see where the
// overlay lands; LUMO_AI_REFLOW_OVERLAY_LAYER_DEBUG switches it on.
#pragma once

#include <QtCore/QSize>
#include <QtCore/QString>

class QWidget;

namespace lumoai {

// A new overlay host window: a plain widget with the surface window
// settings, named "aiReflowOverlayHost". It deletes itself when closed.
QWidget *createOverlayHost(QWidget *parent);

// Fills the host with the child "aiReflowOverlayBg" in the normal or the
// debug look.
void addOverlayBackground(QWidget *host, const QSize &size, bool debugLook);

// True when the debug look is asked for: the variable is set to anything but
// an empty value, "0" or "false" (exactly these spellings).
bool overlayDebugLookWanted();

// Gives every direct child widget of host the geometry (0, 0, size).
void fillWithChildren(QWidget *host, const QSize &size);

} // namespace lumoai
