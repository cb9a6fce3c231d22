// The line breaker as first written (every way to every break measured, no
// storage kept), which the breaker's results are checked against.
#pragma once

#include "pdf/text/linebreaker.h"

lumopdf::text::BreakResult referenceBreakParagraph(const QString &text,
                                                   const lumopdf::text::ParagraphMetrics &metrics,
                                                   const lumopdf::text::BreakOptions &options);
