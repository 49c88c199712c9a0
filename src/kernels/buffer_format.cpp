/*
 * Decides whether a buffer format string describes exactly one scalar of the wanted type, and
 * builds the error text when it does not. A recursive parser walks the string; a type letter only
 * opens or extends a pending run, which is tested against the wanted type once something ends it,
 * such as a different type, padding, a brace or the end. Nested structs share the parser's fields,
 * so the offset, the step count and the consumed flag carry through every level. A mismatch leaves
 * the recursion as an exception, which check_format turns into a Check.
 */
#include "kernels/buffer_format.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace kr::fmt {
namespace {

// Indexed by the numeric value of Elem, so the rows must keep that enum's order: float64, float32,
// int32.
constexpr TypeInfo kTypes[] = {
    {"double", sizeof(double), 'R'},
    {"float32_t", sizeof(float), 'R'},
    {"int32_t", sizeof(std::int32_t), 'I'},
};

// Guards against formats built to exhaust the parser: nesting depth and the
// total number of parse steps (repeated structs re-parse their body).
constexpr int kMaxDepth = 64;
// Counted over the whole parse rather than per level, because repeats multiply: "2000T{2000T{x}}"
// asks for four million inner passes and is stopped after 1,048,576 steps.
constexpr long kMaxSteps = 1L << 20;

// Carries no data: the message is stored in Parser::error before the throw.
struct Failure {};

// The new_ fields hold what was read for the next item, the enc_ fields describe the pending run.
// They are separate because a prefix may arrive while a run is pending: in "d=" the 'd' is still
// measured by the '@' rules. Nothing resets the state, so one Parser serves one check.
struct Parser {
    const TypeInfo& type;
    std::string error;

    bool at_root = true;  // false once the one wanted element has been consumed
    std::size_t fmt_offset = 0;
    std::size_t new_count = 1;
    std::size_t enc_count = 0;
    // Alignment of the first '@' field consumed in the current struct, or of a nested struct that
    // came first; 0 while there is none.
    std::size_t struct_alignment = 0;
    bool is_complex = false;
    char enc_type = 0;
    char new_packmode = '@';
    char enc_packmode = '@';
    // Set by an accepted "()" and kept for the rest of the string, where it turns off the merging
    // of equal neighbouring letters.
    bool is_valid_array = false;
    long steps = 0;

    [[noreturn]] void raise(std::string msg) {
        error = std::move(msg);
        throw Failure{};
    }

    // The arguments go straight to snprintf, so their types must fit the conversions in `f`.
    template <class... A>
    [[noreturn]] void raisef(const char* f, A... a) {
        char buf[256];
        int len = std::snprintf(buf, sizeof buf, f, a...);
        if (len < 0) len = 0;
        // snprintf returns the length the uncut text would have had, which may exceed what buf
        // holds.
        if (len >= int(sizeof buf)) len = int(sizeof buf) - 1;
        raise(std::string(buf, std::size_t(len)));
    }

    // "%c" keeps a NUL byte as a character, as the message reports the
    // character actually found.
    [[noreturn]] void raise_char(const char* before, char c, const char* after) {
        std::string s(before);
        s.push_back(c);
        s += after;
        raise(std::move(s));
    }

    [[noreturn]] void unexpected_char(char c) {
        raise_char("Unexpected format string character: '", c, "'");
    }

    static const char* describe(char ch, bool cplx) {
        switch (ch) {
            case '?': return "'bool'";
            case 'c': return "'char'";
            case 'b': return "'signed char'";
            case 'B': return "'unsigned char'";
            case 'h': return "'short'";
            case 'H': return "'unsigned short'";
            case 'i': return "'int'";
            case 'I': return "'unsigned int'";
            case 'l': return "'long'";
            case 'L': return "'unsigned long'";
            case 'q': return "'long long'";
            case 'Q': return "'unsigned long long'";
            case 'f': return cplx ? "'complex float'" : "'float'";
            case 'd': return cplx ? "'complex double'" : "'double'";
            case 'g': return cplx ? "'complex long double'" : "'long double'";
            case 'T': return "a struct";
            case 'O': return "Python object";
            case 'P': return "a pointer";
            case 's': case 'p': return "a string";
            case 0: return "end";
            default: return "unparsable format string";
        }
    }

