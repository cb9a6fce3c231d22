// What a page scan finds: where each text-showing operation lands.
#pragma once

#include "../fonts/fonts.h"

#include <QtCore/QRectF>
#include <QtCore/QtGlobal>

namespace lumopdf {

// One text-showing operation of a page's content stream, as it lands on the
// page. `box` spans the operation's glyphs along the baseline and from the
// descender to the ascender of its font size, in page coordinates.
struct TextItem
{
    QRectF box;
    qreal fontSize = 0; // in page points, after the text and page matrices
    // True when the glyph advances came from the font's width tables; false
    // when they are an estimate (no widths or an unknown encoding).
    bool exactWidths = false;
    FontFace font; // the font it is drawn in
    // The text rendering mode (Tr): 3 draws nothing, as the text layer of a
    // scanned page over its image does.
    int renderMode = 0;
    int characters = 0; // the codes it shows
    bool invisible() const { return renderMode == 3 || renderMode == 7; }
};

} // namespace lumopdf
