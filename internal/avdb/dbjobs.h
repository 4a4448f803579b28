// The signature-database jobs: the update from the download sources, the import of named .cvd
// files, the store step both end in (model review of the names, then write and swap), and the
// review passes over names no model has judged yet. One job or series of passes at a time; each
// reports through the job record, which DBStatusSnapshot (internal/avdb/dbstatus.h) shows.
//
// Lock order: a review's own lock, then the record's (the progress function); the record's lock is
// never held across work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/avdb/cvd.h"
#include "internal/avdb/dbstatus.h"
#include "internal/avengine/hashsig.h"

namespace veltrane::av::db {

// Refused while a job or a series of passes runs.
Status StartDBUpdate();
Status StartDBImport(const std::vector<std::string>& paths);
// limit ≤ 0: automatic passes of 1000 names until none is pending.
Status StartReviewPending(int64_t limit);

// Asks the running review to stop; does nothing when no job or pass runs, so a later review or a
// model test is not stopped by an old request. Returns the status after the request.
DBStatus RequestReviewStop();

// The reviewed and pending name counters from the live bootstrap store; an empty store leaves them.
void RefillCoverage();
std::pair<int64_t, int64_t> CoverCounts();

void setDBStage(int64_t pct, std::string_view stage);
void setDBError(std::string_view msg);

// The store step of a job: review, write, swap in, counters, "完成" (or "失败" with the reason).
void storeHashDB(std::shared_ptr<const engine::HashTable> merged, int64_t parsed, std::string_view version);

// Appends the dropped names to llm_dropped.jsonl; best effort, an empty list writes nothing.
void logDropped(const std::vector<std::string>& dropped, std::string_view channel);
std::string llmDroppedFile();

// The tables merged in order (a later table's entry wins), less what the files withdrew.
std::shared_ptr<const engine::HashTable> mergeTables(
    const std::vector<std::shared_ptr<const engine::HashTable>>& tables, const cvdWithdrawn& withdrawn);

// The record's job fields (running, stage, percent, error, preFilter, llm, reviewed, dropLlm,
// cached, pending, reviewing, source, cache, version, entries); the others are left empty.
DBStatus JobRecord();

// Tests: blocks until no job or series of passes is left running.
void WaitDBJobsForTest();

namespace detail {
// Tests: the record as a job would leave it.
void SetJobRecord(DBStatus st);
}  // namespace detail

}  // namespace veltrane::av::db
