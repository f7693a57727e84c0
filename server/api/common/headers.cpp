/*
 * Keeps header fields in one flat list that is searched from the front, comparing names through
 * EqualFold, so repeated fields and their order survive.
 */
#include "server/api/common/headers.h"

#include <algorithm>

namespace server::api::common {

std::string Headers::Get(std::string_view name) const {
    for (const Field& f : my_fields) {
        if (EqualFold(f.first, name)) {
            return f.second;
        }
    }
    // A field with an empty value gives the same result; Has tells the two apart.
    return "";
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(my_fields.begin(), my_fields.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const Field& f : my_fields) {
        if (EqualFold(f.first, name)) {
            out.push_back(f.second);
        }
    }
    return out;
}

void Headers::Set(std::string_view name, std::string value) {
    // Removing first leaves a single field, which moves to the end and takes the new spelling.
    Del(name);
    my_fields.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
    my_fields.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
    std::erase_if(my_fields, [&](const Field& f) { return EqualFold(f.first, name); });
}

} // namespace server::api::common
