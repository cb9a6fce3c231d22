// nzolite's JavaScript extension framework: how a plug-in puts a native
// object into the host's web pages.
//
// A plug-in registers a creator function under a name with the extension
// manager (KZuvExtentionAPIMgr). For every page that asks for that name the
// framework calls the creator, which hands an extension object
// (IJSExtentionObject) to the JavaScript core's value factory. The value
// factory then asks the extension object to build its page-side object:
// the object describes its methods once on an object template (name,
// attribute words, native callback, parameter descriptions), and the
// factory makes page-side objects from that template. A page call reaches
// the native callback with its arguments and a return-value slot, which
// the callback fills through KJSApiUtil::setRetVal.
//
// Page calls may arrive on any thread; callbacks must not assume the GUI
// thread.
#pragma once

#include "nzolite/kjscom.h"
#include "nzolite/nzolite.h"

#include <QtCore/QJsonValue>
#include <QtCore/QMetaType>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

class KJSContext;
class KJSObject;
class KJSObjectTemplate;
struct IJSExtentionObject;

// A JSON value handed between plug-ins and the JavaScript core.
struct IJSONValue : IUnknown
{
    virtual ~IJSONValue() = default;
    virtual QJsonValue toJson() const = 0;

    // {5B3A0C61-2E5F-4B0C-9C57-8B1D4E2A7F10}
    static const IID &iid()
    {
        static constexpr IID id
            = { 0x5B3A0C61, 0x2E5F, 0x4B0C, { 0x9C, 0x57, 0x8B, 0x1D, 0x4E, 0x2A, 0x7F, 0x10 } };
        return id;
    }
};

// The return-value slot of a page call: what the page receives. A status
// of -1 means the call has no error code to report; any other value is an
// error code for the page, explained by the message.
class NZOLITE_EXPORT KJSVariant
{
public:
    bool isSet() const { return m_set; }
    short status() const { return m_status; }
    QString message() const { return m_message; }
    QJsonValue json() const { return m_json; }

    void set(short status, const QString &message, const QJsonValue &json);
    void clear();

private:
    bool m_set = false;
    short m_status = -1;
    QString m_message;
    QJsonValue m_json;
};

// A page-side function value, as a page passes it to addEventListener.
// Two values are the same function when they share the same callable.
class NZOLITE_EXPORT KJSFunction
{
public:
    using Callable = std::function<void(const QVariantList &arguments)>;

    KJSFunction() = default;
    explicit KJSFunction(Callable callable);

    bool isValid() const { return bool(m_callable); }
    void call(const QVariantList &arguments) const;
    bool operator==(const KJSFunction &other) const { return m_callable == other.m_callable; }

private:
    std::shared_ptr<Callable> m_callable;
};
Q_DECLARE_METATYPE(KJSFunction)

// Native callback of a page-side method: the extension object, the page,
// the call's arguments and the return-value slot. Returns 0 when the call
// was handled.
using KJSNativeCallback = int (*)(IJSExtentionObject *self, KJSContext *context,
                                  const QVariantList &arguments, KJSVariant &ret);

enum KJSValueType : int {
    KJSValueAny = 0,
    KJSValueString = 1,
    KJSValueBool = 2,
    KJSValueNumber = 3,
    KJSValueObject = 4,
};

enum KJSParamFlag : int {
    KJSParamOptional = 0,
    KJSParamRequired = 1,
    // Takes every further argument; only allowed as the last parameter.
    KJSParamRest = 2,
};

// One parameter of a page-side method. Calls whose arguments do not match
// are refused before the callback runs.
struct KJSParamDesc
{
    const char *name;
    KJSValueType type;
    int flags;
};

// Attribute words of a method. The first describes the property that holds
// the method in the page, the second how the core calls it.
enum KJSMethodAttribute : quint32 {
    KJSAttrReadOnly = 0x00000040,
    KJSAttrNativeMethod = 0x40000000,
};
enum KJSCallFlag : quint32 {
    KJSCallHasReturnValue = 0x0004,
    KJSCallAnyThread = 0x8000,
};

