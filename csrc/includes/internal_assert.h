// PyTorch's internal-assert failure for the bindings' own assertions, whose
// texts callers see and match: the condition text exactly as given, then
// "INTERNAL ASSERT FAILED at ", the quoted unit, a colon, the line and
// ", please report a bug to PyTorch. ", then the message. A unit whose texts
// separate the condition from the rest ends its condition text with the space.
#pragma once

#include <c10/util/Exception.h>

#include <cstdint>
#include <string>

namespace torvex {

[[noreturn]] inline void internal_assert_fail(const char* function, const char* unit, uint32_t line,
                                              const char* condition, const std::string& message)
{
    const std::string condition_text = std::string(condition) + "INTERNAL ASSERT FAILED at \"" +
                                       unit + "\":" + std::to_string(line) +
                                       ", please report a bug to PyTorch. ";
    c10::detail::torchInternalAssertFail(function, unit, line, condition_text.c_str(), message);
}

}  // namespace torvex
