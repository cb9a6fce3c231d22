/*
 * Implements the JavaScript core behind the extension framework: one process-wide value factory
 * with its method templates and event services, and the values exchanged with pages.
 * AttachExtentionObject ties an extension object to a page and has it build its page-side object,
 * which CreateObject makes from a template. A template is created, given its methods and
 * finalised, in that order. GetNZOJSCore hands out the core only after InitJSCoreService has
 * succeeded.
 */
#include "nzolite/kjsextention.h"

#include "nzolite/kjsobjecttemplate_p.h"
#include "nzolite/kjspage.h"

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

void KJSVariant::set(short status, const QString &message, const QJsonValue &json)
{
    // Set even for status -1 with no JSON, so isSet tells an answered call from an untouched slot.
    m_set = true;
    m_status = status;
    m_message = message;
    m_json = json;
}

void KJSVariant::clear()
{
    *this = KJSVariant();
}

// An empty callable is stored as a null pointer, so isValid is false and call does nothing. Copies
// share one callable, which is what operator== compares; two objects built separately from the
// same lambda are therefore different functions.
KJSFunction::KJSFunction(Callable callable)
    : m_callable(callable ? std::make_shared<Callable>(std::move(callable)) : nullptr)
{ }

void KJSFunction::call(const QVariantList &arguments) const
{
    if (m_callable)
        (*m_callable)(arguments);
}

namespace {

class KJSONValueImpl : public KJCUnknownWarp<IJSONValue>
{
public:
    explicit KJSONValueImpl(const QJsonValue &value) : m_value(value) { }
    QJsonValue toJson() const override { return m_value; }

private:
    const QJsonValue m_value;
};

// Keeps listeners and counters by event name under one mutex, because page calls may arrive on any
// thread.
class KJSEventServiceImpl : public IJSEventService
{
public:
    HRESULT AddEventListener(const QString &eventName, const QVariant &callback) override
    {
        if (eventName.isEmpty())
            return E_INVALIDARG;
        QMutexLocker lock(&m_mutex);
        // Creates the entry on first use. A callback added twice is stored twice and runs twice
        // per dispatch.
        Event &event = m_events[eventName];
        event.listeners.push_back(callback);
        return S_OK;
    }

    HRESULT RemoveEventListener(const QString &eventName, const QVariant &callback) override
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_events.find(eventName);
        if (it == m_events.end())
            return S_FALSE;
        // Empties the list but keeps the entry, so the event's dispatch count survives. The result
        // is S_OK even if the list was already empty.
        if (!callback.isValid()) {
            it->listeners.clear();
            return S_OK;
        }
        // Every match goes at once: with listeners A, B, A, removing A leaves 1 of 3 and returns
        // S_OK. An unchanged size means nothing matched.
        const int before = it->listeners.size();
        it->listeners.erase(std::remove_if(it->listeners.begin(), it->listeners.end(),
                                           [&callback](const QVariant &listener) {
                                               return sameListener(listener, callback);
                                           }),
                            it->listeners.end());
        return it->listeners.size() < before ? S_OK : S_FALSE;
    }

    HRESULT DispatchEvent(const QString &eventName, bool isInsidePlugin,
                          const QVariantList &arguments) override
    {
        QVector<QVariant> listeners;
        {
            QMutexLocker lock(&m_mutex);
            // Also creates an entry for an event without listeners, so GetAllEventInfo reports
            // dispatches that nobody received.
            Event &event = m_events[eventName];
            ++event.dispatchCount;
            event.lastInsidePlugin = isInsidePlugin;
            // The loop below works on this copy: a listener removed during the dispatch is still
            // called this time, and one added waits for the next.
            listeners = event.listeners;
        }
        // Outside the lock: a listener may add or remove listeners.
        for (const QVariant &listener : qAsConst(listeners)) {
            // Callbacks of other types are accepted and counted by this service but skipped here.
            if (listener.canConvert<KJSFunction>())
                listener.value<KJSFunction>().call(arguments);
        }
        return S_OK;
    }