// Mode word of an extension object: what the extension declares to the
// framework about the object its creator hands out.
enum KJSExtentionMode : int {
    // One object serves every page.
    KJSExtentionShared = 0x1,
    // Its callbacks may run on any thread.
    KJSExtentionAnyThread = 0x2,
};

// The events of one extension object: page listeners by event name.
struct IJSEventService
{
    virtual ~IJSEventService() = default;
    virtual HRESULT AddEventListener(const QString &eventName, const QVariant &callback) = 0;
    // An invalid callback removes every listener of the event.
    virtual HRESULT RemoveEventListener(const QString &eventName, const QVariant &callback) = 0;
    // Calls every listener of the event with the arguments. isInsidePlugin
    // tells that native code of the plug-in, not a page, raised it.
    virtual HRESULT DispatchEvent(const QString &eventName, bool isInsidePlugin,
                                  const QVariantList &arguments)
        = 0;
    // One map per event: "eventName", "listenerCount", "dispatchCount",
    // "lastInsidePlugin".
    virtual QVariantList GetAllEventInfo() const = 0;
};

// A plug-in's native object behind one or more page-side objects.
struct IJSExtentionObject : IUnknown
{
    virtual ~IJSExtentionObject() = default;

    // Framework notifications.
    virtual HRESULT STDMETHODCALLTYPE OnContextCreated(KJSContext *context) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnContextReleased(KJSContext *context) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnObjectDestroy(KJSObject *object) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnCallError(const QString &method, HRESULT error) = 0;

    // Builds the page-side object for the page.
    virtual HRESULT STDMETHODCALLTYPE CreateJsObject(KJSContext *context, KJSObject **result) = 0;

