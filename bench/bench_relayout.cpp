// The re-layout time of one request, per document of the corpus
// (tests/data/relayout): the block edited longer, fitted and drawn, and the
// corrected file written, as lumo-gateway does it for a request (without
// HTTP and the upload store). Each is repeated; Google Benchmark reports the
// median and the spread (standard deviation) of the repetitions. Beside each
// case, qpdf alone reads both files and writes the result in this process
// (what a fix cannot do without); the table at the end gives each fix's
// median over qpdf's, with the cores and the load it was measured under.
// The library keeps what it learns of fonts across fixes (installed fonts'
// advances and kerning, hyphenation points), as a service does after its
// first requests: each case's repetitions measure a fix with those known.
//
// Beside each, the fitting alone (fit/): the block's new runs fitted into
// its box and the area it may grow into, as the fix does before it draws,
// with what the fix measures of the runs' fonts made again each time.
//
// The long-word cases lay out one unbroken word of the given length into a
// 300-point box, at one size: the layout's time should grow linearly.
//
// Run: QT_QPA_PLATFORM=offscreen build/bin/bench_relayout
//
// With --dump DIR it only writes each case's corrected file (twice over,
// the second time with what the first fix learnt of its fonts) to
// DIR/<case>.pdf and DIR/<case>.again.pdf and exits: a change meant to be
// only faster must leave these files byte for byte as they were.
#define POINTERHOLDER_TRANSITION 4
#include "relayout.h"

#include "cores.h"
#include "pdf/document.h"
#include "pdf/relayout.h"
#include "pdf/textlayout.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtGui/QGuiApplication>

#include <benchmark/benchmark.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

struct Case
{
    lumopdf::Document pre;
    lumopdf::Document post;
    QByteArray preBytes;
    QByteArray postBytes;
    lumogw::ReflowRequest request;
    // What the fit is given: the runs with the document's faces, the box,
    // the bottom it may grow to, the language.
    QVector<lumopdf::TextRun> runs;
    QRectF box;
    lumopdf::FitOptions fit;
};

Case caseOf(const QJsonObject &entry)
{
    Case c;
    QFile file(QStringLiteral(LUMO_CORPUS_DIR "/")
               + entry.value(QStringLiteral("file")).toString());
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    c.preBytes = bytes;
    c.postBytes = bytes + "\n% after the edit\n";
    c.pre = lumopdf::Document::fromData(c.preBytes);
    c.post = lumopdf::Document::fromData(c.postBytes);
    const auto runOf = [&](const QString &text) {
        return QJsonObject {
            { QStringLiteral("content"), text },
            { QStringLiteral("font"), entry.value(QStringLiteral("font")) },
            { QStringLiteral("font_size"),
              QString::number(entry.value(QStringLiteral("font_size")).toDouble()) },
            { QStringLiteral("align"), entry.value(QStringLiteral("align")) },
            { QStringLiteral("first_line_indent"),
              entry.value(QStringLiteral("first_line_indent")) },
            { QStringLiteral("leading"), entry.value(QStringLiteral("leading")) }
        };
    };
    const QJsonArray bbox = entry.value(QStringLiteral("bbox")).toArray();
    const QJsonObject record {
        { QStringLiteral("index"), 0 },
        { QStringLiteral("bbox"), bbox },
        { QStringLiteral("new_bbox"),
          QJsonArray { bbox.at(0), bbox.at(1), bbox.at(2), bbox.at(3).toInt() + 40 } },
        { QStringLiteral("new_texts"),
          QJsonArray { runOf(entry.value(QStringLiteral("new_text")).toString()) } },
    };
    const QJsonObject body { { QStringLiteral("pdf_url"), QStringLiteral("pre") },
                             { QStringLiteral("pdf_saved_url"), QStringLiteral("post") },
                             { QStringLiteral("modify"), QJsonArray { record } } };
    lumogw::RequestError error;
    lumogw::parseReflowRequest(QJsonDocument(body).toJson(), &c.request, &error);
    if (!c.request.records.isEmpty()) {
        const lumogw::BlockRecord &block = c.request.records.first();
        c.runs = block.newRuns;
        c.box = block.box;
        lumopdf::attachFaces(c.pre, 0, c.box, &c.runs);
        c.fit.maximumBottom = lumopdf::growLimit(c.pre, 0, c.box);
        c.fit.language = c.pre.language().isEmpty() ? QStringLiteral("en-US") : c.pre.language();
    }
    return c;
}

void relayoutCase(benchmark::State &state, const Case &c)
{
    for (auto _ : state) {
        const lumogw::RelayoutResult result = lumogw::relayout(c.pre, c.post, false, c.request, {});
        if (result.code != lumogw::CodeSuccess) {
            state.SkipWithError(result.message.toUtf8().constData());
            break;
        }
        benchmark::DoNotOptimize(result.pdf.size());
    }
}

