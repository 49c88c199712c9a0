// libFuzzer target for the buffer-format checker.
//
// Input: the first byte picks the wanted element type (double, float32_t,
// int32_t), the rest is the format string (cut at the first NUL, as the
// buffer protocol hands over a C string). Every input must either match or
// produce one of the ValueError texts the call frame defines; anything else
// (a crash, an out-of-bounds read, a hang, an unknown message) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kernels/buffer_format.hpp"

namespace {

using kr::fmt::Elem;

constexpr std::string_view kFixed[] = {
    "Buffer acquisition: Expected '{' after 'T'",
    "Cannot handle repeated arrays in format string",
    "Unexpected end of format string, expected ')'",
    "Python does not define a standard format string size for long double ('g')..",
    "Big-endian buffer not supported on little-endian compiler",
};

// Texts that report the offending character: prefix, one character, suffix.
struct CharMessage {
    std::string_view prefix, suffix;
};
constexpr CharMessage kWithChar[] = {
    {"Unexpected format string character: '", "'"},
    {"Does not understand character buffer dtype format string ('", "')"},
    {"Expected a comma in format string, got '", "'"},
};

// What the mismatch message may name as the element found.
constexpr std::string_view kGot[] = {
    "'bool'", "'char'", "'signed char'", "'unsigned char'", "'short'", "'unsigned short'",
    "'int'", "'unsigned int'", "'long'", "'unsigned long'", "'long long'",
    "'unsigned long long'", "'float'", "'double'", "'long double'", "'complex float'",
    "'complex double'", "'complex long double'", "a struct", "Python object", "a pointer",
    "a string", "end",
};

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A run of decimal digits, optionally with a leading minus, and nothing else.
bool is_decimal(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool known_mismatch(std::string_view msg, Elem elem) {
    const std::string quoted = std::string("'") + kr::fmt::type_info(elem).name + "'";
    for (std::string_view expected : {std::string_view(quoted), std::string_view("end")}) {
        std::string head = "Buffer dtype mismatch, expected " + std::string(expected) + " but got ";
        if (!starts(msg, head)) continue;
        std::string_view got = msg.substr(head.size());
        for (std::string_view g : kGot)
            if (got == g) return true;
    }
    return false;
}

bool known_offset(std::string_view msg) {
    constexpr std::string_view head = "Buffer dtype mismatch; next field is at offset ";
    constexpr std::string_view mid = " but ";
    constexpr std::string_view tail = " expected";
    if (!starts(msg, head) || msg.size() < head.size() + tail.size()) return false;
    if (msg.substr(msg.size() - tail.size()) != tail) return false;
    std::string_view body = msg.substr(head.size(), msg.size() - head.size() - tail.size());
    std::size_t at = body.find(mid);
    return at != std::string_view::npos && is_decimal(body.substr(0, at)) &&
           is_decimal(body.substr(at + mid.size()));
}

bool known_dimensions(std::string_view msg) {
    // Every element type is a scalar: a sub-array always expects 0 dimensions.
    constexpr std::string_view head = "Expected 0 dimension(s), got ";
    return starts(msg, head) && is_decimal(msg.substr(head.size()));
}

bool known_message(std::string_view msg, Elem elem) {
    for (std::string_view f : kFixed)
        if (msg == f) return true;
    for (const CharMessage& m : kWithChar)
        if (msg.size() == m.prefix.size() + 1 + m.suffix.size() && starts(msg, m.prefix) &&
            msg.substr(m.prefix.size() + 1) == m.suffix)
            return true;
    return known_mismatch(msg, elem) || known_offset(msg) || known_dimensions(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Elem elem = static_cast<Elem>(data[0] % 3);
    // A private, exactly sized copy so that a read past the terminator is
    // caught by AddressSanitizer.
    std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    format.resize(std::strlen(format.c_str()));
    char* text = static_cast<char*>(std::malloc(format.size() + 1));
    std::memcpy(text, format.c_str(), format.size() + 1);

    kr::fmt::Check c = kr::fmt::check_format(text, elem);
    if (!c.ok() && !known_message(c.error, elem)) {
        std::fprintf(stderr, "unknown message for format \"%s\" (%s): \"%s\"\n", text,
                     kr::fmt::type_info(elem).name, c.error.c_str());
        std::abort();
    }
    // A match needs the element's own code somewhere in the format.
    static constexpr const char* kCodes[] = {"d", "f", "il"};
    if (c.ok() && std::strpbrk(text, kCodes[int(elem)]) == nullptr) {
        std::fprintf(stderr, "format \"%s\" matched %s without its code\n", text,
                     kr::fmt::type_info(elem).name);
        std::abort();
    }
    std::free(text);
    return 0;
}
