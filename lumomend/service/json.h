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

// Only strict JSON (RFC 8259) without a repeated key in any object reaches
// QJsonDocument. A repeated key is the error "duplicate key"; any other text
// is refused with the reason Qt's parser gives for such an error ("illegal
// number", "unterminated object", ...), also where Qt itself would have
// taken it (a number "1.", a lone surrogate, a raw control character).
UntrustedJson parseUntrustedJson(const QByteArray &text);

} // namespace lumoai
