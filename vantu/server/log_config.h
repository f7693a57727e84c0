#pragma once

// Logging of the analysis server, configured from a YAML file:
//
//   appenders:
//     console:
//       kind: console            # console (standard error), file, rolling_file
//       encoder:
//         pattern: "{d} {l} {t} - {m}{n}"   # or kind: json
//     trace:
//       kind: rolling_file
//       path: logs/vantu.log
//       policy:
//         trigger: { kind: size, limit: 10 mb }
//         roller: { kind: fixed_window, count: 5 }   # or kind: delete
//   root:
//     level: info                # error, warn, info, debug, trace, off
//     appenders: [console, trace]
//   refresh_rate: 30 seconds     # optional: the file is read again this often
//
// Without a configuration nothing is installed and every record is dropped.

#include <string>

namespace vantu::server {

/// Installs the logger described by the YAML file at `path` and routes the
/// analysis algorithms' records into it.
/// @throws std::runtime_error when the file cannot be read or parsed, or its
/// extension is not .yaml/.yml.
void configure_logging(const std::string& path);

/// Drops every record (the state without a configuration).
void disable_logging();

} // namespace vantu::server
