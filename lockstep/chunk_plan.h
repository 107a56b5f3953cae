// The arithmetic of the chunk stream: where chunks end in a block, what the sender may send next,
// and what its answers account for. Pure, so that a table shows it right at every boundary.
#pragma once

#include <cstdint>

// Blocks are the stretches of a file that are read, received or written in one piece:
// FileBufferSize bytes, or the rest of the file when less. A block starts where a chunk does, and
// ends with a chunk; the last chunk of a file may be a short one.
int BlockLength(std::int64_t unsent);

// Whether the first filled bytes of a block of length bytes end on a chunk's end.
bool EndsAChunk(int filled, int length);

// The whole chunks among those first filled bytes.
int WholeChunks(int filled, int length);

// The chunks that a stretch of length bytes, starting where a chunk does, is sent as.
int ChunksIn(int length);

// How many bytes the sender's next send carries: all the chunks that its window still has room
// for and the block still holds, or 0 when the window is full.
int NextSendLength(int window, int inFlight, int unsentInBlock);

// The bytes of a file of size bytes that counted more answers account for, after answered bytes
// were answered already: a chunk each, the last one short.
std::int64_t NewlyAnsweredBytes(int counted, std::int64_t answered, std::int64_t size);
