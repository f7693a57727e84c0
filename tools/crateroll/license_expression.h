#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools::crateroll {

/// What a licence expression names, as far as the notices need it.
struct LicenseExpression {
    /// The licence identifiers whose texts the notice prints: every operand
    /// of AND, the first alternative of OR, in order and without repeats.
    std::vector<std::string> identifiers;
    /// A "WITH" exception stands in the expression; such an operand names no
    /// printable text (the exception's own text is not fetched).
    bool has_exception = false;
    /// The expression could not be read (unbalanced parentheses, an operator
    /// without operand, an empty expression); it names no identifier.
    bool malformed = false;
};

/// Reads a licence expression of SPDX identifiers joined by AND, OR and WITH,
/// with parentheses; AND binds tighter than OR.
/// "MIT OR Apache-2.0" gives MIT, "Apache-2.0 AND MIT" both,
/// "(MIT OR Apache-2.0)" gives MIT, "Apache-2.0 WITH LLVM-exception" none.
LicenseExpression ParseLicenseExpression(std::string_view expression);

} // namespace tools::crateroll
