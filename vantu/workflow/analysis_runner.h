#pragma once

// Runs one Analyze call: a cancel stops the running analysis; a request
// without parameters returns the analysis the dataset already stores (or
// computes one with the defaults when it stores none); a request with
// parameters loads the matrix and parameters into the database, takes a
// snapshot and reads the clustering and the requested embeddings from it.

#include "proto/vantu.pb.h"
#include "vantu/workflow/incremental.h"

#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace vantu::workflow {

/// Dataset used when a request names no matrix (relative to the working
/// directory).
inline constexpr const char* kDefaultNimbalFilename = "../../data/AMLTutorial.nimbal";

/// The process's one database behind its blocking lock.
struct LockedDatabase {
    std::mutex lock;
    DatabaseImpl db;

    explicit LockedDatabase(DatabaseImpl d) : db(std::move(d)) {}
};

struct AnalysisRunner {
    std::shared_ptr<LockedDatabase> database;
};

/// The answer of one Analyze request, or the workflow error.
using RunResult = std::variant<::vantu::AnalysisResults, Error>;

/// Runs `request` to the end on the caller's thread.
RunResult run(const AnalysisRunner& runner, ::vantu::AnalysisRequest request);

/// Sets the five start-up inputs of a new database (id 0 and the four
/// all-zero parameter records).
void set_startup_inputs(DatabaseImpl& db);

} // namespace vantu::workflow
