#pragma once
// File names, batch states and log lines of the shared storage. The spellings are part of the
// contract with other nodes, the log readers and the batch endpoints: do not change them.

#include <string_view>

namespace korvel::storage_text {

inline constexpr std::string_view kQueueFile = "kws_shared.json";
inline constexpr std::string_view kStatsPrefix = "kws_stats_";
inline constexpr std::string_view kStatsSuffix = ".json";
inline constexpr std::string_view kStatsPattern = "kws_stats_*.json";
/// Name of the kept content of a queue file that did not parse: the queue file's name, this,
/// then the seconds since the epoch.
inline constexpr std::string_view kCorruptInfix = ".corrupt-";
/// What the start-up reset writes, whatever the indent setting.
inline constexpr std::string_view kEmptyQueue = "{\"batch_queue\": []}";

inline constexpr std::string_view kBatchQueue = "batch_queue";

// Batch states.
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kFinished = "finished";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kKilled = "killed";

// Log lines ("%s"/"%d" filled in that order).
inline constexpr std::string_view kNoUuid = "PANIC: Found a patch without 'uuid'";
inline constexpr std::string_view kMissingKey = "ERROR: Missing mandatory key '%s' in batch '%s'";
inline constexpr std::string_view kMalformedSession = "ERROR: Malformed session in batch '%s'";
inline constexpr std::string_view kTooManyScheduled = "PANIC: Too many scheduled batches on this server";
inline constexpr std::string_view kTenantLimit = "WARNING: Tenant batch limits exceeded (%d) for tenant '%s'";
inline constexpr std::string_view kTenantBytes =
    "WARNING: Tenant scheduled bytes exceeded (%d) for tenant '%s'";
inline constexpr std::string_view kUserLimit =
    "WARNING: User batch limits exceeded (%d) for user '%s' azie '%s'";
inline constexpr std::string_view kTooManyRunning = "PANIC: Too many running batches on this server";
inline constexpr std::string_view kDecodeError = "PANIC: JSON decode error reading '%s'";
inline constexpr std::string_view kCorruptKept =
    "WARNING: Queue file '%s' did not parse; its content is kept in '%s' and the queue is reset";
inline constexpr std::string_view kCorruptMet =
    "ERROR: Queue file '%s' did not parse; its content is kept in '%s' and the queue is reset";

// Failures of the factory.
inline constexpr std::string_view kInvalidStorageType = "Invalid storage type '%s' in config";
inline constexpr std::string_view kUnimplementedStorage = "Unimplemented '%s' storage";

}  // namespace korvel::storage_text
