// The JavaScript bridge of the web surfaces: the page object
// "AiReflowBridge" with triggerReflow, stopReflow, dismissTipBar and
// getI18n, and the process-wide relay object that turns page calls into
// queued Qt calls on the GUI thread.
//
// Page calls never touch a controller directly. Each posts a queued call
// to the relay and returns at once; the relay's signal then reaches every
// controller through the queued connections that the controllers make, so
// controller work runs on the GUI thread a turn of the event loop later.
// The native side never calls into the page.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace lumoai {

class KAiReflowJsHandler : public QObject
{
    Q_OBJECT
public:
    // The one relay of the process, made on first use and living on the GUI
    // thread until the process ends.
    static KAiReflowJsHandler *instance();

Q_SIGNALS:
    void reflowRequested();
    void stopRequested();
    void tipBarDismissRequested();

public Q_SLOTS:
    void onTriggerReflow();
    void onStopReflow();
    void onDismissTipBar();

private:
    KAiReflowJsHandler() = default;
};

// Registers "AiReflowBridge" with the host's extension manager, once per
// process. False while the manager does not exist yet; the next call tries
// again.
bool registerJsBridge();

// The tip sentence split around its link: the text before the link, the
// link and the text after it.
struct AiReflowTipSentence
{
    QString prefix;
    QString link;
    QString suffix;
};

// Splits a translated "...%1link%2..." sentence. When the translation lost
// either marker or swapped them, the whole sentence, as translated, is the
// prefix and link and suffix are empty.
AiReflowTipSentence splitTipSentence(const QString &sentence);

// The texts that getI18n gives the page: {"aiReflow": {...}}.
QVariantMap bridgeTexts();

} // namespace lumoai
