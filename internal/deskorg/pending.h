// The journal of the batch being applied: one line per move, synced before the move is tried, so
// a batch cut short (a kill, a full disk) can still be undone. Folded into undo.json when the
// batch ends, or by the next load after a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "internal/deskorg/deskorg.h"
#include "platform/fs.h"

namespace veltrane::deskorg::detail {

std::string PendingPath();

class PendingJournal {
 public:
  // Starts the journal of batch b (its id and time); fails when it cannot be written and synced.
  Status Open(const Batch& b);
  // One move about to be tried; on failure the batch must stop before moving more.
  Status Add(const std::string& from, const std::string& to, int64_t size);
  // A folder the batch is about to create, so that an undo after a crash can take it away again.
  Status AddMade(const std::string& dir);
  // Forgets the journal once its batch is in undo.json.
  void Drop();

 private:
  Status append(const std::string& line);
  std::optional<platform::fs::WritableFile> f_;
  int64_t end_ = 0;
};

// The batch a pending journal holds: the moves that happened (the file is in the archive and no
// longer on the desktop); a copy cut short, with its source still whole, is left out. None when
// there is no journal or nothing in it moved.
std::optional<Batch> ReadPending();

// Tests: the journal's lines fail after n more have been written (negative: never).
void FailJournalAfterForTest(int n);

}  // namespace veltrane::deskorg::detail
