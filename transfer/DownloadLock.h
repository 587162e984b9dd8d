#pragma once

// One download at a time writes a file. Each download, in the window or in
// vilkkula-cli, takes an exclusive advisory lock on its file's descriptor for
// as long as it holds the file open; a second download of the same file is
// refused instead of interleaving its bytes with the first one's.

namespace vilkkula {

// Locks the file open on descriptor; false when another download holds it.
// Where the file system keeps no such locks, the download goes on unlocked.
[[nodiscard]] bool LockForDownload(int descriptor);

}  // namespace vilkkula