    // Once the element is consumed nothing more is wanted, so for float64 "di" reports "expected
    // end but got 'int'".
    [[noreturn]] void raise_expected_got(const char* got) {
        if (at_root)
            raisef("Buffer dtype mismatch, expected '%s' but got %s", type.name, got);
        raisef("Buffer dtype mismatch, expected end but got %s", got);
    }

    [[noreturn]] void raise_expected() { raise_expected_got(describe(enc_type, is_complex)); }

    // Sizes for the '=' and '<' modes, the same on every platform: 'l' is 4 here, while
    // native_size gives sizeof(long), which is 8 on 64-bit Linux.
    std::size_t standard_size(char ch) {
        switch (ch) {
            case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
            case 'h': case 'H': return 2;
            case 'i': case 'I': case 'l': case 'L': return 4;
            case 'q': case 'Q': return 8;
            case 'f': return is_complex ? 8 : 4;
            case 'd': return is_complex ? 16 : 8;
            case 'g':
                raise("Python does not define a standard format string size for long double ('g')..");
            case 'O': case 'P': return sizeof(void*);
            default: unexpected_char(ch);
        }
    }

    std::size_t native_size(char ch) {
        // A complex value is two components, so its size doubles; its alignment stays that of one
        // component.
        std::size_t k = is_complex ? 2 : 1;
        switch (ch) {
            case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
            case 'h': case 'H': return sizeof(short);
            case 'i': case 'I': return sizeof(int);
            case 'l': case 'L': return sizeof(long);
            case 'q': case 'Q': return sizeof(long long);
            case 'f': return sizeof(float) * k;
            case 'd': return sizeof(double) * k;
            case 'g': return sizeof(long double) * k;
            case 'O': case 'P': return sizeof(void*);
            default: unexpected_char(ch);
        }
    }

    // Alignment of a native field of this type; also the padding unit a
    // struct starting with it is rounded up to.
    std::size_t alignment(char ch) {
        switch (ch) {
            case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
            case 'h': case 'H': return alignof(short);
            case 'i': case 'I': return alignof(int);
            case 'l': case 'L': return alignof(long);
            case 'q': case 'Q': return alignof(long long);
            case 'f': return alignof(float);
            case 'd': return alignof(double);
            case 'g': return alignof(long double);
            case 'P': case 'O': return alignof(void*);
            default: unexpected_char(ch);
        }
    }

    // Compared along with the size, which alone cannot tell 'f' from 'i' or 'i' from 'I'. No row
    // of kTypes has group 'U' or 'C', so unsigned and complex formats are refused.
    char group(char ch) {
        switch (ch) {
            case 'c': return 'H';
            case 'b': case 'h': case 'i': case 'l': case 'q': case 's': case 'p': return 'I';
            case '?': case 'B': case 'H': case 'I': case 'L': case 'Q': return 'U';
            case 'f': case 'd': case 'g': return is_complex ? 'C' : 'R';
            case 'O': return 'O';
            case 'P': return 'P';
            default: unexpected_char(ch);
        }
    }