    QVariantList GetAllEventInfo() const override
    {
        QMutexLocker lock(&m_mutex);
        QVariantList info;
        // QHash has no defined order, so callers must look events up by eventName, not by
        // position.
        for (auto it = m_events.cbegin(); it != m_events.cend(); ++it) {
            info.push_back(QVariantMap {
                { QStringLiteral("eventName"), it.key() },
                { QStringLiteral("listenerCount"), it->listeners.size() },
                { QStringLiteral("dispatchCount"), it->dispatchCount },
                { QStringLiteral("lastInsidePlugin"), it->lastInsidePlugin },
            });
        }
        return info;
    }

private:
    struct Event
    {
        QVector<QVariant> listeners;
        int dispatchCount = 0;
        bool lastInsidePlugin = false;
    };

    static bool sameListener(const QVariant &a, const QVariant &b)
    {
        // Functions match when they share a callable; other values fall back to QVariant's own
        // equality.
        if (a.canConvert<KJSFunction>() && b.canConvert<KJSFunction>())
            return a.value<KJSFunction>() == b.value<KJSFunction>();
        return a == b;
    }

    mutable QMutex m_mutex;
    QHash<QString, Event> m_events;
};

} // namespace

// The value factory of this host's core: templates and event services are
// kept for the life of the process, so page-side objects and extension
// objects may hold on to them without counting references.
class KJSValueFactoryImpl : public IJSValueFactory
{
public:
    // Takes over the caller's reference even on failure: each error path with a non-null object
    // releases it, so the caller must not release it again.
    HRESULT AttachExtentionObject(IJSExtentionObject *object, KJSContext *context,
                                  KJSObject **result) override
    {
        if (!object)
            return E_POINTER;
        if (!context || !result) {
            object->Release();
            return E_POINTER;
        }
        *result = nullptr;
        // The context keeps the reference handed over, and gives it back when
        // the page goes.
        context->m_attached.push_back(object);
        // The object hears of the page before it is asked to build for it, so it can prepare in
        // OnContextCreated.
        object->OnContextCreated(context);
        const HRESULT hr = object->CreateJsObject(context, result);
        if (FAILED(hr) || !*result) {
            // Relies on this object still being last in the list when CreateJsObject returns.
            context->m_attached.pop_back();
            object->OnContextReleased(context);
            object->Release();
            *result = nullptr;
            // Success without an object counts as failure: S_OK with a null result becomes E_FAIL,
            // while a failing code is passed on unchanged.
            return FAILED(hr) ? hr : E_FAIL;
        }
        return S_OK;
    }

    HRESULT CreateObjectTemplate(const QString &className, KJSObjectTemplate **result) override
    {
        if (!result)
            return E_POINTER;
        QMutexLocker lock(&m_mutex);
        // Held by unique_ptr so that a template's address stays fixed when the vector grows;
        // callers keep the raw pointer.
        m_templates.push_back(std::make_unique<KJSObjectTemplate>());
        m_templates.back()->className = className;
        *result = m_templates.back().get();
        return S_OK;
    }

    HRESULT DefineMethod(KJSObjectTemplate *objectTemplate, const char *name, quint32 attributes,
                         quint32 callFlags, KJSNativeCallback callback,
                         const KJSParamDesc *parameters, int parameterCount) override
    {
        if (!objectTemplate || !name || !*name || !callback || parameterCount < 0
            || (parameterCount > 0 && !parameters))
            return E_INVALIDARG;
        QMutexLocker lock(&m_mutex);
        // Both a finalised template and a name already defined on it are refused.
        if (objectTemplate->finalized || objectTemplate->method(QString::fromUtf8(name)))
            return E_FAIL;
        // Filled locally and appended only after all parameters pass, so a refused definition
        // leaves the template unchanged.
        KJSObjectTemplate::Method method;
        method.name = QString::fromUtf8(name);
        method.attributes = attributes;
        method.callFlags = callFlags;
        method.callback = callback;
        for (int i = 0; i < parameterCount; ++i) {
            const bool rest = parameters[i].flags & KJSParamRest;
            // With three parameters only index 2 may be the rest parameter, as "args" is in
            // dispatchEvent; at index 1 the definition is refused.
            if (rest && i != parameterCount - 1)
                return E_INVALIDARG;
            method.parameters.push_back({ QByteArray(parameters[i].name ? parameters[i].name : ""),
                                          parameters[i].type, parameters[i].flags });
        }
        objectTemplate->methods.push_back(method);
        return S_OK;
    }

