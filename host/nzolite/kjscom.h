// The component-object basics of nzolite's JavaScript extension framework:
// result codes, interface identifiers, IUnknown and the reference-counting
// templates that extension objects are built from. On Windows the system's
// own IUnknown is used, so extension objects stay binary compatible with
// the platform's component model; elsewhere this header defines the same
// shapes.
#pragma once

#include <QtCore/QtGlobal>

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <unknwn.h>
#include <winerror.h>
#else

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

#define STDMETHODCALLTYPE

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID &;

inline bool operator==(const GUID &a, const GUID &b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID &a, const GUID &b)
{
    return !(a == b);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT(0x80020006u);
constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT(0x80020005u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = HRESULT(0x8002000Eu);

constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

struct IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown
    = { 0x00000000, 0x0000, 0x0000, { 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } };

#endif

// Keeps the reference count of an interface implementation. An object
// starts with one reference, held by whoever made it; the last Release
// deletes it. Objects that live as statics keep their first reference for
// the life of the process and so are never deleted this way.
template<class Interface> class KJCRefCountImpl : public Interface
{
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }

protected:
    KJCRefCountImpl() = default;
    virtual ~KJCRefCountImpl() = default;

    std::atomic<ULONG> m_refCount { 1 };
};

// QueryInterface for an object that implements one interface besides
// IUnknown. The interface names its identifier as Interface::iid().
template<class Interface> class KJCUnknownWarp : public KJCRefCountImpl<Interface>
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == Interface::iid()) {
            *object = static_cast<Interface *>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
};
