// How the verbose log and the terminal show times, and names and text from a peer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// ISO 8601 in UTC, to the second: "2026-12-22T06:00:00Z".
std::string UtcTimeText(std::chrono::system_clock::time_point time);

// A name as one line of a log may show it: in double quotes, with control characters, the
// characters that reorder or hide text, backslashes and quotes escaped ("\x0a", "\xe2\x80\xae",
// "\\", "\""), so that no name can end a line, forge another or pass for more than one field.
std::string LoggedName(std::string_view name);
// Text from a peer as a terminal may show it: its control characters, the characters that reorder
// or hide text and bytes that are no UTF-8 escaped as in LoggedName, without quotes around it.
std::string ShownText(std::string_view text);
