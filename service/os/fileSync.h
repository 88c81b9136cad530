#pragma once
// Bytes that must be on the disk before anything else relies on them: a download's partial before
// its length is recorded beside it or before it is renamed into place. Without this a power cut
// can leave a file whose length the system kept but whose blocks were never written, read back
// as zeros.
#include <cstdint>
#include <cstdio>

#include "base/error.h"

namespace os {

// Writes the stream's buffer out and waits until the system has the file's data on the disk.
base::Result<> syncFile(std::FILE* f);

// Asks the system to begin writing the file's bytes [from, from + length) to the disk, without
// waiting for them: a large file then reaches the disk while it is still coming in, and the sync
// before its rename has little left to wait for. Where the system has no such request, nothing.
void startWriteback(std::FILE* f, uint64_t from, uint64_t length);

// Cuts the file open in f to size bytes; the stream's buffer is written out first.
base::Result<> truncateFile(std::FILE* f, uint64_t size);

}  // namespace os
