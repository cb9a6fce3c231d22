// Inside nzolite: the method table that page-side objects are made from.
#pragma once

#include "nzolite/kjsextention.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

// Describes a page-side object as a class name and a list of methods, each pairing a native
// callback with the parameters its arguments are checked against.
class KJSObjectTemplate
{
public:
    struct Parameter
    {
        QByteArray name;
        KJSValueType type = KJSValueAny;
        int flags = KJSParamOptional;
    };
    struct Method
    {
        QString name;
        quint32 attributes = 0;
        quint32 callFlags = 0;
        KJSNativeCallback callback = nullptr;
        QVector<Parameter> parameters;
    };

    QString className;
    QVector<Method> methods;
    bool finalized = false;

    // The first exact, case-sensitive match wins. The pointer refers into methods, so changing
    // that vector can invalidate it.
    const Method *method(const QString &name) const
    {
        for (const Method &m : methods) {
            if (m.name == name)
                return &m;
        }
        return nullptr;
    }
};
