// The fix request the editor builds from an edit: the block before the edit
// with its runs, and the block as it is now. No widget is involved, so the
// tests build the same request.
#pragma once

#include "controller/aireflow.h"

#include <QtCore/QRectF>

namespace lumodemo {

struct BlockEdit;
struct StyledText;

// A page rectangle as the add-on's integer box, rounded outward.
lumoai::AiReflowBox toBox(const QRectF &rect);

// The request for a fix of an edit: the block before the edit with its runs,
// one per style, and the block as it is now, the typed text in the styles of
// the words it keeps.
lumoai::AiReflowRequest reflowRequestFor(const BlockEdit &edit);

// The text of the block before the edit, as its page before holds it, in
// runs of the block's own words' styles: where that page has the editor's
// drawing of the block, the styles of the words it had before the drawing,
// matched as a new text's are.
QVector<StyledText> originalRuns(const BlockEdit &edit);

} // namespace lumodemo
