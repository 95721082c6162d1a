// What the end-to-end programs would take from the C and C++ run-times,
// written on the system's own calls (win32.h), so that they build with no
// run-time at all: memory from the process heap, growable text and lists,
// formatting, number parsing, and output to the standard handles.
//
// Formats take a subset of printf's: %s (a string of the format's own
// characters), %ls (a UTF-16 string, in a wide format), %d %ld %u %lu %x
// with a width and a 0 flag, %.Nf, %c and %%.
#pragma once

#include <stdarg.h>

#include "win32.h"

// Heap memory; Allocate never returns null (it ends the process instead).
void* Allocate(size_t bytes);
void Release(void* memory);

// Construction in place without <new>: its own tag, so that it never clashes
// with the standard library's placement form where a program has both.
struct Placement {};
inline void* operator new(size_t, Placement, void* where) noexcept { return where; }
inline void operator delete(void*, Placement, void*) noexcept {}

template <typename T>
T&& Move(T& value) {
    return static_cast<T&&>(value);
}

template <typename A, typename B>
struct Pair {
    A first;
    B second;
};

// Text of `C` (char or wchar_t): a heap buffer that always ends in a zero.
template <typename C>
class Text {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    Text() = default;
    Text(const C* text) { append(text, Length(text)); }  // NOLINT(google-explicit-constructor)
    Text(const C* text, size_t n) { append(text, n); }
    Text(size_t n, C c) { assign(n, c); }
    Text(const Text& other) { append(other.data_, other.size_); }
    Text(Text&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    ~Text() { Release(data_); }
    Text& operator=(const Text& other) {
        if (this != &other) {
            size_ = 0;
            append(other.data_, other.size_);
        }
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        if (this != &other) {
            Release(data_);
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }

    static size_t Length(const C* text) {
        size_t n = 0;
        while (text[n] != 0) ++n;
        return n;
    }

    const C* c_str() const { return data_ != nullptr ? data_ : &kEmpty; }
    const C* data() const { return c_str(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    C& operator[](size_t i) { return data_[i]; }
    const C& operator[](size_t i) const { return data_[i]; }
    C* begin() { return data_; }
    C* end() { return data_ + size_; }
    const C* begin() const { return c_str(); }
    const C* end() const { return c_str() + size_; }

    void clear() { size_ = 0; }
    void assign(size_t n, C c) {
        size_ = 0;
        Reserve(n);
        for (size_t i = 0; i < n; ++i) data_[i] = c;
        size_ = n;
        data_[n] = 0;
    }
    Text& append(const C* text, size_t n) {
        Reserve(size_ + n);
        for (size_t i = 0; i < n; ++i) data_[size_ + i] = text[i];
        size_ += n;
        data_[size_] = 0;
        return *this;
    }
    void push_back(C c) { append(&c, 1); }
    Text& operator+=(const Text& other) { return append(other.data_, other.size_); }
    Text& operator+=(const C* text) { return append(text, Length(text)); }
    Text& operator+=(C c) { return append(&c, 1); }

    size_t find(C c, size_t from = 0) const {
        for (size_t i = from; i < size_; ++i)
            if (data_[i] == c) return i;
        return npos;
    }
    size_t find(const Text& part, size_t from = 0) const {
        for (size_t i = from; i + part.size_ <= size_; ++i) {
            size_t j = 0;
            while (j < part.size_ && data_[i + j] == part.data_[j]) ++j;
            if (j == part.size_) return i;
        }
        return npos;
    }
    // The last position of any of the characters of `set`.
    size_t find_last_of(const C* set) const {
        for (size_t i = size_; i-- > 0;)
            for (const C* s = set; *s != 0; ++s)
                if (data_[i] == *s) return i;
        return npos;
    }
    size_t find_last_of(C c) const {
        const C set[2] = {c, 0};
        return find_last_of(set);
    }
    Text substr(size_t at, size_t n = npos) const {
        if (at > size_) at = size_;
        if (n > size_ - at) n = size_ - at;
        return Text(c_str() + at, n);
    }

    bool operator==(const Text& other) const {
        if (size_ != other.size_) return false;
        for (size_t i = 0; i < size_; ++i)
            if (data_[i] != other.data_[i]) return false;
        return true;
    }
    bool operator!=(const Text& other) const { return !(*this == other); }
    bool operator==(const C* text) const { return *this == Text(text); }
    bool operator!=(const C* text) const { return !(*this == text); }

private:
    void Reserve(size_t n) {
        if (data_ != nullptr && n < capacity_) return;
        size_t capacity = capacity_ < 16 ? 16 : capacity_;
        while (capacity <= n) capacity *= 2;
        C* grown = static_cast<C*>(Allocate(capacity * sizeof(C)));
        for (size_t i = 0; i < size_; ++i) grown[i] = data_[i];
        Release(data_);
        data_ = grown;
        capacity_ = capacity;
    }

    static constexpr C kEmpty = 0;
    C* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;  // characters, the terminating zero's place included
};

template <typename C>
Text<C> operator+(const Text<C>& a, const Text<C>& b) {
    Text<C> out(a);
    return Move(out += b);
}
template <typename C>
Text<C> operator+(const Text<C>& a, const C* b) {
    Text<C> out(a);
    return Move(out += b);
}
template <typename C>
Text<C> operator+(const C* a, const Text<C>& b) {
    Text<C> out(a);
    return Move(out += b);
}
template <typename C>
Text<C> operator+(const Text<C>& a, C b) {
    Text<C> out(a);
    return Move(out += b);
}

using String = Text<char>;
using WString = Text<wchar_t>;

// A growable array of `T`, each element made and unmade in its place.
template <typename T>
class List {
public:
    List() = default;
    List(const T* first, const T* last) {
        for (const T* p = first; p != last; ++p) push_back(*p);
    }
    List(const List& other) : List(other.begin(), other.end()) {}
    List(List&& other) noexcept
        : items_(other.items_), size_(other.size_), capacity_(other.capacity_) {
        other.items_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    ~List() {
        clear();
        Release(items_);
    }
    List& operator=(const List& other) {
        if (this != &other) {
            clear();
            for (const T& item : other) push_back(item);
        }
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }
    T& back() { return items_[size_ - 1]; }
    const T& back() const { return items_[size_ - 1]; }
    const T* data() const { return items_; }

    void push_back(const T& item) {
        if (size_ == capacity_) Grow();
        new (Placement(), items_ + size_) T(item);
        ++size_;
    }
    void push_back(T&& item) {
        if (size_ == capacity_) Grow();
        new (Placement(), items_ + size_) T(Move(item));
        ++size_;
    }
    void clear() {
        for (size_t i = 0; i < size_; ++i) items_[i].~T();
        size_ = 0;
    }

    bool operator==(const List& other) const {
        if (size_ != other.size_) return false;
        for (size_t i = 0; i < size_; ++i)
            if (!(items_[i] == other.items_[i])) return false;
        return true;
    }

private:
    void Grow() {
        const size_t capacity = capacity_ < 8 ? 8 : capacity_ * 2;
        T* grown = static_cast<T*>(Allocate(capacity * sizeof(T)));
        for (size_t i = 0; i < size_; ++i) {
            new (Placement(), grown + i) T(Move(items_[i]));
            items_[i].~T();
        }
        Release(items_);
        items_ = grown;
        capacity_ = capacity;
    }

    T* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// An object of the heap, made by Make and unmade by Unmake.
template <typename T>
T* Make() {
    return new (Placement(), Allocate(sizeof(T))) T();
}
template <typename T>
void Unmake(T* object) {
    if (object == nullptr) return;
    object->~T();
    Release(object);
}

// printf's subset (above) into a text, and as a text.
void AppendFormat(String* out, const char* format, va_list args);
void AppendFormat(WString* out, const wchar_t* format, va_list args);
String Format(const char* format, ...);
WString Format(const wchar_t* format, ...);
// A number as decimal digits.
String Decimal(long value);

// Numbers from text, as strtoul, atoi and strtod read them: leading blanks,
// a sign, the digits up to the first that is none (no digits: 0). `end`, if
// given, receives where the number stopped.
unsigned long ParseUnsigned(const char* text, int base = 10, const char** end = nullptr);
unsigned long ParseUnsigned(const wchar_t* text, int base = 10);
int ParseInt(const char* text);
double ParseDouble(const char* text);

// A 64-bit count as a double, with no run-time helper on 32-bit x86.
double CountToDouble(const LARGE_INTEGER& count);

// Writes `text` to the standard output or error, each "\n" as "\r\n" (the
// C run-time's text mode).
void WriteOut(const String& text);
void WriteError(const String& text);
// Formats into the standard output.
void Print(const char* format, ...);

// The command line's arguments as the C run-time splits them (argv).
List<WString> SplitCommandLine(const wchar_t* line);
