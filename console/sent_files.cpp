/*
 * Holds at most one sent file that still awaits the server's word, and turns stored files into
 * console lines and running totals. Sent parks the file until Confirm hands it to Stored; a caller
 * that already has the server's word calls Stored directly. Close reads the totals, so it comes
 * last.
 */
#include "console/sent_files.h"

#include "console/console.h"
#include "console/lines.h"
#include "console/summaries.h"
#include "platform/console.h"

SentFiles::SentFiles() : atTerminal(platform::IsTerminal(stderr)) {}

void SentFiles::Sent(std::string_view name, std::int64_t size, Clock::duration took) {
    // The name is copied, because the caller's view need not outlive the wait for the answer.
    pending = File{std::string(name), size, took};
}

void SentFiles::Confirm() {
    if (pending) {
        Stored(pending->name, pending->size, pending->took);
        pending.reset();
    }
}

void SentFiles::Stored(std::string_view name, std::int64_t size, Clock::duration took) {
    if (atTerminal) {
        Explain("%s", SentLine(name, size, std::chrono::duration<double>(took).count()).c_str());
    }
    Report("%s", lines::FileSent);
    ++count;
    bytes += size;
}

void SentFiles::Close(Clock::duration took) const {
    if (atTerminal && count > 1) {
        Explain("%s",
                TotalsLine(count, bytes, std::chrono::duration<double>(took).count()).c_str());
    }
}
