// Death tests that expect an AddressSanitizer report matching `pattern`. The
// child reports on its standard error, where EXPECT_DEATH looks, even when the
// run sends reports to files (log_path): the deliberate report is the child's,
// not a finding of the run. Only for builds with AddressSanitizer.
#pragma once

#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h>

#define EXPECT_ASAN_REPORT(statement, pattern)     \
    EXPECT_DEATH(                                  \
        {                                          \
            __sanitizer_set_report_path("stderr"); \
            statement;                             \
        },                                         \
        pattern)
