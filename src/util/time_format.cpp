/*
 * Reads the system clock and renders it as local time through localtime_r and strftime, or as
 * fractional epoch seconds.
 */
#include "util/time_format.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace util {

namespace {
std::tm local_tm(std::time_t seconds) {
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}
}  // namespace

std::string now_iso() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto since_epoch = duration_cast<microseconds>(now.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(since_epoch / 1000000);
    auto micros = static_cast<long>(since_epoch % 1000000);
    // Division truncates toward zero, so before the epoch the remainder is negative. Borrowing one
    // second keeps micros within 0–999999.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    std::tm parts = local_tm(seconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out(text);
    // For example, 1500 microseconds gives ".001500"; an exact second gets no fraction at all.
    if (micros != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
        out += fraction;
    }
    return out;
}

std::string now_formatted(const char* format) {
    std::tm parts = local_tm(std::time(nullptr));
    char text[256];
    // strftime returns 0 when the result would not fit in 256 bytes or is empty, which yields an
    // empty string.
    std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace util
