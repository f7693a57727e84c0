#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>

namespace testsupport {

/// Runs `fn`, which must throw an exception derived from `Error_` whose
/// what() contains `message`. With `exact`, the whole text must equal it.
template <class Error_ = std::exception, class Fn_>
void expect_error(Fn_&& fn, std::string_view message, bool exact = false) {
    try {
        fn();
    } catch (const Error_& e) {
        const std::string what = e.what();
        if (exact) {
            EXPECT_EQ(what, message);
        } else {
            EXPECT_NE(what.find(message), std::string::npos)
                << "message \"" << what << "\" does not contain \"" << message << "\"";
        }
        return;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw an exception of another type: " << e.what();
        return;
    }
    ADD_FAILURE() << "no exception; expected one containing \"" << message << "\"";
}

/// Like expect_error, with the whole message compared.
template <class Error_ = std::exception, class Fn_>
void expect_error_exact(Fn_&& fn, std::string_view message) {
    expect_error<Error_>(std::forward<Fn_>(fn), message, true);
}

} // namespace testsupport
