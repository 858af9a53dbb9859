// What --report adds to a run: each texture's record as it is collected (the PSNR, two PNG
// pictures and the windows coded again), and the page over 12 or 1,000 of them at the end.
// The page's time to first render in a browser is scripts/report-render-time.py.
#include "report/report.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "finished_samples.h"

namespace {

std::optional<ReportTexture> sample_record(int sample)
{
    const TextureJob* job = finished_sample(sample);
    if (!job)
        return std::nullopt;
    ReportTexture texture;
    texture.source = std::string("textures/") + finished_sample_names[sample];
    texture.result = texture.source + ".bmp";
    texture.error = job->best_error;
    texture.trials = job->iterations;
    return make_report_texture(texture, *job->source, *job->result, job->palette);
}

// Verified first: the record's pictures are there and its PSNR is the one of its images.
void BM_ReportTexture(benchmark::State& state)
{
    const int sample = int(state.range(0));
    state.SetLabel(finished_sample_names[sample]);
    const TextureJob* job = finished_sample(sample);
    const std::optional<ReportTexture> first = sample_record(sample);
    if (!job || !first || first->source_png.empty() || first->result_png.empty() ||
        first->psnr != covered_psnr(*job->source, *job->result, 256, 256)) {
        state.SkipWithError("no record of the sample");
        return;
    }
    for (auto _ : state) {
        std::optional<ReportTexture> made =
            make_report_texture(*first, *job->source, *job->result, job->palette);
        benchmark::DoNotOptimize(made);
    }
}
BENCHMARK(BM_ReportTexture)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The page's text over that many textures, the samples over and over.
void BM_ReportPage(benchmark::State& state)
{
    std::vector<ReportTexture> records;
    for (int sample = 0; sample < 6; ++sample) {
        std::optional<ReportTexture> record = sample_record(sample);
        if (!record) {
            state.SkipWithError("no record of a sample");
            return;
        }
        records.push_back(std::move(*record));
    }
    ReportRun run;
    for (int k = 0; k < int(state.range(0)); ++k) {
        run.textures.push_back(records[size_t(k % 6)]);
        run.textures.back().source =
            "textures/" + std::to_string(k) + "_" + finished_sample_names[k % 6];
    }
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string page = report_page(run);
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    state.counters["page_bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ReportPage)
    ->Arg(12)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
