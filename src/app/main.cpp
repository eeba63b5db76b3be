// Veltrano: the process entry.
#include <clocale>
#include <locale>

#include <juce_events/juce_events.h>

#include "foundation/config.h"
#include "foundation/logger.h"

int main(int, char**) {
    juce::MessageManager::getInstance();

    // Identifiers, digests and byte classes never depend on the locale; the
    // user's locale only affects how texts are shown.
    try {
        std::locale::global(std::locale(""));
    } catch (const std::exception&) {
        // An unknown LANG leaves the classic locale in place.
    }

    app_config() = config_t::read_from_file(app_identifier);

    lgr_config_t lc;
    lc.output = app_config().lgr_file;
    lc.lod = app_config().lgr_lod;
    lc.area_mask = app_config().lgr_area;
    lc.write_creation_line = true;
    lgr_configure(lc);

    lgr_flush();
    juce::MessageManager::deleteInstance();
    return 0;
}