    // Consumes the pending run of `enc_count` elements of `enc_type`.
    void process_chunk() {
        // Callers flush without checking for a pending run, so an empty one must do nothing.
        if (enc_type == 0) return;
        // Everything after the one element is surplus.
        if (!at_root) raise_expected();
        char grp = group(enc_type);
        std::size_t size = (enc_packmode == '@' || enc_packmode == '^') ? native_size(enc_type)
                                                                         : standard_size(enc_type);
        // Only '@' inserts alignment padding; '^' uses native sizes but stays packed. In "xd" the
        // offset is 1 here, mod is 1, and adding 7 moves the field to 8.
        if (enc_packmode == '@') {
            std::size_t align_at = alignment(enc_type);
            std::size_t mod = fmt_offset % align_at;
            if (mod > 0) fmt_offset += align_at - mod;
            if (struct_alignment == 0) struct_alignment = alignment(enc_type);
        }
        // For int32, "=l" passes with size 4 and group 'I', while "I" has the right size but group
        // 'U' and fails.
        if (type.size != size || type.group != grp) {
            if (!((type.group == 'H' || grp == 'H') && type.size == size)) raise_expected();
        }
        // The element must start at byte 0: "xd" fails here with offset 8 and "=xd" with offset 1.
        // Padding after the element passes, as the offset is not tested again.
        if (fmt_offset != 0)
            raisef("Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                   static_cast<std::ptrdiff_t>(fmt_offset), std::ptrdiff_t(0));
        fmt_offset += size;
        --enc_count;
        at_root = false;
        // One element uses up one count, so "2d" leaves 1 and is refused. A count of 0 wraps to
        // the largest size_t and is refused by the same test.
        if (enc_count != 0) raise_expected();
        enc_type = 0;
        is_complex = false;
    }

    // Moves *ts past the digits; without a digit it returns -1 and leaves *ts in place, so the
    // caller can quote the character.
    static int parse_number(const char** ts) {
        const char* t = *ts;
        if (*t < '0' || *t > '9') return -1;
        long long count = 0;
        while (*t >= '0' && *t <= '9') {
            count = count * 10 + (*t++ - '0');
            if (count > INT_MAX) count = INT_MAX;  // saturate: a count this large never matches
        }
        *ts = t;
        return static_cast<int>(count);
    }

    int expect_number(const char** ts) {
        int number = parse_number(ts);
        if (number == -1)
            raise_char("Does not understand character buffer dtype format string ('", **ts, "')");
        return number;
    }

    void step() {
        if (++steps > kMaxSteps) raise_expected_got("a struct");
    }

    // Entered on the '('. With ndim 0 only an empty shape passes: "()d" is accepted, while "(3)d"
    // counts one dimension and fails.
    const char* parse_array(const char* ts) {
        ++ts;
        if (new_count != 1) raise("Cannot handle repeated arrays in format string");
        process_chunk();
        const int ndim = 0;  // every element type here is a scalar
        int i = 0;
        while (*ts && *ts != ')') {
            step();
            switch (*ts) {
                case ' ': case '\f': case '\r': case '\n': case '\t': case '\v':
                    ++ts;
                    continue;
                default:
                    break;
            }
            expect_number(&ts);
            if (*ts != ',' && *ts != ')')
                raise_char("Expected a comma in format string, got '", *ts, "'");
            if (*ts == ',') ts++;
            i++;
        }
        if (i != ndim) raisef("Expected %d dimension(s), got %d", ndim, i);
        if (!*ts) raise("Unexpected end of format string, expected ')'");
        is_valid_array = true;
        new_count = 1;
        return ts + 1;
    }

    // Returns the position after the '}' that closes this level, or the terminating NUL.
    const char* parse(const char* ts, int depth) {
        if (depth > kMaxDepth) raise_expected_got("a struct");
        bool got_Z = false;
        for (;;) {
            step();
            switch (*ts) {
                case 0:
                    if (enc_type != 0 && !at_root) raise_expected();
                    // Flush before testing at_root, since the run of a plain "d" is still pending
                    // here. An empty string consumes nothing and is reported as "got end".
                    process_chunk();
                    if (at_root) raise_expected();
                    return ts;
                case ' ': case '\r': case '\n':
                    ++ts;
                    break;
                case '<':
                    new_packmode = '=';
                    ++ts;
                    break;
                case '>': case '!':
                    raise("Big-endian buffer not supported on little-endian compiler");
                case '=': case '@': case '^':
                    new_packmode = *ts++;
                    break;
                case 'T': {
                    // The count before 'T' repeats the struct. It is saved and reset to 1, or it
                    // would also multiply the first field of the body.
                    std::size_t struct_count = new_count;
                    std::size_t saved_alignment = struct_alignment;
                    new_count = 1;
                    ++ts;
                    if (*ts != '{') raise("Buffer acquisition: Expected '{' after 'T'");
                    process_chunk();
                    enc_type = 0;
                    enc_count = 0;
                    struct_alignment = 0;
                    ++ts;
                    const char* after = ts;
                    // Each pass rereads the body from the same position as if it were written out
                    // again, so "2T{d}" consumes the element in the first pass and fails in the
                    // second.
                    for (std::size_t k = 0; k != struct_count; ++k) {
                        step();
                        after = parse(ts, depth + 1);
                    }
                    ts = after;
                    // An outer struct that already has an alignment keeps it; otherwise it takes
                    // over the inner one.
                    if (saved_alignment) struct_alignment = saved_alignment;
                    break;
                }
                case '}': {
                    // A brace that closes no struct is not a format.
                    if (depth == 0) unexpected_char('}');
                    std::size_t align = struct_alignment;
                    ++ts;
                    process_chunk();
                    enc_type = 0;
                    // Rounds the end of the struct up to its alignment: in "T{dx}" the offset is 9
                    // and the alignment 8, giving 16.
                    if (align && fmt_offset % align) fmt_offset += align - (fmt_offset % align);
                    return ts;
                }
                case 'x':
                    // Flush first, so that the pending field is placed before the padding moves
                    // the offset.
                    process_chunk();
                    fmt_offset += new_count;
                    new_count = 1;
                    enc_count = 0;
                    enc_type = 0;
                    enc_packmode = new_packmode;
                    ++ts;
                    break;
                case 'Z':
                    got_Z = true;
                    ++ts;
                    if (*ts != 'f' && *ts != 'd' && *ts != 'g') unexpected_char('Z');
                    [[fallthrough]];
                case '?': case 'c': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
                case 'l': case 'L': case 'q': case 'Q': case 'f': case 'd': case 'g':
                case 'O': case 'p':
                    // Equal neighbours join, so "dd" is treated like "2d". Letter, complexness and
                    // pack mode must all agree, because a run has a single size and alignment.
                    if (enc_type == *ts && got_Z == is_complex && enc_packmode == new_packmode &&
                        !is_valid_array) {
                        enc_count += new_count;
                        new_count = 1;
                        got_Z = false;
                        ++ts;
                        break;
                    }
                    [[fallthrough]];
                case 's':
                    // The old run must be tested before its type and pack mode are overwritten
                    // below.
                    process_chunk();
                    enc_count = new_count;
                    enc_packmode = new_packmode;
                    enc_type = *ts;
                    is_complex = got_Z;
                    ++ts;
                    new_count = 1;
                    got_Z = false;
                    break;
                case ':':
                    // A field label; an unterminated one runs to the end.
                    ++ts;
                    while (*ts && *ts != ':') ++ts;
                    // An unterminated label leaves ts on the NUL, so the end-of-string case still
                    // runs.
                    if (*ts) ++ts;
                    break;
                case '(':
                    ts = parse_array(ts);
                    break;
                default:
                    // Digits and any character without a case of its own arrive here; a non-digit,
                    // such as a tab, raises. The count waits in new_count for the next item.
                    new_count = static_cast<std::size_t>(expect_number(&ts));
                    break;
            }
        }
    }
};

}  // namespace

const TypeInfo& type_info(Elem e) { return kTypes[static_cast<int>(e)]; }

Check check_format(const char* format, Elem elem) {
    Parser p{type_info(elem), {}};
    try {
        // A null format means unsigned bytes in the buffer protocol; "B" matches no Elem, so it
        // gives a mismatch error.
        p.parse(format ? format : "B", 0);
    } catch (const Failure&) {
        return Check{std::move(p.error)};
    }
    return Check{};
}

// Covers the item size, which check_format does not see: 4 against float64 gives "Item size of
// buffer (4 bytes) does not match size of 'double' (8 bytes)".
std::string item_size_error(std::ptrdiff_t itemsize, Elem elem) {
    const TypeInfo& t = type_info(elem);
    if (itemsize == std::ptrdiff_t(t.size)) return {};
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Item size of buffer (%td byte%s) does not match size of '%s' (%zu byte%s)",
                  itemsize, itemsize == 1 ? "" : "s", t.name, t.size, t.size == 1 ? "" : "s");
    return buf;
}

}  // namespace kr::fmt
