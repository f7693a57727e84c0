#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tools::shapegen {

/// The usage text the command line is parsed from.
extern const char* const kUsage;

/// The settings that name the struct-to-TypeScript generator: the program
/// that runs it and the generator's module address.
inline constexpr const char* kRunnerVariable = "SHAPEGEN_RUNNER";
inline constexpr const char* kGeneratorVariable = "SHAPEGEN_GENERATOR";

/// The generator is not configured, could not be started or failed.
class GeneratorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An output file could not be opened or written.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The fixed clean-up of the generator's text: drops " | null" alternatives,
/// turns one-digit array lengths into "[]", moves leading "[]" behind the
/// element type, quotes field names made only of punctuation, writes maps as
/// Record<K, V>, then strips each type name glued to the front of a longer
/// name unless it occurs in another entry of `types`.
std::string CleanTypeScript(std::string text, const std::vector<std::string>& types);

/// Runs `$SHAPEGEN_RUNNER run $SHAPEGEN_GENERATOR -mCTDHNi <types...>` and
/// returns its standard output cleaned by CleanTypeScript.
/// @throws GeneratorError when a setting is missing, the program cannot be
///         started or it does not end successfully.
std::string RunStruct2TS(const std::vector<std::string>& types);

/// Appends `text` to `output` (created 0644) and an export line for it to
/// "index.ts" beside it, whose first line is written only into an empty file.
/// @throws OutputError.
void Save(const std::string& text, const std::string& output);

} // namespace tools::shapegen
