#pragma once
// The message of a stored exception, for logs and error reports.

#include <exception>
#include <string>
#include <string_view>

namespace valskarn {

// what() of `error`; `whenNone` for a null pointer (a cancelled task has none) or an exception
// that is no std::exception.
inline std::string ErrorText(const std::exception_ptr& error,
                             std::string_view whenNone = "unknown error") {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
        }
    }
    return std::string(whenNone);
}

}  // namespace valskarn
