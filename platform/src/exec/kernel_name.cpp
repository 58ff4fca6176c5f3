/*
 * Cuts the kernel's name out of a launch's stringized arguments by narrowing a span over the
 * caller's text. kernel_name_span ends the span at the first comma outside brackets, then peels
 * off the macro and enclosing parentheses until neither is left; kernel_name copies the result
 * into a string. A span is valid only as long as the launch text it points into.
 */
#include "exec/kernel_name.hpp"

#include <cstring>

namespace hostgpu::exec {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

NameSpan trim(NameSpan s)
{
    while (s.length > 0 && blank(s.begin[0])) ++s.begin, --s.length;
    while (s.length > 0 && blank(s.begin[s.length - 1])) --s.length;
    return s;
}

// Whether s opens a bracket that closes at its very end.
bool wrapped(NameSpan s)
{
    if (s.length < 2 || s.begin[0] != '(' || s.begin[s.length - 1] != ')') return false;
    int depth = 0;
    for (size_t i = 0; i < s.length; ++i) {
        if (s.begin[i] == '(') ++depth;
        // "(a)(b)" returns to depth 0 at index 2 of 6, so its outer characters are not a pair and
        // must stay.
        if (s.begin[i] == ')' && --depth == 0) return i + 1 == s.length;
    }
    return false;
}

NameSpan drop(NameSpan s, size_t front, size_t back)
{
    return NameSpan{s.begin + front, s.length - front - back};
}

}  // namespace

NameSpan kernel_name_span(const char* launch_text)
{
    int depth = 0;
    size_t end = 0;
    for (; launch_text[end] != '\0'; ++end) {
        const char c = launch_text[end];
        if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
        // In "k<float, 4>, grid" the comma at depth 1 is passed over and the one at index 11 ends
        // the name.
        if (c == ',' && depth == 0) break;
    }
    NameSpan name = trim(NameSpan{launch_text, end});
    static const char macro[] = "HIP_KERNEL_NAME";
    const size_t macro_length = sizeof macro - 1;
    for (;;) {
        if (name.length >= macro_length && std::strncmp(name.begin, macro, macro_length) == 0 &&
            wrapped(trim(drop(name, macro_length, 0)))) {
            name = trim(drop(name, macro_length, 0));
        } else if (!wrapped(name)) {
            break;
        }
        // Drops the bracket pair that wrapped() has confirmed; each pass shortens the span, so the
        // loop ends.
        name = trim(drop(name, 1, 1));
    }
    return name;
}

std::string kernel_name(const char* launch_text)
{
    const NameSpan name = kernel_name_span(launch_text);
    return std::string(name.begin, name.length);
}

}  // namespace hostgpu::exec
