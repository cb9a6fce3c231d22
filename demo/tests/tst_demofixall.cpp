// "Fix all on this page" on the demo's sample: the blocks that edits made
// overflow, fixed one after another by the reference service's re-layout
// (the code lumo-gateway runs), each asked for and checked as a single fix;
// one undo for the page, and the summary. The returned pages are read with
// poppler's Qt reader, apart from the editor's own reading.
#include "document.h"
#include "fixrequest.h"
#include "pagefixrun.h"
#include "samplepdf.h"

#include "pdf/document.h"
#include "reflowrequest.h"
#include "relayout.h"

#include <poppler-qt5.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <memory>

using namespace lumodemo;

namespace {

const char kAdded[] = " An added sentence makes the paragraph longer than the space it had "
                      "on the page, so that it runs on below its old end.";

QJsonObject runJson(const lumoai::AiReflowTextRun &run)
{
    return QJsonObject { { QStringLiteral("content"), run.content },
                         { QStringLiteral("font"), run.font },
                         { QStringLiteral("font_size"), run.fontSize },
                         { QStringLiteral("bold"), run.bold },
                         { QStringLiteral("italic"), run.italic },
                         { QStringLiteral("color"), run.color },
                         { QStringLiteral("align"), run.align },
                         { QStringLiteral("first_line_indent"), run.firstLineIndent },
                         { QStringLiteral("leading"), run.leading } };
}

// The wire form of the request the editor hands the add-on, as it sends it.
QByteArray requestBody(const lumoai::AiReflowRequest &request)
{
    auto box = [](const lumoai::AiReflowBox &b) {
        return QJsonArray { b.left, b.top, b.right, b.bottom };
    };
    QJsonArray original;
    for (const lumoai::AiReflowTextBlock &block : request.firstBlock.texts)
        original << runJson(block.run);
    QJsonArray changed;
    for (const lumoai::AiReflowTextBlock &block : request.secondBlock.texts)
        changed << runJson(block.run);
    const QJsonObject record { { QStringLiteral("index"), 0 },
                               { QStringLiteral("bbox"), box(request.firstBlock.bounds) },
                               { QStringLiteral("new_bbox"), box(request.secondBlock.bounds) },
                               { QStringLiteral("ori_texts"), original },
                               { QStringLiteral("new_texts"), changed } };
    const QJsonObject body { { QStringLiteral("pdf_url"), QStringLiteral("http://127.0.0.1/pre") },
                             { QStringLiteral("pdf_saved_url"),
                               QStringLiteral("http://127.0.0.1/post") },
                             { QStringLiteral("use_vlm"), false },
                             { QStringLiteral("modify"), QJsonArray { record } } };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// One fix of the run as the demo host has the add-on make it: the pages
// before and after the edit exported, the service's re-layout, the result
// checked and put in place. Returns the service's or the check's message
// on failure, an empty string on success.
QString fixOnce(PdfDocument &document, const BlockEdit &edit, const QTemporaryDir &dir)
{
    lumogw::ReflowRequest request;
    lumogw::RequestError requestError;
    if (!lumogw::parseReflowRequest(requestBody(reflowRequestFor(edit)), &request, &requestError))
        return requestError.message;
    const QString pre = dir.filePath(QStringLiteral("pre.pdf"));
    const QString post = dir.filePath(QStringLiteral("post.pdf"));
    QString error;
    if (!PdfDocument::exportPagesBefore(edit, { edit.page + 1 }, pre, &error)
        || !document.exportPages({ edit.page + 1 }, post, &error))
        return error;
    const lumogw::RelayoutResult result
        = lumogw::relayout(lumopdf::Document::fromFile(pre), lumopdf::Document::fromFile(post),
                           false, request, {});
    if (result.code != lumogw::CodeSuccess)
        return result.message.isEmpty() ? QStringLiteral("no result") : result.message;
    const QString fixed = dir.filePath(QStringLiteral("fixed.pdf"));
    QFile out(fixed);
    if (!out.open(QIODevice::WriteOnly) || out.write(result.pdf) != result.pdf.size())
        return QStringLiteral("cannot write the result");
    out.close();
    ReplacementVerdict verdict;
    if (!document.replacePagesFor(edit, { edit.page + 1 }, fixed, &verdict, &error))
        return error;
    return QString();
}

// The page's text as poppler reads it, words joined by single spaces.
QString popplerText(const QByteArray &pdf)
{
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    if (!document || document->numPages() < 1)
        return QString();
    std::unique_ptr<Poppler::Page> page(document->page(0));
    return page->text(QRectF()).simplified();
}

// Full-width paragraphs of the sample with a block close below, top to
// bottom: an added sentence runs into the next block.
QVector<int> paragraphsWithBlockBelow(const QVector<TextBlock> &blocks)
{
    QVector<int> found;
    for (int i = 0; i < blocks.size(); ++i) {
        if (blocks[i].lines.size() < 2)
            continue;
        for (int j = 0; j < blocks.size(); ++j) {
            const QRectF a = blocks[i].box;
            const QRectF b = blocks[j].box;
            if (j != i && b.top() > a.bottom() && b.top() - a.bottom() < 20
                && b.left() < a.right() && b.right() > a.left()) {
                found << i;
                break;
            }
        }
    }
    return found;
}

} // namespace

class TestDemoFixAll : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(writeSampleDocument(m_dir.filePath(QStringLiteral("sample.pdf")), &error),
                 qPrintable(error));
    }

    // Three edits on the page: two run into the block below, one still
    // fits; or the second is far too long for any size to fit; or the user
    // stops the run after the first fix.
    void fixAllOnPage_data()
    {
        QTest::addColumn<int>("secondRepeats"); // how many added sentences the second edit has
        QTest::addColumn<bool>("stopAfterFirst");
        QTest::addColumn<int>("fixed");
        QTest::addColumn<QStringList>("summaryHas");
        QTest::newRow("two overflowing, one fitting")
            << 1 << false << 2 << QStringList { QStringLiteral("2 blocks fixed") };
        QTest::newRow("one cannot fit")
            << 4 << false << 1
            << QStringList { QStringLiteral("fixed."), QStringLiteral("is as it was"),
                             QStringLiteral("shorten it by about") };
        QTest::newRow("stopped after the first")
            << 1 << true << 1
            << QStringList { QStringLiteral("fixed."), QStringLiteral("Stopped by the user") };
    }
    void fixAllOnPage()
    {
        QFETCH(int, secondRepeats);
        QFETCH(bool, stopAfterFirst);
        QFETCH(int, fixed);
        QFETCH(QStringList, summaryHas);
        QString error;
        auto document = PdfDocument::open(m_dir.filePath(QStringLiteral("sample.pdf")), &error);
        QVERIFY2(document, qPrintable(error));
        const QVector<TextBlock> blocks = document->pageText(0).blocks;
        const QVector<int> long_ = paragraphsWithBlockBelow(blocks);
        QVERIFY2(long_.size() >= 2, "the sample has two paragraphs with a block close below");
        const int first = long_.first();
        const int second = long_.last();
        QVERIFY(second > first + 1);
        // A block between them with one word changed for another of its length: it fits.
        const int fitting = first + 1;
        QString fittingText = blocks[fitting].text();
        const QString word = fittingText.section(QLatin1Char(' '), 0, 0);
        fittingText.replace(0, word.size(), QString(word.size(), QLatin1Char('x')));

        const QString firstText = blocks[first].text() + QString::fromLatin1(kAdded);
        const QString secondText
            = blocks[second].text() + QString::fromLatin1(kAdded).repeated(secondRepeats);
        QVERIFY2(document->editBlock(0, first, firstText, &error), qPrintable(error));
        QVERIFY2(document->editBlock(0, fitting, fittingText, &error), qPrintable(error));
        QVERIFY(!document->current().edit->problem.any());
        QVERIFY2(document->editBlock(0, second, secondText, &error), qPrintable(error));
        QCOMPARE(document->blocksAwaitingFix(0), (QVector<int> { first, second }));
        const QByteArray edited = document->current().pdf;
        const int states = document->stateCount();

        PageFixRun run(document.get(), 0);
        QTemporaryDir dir;
        int asked = 0;
        while (const std::shared_ptr<const BlockEdit> edit = run.next()) {
            QVERIFY(++asked <= 2);
            // Each one the request of a single fix: the block before the
            // edit as it was, the block as the user left it.
            QCOMPARE(edit->block, asked == 1 ? first : second);
            QCOMPARE(edit->pageBefore.blocks[edit->block].text(),
                     blocks[edit->block].text());
            QCOMPARE(edit->newText, asked == 1 ? firstText : secondText);
            const QString failure = fixOnce(*document, *edit, dir);
            if (failure.isEmpty())
                run.fixed(QString());
            else
                run.failed(PageFixRun::reasonOf(failure, 60));
            if (stopAfterFirst)
                run.stop();
        }
        run.finish();
        QCOMPARE(run.fixedCount(), fixed);
        const QString summary = run.summary();
        for (const QString &part : qAsConst(summaryHas))
            QVERIFY2(summary.contains(part), qPrintable(summary));

        // One change for the whole page; the texts as typed, each once, and
        // the block that fitted as it was edited.
        QCOMPARE(document->stateCount(), states + 1);
        const QString text = popplerText(document->current().pdf);
        QCOMPARE(text.count(QStringLiteral("runs on below its old end.")), 1 + secondRepeats);
        QVERIFY(text.contains(fittingText.left(40)));
        // What was not fixed stays as the user left it: nothing else awaits
        // a fix.
        QCOMPARE(document->blocksAwaitingFix(0),
                 fixed == 2 ? QVector<int> {} : QVector<int> { second });
        QVERIFY(document->undo());
        QCOMPARE(document->current().pdf, edited);
        QCOMPARE(document->blocksAwaitingFix(0), (QVector<int> { first, second }));
    }

private:
    QTemporaryDir m_dir;
};

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    TestDemoFixAll test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_demofixall.moc"
