// FFmpeg's own informational lines (encoder statistics on closing) would
// bury the test output; its errors still show.
extern "C" {
#include <libavutil/log.h>
}

namespace {

const bool quiet = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();

}  // namespace
