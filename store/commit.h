// The one way a whole file is put in place, whichever protocol brought it: the files of a batch get
// their times and bits, go to the disk together, are moved to their names, and their directories
// go to the disk; only then is any of them stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "store/incoming_file.h"

// A file that has arrived whole, waiting to be stored with others.
struct WholeFile {
    std::unique_ptr<IncomingFile> file;
    std::optional<std::int64_t> modifiedNanoseconds;
    unsigned permissions = 0;
};

// How storing one file of a batch went: stored, or the system's error of the step that failed.
struct CommitResult {
    bool stored = false;
    int systemError = 0;
};

// Stores the files, with keep each under the first free kept name; one result a file, in order.
std::vector<CommitResult> CommitFiles(const std::vector<WholeFile>& batch, bool keep);
