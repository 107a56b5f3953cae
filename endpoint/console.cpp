#include "endpoint/console.h"

#include <cstdarg>
#include <cstdio>

void Report(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // va_start above initialises the list; clang 14's analyzer does not see it through the macro.
    std::vprintf(format, arguments);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(arguments);
    std::fflush(stdout);
}
