#include "transfer/protocol.h"

#include <algorithm>
#include <iterator>
#include <string>

bool IsCommandWord(std::string_view text) {
    return text == FileSendCommand || text == EndConnectionCommand;
}

bool IsPartOfCommand(std::string_view text) {
    const std::string_view words[] = {FileSendCommand, EndConnectionCommand};
    return std::any_of(std::begin(words), std::end(words), [text](std::string_view word) {
        return text.size() < word.size() && word.substr(0, text.size()) == text;
    });
}

bool IsWholeCommand(std::string_view text, std::chrono::milliseconds sinceLastByte) {
    // "FileSend" is whole at once, "File" only after PrefixPause. Empty text needs its own test,
    // since it counts as a start of every word.
    return !text.empty() && (!IsPartOfCommand(text) || sinceLastByte >= PrefixPause);
}

bool ContinuesCommandWord(std::string_view start, std::string_view text) {
    const std::string joined = std::string(start) + std::string(text);
    const std::string_view words[] = {FileSendCommand, EndConnectionCommand};
    return IsPartOfCommand(joined) ||
           std::any_of(std::begin(words), std::end(words),
                       [&joined](std::string_view word) { return joined.starts_with(word); });
}

bool ConfirmsWholeFile(const Outcome& received, std::string_view text) {
    return received.kind == ExchangeOutcome::PeerClosed ||
           (received.IsDone() && IsCommandWord(text));
}
