// Cost of a log call that the mask filters out (the common case on hot
// paths) and of one that is written to a file.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "foundation/logger.h"

static void bm_log_filtered(benchmark::State& state) {
    lgr_t quiet;
    quiet.area_mask = 0;
    lgr_set_current(&quiet);
    for (auto _ : state) lgr_debug(lgr_area_audio, "block %d of %d", 1, 2);
    lgr_set_current(nullptr);
}
BENCHMARK(bm_log_filtered);

static void bm_log_written(benchmark::State& state) {
    lgr_t to_null;
    to_null.output1 = fopen("/dev/null", "w");
    lgr_set_current(&to_null);
    for (auto _ : state) lgr_debug(lgr_area_audio, "block %d of %d", 1, 2);
    lgr_set_current(nullptr);
    fclose(to_null.output1);
}
BENCHMARK(bm_log_written);
