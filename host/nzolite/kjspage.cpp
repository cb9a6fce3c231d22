/*
 * Gives a page its extension objects by name and runs their methods. KJSContext gets a creator
 * from the manager on the first request, remembers the object it yields and answers later requests
 * from that. KJSObject::call() looks the method up in the template, checks the arguments and then
 * runs the native callback; a failed check or callback is also reported to the owner through
 * OnCallError().
 */
#include "nzolite/kjspage.h"

#include "nzolite/kjsobjecttemplate_p.h"
#include "nzolite/kzuvextentionapimgr.h"

namespace {

bool typeFits(KJSValueType type, const QVariant &value)
{
    // Types are compared exactly and nothing is converted: the string "5" does not fit
    // KJSValueNumber, and neither does a bool.
    switch (type) {
    case KJSValueAny:
        return true;
    case KJSValueString:
        return value.userType() == QMetaType::QString;
    case KJSValueBool:
        return value.userType() == QMetaType::Bool;
    case KJSValueNumber:
        return value.userType() == QMetaType::Int || value.userType() == QMetaType::Double
            || value.userType() == QMetaType::LongLong || value.userType() == QMetaType::UInt
            || value.userType() == QMetaType::ULongLong;
    case KJSValueObject:
        return value.userType() == QMetaType::QVariantMap;
    }
    return false;
}

// A page passes what it likes; the method's parameters decide what reaches
// the callback.
HRESULT checkArguments(const KJSObjectTemplate::Method &method, const QVariantList &arguments)
{
    // The loop below matches the first fixed entries one by one, so a rest parameter has to stand
    // last. With two plain parameters and a rest, five arguments pass the count and only the first
    // two are matched against types.
    int fixed = 0;
    bool hasRest = false;
    for (const KJSObjectTemplate::Parameter &p : method.parameters) {
        if (p.flags & KJSParamRest)
            hasRest = true;
        else
            ++fixed;
    }
    if (!hasRest && arguments.size() > fixed)
        return DISP_E_BADPARAMCOUNT;
    for (int i = 0; i < fixed; ++i) {
        const KJSObjectTemplate::Parameter &p = method.parameters.at(i);
        if (i >= arguments.size()) {
            if (p.flags & KJSParamRequired)
                return DISP_E_BADPARAMCOUNT;
            continue;
        }
        if (!typeFits(p.type, arguments.at(i)))
            return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

} // namespace

KJSContext::KJSContext(const QUrl &url) : m_url(url) { }

KJSContext::~KJSContext()
{
    // Page-side objects first: they hold references to the extension objects.
    m_byName.clear();
    // Each destructor run here still calls its owner, so the references in m_attached are given up
    // only afterwards.
    m_objects.clear();
    for (IJSExtentionObject *object : m_attached) {
        object->OnContextReleased(this);
        object->Release();
    }
    m_attached.clear();
}

KJSObject *KJSContext::extentionObject(const QString &name, HRESULT *hr)
{
    const auto answer = [hr](HRESULT value) {
        if (hr)
            *hr = value;
    };
    if (KJSObject *known = m_byName.value(name)) {
        answer(S_OK);
        return known;
    }
    KZuvExtentionAPIMgr *manager = KZuvExtentionAPIMgr::getInstance();
    if (!manager) {
        answer(E_FAIL);
        return nullptr;
    }
    KJSExtentionCreator creator = manager->creator(name);
    if (!creator) {
        answer(DISP_E_UNKNOWNNAME);
        return nullptr;
    }
    KJSObject *object = nullptr;
    const HRESULT result = creator(this, &object);
    // Success without an object counts as E_FAIL. Nothing is remembered on failure, so the next
    // request runs the creator again.
    if (FAILED(result) || !object) {
        answer(FAILED(result) ? result : E_FAIL);
        return nullptr;
    }
    m_byName.insert(name, object);
    answer(S_OK);
    return object;
}

void KJSContext::adopt(std::unique_ptr<KJSObject> object)
{
    if (object)
        m_objects.push_back(std::move(object));
}

KJSObject::KJSObject(const KJSObjectTemplate *objectTemplate, IJSExtentionObject *owner,
                     KJSContext *context)
    : m_template(objectTemplate), m_owner(owner), m_context(context)
{
    m_owner->AddRef();
}

KJSObject::~KJSObject()
{
    // The owner is told while this reference is still held, as Release() may drop the last one.
    m_owner->OnObjectDestroy(this);
    m_owner->Release();
}

QStringList KJSObject::methodNames() const
{
    QStringList names;
    for (const KJSObjectTemplate::Method &m : m_template->methods)
        names << m.name;
    return names;
}

HRESULT KJSObject::call(const QString &method, const QVariantList &arguments, KJSVariant *ret)
{
    const KJSObjectTemplate::Method *m = m_template->method(method);
    if (!m)
        return DISP_E_UNKNOWNNAME;
    const HRESULT checked = checkArguments(*m, arguments);
    if (FAILED(checked)) {
        m_owner->OnCallError(method, checked);
        return checked;
    }
    KJSVariant slot;
    // A local slot gives the callback somewhere to write even when ret is null. What it wrote is
    // copied to ret even if it then reports failure.
    const int result = m->callback(m_owner, m_context, arguments, slot);
    if (ret)
        *ret = slot;
    if (result != 0) {
        m_owner->OnCallError(method, E_FAIL);
        return E_FAIL;
    }
    return S_OK;
}
