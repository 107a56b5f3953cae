#include "endpoint/console.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace {

// Formats the whole line first: the platform writes text to a console in one piece.
void WriteLine(std::FILE* stream, const char* format, std::va_list arguments) {
    std::va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) {
        return;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.pop_back();  // the terminator vsnprintf wrote
    platform::WriteText(stream, text);
    std::fflush(stream);
}

}  // namespace

void Report(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteLine(stdout, format, arguments);
    va_end(arguments);
}

void Explain(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteLine(stderr, format, arguments);
    va_end(arguments);
}
