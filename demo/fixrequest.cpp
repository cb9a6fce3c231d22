#include "fixrequest.h"

#include "document.h"
#include "editrun.h"

namespace lumodemo {

namespace {

lumoai::AiReflowTextRun reflowRun(const StyledText &styled, const QString &align)
{
    lumoai::AiReflowTextRun run;
    run.content = styled.text;
    run.font = styled.style.font;
    run.fontSize = styled.style.size;
    run.bold = styled.style.bold;
    run.italic = styled.style.italic;
    run.color = styled.style.color.isValid() ? styled.style.color.name() : QString();
    run.align = align;
    run.firstLineIndent = styled.style.firstLineIndent;
    run.lineIndent = styled.style.lineIndent;
    run.leading = styled.style.leading;
    return run;
}

lumoai::AiReflowTextBlock textBlock(const StyledText &styled, const QString &align,
                                    const QString &blockId)
{
    lumoai::AiReflowTextBlock block;
    block.run = reflowRun(styled, align);
    block.blockId = blockId;
    block.paragraphStyle = QStringLiteral("body");
    return block;
}

} // namespace

lumoai::AiReflowBox toBox(const QRectF &rect)
{
    // The same rounding the editor's own checks use, so that a block placed
    // in this box is inside the geometry it is checked against.
    const QRectF rounded = roundedOut(rect);
    lumoai::AiReflowBox box;
    box.left = qint32(rounded.left());
    box.top = qint32(rounded.top());
    box.right = qint32(rounded.right());
    box.bottom = qint32(rounded.bottom());
    return box;
}

QVector<StyledText> originalRuns(const BlockEdit &edit)
{
    const TextBlock &old = edit.pageBefore.blocks.at(edit.block);
    if (edit.ownWords.lines.isEmpty())
        return blockRuns(old, edit.wordColors, edit.color);
    return newTextRuns(edit.ownWords, edit.ownColors, edit.color, old.text());
}

lumoai::AiReflowRequest reflowRequestFor(const BlockEdit &edit)
{
    lumoai::AiReflowRequest request;
    const TextBlock &old = edit.pageBefore.blocks.at(edit.block);
    // The styles, alignment and spacing of the block's own words.
    const bool drawn = !edit.ownWords.lines.isEmpty();
    const TextBlock &own = drawn ? edit.ownWords : old;
    const QVector<QColor> &ownColors = drawn ? edit.ownColors : edit.wordColors;
    const QString blockId = QStringLiteral("p%1-b%2").arg(edit.page + 1).arg(edit.block + 1);
    request.useFirstBlock = true;
    request.overflowsBody = edit.problem.runsPastBody();
    request.firstBlock.pageIndex = edit.page;
    request.firstBlock.bounds = toBox(old.box);
    // Run by run in the block's styles, the new text too, so that bold,
    // italic, monospace and coloured words come back as they were; justified
    // where the block's lines reach both edges.
    const QString align = blockAlignment(own);
    for (const StyledText &run : originalRuns(edit))
        request.firstBlock.texts << textBlock(run, align, blockId);
    request.secondBlock.pageIndex = edit.page;
    request.secondBlock.bounds = toBox(edit.newExtent);
    for (const StyledText &run : newTextRuns(own, ownColors, edit.color, edit.newText))
        request.secondBlock.texts << textBlock(run, align, blockId);
    return request;
}

} // namespace lumodemo
