#include "store/commit.h"

#include <algorithm>
#include <iterator>

#include "platform/files.h"
#include "platform/folder.h"

std::vector<CommitResult> CommitFiles(const std::vector<WholeFile>& batch, bool keep) {
    std::vector<CommitResult> results(batch.size());
    std::vector<char> ready(batch.size(), 0);
    std::vector<std::FILE*> streams;
    std::vector<const platform::Folder*> streamFolders;
    std::vector<std::size_t> streamOf;
    // Read once for the batch: each file's bits are then known without a look at it.
    const unsigned mask = batch.empty() ? 0U : platform::FileCreationMask();
    for (std::size_t at = 0; at < batch.size(); ++at) {
        ready[at] =
            batch[at].file->Prepare(batch[at].modifiedNanoseconds, batch[at].permissions, mask) ? 1
                                                                                                : 0;
        if (ready[at] != 0) {
            streams.push_back(batch[at].file->Stream());
            streamFolders.push_back(batch[at].file->Folder().get());
            streamOf.push_back(at);
        } else {
            results[at].systemError = platform::LastFileError();
        }
    }
    // A file whose bytes are not known to be on the disk never takes its name.
    const std::vector<int> synced = platform::SyncFiles(streams, streamFolders);
    for (std::size_t stream = 0; stream < streams.size(); ++stream) {
        if (synced[stream] != 0) {
            ready[streamOf[stream]] = 0;
            results[streamOf[stream]].systemError = synced[stream];
        }
    }
    std::vector<std::shared_ptr<const platform::Folder>> folders;
    std::vector<std::size_t> folderOf(batch.size(), 0);
    for (std::size_t at = 0; at < batch.size(); ++at) {
        if (ready[at] == 0) {
            continue;
        }
        ready[at] = batch[at].file->Place(keep) ? 1 : 0;
        const std::shared_ptr<const platform::Folder>& folder = batch[at].file->Folder();
        if (ready[at] == 0) {
            results[at].systemError = platform::LastFileError();
            continue;
        }
        auto known = std::find(folders.begin(), folders.end(), folder);
        if (known == folders.end()) {
            known = folders.insert(folders.end(), folder);
        }
        folderOf[at] = static_cast<std::size_t>(std::distance(folders.begin(), known));
    }
    // The new names are on the disk before any file is said to be stored; a file whose name may
    // not be is not stored, though its bytes are.
    const std::vector<int> named = platform::SyncFolders(folders);
    for (std::size_t at = 0; at < batch.size(); ++at) {
        if (ready[at] != 0 && named[folderOf[at]] != 0) {
            ready[at] = 0;
            results[at].systemError = named[folderOf[at]];
        }
        results[at].stored = ready[at] != 0;
        if (results[at].stored) {
            batch[at].file->Stored();
        }
    }
    return results;
}
