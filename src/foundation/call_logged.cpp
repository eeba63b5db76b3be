/*
 * Runs a callback where exceptions must not escape: true when it returns normally, false after
 * logging whatever it threw, standard or not.
 */
#include "foundation/call_logged.h"

#include <exception>

#include "foundation/logger.h"

bool call_logged(const std::function<void()>& fn, const char* failure_text) noexcept {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        lgr_error(lgr_area_exception, "%s: %s", failure_text, e.what());
    } catch (...) {
        lgr_error(lgr_area_exception, "%s: unknown exception", failure_text);
    }
    return false;
}
