// Bytes as lower-case hex digits, two a byte: how the fixture programs write
// texts into their reports and logs, so that any byte survives the trip.
#pragma once

#include "base.h"

inline String Hex(const String& bytes) {
    static const char digits[] = "0123456789abcdef";
    String out;
    for (char b : bytes) {
        const unsigned char c = static_cast<unsigned char>(b);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
