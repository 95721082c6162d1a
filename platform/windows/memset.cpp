// The compiler turns the zero-filling of local buffers into calls to memset.
// Without a C run-time the program supplies its own. The volatile store keeps
// the compiler from turning this loop back into a call to itself.
#include <stddef.h>

#if defined(_MSC_VER) && !defined(__clang__)
// Visual Studio's compiler treats memset as an intrinsic that a program may
// not define; this makes it an ordinary function, ours. clang-cl lets a
// program define it as it is (and does not know this pragma).
#pragma function(memset)
#endif

extern "C" void* memset(void* destination, int value, size_t size) {
    volatile unsigned char* p = static_cast<unsigned char*>(destination);
    while (size-- != 0) *p++ = static_cast<unsigned char>(value);
    return destination;
}
