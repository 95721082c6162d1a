// What the compilers themselves call in a program with no C run-time: the
// memory functions, which they emit for copies, fills and compares of
// buffers and structures, strlen, which they make of a loop that counts to a
// zero byte, and, for the MSVC family, the marker that a
// program uses floating point. The volatile accesses keep the compiler from
// turning these loops back into calls to themselves.
#include <stddef.h>

#if defined(_MSC_VER) && !defined(__clang__)
// Visual Studio's compiler treats these as intrinsics that a program may not
// define; this makes them ordinary functions, ours. (memmove is none.)
#pragma function(memset, memcpy, memcmp, strlen)
#endif

extern "C" {

void* memset(void* destination, int value, size_t size) {
    volatile unsigned char* p = static_cast<unsigned char*>(destination);
    while (size-- != 0) *p++ = static_cast<unsigned char>(value);
    return destination;
}

void* memcpy(void* destination, const void* source, size_t size) {
    volatile unsigned char* to = static_cast<unsigned char*>(destination);
    const volatile unsigned char* from = static_cast<const unsigned char*>(source);
    while (size-- != 0) *to++ = *from++;
    return destination;
}

void* memmove(void* destination, const void* source, size_t size) {
    volatile unsigned char* to = static_cast<unsigned char*>(destination);
    const volatile unsigned char* from = static_cast<const unsigned char*>(source);
    if (to < from) {
        while (size-- != 0) *to++ = *from++;
    } else {
        while (size-- != 0) to[size] = from[size];
    }
    return destination;
}

int memcmp(const void* a, const void* b, size_t size) {
    const volatile unsigned char* p = static_cast<const unsigned char*>(a);
    const volatile unsigned char* q = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}

size_t strlen(const char* text) {
    const volatile char* p = text;
    size_t n = 0;
    while (p[n] != '\0') ++n;
    return n;
}

#if defined(_MSC_VER)
// The MSVC family's compilers reference this symbol from every object that
// uses floating point; the C run-time defines it, and so must we.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int _fltused = 0;
#endif
}
