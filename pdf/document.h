// A PDF document held in memory, on qpdf: open, count and measure pages,
// extract pages into a new document, replace pages by the pages of another,
// find and remove the text drawn inside a rectangle, lay one page over
// another, save.
//
// Page geometry follows one contract everywhere in this library: PDF points,
// origin at the top-left corner of the page's visible box (its crop box, or
// its media box when it has none), y growing downward.
//
// A Document is a handle: copies share one qpdf object. Operations that
// take pages from another document keep that document alive as long as this
// one needs it (qpdf reads copied streams from their source at save time).
// Errors never throw out of this class: every operation that can fail says
// so in its result and fills the optional error text.
//
// Documents may come from anyone, so what reading one costs is bounded:
// an object stream that decodes to more than 32 MiB is refused when the
// document is opened, and a page scan stops with an error once its content
// passes the scan's budget (tokens, form calls, decoded bytes, each growing
// with the bytes the page brings; see contentscan.h). Writing a document
// never decodes a stream that this library did not make: those are written
// as they came.
#pragma once

#include "content/stopscope.h"
#include "content/textitem.h"
#include "fonts/fonts.h"
#include "textlayout.h"

#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QPDF;
class QPDFObjectHandle;

namespace lumopdf {

class Document
{
public:
    // An empty handle: isValid() is false.
    Document();

    static Document fromData(const QByteArray &data, QString *error = nullptr);
    static Document fromFile(const QString &path, QString *error = nullptr);
    // A new document without pages.
    static Document empty();

    bool isValid() const;
    int pageCount() const;
    // The visible box of a page (crop box, else media box), in points.
    QSizeF pageSize(int index) const;
    // The page's /Rotate in degrees, normalised to 0, 90, 180 or 270.
    int pageRotation(int index) const;

    // The document's natural language (the catalog's /Lang, "en-US"), empty
    // when it names none.
    QString language() const;

    // A new document with the given 0-based pages, in the given order.
    // The pages listed in `replaced` are about to be replaced whole
    // (replacePages): when every page is listed, none can be referred to by
    // another, and they are left empty instead of copied. Links (and named
    // destinations) go to the pages as copied; those to a page not copied go
    // nowhere.
    Document extract(const std::vector<int> &indices, QString *error = nullptr,
                     const std::vector<int> &replaced = {}) const;
    // Replaces page indices[i] (0-based) of this document with page i of
    // `source`, another document. `source` must have at least as many pages
    // as `indices` has entries; every index must exist and appear once.
    bool replacePages(const std::vector<int> &indices, const Document &source,
                      QString *error = nullptr);
    // The same with page sourcePages[i] of `source` for page indices[i]:
    // the page is copied straight from the document it is in, which need
    // not be extracted first. A link on a page that comes in goes to the page
    // of `source` it names as it is here: where that page came in too, the
    // page it replaced, else the page of the same number (the two documents
    // being versions of one), else nowhere. A link of the incoming page that
    // goes nowhere (the page was taken out of its file alone) goes where the
    // replaced page's link in the same place, with the same rectangle, went.
    bool replacePages(const std::vector<int> &indices, const Document &source,
                      const std::vector<int> &sourcePages, QString *error = nullptr);

    // The text-showing operations of a page, and of the forms it draws.
    QVector<TextItem> textItems(int index, QString *error = nullptr) const;
    // Removes from the page's content, and from the forms it draws, every
    // text-showing operation whose box centre lies inside `rect` and whose
    // widths are exact; the text that follows in the same text object keeps
    // its position. A form that loses text is replaced, on this page only, by
    // a changed copy. Returns the number of operations removed, or -1 on
    // failure.
    int removeText(int index, const QRectF &rect, QString *error = nullptr);
    // Lays page `overlayPage` of `overlay` over page `index` of this document
    // as a form XObject, top-left corner on top-left corner, unscaled. The
    // page's own content is wrapped in q/Q so its graphics state cannot leak
    // into the overlay. The overlay's streams that have no filter are
    // compressed on the way in; those with one are copied as they are.
    // With `invisibleText` the overlay's text is drawn in render mode 3.
    bool overlayPage(int index, const Document &overlay, int overlayPage, QString *error = nullptr,
                     bool invisibleText = false);

    // Writes each text over page `index`, on top of all else on it, in the
    // font of this document that it names (added to the page's resources
    // under a name of its own); `origin` is in page coordinates. Fails, and
    // writes nothing, when a font belongs to another document.
    bool placeText(int index, const QVector<PlacedText> &texts, QString *error = nullptr);

    // For lumopdf's own writers (render/): the qpdf document underneath, in
    // which they make the objects they draw with; null for an empty handle.
    QPDF *qpdf() const;
    // Draws over page `index`, on top of all else: `fonts` (objects of this
    // document) go into the page's resources under names of their own, and
    // `content` is called with those names, in order, and appends the
    // content stream to the string it is given. Its coordinates have their
    // origin at the top-left corner of the page's visible box, y growing
    // upward (page y negated). The page's own content is wrapped in q/Q, so
    // its graphics state cannot leak in.
    bool drawOverPage(
        int index, const std::vector<QPDFObjectHandle> &fonts,
        const std::function<void(const std::vector<std::string> &, std::string &)> &content,
        QString *error = nullptr);

    // The whole document, written without encryption, with a deterministic
    // file identifier, every stream this library did not make as it is.
    // Empty on failure.
    QByteArray toData(QString *error = nullptr) const;
    bool save(const QString &path, QString *error = nullptr) const;

private:
    struct Data;
    explicit Document(std::shared_ptr<Data> data);
    std::shared_ptr<Data> d;
};

// File-level conveniences for a host: pages are 1-based, as a host counts
// them. Each writes `output` only on success.
bool extractPages(const QString &input, const std::vector<int> &pages, const QString &output,
                  QString *error = nullptr);
// Replaces the listed pages of `document` by the pages of `replacement`, in
// order, and writes the result to `output` (which may be `document`).
bool replacePages(const QString &document, const std::vector<int> &pages,
                  const QString &replacement, const QString &output, QString *error = nullptr);

} // namespace lumopdf
