// The lines that tell a person at a terminal what happened, beside the console lines that peers
// and scripts read. Pure, like the meter's line, so that tables show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A byte count in binary units with one decimal, e.g. "12.3 MiB"; whole bytes below a KiB.
std::string BytesText(double bytes);

// The server's first words to a person: the port, the addresses that a sender may give, the
// directory that files go to, and how to stop it.
std::string ListeningLine(int port, const std::vector<std::string>& addresses,
                          std::string_view directory);

// The server's words for a stored file: its name as stored, its size, the client and the time.
std::string StoredLine(std::string_view name, std::int64_t size, std::string_view client,
                       double seconds);

// The client's words for a file that is stored, in scp's shape: its name, 100%, its size, the
// average rate and the time it took.
std::string SentLine(std::string_view name, std::int64_t size, double seconds);

// The client's closing words after several files: how many, how much, how long and how fast.
std::string TotalsLine(int files, std::int64_t bytes, double seconds);
