/*
 * Gets a secret code from the source the settings name, or from the environment when they name
 * none, and leaves the key derived from it in settings.sharedKey. Every source fills the same
 * self-wiping text, which then goes through one check and one derivation, so a made code is
 * treated just as a typed one. Each failure is explained where it is found and returns false
 * before sharedKey is set. Having no code at all is a success that leaves sharedKey untouched.
 */
#include "sealed/secret_input.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "console/console.h"
#include "platform/console.h"
#include "platform/files.h"
#include "sealed/secret_code.h"

namespace {

constexpr const char* EnvironmentName = "FERRY_SECRET";
// A file that holds a code holds a line; anything much longer is not one.
constexpr std::size_t CodeFileLimit = 1024;

// unique_ptr calls this only for a file that did open, so fclose never gets null.
struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Wiped when it goes, so that no copy of a code outlives its use.
struct SecretText {
    // Held by one owner and not copyable; its destructor runs on every return from TakeSecret, the
    // failing ones included.
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { crypto::Wipe(text.data(), text.size()); }
};

// Fills the caller's string directly, so whatever was read is wiped with it even on failure.
// Permissions are asked of the open file rather than its path, so the file checked is the one
// read.
bool ReadCodeFile(const std::string& path, std::string& text) {
    const std::unique_ptr<std::FILE, CloseFile> file(platform::OpenForReading(path.c_str()));
    if (!file) {
        Explain("ferry: cannot read the secret code from %s: %s\n", path.c_str(),
                platform::ErrorText(platform::LastFileError()).c_str());
        return false;
    }
    // As ssh refuses a private key that others may read: the code would be theirs too.
    if (platform::ReadableByOthers(file.get())) {
        Explain(
            "ferry: %s can be read by other users, who would hold the secret code too; make it "
            "private first (chmod 600 %s)\n",
            path.c_str(), path.c_str());
        return false;
    }
    // Room for one byte beyond the limit tells a file that just fits from one that is too long:
    // 1024 bytes pass, 1025 are refused.
    text.resize(CodeFileLimit + 1);
    const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
    // Cuts off the unread zero bytes, which CanonicalCode would refuse as no symbols. An empty
    // file passes here and fails there.
    text.resize(got);
    if (std::ferror(file.get()) != 0 || got > CodeFileLimit) {
        Explain("ferry: %s does not hold a secret code alone\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool TakeSecret(Settings& settings, bool serving) {
    // The environment is looked at only when the settings name no source, so an explicit choice
    // wins over it. A variable set to nothing counts as unset.
    if (settings.secretFrom == Settings::SecretFrom::None) {
        const char* const given = std::getenv(EnvironmentName);
        if (given == nullptr || *given == '\0') {
            return true;
        }
        // Stops rather than dropping the code silently, which would leave the user believing it
        // was in force.
        if (settings.legacy) {
            Explain(
                "ferry: %s holds a secret code, which needs ferry's own session; --legacy turns "
                "that off (unset %s to speak the basic protocol)\n",
                EnvironmentName, EnvironmentName);
            return false;
        }
        // Recorded so that the switch below takes the code from there like any other source.
        settings.secretFrom = Settings::SecretFrom::Environment;
    }
    // Must come before NewCode and KeyOfCode, which both use the library, and after the return
    // above, so that a run without a code does not depend on it.
    if (std::string problem; !crypto::Start(problem)) {
        Explain("ferry: the cryptographic library cannot start: %s\n", problem.c_str());
        return false;
    }
    SecretText text;
    std::string from;
    switch (settings.secretFrom) {
    case Settings::SecretFrom::None:
        return true;
    case Settings::SecretFrom::Made:
        // The same setting makes a code on the server and asks for one on the client.
        if (serving) {
            text.text = NewCode();
            // Once, where only the one who started the server sees it; never in a log.
            Explain(
                "ferry: the secret code of this server is %s\n"
                "ferry: give it to those who may send, to pass with --secret-file or %s\n",
                text.text.c_str(), EnvironmentName);
            from = "the code made";
        } else {
            std::optional<std::string> typed = platform::AskWithoutEcho("Secret code: ");
            if (!typed) {
                Explain(
                    "ferry: --secret asks for the code at a terminal, and there is none; give "
                    "it with --secret-file=PATH or %s\n",
                    EnvironmentName);
                return false;
            }
            std::string& answer = *typed;
            // Copied first and then wiped, so the string that AskWithoutEcho gave no longer holds
            // the code when it is freed.
            text.text = answer;
            crypto::Wipe(answer.data(), answer.size());
            from = "the code typed";
        }
        break;
    case Settings::SecretFrom::CommandLine:
        text.text = settings.secretGiven;
        // The settings outlive this call, so their copy of the code is overwritten as soon as it
        // is taken.
        crypto::Wipe(settings.secretGiven.data(), settings.secretGiven.size());
        Explain(
            "ferry: a code on the command line can be seen by other users of this machine; "
            "--secret-file=PATH or %s keeps it to you\n",
            EnvironmentName);
        from = "the code given with --secret";
        break;
    case Settings::SecretFrom::File:
        // Here secretGiven is a path and not a code, so it is kept and may appear in messages.
        if (!ReadCodeFile(settings.secretGiven, text.text)) {
            return false;
        }
        from = settings.secretGiven;
        break;
    case Settings::SecretFrom::Environment:
        text.text = std::getenv(EnvironmentName);
        from = EnvironmentName;
        break;
    }
    std::optional<std::string> canonical = CanonicalCode(text.text);
    // The message names the source through from and never repeats the text, which may be a real
    // code with one slip in it.
    if (!canonical) {
        Explain(
            "ferry: %s is not a secret code: one is 28 letters and digits, as "
            "'ferry --new-secret' makes them\n",
            from.c_str());
        return false;
    }
    std::string& code = *canonical;
    // Derived from the canonical form, so both ends reach the same key however each wrote the
    // code: "o1l" and "011" count alike.
    settings.sharedKey = KeyOfCode(code);
    crypto::Wipe(code.data(), code.size());
    return true;
}
