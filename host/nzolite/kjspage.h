// The page side of the JavaScript extension framework, for hosts without a
// script engine of their own and for tests: a page context that asks for
// registered extensions by name, and page-side objects whose methods are
// called by name with the arguments a page would pass.
//
// A context and its objects are used by one thread at a time; which thread
// that is does not matter, as a browser's script thread is not the GUI
// thread either.
#pragma once

#include "nzolite/kjsextention.h"
#include "nzolite/nzolite.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

#include <memory>
#include <vector>

class KJSObjectTemplate;

// One page's script context.
class NZOLITE_EXPORT KJSContext
{
public:
    explicit KJSContext(const QUrl &url);
    ~KJSContext();
    KJSContext(const KJSContext &) = delete;
    KJSContext &operator=(const KJSContext &) = delete;

    // The page's address; extensions may decide by it whether to serve it.
    QUrl url() const { return m_url; }

    // The page-side object of the extension registered under the name, made
    // on the first request of this page. Null when there is no extension
    // manager, no such extension, or its creator failed; hr, when given,
    // tells which.
    KJSObject *extentionObject(const QString &name, HRESULT *hr = nullptr);

    // The framework's side: takes ownership of a page-side object made for
    // this page.
    void adopt(std::unique_ptr<KJSObject> object);

private:
    QUrl m_url;
    std::vector<std::unique_ptr<KJSObject>> m_objects;
    QHash<QString, KJSObject *> m_byName;
    std::vector<IJSExtentionObject *> m_attached;
    friend class KJSValueFactoryImpl;
};

// A page-side object: the methods of its template, bound to the extension
// object behind it, which it keeps a reference to.
class NZOLITE_EXPORT KJSObject
{
public:
    KJSObject(const KJSObjectTemplate *objectTemplate, IJSExtentionObject *owner,
              KJSContext *context);
    ~KJSObject();
    KJSObject(const KJSObject &) = delete;
    KJSObject &operator=(const KJSObject &) = delete;

    IJSExtentionObject *owner() const { return m_owner; }
    QStringList methodNames() const;

    // Calls the method as the page would. S_OK when the callback handled
    // the call (ret then holds what it delivered); DISP_E_UNKNOWNNAME for a
    // method the object lacks; DISP_E_BADPARAMCOUNT or DISP_E_TYPEMISMATCH
    // when the arguments do not fit the method's parameters, in which case
    // the callback does not run; E_FAIL when the callback reported failure.
    HRESULT call(const QString &method, const QVariantList &arguments, KJSVariant *ret = nullptr);

private:
    const KJSObjectTemplate *m_template;
    IJSExtentionObject *m_owner;
    KJSContext *m_context;
};
