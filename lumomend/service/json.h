// JSON from outside the editor (the gateway, the upload endpoint). Qt 5's
// parser keeps every value that a repeated key replaces until the document
// goes, so a reply that repeats one key many times costs its size many times
// over; such a document is refused before Qt reads it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QString>

namespace lumoai {

struct UntrustedJson
{
    QJsonDocument document;
    QString error; // empty when the text was read; else the reason
};

// A repeated key in any object is an error ("duplicate key"); otherwise the
// text is read by QJsonDocument and its errors are Qt's.
UntrustedJson parseUntrustedJson(const QByteArray &text);

} // namespace lumoai
