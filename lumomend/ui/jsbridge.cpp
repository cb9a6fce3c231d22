#include "ui/jsbridge.h"
#include "ui/webhosting.h"

#include "log.h"

#include "nzolite/kjsextention.h"
#include "nzolite/kzuvextentionapimgr.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>

namespace lumoai {

namespace {

const QString &bridgeName()
{
    static const QString name = QStringLiteral("AiReflowBridge");
    return name;
}

// Asks the relay, on its own thread, to emit one of its signals.
void postToRelay(const char *slot)
{
    QMetaObject::invokeMethod(KAiReflowJsHandler::instance(), slot, Qt::QueuedConnection);
}

// The native object behind every page's "AiReflowBridge". One per process;
// the framework holds references to it for the pages that use it.
class KAiReflowJsEventObj : public KJCExtendJsEventObj<KAiReflowJsEventObj>
{
public:
    static KAiReflowJsEventObj &shared()
    {
        static KAiReflowJsEventObj object;
        return object;
    }

    HRESULT STDMETHODCALLTYPE CreateJsObject(KJSContext *context, KJSObject **result) override
    {
        IJSCore *core = GetNZOJSCore();
        if (!core || !core->GetValueFactory())
            return E_FAIL;
        IJSValueFactory *factory = core->GetValueFactory();
        KJSObjectTemplate *objectTemplate = classTemplate(factory, bridgeName());
        if (!objectTemplate)
            return E_FAIL;
        if (IJSObjectCustomizer *customizer = core->GetObjectCustomizer();
            customizer && customizer->CustomizeObject(objectTemplate, this, context, result))
            return S_OK;
        return factory->CreateObject(objectTemplate, this, context, result);
    }

    void STDMETHODCALLTYPE OnObjectCreate() override
    {
        LUMO_DEBUG() << "KAiReflowJsEventObj::OnObjectCreate called - JS bridge object "
                        "instantiated by CEF";
    }

    // The page-side methods, built once per process.
    static HRESULT BuildTemplate(IJSValueFactory *factory, KJSObjectTemplate *objectTemplate)
    {
        struct Own
        {
            const char *name;
            KJSNativeCallback callback;
        };
        static const Own own[] = {
            { "triggerReflow", &triggerReflow },
            { "stopReflow", &stopReflow },
            { "dismissTipBar", &dismissTipBar },
            { "getI18n", &getI18n },
        };
        const quint32 attributes = KJSAttrNativeMethod | KJSAttrReadOnly; // 0x40000040
        const quint32 callFlags = KJSCallAnyThread | KJSCallHasReturnValue; // 0x8004
        for (const Own &method : own) {
            const HRESULT hr = factory->DefineMethod(objectTemplate, method.name, attributes,
                                                     callFlags, method.callback, nullptr, 0);
            if (FAILED(hr))
                return hr;
        }
        return DefineEventMethods(factory, objectTemplate);
    }

private:
    // Page calls come on the framework's thread: post to the relay and
    // return at once.
    static int triggerReflow(IJSExtentionObject *, KJSContext *, const QVariantList &,
                             KJSVariant &ret)
    {
        postToRelay("onTriggerReflow");
        KJSApiUtil::setRetVal(ret, -1, QStringLiteral(""), nullptr);
        return 0;
    }

    static int stopReflow(IJSExtentionObject *, KJSContext *, const QVariantList &, KJSVariant &ret)
    {
        postToRelay("onStopReflow");
        KJSApiUtil::setRetVal(ret, -1, QStringLiteral(""), nullptr);
        return 0;
    }

    static int dismissTipBar(IJSExtentionObject *, KJSContext *, const QVariantList &,
                             KJSVariant &ret)
    {
        postToRelay("onDismissTipBar");
        KJSApiUtil::setRetVal(ret, -1, QStringLiteral(""), nullptr);
        return 0;
    }

