// The pdf/ library on an untrusted file: open it, scan the content of its
// first pages (and the forms they draw) for text, and remove the text of a
// rectangle, as the service does with an uploaded page.
// Calls: lumopdf::Document::fromData, Document::pageCount, Document::textItems,
// Document::removeText, Document::toData (pdf/document.h).
#include "support/fuzzapp.h"

#include "pdf/document.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumofuzz::ensureApplication();
    lumopdf::Document document
        = lumopdf::Document::fromData(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    if (!document.isValid())
        return 0;
    const int pages = std::min(document.pageCount(), 4);
    for (int index = 0; index < pages; ++index) {
        const QVector<lumopdf::TextItem> items = document.textItems(index);
        // Remove around the first item found, else a fixed part of the page.
        const QRectF rect = items.isEmpty() ? QRectF(50, 50, 300, 200)
                                            : items.first().box.adjusted(-1, -1, 1, 1);
        document.removeText(index, rect);
    }
    if (pages > 0)
        document.toData();
    return 0;
}
