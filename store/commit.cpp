#include "store/commit.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/folder.h"

std::vector<CommitResult> CommitFiles(const std::vector<WholeFile>& batch, bool keep) {
    std::vector<CommitResult> results(batch.size());
    std::vector<char> ready(batch.size(), 0);
    std::vector<std::FILE*> streams;
    for (std::size_t at = 0; at < batch.size(); ++at) {
        ready[at] =
            batch[at].file->Prepare(batch[at].modifiedNanoseconds, batch[at].permissions) ? 1 : 0;
        if (ready[at] != 0) {
            streams.push_back(batch[at].file->Stream());
        } else {
            results[at].systemError = platform::LastFileError();
        }
    }
    const auto failAllReady = [&] {
        const int error = platform::LastFileError();
        for (std::size_t at = 0; at < batch.size(); ++at) {
            if (ready[at] != 0) {
                results[at].systemError = error;
                ready[at] = 0;
            }
        }
    };
    if (!platform::SyncFiles(streams)) {
        failAllReady();
    }
    std::vector<std::shared_ptr<const platform::Folder>> folders;
    for (std::size_t at = 0; at < batch.size(); ++at) {
        if (ready[at] == 0) {
            continue;
        }
        ready[at] = batch[at].file->Place(keep) ? 1 : 0;
        const std::shared_ptr<const platform::Folder>& folder = batch[at].file->Folder();
        if (ready[at] == 0) {
            results[at].systemError = platform::LastFileError();
        } else if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    // The new names are on the disk before any file is said to be stored: the directory's own
    // sync for one, a sync of the file system again for several.
    if (folders.size() == 1) {
        folders.front()->Sync();
    } else if (folders.size() > 1 && !platform::SyncFiles(streams)) {
        failAllReady();
    }
    for (std::size_t at = 0; at < batch.size(); ++at) {
        results[at].stored = ready[at] != 0;
    }
    return results;
}
