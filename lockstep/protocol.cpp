#include "lockstep/protocol.h"

#include <algorithm>
#include <array>
#include <string>

#include "rules/names.h"
#include "session/frames.h"

// The rules cannot include this file, so StoredName holds the field's size itself.
static_assert(NameFieldSize == static_cast<std::size_t>(TextLimit));

bool IsCommandWord(std::string_view text) {
    return text == FileSendCommand || text == EndConnectionCommand;
}

namespace {

// The words whose pieces are waited for and joined: the command words, and the hello that a ferry
// client sends first, which a relay may cut as well.
const std::array<std::string_view, 3>& JoinedWords() {
    static const std::string hello = std::string(HelloPrefix) + std::to_string(SessionVersion);
    static const std::array<std::string_view, 3> words = {FileSendCommand, EndConnectionCommand,
                                                          hello};
    return words;
}

}  // namespace

bool IsPartOfCommand(std::string_view text) {
    const auto& words = JoinedWords();
    return std::any_of(words.begin(), words.end(), [text](std::string_view word) {
        return text.size() < word.size() && word.substr(0, text.size()) == text;
    });
}

bool IsWholeCommand(std::string_view text, std::chrono::milliseconds sinceLastByte) {
    return !text.empty() && (!IsPartOfCommand(text) || sinceLastByte >= PrefixPause);
}

bool ContinuesCommandWord(std::string_view start, std::string_view text) {
    const std::string joined = std::string(start) + std::string(text);
    const auto& words = JoinedWords();
    return IsPartOfCommand(joined) ||
           std::any_of(words.begin(), words.end(),
                       [&joined](std::string_view word) { return joined.starts_with(word); });
}

bool ConfirmsWholeFile(const Outcome& received, std::string_view text) {
    return received.kind == ExchangeOutcome::PeerClosed ||
           (received.IsDone() && IsCommandWord(text));
}
