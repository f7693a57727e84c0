#pragma once

#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/field_reader.h"
#include "peltakit/util/json/outside_json.h"
#include "server/api/common/request.h"
#include "server/api/errors/api_error.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace server::api::utils {

/// A request body that is not JSON, or JSON that does not fit the target.
class JSONDecodeError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// The value of `key` in the JSON object `object`: an exact match first,
/// otherwise the first key equal to it without regard to case; nullptr when
/// there is none or `object` is no object.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

/// Throws a body member's failure as JSONDecodeError
/// "json: cannot read "<key>": <problem>"; the failure handler of body
/// records and of ReadKey.
[[noreturn]] void BodyFieldFailure(const peltakit::util::json::FieldFailure& failure);

/// Reads `key` (see FindKey) into `out` as a bound record's field of its
/// type is read (util/json/field_reader.h); an absent key or null leaves
/// `out` as it was.
/// @throws JSONDecodeError when the value has the wrong type, or a number
/// does not fit its field (out of range, a fraction for an integer).
template <class Value_>
void ReadKey(const nlohmann::json& object, std::string_view key, Value_& out) {
    try {
        peltakit::util::json::ReadField(object, key, out, "json", &BodyFieldFailure);
    } catch (const nlohmann::json::exception& e) {
        // Types with their own nlohmann::json form.
        throw JSONDecodeError("json: cannot read \"" + std::string(key) + "\": " + e.what());
    } catch (const peltakit::util::json::RecordJSONError& e) {
        throw JSONDecodeError("json: cannot read \"" + std::string(key) + "\": " + e.what());
    }
}

/// Parses a request body (see ParseOutsideJson).
/// @throws JSONDecodeError on malformed JSON or JSON nested too deeply
/// (util::json::kMaxJsonNesting).
inline nlohmann::json ParseJSONBody(std::string_view body) {
    try {
        return peltakit::util::json::ParseOutsideJson(body, "json");
    } catch (const peltakit::util::json::OutsideJsonError& e) {
        throw JSONDecodeError(e.what());
    }
}

/// Decodes the request body as JSON into `target` through the target's
/// from_json (found by argument-dependent lookup, as nlohmann::json does),
/// which reads its keys with ReadKey. An empty body leaves `target` as it was.
/// Keys that match no field are ignored.
/// @throws JSONDecodeError on malformed JSON, JSON nested too deeply to decode
/// (util::json::kMaxJsonNesting) or a value of the wrong type.
template <class Target_>
void UnmarshalJSONFromBody(const common::Request& request, Target_& target) {
    if (request.body.empty()) {
        return;
    }
    const nlohmann::json document = ParseJSONBody(request.body);
    try {
        from_json(document, target);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodeError(std::string("json: ") + e.what());
    } catch (const peltakit::util::json::RecordJSONError& e) {
        throw JSONDecodeError(std::string("json: ") + e.what());
    }
}

} // namespace server::api::utils
