#pragma once

/// The record binder (peltakit/util/json/binder.h) under the dataset
/// model's names, with the JSON forms of the container's values (versions,
/// block descriptors). See binder.h for how a record lists its fields.

#include "peltakit/peltaio/json_codecs.h"
#include "peltakit/util/json/binder.h"

namespace peltakit::nimbal {

using util::json::BoundRecord;
using util::json::FieldFailure;
using util::json::FieldReader;
using util::json::FieldWriter;
using util::json::FromJsonValue;
using util::json::JsonProblem;
using util::json::ParseRecord;
using util::json::ReadRecord;
using util::json::ReadValue;
using util::json::RecordJSONError;
using util::json::StreamRecord;
using util::json::StreamValue;
using util::json::StreamWriter;
using util::json::ToJsonValue;
using util::json::WhenAbsent;
using util::json::Where;
using util::json::WriteRecord;

// Found by argument-dependent lookup for the dataset model's records.
using util::json::from_json;
using util::json::to_json;

} // namespace peltakit::nimbal
