#include "console/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "console/columns.h"
#include "platform/console.h"

namespace {

// Lines come from more than one thread (the server's lobby says when it is full).
std::mutex consoleLock;

ConsoleChoice& Choice() {
    static ConsoleChoice choice{true, platform::IsTerminal(stderr), true, true};
    return choice;
}

// The self-updating line now on standard error: how many columns it took (not bytes: a name in
// UTF-8 takes fewer, and rows counted too many would clear lines above it), and on how wide a
// terminal.
struct ShownStatus {
    int width = 0;
    int terminalWidth = 0;
};
ShownStatus shown;

// What takes the shown line off a terminal now terminalWidth columns wide, leaving the cursor
// where the line began.
std::string ClearingText(int terminalWidth) {
    if (shown.width == 0) {
        return {};
    }
    static const bool erases = platform::EnableLineControls(stderr);
    if (!erases) {
        // Blanks over what the line covers now, never up to the last column, which would wrap.
        return "\r" + std::string(std::min(shown.width, std::max(terminalWidth - 1, 0)), ' ') +
               "\r";
    }
    std::string text = "\r\x1b[K";
    // A terminal narrowed under the line has wrapped it onto more rows, which go as well.
    if (terminalWidth != shown.terminalWidth && terminalWidth > 0 && shown.width >= terminalWidth) {
        for (int row = 1; row < (shown.width + terminalWidth - 1) / terminalWidth; ++row) {
            text += "\x1b[A\x1b[K";
        }
    }
    return text;
}

// Formats the whole text first: the platform writes text to a console in one piece.
std::string Formatted(const char* format, std::va_list arguments) {
    std::va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.pop_back();  // the terminator vsnprintf wrote
    return text;
}

// Takes the shown line, if any, off the screen; the console lock is held.
void TakeStatusOff() {
    if (shown.width == 0) {
        return;
    }
    platform::WriteText(stderr, ClearingText(platform::TerminalWidth(stderr)));
    std::fflush(stderr);
    shown = {};
    platform::NoteStatusLine(false);
}

void WriteLine(std::FILE* stream, const std::string& text) {
    const std::lock_guard<std::mutex> held(consoleLock);
    TakeStatusOff();
    platform::WriteText(stream, text);
    std::fflush(stream);
}

// The text of the variadic writers below, to its stream; to none when its lines are not shown.
void WriteTo(std::FILE* stream, const char* format, std::va_list arguments) {
    if (stream != nullptr) {
        WriteLine(stream, Formatted(format, arguments));
    }
}

}  // namespace

void ChooseConsole(const ConsoleChoice& choice) { Choice() = choice; }

bool PersonLinesShown() { return Choice().personLines; }

void Report(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteTo(Choice().consoleLines ? stdout : stderr, format, arguments);
    va_end(arguments);
}

void ReportProgress(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteTo(Choice().consoleLines ? stdout : nullptr, format, arguments);
    va_end(arguments);
}

void WriteJsonLine(const std::string& line) { WriteLine(stdout, line); }

void Notice(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteTo(Choice().notices ? stderr : nullptr, format, arguments);
    va_end(arguments);
}

void Tell(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteTo(Choice().personLines ? stderr : nullptr, format, arguments);
    va_end(arguments);
}

void Explain(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteTo(stderr, format, arguments);
    va_end(arguments);
}

void ShowStatus(std::string_view line, int terminalWidth) {
    if (!Choice().statusLine) {
        return;
    }
    const std::lock_guard<std::mutex> held(consoleLock);
    std::string text = ClearingText(terminalWidth);
    if (text.empty()) {
        text = "\r";
    }
    text += line;
    platform::WriteText(stderr, text);
    std::fflush(stderr);
    shown.width = columns::OfText(line);
    shown.terminalWidth = terminalWidth;
    platform::NoteStatusLine(true);
}

void ClearStatus() {
    const std::lock_guard<std::mutex> held(consoleLock);
    TakeStatusOff();
}
