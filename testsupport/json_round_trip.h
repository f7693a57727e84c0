#pragma once

/// The write-then-read check of a bound JSON record.

#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/json_stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace testsupport {

/// Writes `value` with the stream writer, reads the text back with the
/// record reader and compares the two field by field, through the JSON
/// each writes. The stream text must be what the tree writer writes. Every
/// field of `value` must differ from a default value's, unless named in
/// `left_default`, so that a field the reader drops cannot go unseen.
template <class T_>
void ExpectRoundTrip(const T_& value, const char* what, const std::set<std::string>& left_default = {}) {
    namespace sj = peltakit::util::json;
    SCOPED_TRACE(what);
    sj::JsonStream out;
    sj::StreamValue(out, value);
    const nlohmann::json written = nlohmann::json::parse(out.Text());
    const nlohmann::json tree(sj::ToJsonValue(value));
    EXPECT_EQ(written, tree);
    const T_ back = sj::FromJsonValue<T_>(written, what);
    const nlohmann::json back_fields(sj::ToJsonValue(back));
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(back_fields.size(), written.size());
    const nlohmann::json defaults(sj::ToJsonValue(T_{}));
    for (const auto& [key, field] : written.items()) {
        EXPECT_EQ(back_fields.value(key, nlohmann::json("<missing>")), field) << key;
        if (!left_default.contains(key)) {
            EXPECT_NE(defaults.value(key, nlohmann::json("<missing>")), field) << key << " is left at its default";
        }
    }
}

} // namespace testsupport