    static int getI18n(IJSExtentionObject *, KJSContext *, const QVariantList &, KJSVariant &ret)
    {
        IJSONValue *json = nullptr;
        KJSApiUtil::variantMapToV8JsonValue(bridgeTexts(), &json);
        KJSApiUtil::setRetVal(ret, -1, QStringLiteral(""), json);
        if (json)
            json->Release();
        return 0;
    }
};

// Called by the framework for each page that asks for "AiReflowBridge".
HRESULT createBridge(KJSContext *context, KJSObject **result)
{
    // The bridge starts AI work on the open document (which uploads its
    // pages), so only the add-on's own entry page gets it: not a remote
    // page, nor any other local file, that a container with the same
    // JavaScript API flag shows. The context itself is the framework's and
    // is not asked; the add-on's own containers say which context is their
    // page's. A page that cannot be told is refused.
    if (!isOwnEntryPageContext(context)) {
        LUMO_DEBUG() << "bridge refused to a page that is not the add-on's entry page";
        return E_ACCESSDENIED;
    }
    KAiReflowJsEventObj &bridge = KAiReflowJsEventObj::shared();
    // Shared by every page, callable from any thread.
    bridge.SetMode(KJSExtentionShared | KJSExtentionAnyThread);
    bridge.AddRef();
    IJSCore *core = GetNZOJSCore();
    if (!core || !core->GetValueFactory()) {
        bridge.Release();
        return E_FAIL;
    }
    // The value factory takes the reference added above.
    return core->GetValueFactory()->AttachExtentionObject(&bridge, context, result);
}

} // namespace

KAiReflowJsHandler *KAiReflowJsHandler::instance()
{
    static KAiReflowJsHandler relay;
    // Page calls may be the first use, on the framework's thread; the relay
    // must still deliver on the GUI thread.
    static const bool onGuiThread = [] {
        if (QCoreApplication *app = QCoreApplication::instance();
            app && relay.thread() != app->thread())
            relay.moveToThread(app->thread());
        return true;
    }();
    Q_UNUSED(onGuiThread);
    return &relay;
}

void KAiReflowJsHandler::onTriggerReflow()
{
    Q_EMIT reflowRequested();
}

void KAiReflowJsHandler::onStopReflow()
{
    Q_EMIT stopRequested();
}

void KAiReflowJsHandler::onDismissTipBar()
{
    Q_EMIT tipBarDismissRequested();
}

bool registerJsBridge()
{
    // Set once and never cleared; only the GUI thread registers.
    static bool registered = false;
    if (registered)
        return true;
    KZuvExtentionAPIMgr *manager = KZuvExtentionAPIMgr::getInstance();
    if (!manager) {
        LUMO_DEBUG() << "KZuvExtentionAPIMgr not ready, bridge NOT registered";
        return false;
    }
    if (FAILED(manager->RegisterExtention(bridgeName(), &createBridge, nullptr)))
        return false;
    registered = true;
    return true;
}

AiReflowTipSentence splitTipSentence(const QString &sentence)
{
    static const QString linkStart(QChar(0x0001));
    static const QString linkEnd(QChar(0x0002));
    const QString marked = sentence.arg(linkStart, linkEnd);
    const int i = marked.indexOf(linkStart);
    const int j = marked.indexOf(linkEnd);
    if (i >= 0 && j > i)
        return { marked.left(i), marked.mid(i + 1, j - i - 1), marked.mid(j + 1) };
    return { sentence, QString(), QString() };
}

QVariantMap bridgeTexts()
{
    const AiReflowTipSentence tip = splitTipSentence(QCoreApplication::translate(
        "KAiReflowTipBar", "Text overlap detected. Click %1AI Organize%2"));
    const QVariantMap texts {
        { QStringLiteral("useAiFixPrefix"), tip.prefix },
        { QStringLiteral("AiFix"), tip.link },
        { QStringLiteral("useAiFixSuffix"), tip.suffix },
        { QStringLiteral("aiGenerating"),
          QCoreApplication::translate("KAiReflowStatusBar", "AI Organizing and Formatting") },
        { QStringLiteral("stop"), QCoreApplication::translate("KAiReflowStatusBar", "stop(Esc)") },
    };
    return QVariantMap { { QStringLiteral("aiReflow"), texts } };
}

} // namespace lumoai
