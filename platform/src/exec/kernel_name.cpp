#include "exec/kernel_name.hpp"

#include <cstring>

namespace hostgpu {
namespace exec {

namespace {

std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Whether s[0] opens a bracket that closes at the very end of s.
bool wrapped(const std::string& s)
{
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') return false;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) return i + 1 == s.size();
    }
    return false;
}

}  // namespace

std::string kernel_name(const char* launch_text)
{
    int depth = 0;
    size_t end = 0;
    for (; launch_text[end] != '\0'; ++end) {
        const char c = launch_text[end];
        if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) break;
    }
    std::string name = trim(std::string(launch_text, end));
    for (;;) {
        const char* macro = "HIP_KERNEL_NAME";
        if (name.compare(0, std::strlen(macro), macro) == 0 &&
            wrapped(trim(name.substr(std::strlen(macro))))) {
            name = trim(name.substr(std::strlen(macro)));
        } else if (!wrapped(name)) {
            break;
        }
        name = trim(name.substr(1, name.size() - 2));
    }
    return name;
}

}  // namespace exec
}  // namespace hostgpu