void fitCase(benchmark::State &state, const Case &c)
{
    for (auto _ : state) {
        lumopdf::FitOptions options = c.fit;
        options.measures = lumopdf::makeRunMeasures();
        const lumopdf::FitResult fit = lumopdf::fitText(c.runs, c.box, options);
        benchmark::DoNotOptimize(fit.scale);
    }
}

// qpdf alone: both files read, the one after the edit written to memory.
void qpdfCase(benchmark::State &state, const Case &c)
{
    for (auto _ : state) {
        QPDF pre;
        pre.processMemoryFile("pre", c.preBytes.constData(), size_t(c.preBytes.size()));
        QPDF post;
        post.processMemoryFile("post", c.postBytes.constData(), size_t(c.postBytes.size()));
        QPDFWriter writer(post);
        writer.setOutputMemory();
        writer.write();
        std::unique_ptr<Buffer> buffer(writer.getBuffer());
        benchmark::DoNotOptimize(buffer->getSize());
    }
}

// The console's report, and each benchmark's median kept for the table.
class MedianReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> medians; // milliseconds
};

void longWord(benchmark::State &state)
{
    lumopdf::TextRun run;
    run.text = QString(int(state.range(0)), QLatin1Char('x'));
    run.font = QStringLiteral("DejaVuSans");
    run.size = 10;
    for (auto _ : state) {
        lumopdf::TextLayout layout({ run }, 1.0, lumopdf::LayoutOptions());
        benchmark::DoNotOptimize(layout.layout(300));
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    QFile file(QStringLiteral(LUMO_CORPUS_DIR "/cases.json"));
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    // Held by main, not a static: the documents must go before the
    // libraries' own statics do at exit (qpdf's among them).
    std::vector<Case> cases;
    std::vector<std::string> names;
    const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).array();
    cases.reserve(size_t(entries.size())); // the benchmarks hold references into it
    QString dumpDir;
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "--dump") == 0)
            dumpDir = QString::fromLocal8Bit(argv[i + 1]);
    for (const QJsonValue &entry : entries) {
        cases.push_back(caseOf(entry.toObject()));
        const QJsonObject object = entry.toObject();
        const std::string name = "relayout/"
            + object.value(QStringLiteral("name"))
                  .toString(object.value(QStringLiteral("file")).toString())
                  .toStdString();
        const Case &c = cases.back();
        names.push_back(name.substr(9));
        if (!dumpDir.isEmpty()) {
            QString file = QString::fromStdString(names.back());
            file.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]+")),
                         QStringLiteral("_"));
            for (const char *suffix : { ".pdf", ".again.pdf" }) {
                const lumogw::RelayoutResult result
                    = lumogw::relayout(c.pre, c.post, false, c.request, {});
                QFile out(dumpDir + QLatin1Char('/') + file + QLatin1String(suffix));
                if (!out.open(QIODevice::WriteOnly)
                    || out.write(result.code == lumogw::CodeSuccess ? result.pdf
                                                                    : result.message.toUtf8())
                        < 0)
                    return 1;
            }
            continue;
        }
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&c](benchmark::State &state) { relayoutCase(state, c); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(15)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("fit/" + names.back()).c_str(),
                                     [&c](benchmark::State &state) { fitCase(state, c); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(15)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("qpdf/" + names.back()).c_str(),
                                     [&c](benchmark::State &state) { qpdfCase(state, c); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(15)
            ->ReportAggregatesOnly(true);
    }
    if (!dumpDir.isEmpty())
        return 0;
    benchmark::RegisterBenchmark("layout/long-word", longWord)
        ->RangeMultiplier(4)
        ->Range(12500, 200000)
        ->Unit(benchmark::kMillisecond)
        ->Complexity();
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n%s, %s\n", lumobench::coresNote().c_str(), lumobench::loadNote().c_str());
    std::printf("%-36s %10s %10s %10s %7s\n", "median per case", "fix ms", "fit ms", "qpdf ms",
                "ratio");
    for (const std::string &name : names) {
        const auto fix = reporter.medians.find("relayout/" + name);
        const auto fit = reporter.medians.find("fit/" + name);
        const auto qpdf = reporter.medians.find("qpdf/" + name);
        if (fix == reporter.medians.end() || qpdf == reporter.medians.end() || qpdf->second <= 0)
            continue;
        const double fitMs = fit == reporter.medians.end() ? -1 : fit->second;
        std::printf("%-36s %10.3f %10.3f %10.3f %6.1fx\n", name.c_str(), fix->second, fitMs,
                    qpdf->second, fix->second / qpdf->second);
    }
    return 0;
}