    HRESULT FinalizeTemplate(KJSObjectTemplate *objectTemplate) override
    {
        if (!objectTemplate)
            return E_INVALIDARG;
        QMutexLocker lock(&m_mutex);
        // Set under the mutex DefineMethod checks it with, so no method can slip in afterwards.
        // Finalising twice is harmless.
        objectTemplate->finalized = true;
        return S_OK;
    }

    HRESULT CreateObject(KJSObjectTemplate *objectTemplate, IJSExtentionObject *owner,
                         KJSContext *context, KJSObject **result) override
    {
        if (!objectTemplate || !owner || !context || !result)
            return E_INVALIDARG;
        {
            // The lock covers only this check. It must be free before OnObjectCreate runs, since
            // QMutex is not recursive and the owner may call the factory again.
            QMutexLocker lock(&m_mutex);
            if (!objectTemplate->finalized)
                return E_FAIL;
        }
        // The raw pointer is taken before ownership moves to the context, so the caller must not
        // delete the result.
        auto object = std::make_unique<KJSObject>(objectTemplate, owner, context);
        *result = object.get();
        context->adopt(std::move(object));
        owner->OnObjectCreate();
        return S_OK;
    }

    IJSEventService *GetEventService(IJSExtentionObject *owner) override
    {
        if (!owner)
            return nullptr;
        QMutexLocker lock(&m_mutex);
        // One service per owner address, made on first request; later calls return the same
        // pointer.
        std::unique_ptr<KJSEventServiceImpl> &service = m_eventServices[owner];
        if (!service)
            service = std::make_unique<KJSEventServiceImpl>();
        return service.get();
    }

private:
    QMutex m_mutex;
    std::vector<std::unique_ptr<KJSObjectTemplate>> m_templates;
    std::unordered_map<IJSExtentionObject *, std::unique_ptr<KJSEventServiceImpl>> m_eventServices;
};

namespace {

class KJSCoreImpl : public IJSCore
{
public:
    IJSValueFactory *GetValueFactory() override { return &m_factory; }
    IJSObjectCustomizer *GetObjectCustomizer() override { return nullptr; }

private:
    KJSValueFactoryImpl m_factory;
};

// Availability is the host's switch, while started remembers a successful init. Switching
// availability off and on again therefore brings the core back without another init.
std::atomic<bool> coreAvailable { true };
std::atomic<bool> coreStarted { false };

// Made once and kept for the process, even while the host declares the
// core unavailable: objects built on it stay valid.
KJSCoreImpl &coreInstance()
{
    // Initialisation of a local static is thread-safe in C++, so concurrent first calls still get
    // one core.
    static KJSCoreImpl core;
    return core;
}

} // namespace

bool InitJSCoreService(const QString &configuration)
{
    Q_UNUSED(configuration);
    // A refused start leaves the started flag alone, so the caller has to try again once the core
    // is available.
    if (!coreAvailable.load())
        return false;
    coreInstance();
    coreStarted.store(true);
    return true;
}

IJSCore *GetNZOJSCore()
{
    if (!coreAvailable.load() || !coreStarted.load())
        return nullptr;
    return &coreInstance();
}

void SetJSCoreServiceAvailable(bool available)
{
    coreAvailable.store(available);
}

void KJSApiUtil::setRetVal(KJSVariant &ret, short status, const QString &message, IJSONValue *json)
{
    // A null pointer reaches the page as JSON null.
    ret.set(status, message, json ? json->toJson() : QJsonValue());
}

HRESULT KJSApiUtil::variantMapToV8JsonValue(const QVariantMap &map, IJSONValue **result)
{
    if (!result)
        return E_POINTER;
    *result = new KJSONValueImpl(QJsonObject::fromVariantMap(map));
    return S_OK;
}

// Unlike variantMapToV8JsonValue, the top level need not be an object: the list from
// GetAllEventInfo becomes a JSON array.
HRESULT KJSApiUtil::variantToV8JsonValue(const QVariant &value, IJSONValue **result)
{
    if (!result)
        return E_POINTER;
    *result = new KJSONValueImpl(QJsonValue::fromVariant(value));
    return S_OK;
}
