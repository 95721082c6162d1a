// Bytes as lower-case hex digits, two a byte: how the fixture programs write
// texts into their reports and logs, so that any byte survives the trip.
#pragma once

#include <string>

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
