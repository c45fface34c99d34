#pragma once

#include <string>

namespace util {

// Local time in ISO 8601 without zone; microseconds only when not zero.
std::string now_iso();
// Local time formatted with strftime (e.g. "%Y%m%d_%H%M%S").
std::string now_formatted(const char* format);
// Seconds since the epoch, with fraction.
double now_seconds();

}  // namespace util
