// The main of the benchmark programs that use FFmpeg: FFmpeg's own lines
// (the AAC encoder's "Qavg" statistics on closing, a decoder's warnings) go
// into our log as the program's `main` sends them, instead of between the
// benchmark's result lines; the log writes nothing unless configured.
#include <benchmark/benchmark.h>

#include "media/media_common.h"

int main(int argc, char** argv) {
    md::route_ffmpeg_log_to_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
