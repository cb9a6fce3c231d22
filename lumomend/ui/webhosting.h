// Web page hosting of the floating surfaces: finding and cleaning the entry
// page, creating a web view in a host widget, and the parent of every surface
// window. Without an entry page every surface takes its Qt form.
#pragma once

#include <QtCore/QString>

class QUrl;

class QWidget;
class KxWebViewContainer;

namespace lumoai {

// Page status numbers, passed to the page in its URL.
enum AiReflowPageStatus : int {
    PageStatusOverlay = 1,
    PageStatusStatusBar = 2,
    PageStatusTipBar = 3,
};

// The page to load, or empty when there is none, or when the host's
// container says that no browser can show pages here (no engine, or one
// that cannot start on this platform), or where nothing blends translucent
// windows (see surfaceTranslucencyAvailable): a page's window would be an
// opaque rectangle over the document there. A container that says nothing is
// taken to show pages, as the host's own does.
QString entryPagePath();
// Whether the address is the add-on's own entry page: the shipped page, its
// cleaned copy, or the configured override.
bool isOwnEntryPage(const QUrl &url);
// Whether the script context (the framework's KJSContext) belongs to a
// browser container that the add-on made and that shows its entry page now.
// Only these pages get the bridge. False whenever that cannot be told: the
// host's container does not say which context is its page's, or the
// question comes from a thread other than the containers' own.
bool isOwnEntryPageContext(const void *context);
// A copy of the page without crossorigin and integrity attributes, written
// beside it, or the page itself when nothing had to be removed.
QString cleanedPagePath(const QString &htmlPath);
// A browser container showing the page in the host widget, or null when the
// path is empty or the container says that it cannot show pages. Should a
// container that can report it say that the page failed to load, the host
// widget gets the surface's Qt form instead, acting through the same relay
// as the page; a container that cannot leaves the window empty, and the
// surface's own timers end it.
KxWebViewContainer *createWebView(QWidget *hostWidget, const QString &htmlPath, int status);
// The parent of every surface window: the largest visible top-level window
// that is not a tool window, else the active window (may be null).
QWidget *parentWindow();
// The add-on's resource directory, computed once.
QString resourceDirPath();
// Replaces the cached resource directory; for tests, which point it at a
// directory of their own. Production code never calls it.
void setResourceDirPathForTesting(const QString &path);

// The web-engine warm-up window: a 1 x 1 tool window kept off screen that
// loads the overlay page once and closes itself after 5000 ms. Null when no
// web view could be made in it.
QWidget *createWarmUpWindow(const QString &htmlPath);
// A standby host for a web surface: a 1 x 1 surface window, child of
// parentWindow(), shown off screen at (-9999, -9999) so that its page loads
// while invisible.
QWidget *createStandbyHostWindow(const QString &objectName);

} // namespace lumoai
