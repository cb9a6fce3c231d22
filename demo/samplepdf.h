// The demo's sample document: a one-page report with a heading, a byline,
// full-width paragraphs, a two-column part and a closing section, set in the
// DejaVu fonts that Debian ships.
#pragma once

#include <QtCore/QString>

namespace lumodemo {

// Writes the sample to `path` (creating its directory); false with `error`
// filled when the file cannot be written.
bool writeSampleDocument(const QString &path, QString *error = nullptr);

} // namespace lumodemo
