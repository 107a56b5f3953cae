/*
 * Converts between byte counts and chunk counts without keeping state, so that ReceiveChunks can
 * tell which answers are due.
 */
#include "lockstep/chunk_plan.h"

#include <algorithm>

#include "lockstep/protocol.h"

int BlockLength(std::int64_t unsent) {
    return unsent < FileBufferSize ? static_cast<int>(std::max<std::int64_t>(unsent, 0))
                                   : FileBufferSize;
}

// Zero filled bytes count as an end: no chunk is under way yet.
bool EndsAChunk(int filled, int length) { return filled == length || filled % ChunkSize == 0; }

int WholeChunks(int filled, int length) {
    // With length 2500, 2048 filled bytes give 2 and all 2500 give 3.
    return filled == length ? ChunksIn(length) : filled / ChunkSize;
}

int ChunksIn(int length) { return (length + ChunkSize - 1) / ChunkSize; }

int NextSendLength(int window, int inFlight, int unsentInBlock) {
    const int room = std::max(window - inFlight, 0);
    return std::min(room * ChunkSize, std::max(unsentInBlock, 0));
}

std::int64_t NewlyAnsweredBytes(int counted, std::int64_t answered, std::int64_t size) {
    // For size 2500 with 2048 answered, one more answer adds 452, not 1024.
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(counted) * ChunkSize, 0,
                                    std::max<std::int64_t>(size - answered, 0));
}
