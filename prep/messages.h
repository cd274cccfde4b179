// The texts that klangor-prep and the web page both show, written once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Said of a sound file that holds not one sample.
inline constexpr char NO_SOUND_TEXT[] = "holds no sound";

inline double percent(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Said of a sound file cut short: its header promises more frames than it
// holds. What is there is prepared all the same.
inline std::string short_file_text(uint64_t frames, uint64_t announced_frames, unsigned rate_hz)
{
    char text[160];
    std::snprintf(text, sizeof text, "the file ends early: %.2f s of sound read of the %.2f s its header announces",
                  static_cast<double>(frames) / rate_hz, static_cast<double>(announced_frames) / rate_hz);
    return text;
}

// "1 sample", "2 samples".
inline std::string samples_text(uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " sample" : " samples");
}

// How many of a sample file's samples saturate at a rate, and the window
// that would avoid it (klangor-prep --check puts the file's name first):
// "0 of 48143 samples (0.0 %) saturate at 11025 Hz; window without
// saturation: 13 to 153".
inline std::string saturation_text(uint64_t saturating, uint64_t samples, unsigned rate_hz, unsigned window_low,
                                   unsigned window_high)
{
    char text[160];
    std::snprintf(text, sizeof text, "%llu of %s (%.1f %%) saturate at %u Hz; window without saturation: %u to %u",
                  static_cast<unsigned long long>(saturating), samples_text(samples).c_str(),
                  percent(saturating, samples), rate_hz, window_low, window_high);
    return text;
}
