// Stands in for the program in an installed tree (install_layout_test.py
// copies it beside the installed executable): prints where the program's own
// lookups find the pages and the window icon from there, and logs to stderr
// as the program does.
#include <cstdio>

#include "foundation/json_file.h"
#include "foundation/logger.h"
#include "foundation/process_helpers.h"

namespace {
const char anchor[] = __FILE__;
}

int main() {
    lgr_config_t lc;
    lc.output = "stderr";
    lc.lod = lgr_lod_msg;
    lc.write_creation_line = false;
    lgr_configure(lc);
    std::printf("pages %s\n", shared::program_data_folder(anchor).c_str());
    std::printf("icon %s\n", shared::find_window_icon(shared::exe_folder_utf8()).c_str());
    return 0;
}
