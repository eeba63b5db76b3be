/*
 * Maps codec identifiers to and from their wire and display names, and answers the measured
 * libsoxr delay for a pair of sample rates. The delay table is expanded once, during static
 * initialisation, from a list of rates and a square matrix into a map keyed by (input rate, output
 * rate) as doubles, so a lookup converts its int rates and needs an exact match. The shared
 * max_block_size also starts here, at 1024.
 */
#include "codecs/audio_format.h"

#include <cstdio>

#include "foundation/logger.h"

#include <array>
#include <map>
#include <utility>

std::atomic<int> max_block_size{1024};

namespace {

// The rates are distinct, so the map built from them gets all 13 × 13 = 169 pairs and emplace
// never drops a duplicate.
constexpr std::array<double, 13> delay_rates = {
    11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000,
};

// Rows are input rates, columns output rates, both in the order of `delay_rates`.
constexpr int delay_values[13][13] = {
    {0, 921, 926, 921, 921, 926, 916, 921, 916, 921, 916, 921, 916},
    {876, 0, 921, 585, 926, 921, 585, 916, 1263, 916, 1263, 916, 916},
    {1853, 883, 0, 921, 921, 926, 921, 926, 916, 921, 916, 921, 916},
    {1825, 878, 912, 0, 926, 921, 926, 921, 926, 916, 921, 916, 921},
    {1753, 1853, 876, 1236, 0, 921, 585, 921, 585, 916, 1263, 916, 1263},
    {3702, 1767, 1853, 1700, 883, 0, 921, 926, 921, 926, 916, 921, 916},
    {3648, 1757, 1825, 1853, 878, 912, 0, 921, 926, 921, 926, 916, 921},
    {7404, 3524, 3702, 3723, 1767, 1853, 1700, 0, 921, 926, 921, 926, 916},
    {7290, 7598, 3648, 3702, 1757, 1825, 1853, 912, 0, 921, 926, 921, 926},
    {14790, 15226, 7404, 7428, 3524, 3702, 3723, 1853, 1700, 0, 921, 926, 921},
    {14566, 15180, 7290, 7404, 7598, 3648, 3702, 1825, 1853, 912, 0, 921, 926},
    {29566, 30438, 14790, 14826, 15226, 7404, 7428, 3702, 3723, 1853, 1700, 0, 921},
    {29086, 30326, 14566, 14790, 15180, 7290, 7404, 3648, 3702, 1825, 1853, 912, 0},
};

using rate_pair_t = std::pair<double, double>;

// Pairs each input rate with each output rate; for example, (44100, 48000) takes row 5, column 6
// of delay_values.
std::map<rate_pair_t, int> build_delay_table()
{
    std::map<rate_pair_t, int> table;
    for (size_t i = 0; i < delay_rates.size(); ++i)
        for (size_t o = 0; o < delay_rates.size(); ++o)
            table.emplace(rate_pair_t{delay_rates[i], delay_rates[o]}, delay_values[i][o]);
    return table;
}

// Keyed by doubles. An int rate such as 44100 converts exactly, so an exact-match find works for
// every integer rate in the list.
const std::map<rate_pair_t, int> soxr_delay_table = build_delay_table();

// The index is the enum value, so this order must match audio_codec_e: raw, mp3, aac, opus.
constexpr std::array<std::string_view, 4> codec_names = {"raw", "mp3", "aac", "opus"};

}  // namespace

std::string_view audio_codec_name(audio_codec_e codec) noexcept
{
    // The cast to unsigned turns a negative value such as -1 into 4294967295, so the single bound
    // check rejects it too and gives an empty view.
    const auto index = static_cast<uint32_t>(codec);
    return index < codec_names.size() ? codec_names[index] : std::string_view{};
}

bool audio_codec_from_name(std::string_view name, audio_codec_e& codec) noexcept
{
    // The comparison is exact and case-sensitive, so "AAC" gives false.
    for (size_t i = 0; i < codec_names.size(); ++i) {
        if (codec_names[i] == name) {
            codec = static_cast<audio_codec_e>(i);
            return true;
        }
    }
    return false;
}

int input_sample_delay_soxr(int input_rate, int output_rate)
{
    const auto it = soxr_delay_table.find(rate_pair_t{double(input_rate), double(output_rate)});
    if (it != soxr_delay_table.end())
        return it->second;
    // Only the first unknown pair of the process is worth a line: later ones
    // would repeat on every block.
    static const bool logged = [&] {
        // The lambda runs only on the first call that reaches here. C++ runs a local static's
        // initialiser once even when threads race, so later unknown pairs, including different
        // ones, log nothing.
        lgr_error(lgr_area_audio,
                  "input_sample_delay_soxr - real delay for sample rate conversion from %d to %d is unknown. 0 assumed",
                  input_rate, output_rate);
        return true;
    }();
    (void)logged;
    // For example, (8000, 48000) is not in the list, so that pair ends here with 0.
    return 0;
}

std::string get_codec_human_name(int32_t codec) {
    switch (codec) {
        case audio_codec_raw: return "PCM";
        case audio_codec_mp3: return "MP3";
        case audio_codec_aac: return "AAC";
        case audio_codec_opus: return "OPUS";
        // Unlike audio_codec_name, an unknown value still yields a usable name; the message goes
        // straight to standard error, not through the logger.
        default: std::fprintf(stderr, "error: SharedData::get_codec_human_name new codec ?\n"); return "PCM";
    }
}