    // The framework's cookie: the registration that produced the object.
    virtual quintptr STDMETHODCALLTYPE GetCookie() = 0;
    // Called once the page-side object exists.
    virtual void STDMETHODCALLTYPE OnObjectCreate() = 0;
    virtual void STDMETHODCALLTYPE SetCookie(quintptr cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMode(int *mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMode(int mode) = 0;

    // {42710844-66D0-463E-93F0-C1C282FD986D}
    static const IID &iid()
    {
        static constexpr IID id
            = { 0x42710844, 0x66D0, 0x463E, { 0x93, 0xF0, 0xC1, 0xC2, 0x82, 0xFD, 0x98, 0x6D } };
        return id;
    }
};

// Makes page-side values. Templates and event services live as long as the
// core, which is the life of the process.
struct IJSValueFactory
{
    virtual ~IJSValueFactory() = default;

    // Takes the reference of the extension object that the caller hands
    // over, and has the object build its page-side object for the page.
    virtual HRESULT AttachExtentionObject(IJSExtentionObject *object, KJSContext *context,
                                          KJSObject **result)
        = 0;

    virtual HRESULT CreateObjectTemplate(const QString &className, KJSObjectTemplate **result) = 0;
    virtual HRESULT DefineMethod(KJSObjectTemplate *objectTemplate, const char *name,
                                 quint32 attributes, quint32 callFlags, KJSNativeCallback callback,
                                 const KJSParamDesc *parameters, int parameterCount)
        = 0;
    // No methods can be added afterwards; objects can be made only from
    // finalised templates.
    virtual HRESULT FinalizeTemplate(KJSObjectTemplate *objectTemplate) = 0;
    // Makes the page-side object, owned by the page, and tells the
    // extension object through OnObjectCreate.
    virtual HRESULT CreateObject(KJSObjectTemplate *objectTemplate, IJSExtentionObject *owner,
                                 KJSContext *context, KJSObject **result)
        = 0;

    virtual IJSEventService *GetEventService(IJSExtentionObject *owner) = 0;
};

// Lets a host change how page-side objects are made.
struct IJSObjectCustomizer
{
    virtual ~IJSObjectCustomizer() = default;
    // True when it made the object; false leaves it to the template.
    virtual bool CustomizeObject(KJSObjectTemplate *objectTemplate, IJSExtentionObject *owner,
                                 KJSContext *context, KJSObject **result)
        = 0;
};

struct IJSCore
{
    virtual ~IJSCore() = default;
    virtual IJSValueFactory *GetValueFactory() = 0;
    // Null when the host has none.
    virtual IJSObjectCustomizer *GetObjectCustomizer() = 0;
};

// Starts the JavaScript core of the process; later calls do nothing. The
// configuration is the core's own (empty: defaults). False when the core
// cannot run on this machine.
NZOLITE_EXPORT bool InitJSCoreService(const QString &configuration);
// The running core, or null before InitJSCoreService or when it cannot run.
NZOLITE_EXPORT IJSCore *GetNZOJSCore();
// The host's side: whether the core can run here (default true). While it
// cannot, InitJSCoreService fails and GetNZOJSCore returns null, as on a
// machine without the browser engine's runtime.
NZOLITE_EXPORT void SetJSCoreServiceAvailable(bool available);

class NZOLITE_EXPORT KJSApiUtil
{
public:
    // Delivers a result to the page. The JSON value may be null; it is
    // copied, so the caller still releases its own reference.
    static void setRetVal(KJSVariant &ret, short status, const QString &message, IJSONValue *json);
    // A new JSON object with the map's keys; the caller releases it.
    static HRESULT variantMapToV8JsonValue(const QVariantMap &map, IJSONValue **result);
    static HRESULT variantToV8JsonValue(const QVariant &value, IJSONValue **result);
};

// Base of every extension object: the framework's cookie, the mode word
// and no-op framework notifications.
class KJCExtentionObjBase : public KJCUnknownWarp<IJSExtentionObject>
{
public:
    HRESULT STDMETHODCALLTYPE OnContextCreated(KJSContext *) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnContextReleased(KJSContext *) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnObjectDestroy(KJSObject *) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnCallError(const QString &, HRESULT) override { return S_OK; }

    quintptr STDMETHODCALLTYPE GetCookie() override { return m_cookie.load(); }
    void STDMETHODCALLTYPE OnObjectCreate() override { }
    void STDMETHODCALLTYPE SetCookie(quintptr cookie) override { m_cookie.store(cookie); }
    HRESULT STDMETHODCALLTYPE GetMode(int *mode) override
    {
        if (!mode)
            return E_POINTER;
        *mode = m_mode.load();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMode(int mode) override
    {
        m_mode.store(mode);
        return S_OK;
    }

protected:
    std::atomic<quintptr> m_cookie { 0 };
    std::atomic<int> m_mode { 0 };
};

// Extension object of class T, whose page-side objects share one template
// per process. T builds the template in BuildTemplate(factory, template).
template<class T> class KJCExtendJsObj : public KJCExtentionObjBase
{
protected:
    // The template of T, built on first use; null when building failed,
    // which is tried again on the next page.
    static KJSObjectTemplate *classTemplate(IJSValueFactory *factory, const QString &className)
    {
        static QMutex mutex;
        static KJSObjectTemplate *built = nullptr;
        QMutexLocker lock(&mutex);
        if (built)
            return built;
        KJSObjectTemplate *objectTemplate = nullptr;
        if (FAILED(factory->CreateObjectTemplate(className, &objectTemplate)) || !objectTemplate)
            return nullptr;
        if (FAILED(T::BuildTemplate(factory, objectTemplate))
            || FAILED(factory->FinalizeTemplate(objectTemplate)))
            return nullptr;
        built = objectTemplate;
        return built;
    }
};

// Adds the framework's event service to an extension object: cached on
// first use, and reached by the four event methods.
template<class T> class KJCExtendJsObj_EventBase : public KJCExtendJsObj<T>
{
public:
    IJSEventService *eventService()
    {
        IJSEventService *service = m_eventService.load();
        if (service)
            return service;
        IJSCore *core = GetNZOJSCore();
        if (!core || !core->GetValueFactory())
            return nullptr;
        service = core->GetValueFactory()->GetEventService(this);
        m_eventService.store(service);
        return service;
    }

protected:
    std::atomic<IJSEventService *> m_eventService { nullptr };
};

// An extension object with the four event methods addEventListener,
// removeEventListener, dispatchEvent and getAllEventInfo.
template<class T> class KJCExtendJsEventObj : public KJCExtendJsObj_EventBase<T>
{
public:
    static HRESULT DefineEventMethods(IJSValueFactory *factory, KJSObjectTemplate *objectTemplate)
    {
        static const KJSParamDesc addParams[] = {
            { "eventName", KJSValueString, KJSParamRequired },
            { "callback", KJSValueAny, KJSParamRequired },
        };
        static const KJSParamDesc removeParams[] = {
            { "eventName", KJSValueString, KJSParamRequired },
            { "callback", KJSValueAny, KJSParamOptional },
        };
        static const KJSParamDesc dispatchParams[] = {
            { "eventName", KJSValueString, KJSParamRequired },
            { "isInsidePlugin", KJSValueBool, KJSParamOptional },
            { "args", KJSValueAny, KJSParamRest },
        };
        const quint32 attributes = KJSAttrNativeMethod | KJSAttrReadOnly;
        const quint32 callFlags = KJSCallAnyThread | KJSCallHasReturnValue;
        HRESULT hr = factory->DefineMethod(objectTemplate, "addEventListener", attributes,
                                           callFlags, &addEventListener, addParams, 2);
        if (SUCCEEDED(hr))
            hr = factory->DefineMethod(objectTemplate, "removeEventListener", attributes, callFlags,
                                       &removeEventListener, removeParams, 2);
        if (SUCCEEDED(hr))
            hr = factory->DefineMethod(objectTemplate, "dispatchEvent", attributes, callFlags,
                                       &dispatchEvent, dispatchParams, 3);
        if (SUCCEEDED(hr))
            hr = factory->DefineMethod(objectTemplate, "getAllEventInfo", attributes, callFlags,
                                       &getAllEventInfo, nullptr, 0);
        return hr;
    }

private:
    static IJSEventService *serviceOf(IJSExtentionObject *self)
    {
        return self ? static_cast<T *>(self)->eventService() : nullptr;
    }

    static void deliver(KJSVariant &ret, HRESULT hr, IJSONValue *json = nullptr)
    {
        if (SUCCEEDED(hr))
            KJSApiUtil::setRetVal(ret, -1, QString(), json);
        else
            KJSApiUtil::setRetVal(ret, 1, QStringLiteral("event service unavailable"), nullptr);
    }

    static int addEventListener(IJSExtentionObject *self, KJSContext *, const QVariantList &args,
                                KJSVariant &ret)
    {
        IJSEventService *service = serviceOf(self);
        deliver(ret,
                service ? service->AddEventListener(args.value(0).toString(), args.value(1))
                        : E_FAIL);
        return 0;
    }

    static int removeEventListener(IJSExtentionObject *self, KJSContext *, const QVariantList &args,
                                   KJSVariant &ret)
    {
        IJSEventService *service = serviceOf(self);
        // Without a callback an empty value goes to the service.
        const QVariant callback = args.size() > 1 ? args.at(1) : QVariant();
        deliver(ret,
                service ? service->RemoveEventListener(args.value(0).toString(), callback)
                        : E_FAIL);
        return 0;
    }

    static int dispatchEvent(IJSExtentionObject *self, KJSContext *, const QVariantList &args,
                             KJSVariant &ret)
    {
        IJSEventService *service = serviceOf(self);
        const bool insidePlugin = args.size() > 1 && args.at(1).toBool();
        const QVariantList rest = args.size() > 2 ? args.mid(2) : QVariantList();
        deliver(ret,
                service ? service->DispatchEvent(args.value(0).toString(), insidePlugin, rest)
                        : E_FAIL);
        return 0;
    }

    static int getAllEventInfo(IJSExtentionObject *self, KJSContext *, const QVariantList &,
                               KJSVariant &ret)
    {
        IJSEventService *service = serviceOf(self);
        if (!service) {
            deliver(ret, E_FAIL);
            return 0;
        }
        IJSONValue *json = nullptr;
        const HRESULT hr = KJSApiUtil::variantToV8JsonValue(service->GetAllEventInfo(), &json);
        deliver(ret, hr, json);
        if (json)
            json->Release();
        return 0;
    }
};
