/*
 * Weighs facts gathered beforehand to decide whether a server may start in its directory: the
 * user's own choice settles it first, and otherwise the first risky trait found supplies the
 * reason for the refusal.
 */
#include "rules/served_directory.h"

std::optional<ServingRefusal> RefusalToServe(const ServedDirectory& served) {
    if (served.codeGiven || served.named) {
        return std::nullopt;
    }
    std::string why;
    // Only one reason is given, in this order: a home directory that also holds .ssh and .git is
    // refused as the home directory alone.
    if (served.isHome) {
        why =
            "it is your home directory, and any client could plant files such as "
            ".ssh/authorized_keys or .bashrc there";
    } else if (served.holdsSsh) {
        why = "it holds .ssh, and any client could plant files such as .ssh/authorized_keys there";
    } else if (served.holdsGit) {
        why =
            "it holds .git, and any client could replace its files or plant hooks such as "
            ".git/hooks/pre-commit there";
    } else {
        return std::nullopt;
    }
    ServingRefusal refusal;
    refusal.reason = "refusing to serve " + served.path + " without a code: " + why;
    // --legacy speaks the basic protocol, which has no code to offer.
    refusal.hint = served.legacy ? "start it in a directory of its own, or give -d . to serve this "
                                   "directory anyway (--legacy takes no code)"
                                 : "start it in a directory of its own, require a code with "
                                   "--secret, or give -d . to serve this directory anyway";
    return refusal;
}
