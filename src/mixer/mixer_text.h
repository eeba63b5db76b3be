// Texts the mixer shows on the page.
//
// Threads: any; pure functions.
#pragma once

#include <string>

// rate / 1000 printed with "%f", cut one digit after the point, and " kHz":
// 48000 gives "48.0 kHz", 44100 gives "44.1 kHz".
std::string sample_rate_to_khz_text(double rate);

// The number at the start of `text` ("%lf"); 0.0 when there is none.
double parse_double(const std::string& text);
