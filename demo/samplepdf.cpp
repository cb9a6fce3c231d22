/*
 * Sets a fixed report on a single A4 page by painting onto a QPdfWriter. Text flows through
 * cursors: each paragraph is laid out at its cursor's width, drawn at its position, and moves that
 * cursor down by its height and a gap. A page-wide cursor sets the top part, two narrower ones
 * fill the columns from a common height, and the page-wide one resumes below the longer column.
 * They share one painter, which must be begun before the first paragraph and ended before the file
 * is checked. No step starts a second page, so longer text has to be weighed against the room left
 * at the foot.
 */
#include "samplepdf.h"

#include "pdf/textlayout.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QPageLayout>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#include <algorithm>

namespace lumodemo {

namespace {

// In points, like the other lengths here. It sets the left, right and top edges; nothing holds the
// text to it at the foot.
constexpr qreal kMargin = 56.0;
constexpr qreal kColumnGap = 22.0;

struct Style
{
    // Decoded as Latin-1 in paragraph(), and not owned: the styles below point at string literals.
    const char *font;
    qreal size;
    qreal leading;
    bool bold;
    QColor color;
};

struct Cursor
{
    // Borrowed, so the painter must outlive the cursor.
    QPainter &painter;
    qreal x;
    qreal y;
    qreal width;

    // The gap is added after the last paragraph too, so y is where the next one starts: text 30
    // high set at y 56 with a gap of 6 leaves y at 92.
    void paragraph(const QString &text, const Style &style, qreal spaceAfter)
    {
        lumopdf::TextRun run;
        run.text = text;
        run.font = QString::fromLatin1(style.font);
        run.size = style.size;
        run.bold = style.bold;
        run.leading = style.leading;
        run.color = style.color;
        lumopdf::TextLayout layout({ run });
        // The height depends on how the text wraps at this width, so it is known only after
        // layout.
        const qreal height = layout.layout(width);
        layout.draw(&painter, QPointF(x, y));
        y += height + spaceAfter;
    }
};

} // namespace

// `error` may be null, so each failure path tests it before writing. A file already at `path` is
// overwritten.
bool writeSampleDocument(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the directory %1").arg(info.absolutePath());
        return false;
    }
    QPdfWriter writer(path);
    // Makes one painter unit one point. At the writer's default of 1200 dpi, the margin of 56
    // would shrink to about 3.4 points.
    writer.setResolution(72);
    // With zero page margins the painter's origin is the corner of the sheet, so kMargin is not
    // added to a second margin.
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    writer.setTitle(QStringLiteral("Harbourside Garden: spring season report"));
    writer.setCreator(QStringLiteral("lumo-demo"));
    // Declared after the writer so that it is destroyed first, before the device it paints on.
    QPainter painter;
    if (!painter.begin(&writer)) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }

    const qreal pageWidth = writer.pageLayout().fullRect(QPageLayout::Point).width();
    // A4 is 595 points wide, which leaves 595 - 112 = 483.
    const qreal bodyWidth = pageWidth - 2 * kMargin;

    const QColor ink(0x1f, 0x2a, 0x44);
    const Style heading { "DejaVu Sans", 18, 22, true, ink };
    const Style byline { "DejaVu Sans", 9, 12, false, QColor(0x55, 0x5b, 0x66) };
    const Style section { "DejaVu Sans", 13, 16, true, ink };
    const Style body { "DejaVu Serif", 11, 15, false, Qt::black };
    const Style column { "DejaVu Serif", 10, 13.5, false, Qt::black };

    Cursor page { painter, kMargin, kMargin, bodyWidth };
    page.paragraph(QStringLiteral("Harbourside Garden: Spring Season Report"), heading, 6);
    page.paragraph(QStringLiteral("Prepared by the planting committee for the members' meeting "
                                  "of 14 June"),
                   byline, 18);
    page.paragraph(
        QStringLiteral("The spring season began three weeks late after a cold and wet March, "
                       "but the beds recovered quickly once the soil warmed. Forty-two members "
                       "tended plots this year, six more than last season, and the new "
                       "raised beds along the south fence were all taken within a week of "
                       "opening."),
        body, 10);
    page.paragraph(
        QStringLiteral("Water use stayed close to the budget. The two rain barrels installed "
                       "in April collected enough to cover the seedling house for most of May, "
                       "and the drip lines on the east terrace cut the hand watering rota from "
                       "daily to twice a week."),
        body, 10);
    page.paragraph(
        QStringLiteral("Harvests so far are modest but steady: early lettuce, radishes and "
                       "broad beans have gone to the Saturday stall, and the first "
                       "strawberries are expected by the end of the month. Members are asked "
                       "to log every harvest in the shed book so that next year's plan can "
                       "build on real numbers."),
        body, 20);

    page.paragraph(QStringLiteral("Results by area"), section, 8);

    // (483 - 22) / 2 = 230.5, so the right column starts at 308.5 and ends at 539, on the right
    // margin.
    const qreal columnWidth = (bodyWidth - kColumnGap) / 2;
    const qreal columnsTop = page.y;
    Cursor left { painter, kMargin, columnsTop, columnWidth };
    left.paragraph(QStringLiteral("North beds. Soil tests in March showed low nitrogen, so the "
                                  "committee dug in two loads of compost before planting. "
                                  "Brassicas here are now the strongest in the garden."),
                   column, 9);
    left.paragraph(QStringLiteral("Seedling house. Germination reached nine in ten for tomatoes "
                                  "and peppers, helped by the heated bench donated in "
                                  "February."),
                   column, 9);
    Cursor right { painter, kMargin + columnWidth + kColumnGap, columnsTop, columnWidth };
    right.paragraph(QStringLiteral("East terrace. The drip lines saved time but two joints leaked "
                                   "in May; spare fittings are now kept in the tool store. "
                                   "Beans and courgettes are ahead of plan."),
                    column, 9);
    right.paragraph(QStringLiteral("Orchard corner. The four young apple trees all flowered, and "
                                   "the plum was pruned back after the frost damage seen in "
                                   "April."),
                    column, 9);

    // Both columns' y already include the 9 after their last paragraph, so the next heading starts
    // 21 below the longer one.
    page.y = std::max(left.y, right.y) + 12;
    page.paragraph(QStringLiteral("Next steps"), section, 8);
    page.paragraph(
        QStringLiteral("Before the summer break the committee will repair the leaking joints, "
                       "order netting for the fruit cage and agree a watering rota for July. "
                       "Volunteers for the open day on 2 August can sign up on the board by "
                       "the gate."),
        body, 0);

    // Completes the PDF on disk; the size test below would otherwise look at an unfinished file.
    painter.end();
    if (!QFileInfo::exists(path) || QFileInfo(path).size() == 0) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

} // namespace lumodemo
