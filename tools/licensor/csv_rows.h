#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tools::licensor {

/// A list file that is not valid comma-separated text.
class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Every row of comma-separated text without a header: fields may be quoted
/// with '"' (a doubled quote inside stands for one, line ends inside are kept),
/// rows end with "\n" or "\r\n", empty lines are skipped, and every row must
/// have as many fields as the first one.
/// @throws CsvError naming the line of a malformed quote or of a row with
///         another number of fields.
std::vector<std::vector<std::string>> ReadCsvRows(std::string_view text);

} // namespace tools::licensor
