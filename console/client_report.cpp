#include "console/client_report.h"

#include <cstring>
#include <string>

#include "console/console.h"
#include "console/lines.h"
#include "console/progress_line.h"
#include "platform/console.h"
#include "rules/exit_status.h"
#include "rules/log_text.h"

int EndRun(ExchangeOutcome outcome) {
    Report("%s", WordsFor(outcome).clientLine);
    return ExitStatusFor(outcome);
}

ClientReport::ClientReport(bool dryRun)
    : atTerminal(platform::IsTerminal(stderr)), dryRun(dryRun) {}

void ClientReport::Unchanged(std::string_view path) {
    ++skipped;
    if (atTerminal || dryRun) {
        Explain("ferry: %s is unchanged, %s\n", ShownText(path).c_str(),
                dryRun ? "would not be sent" : "not sent");
    }
}

void ClientReport::Stored(std::string_view path, std::string_view name, std::int64_t size,
                          Clock::duration took, bool wasResumed, std::string_view storedName,
                          std::string_view expectedName) {
    ++stored;
    resumed += wasResumed ? 1 : 0;
    sent.Stored(name, size, took);
    if (atTerminal && storedName != expectedName) {
        Explain("ferry: %s is stored as %s\n", ShownText(path).c_str(),
                LoggedName(storedName).c_str());
    }
}

void ClientReport::NotStored(std::string_view path, std::string_view reason, bool damaged) {
    anyFailed = true;
    ++failed;
    if (!dryRun) {
        Report("%s", damaged ? lines::FileArrivedDamaged : lines::FileNotStored);
    }
    Explain("ferry: %s: the server %s it: %s\n", ShownText(path).c_str(),
            dryRun ? "would not store" : "did not store", ShownText(reason).c_str());
}

void ClientReport::PathTooLong(std::string_view path, unsigned limit) {
    Report("%s", lines::FileNotStored);
    Explain("ferry: %s: its path is longer than the %u bytes a path may have\n",
            ShownText(path).c_str(), limit);
    anyFailed = true;
    ++failed;
}

void ClientReport::ChangedSinceListed(std::string_view path) {
    Report("%s", WordsFor(ExchangeOutcome::FileChanged).clientLine);
    Explain("ferry: %s changed after it was listed; send it again\n", ShownText(path).c_str());
}

void ClientReport::GaveUp(ExchangeOutcome why, std::string_view path, int systemError) {
    anyFailed = true;
    Report("%s", WordsFor(why).clientLine);
    if (why == ExchangeOutcome::ReadFailed) {
        Explain("ferry: cannot read %s: %s\n", ShownText(path).c_str(),
                systemError != 0 ? std::strerror(systemError)
                                 : "it is shorter than when it was measured");
    }
}

void ClientReport::WouldSend(std::string_view path, std::int64_t size, std::int64_t held) {
    if (held > 0) {
        Explain("ferry: %s would resume after %lld of %lld bytes\n", ShownText(path).c_str(),
                static_cast<long long>(held), static_cast<long long>(size));
    } else if (size < 0) {
        Explain("ferry: %s would be sent\n", ShownText(path).c_str());
    } else {
        Explain("ferry: %s would be sent, %lld bytes\n", ShownText(path).c_str(),
                static_cast<long long>(size));
    }
}

void ClientReport::Resumes(std::string_view path, std::int64_t held, std::int64_t size) const {
    if (atTerminal) {
        Explain("ferry: %s resumes after %lld of %lld bytes\n", ShownText(path).c_str(),
                static_cast<long long>(held), static_cast<long long>(size));
    }
}

void ClientReport::Failed(int count) {
    failed += count;
    anyFailed = anyFailed || count > 0;
}

void ClientReport::Ended(bool folders, std::int64_t wireBytes, Clock::duration took) const {
    Report("%s", lines::ClientConnectionEnded);
    if (!folders && skipped == 0 && resumed == 0) {
        sent.Close(took);
    } else if (atTerminal) {
        Explain("%s", RunSummaryLine({stored, resumed, skipped, failed, wireBytes,
                                      std::chrono::duration<double>(took).count()})
                          .c_str());
    }
}
