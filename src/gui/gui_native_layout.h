// What the controller gives its native views over the main page: the meter
// layouts (lists of `meter_group_t`), the waveform colours and the page's
// report of where its empty areas are.
//
// Everything here is a pure function of its arguments: any thread, nothing
// fails (a report that cannot be used comes back empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "views/meter_paint.h"
#include "views/wv_paint.h"

// Meter colours, 0xRRGGBBAA.
inline constexpr uint32_t meter_purple = 0xA521F6FF;        // transmit meters
inline constexpr uint32_t meter_green = 0x00B149DD;         // receive meters; talkback/listenback when on
inline constexpr uint32_t meter_red = 0xFF0303FF;           // top zone
inline constexpr uint32_t meter_grey = 0x999999FF;          // inactive meters, streaming read-outs
inline constexpr uint32_t meter_white = 0xFFFFFFFF;         // mixer read-outs
inline constexpr uint32_t meter_yellow = 0xFFFB50FF;        // middle zone
inline constexpr uint32_t meter_output_green = 0x00923CFF;  // the output meter
inline constexpr uint32_t meter_amber = 0xFFC738FF;         // the listenback meter

// The mixer's meter sources.
enum meter_source_e : int32_t {
    meter_source_tr_streaming = 0,
    meter_source_tr_mixer = 1,
    meter_source_rc_streaming = 2,
    meter_source_rc_mixer = 3,
    meter_source_master = 4,
    meter_source_talkback = 6,
    meter_source_listenback_channel = 8,
};

// A streaming-channel list's bars: one horizontal bar per channel, 34 apart,
// from y = offset + 11. A grey meter is grey in every zone.
std::vector<meter_group_t> streaming_meter_layout(int32_t kind, int32_t bars, float offset, uint32_t colour);
// The talkback meter (kind) and the listenback meter (kind + 1) side by
// side, each about `width` wide; an inactive (grey) one is grey in every zone.
std::vector<meter_group_t> talkback_meter_layout(int32_t kind, float width, uint32_t talkback_colour,
                                                 uint32_t listenback_colour);
// One vertical channel strip: `bars` bars of kind, and the read-out of kind + 1.
std::vector<meter_group_t> channel_strip_meter_layout(int32_t kind, int32_t bars, uint32_t colour);
// The mixer section: count1 purple strips of k1 74 apart from x + 17, then
// count2 green strips of k2 from `gap` further right.
std::vector<meter_group_t> mixer_meter_layout(int32_t k1, int32_t count1, int32_t k2, int32_t count2, float gap,
                                              float x);
// A tab's streaming meters (transmit: kind 0, receive: kind 2).
std::vector<meter_group_t> tr_meter_layout(int32_t tab, int32_t bars, float offset, uint32_t colour);

// Waveform colours. The transmit strip takes its file slot's colour left of
// the cursor (grey for no slot), the receive strip is grey until its first
// configuration, then white / grey / red while recording, light green not.
wv_view_params_t tr_waveform_params(int32_t slot);
wv_view_params_t rc_waveform_initial_params();
wv_view_params_t rc_waveform_params(bool recording);

// Where the main page left room for the native views, in page pixels.
struct view_locations_t {
    int32_t tr_streaming_channel_left = 0, tr_streaming_channel_top = 0;
    int32_t tr_streaming_channels_offset = 0, tr_streaming_channels_height = 0;
    int32_t rc_streaming_channel_left = 0, rc_streaming_channel_top = 0;
    int32_t rc_streaming_channels_offset = 0, rc_streaming_channels_height = 0;
    int32_t talkback_location_left = 0, talkback_location_top = 0, listenback_location_left = 0;
    int32_t mixer_channels_width = 0, mixer_channels_offset = 0;
    int32_t tr_mixer_channel_left = 0, tr_mixer_channel_top = 0;
    int32_t rc_mixer_channel_left = 0, rc_mixer_channel_top = 0;
    int32_t output_channel_left = 0, output_channel_top = 0;
    int32_t listenback_channel_left = 0, listenback_channel_top = 0;
    double tr_waveform[4] = {0, 0, 0, 0};  // left, top, width, height
    double rc_waveform[4] = {0, 0, 0, 0};
    int32_t tr_video_view_left = 0, tr_video_view_top = 0, tr_video_view_width = 0, tr_video_view_height = 0;
    int32_t rc_video_view_left = 0, rc_video_view_top = 0, rc_video_view_width = 0, rc_video_view_height = 0;
};

// The record of a "js2cpp_meter_location" message: numbers truncated to
// int, the two waveform objects read with `rect_from_json`. Empty when a key
// is missing or not a number (or not an object, for the waveforms); `bad_key`
// then names the first such key.
std::optional<view_locations_t> parse_view_locations(const nlohmann::json& message, std::string* bad_key = nullptr);
