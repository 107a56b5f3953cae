// An open file with one owner, closed when it goes: standard input stays open for whoever else
// reads it.
#pragma once

#include <cstdio>
#include <memory>

struct CloseFile {
    void operator()(std::FILE* file) const {
        if (file != stdin) {
            std::fclose(file);
        }
    }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;
