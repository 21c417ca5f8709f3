#pragma once
// Who is writing, and what the write rules decided. A refused write fails with
// "permission denied: <reason>" and writes nothing.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace valskarn::server::rules {

// The signed-in identity behind a client write. `isOperator` is set only for a session that
// presented the operators' credential configured on the server.
struct Caller {
    std::string userId;
    bool isOperator = false;
};

class RuleVerdict {
public:
    static RuleVerdict Allowed() { return RuleVerdict(true, {}); }
    static RuleVerdict Refused(std::string reason) { return RuleVerdict(false, std::move(reason)); }

    bool IsAllowed() const { return allowed_; }
    // Why the write was refused; empty when it was allowed.
    const std::string& Reason() const { return reason_; }
    // The error text the refused client sees.
    std::string Message() const { return "permission denied: " + reason_; }

private:
    RuleVerdict(bool allowed, std::string reason) : allowed_(allowed), reason_(std::move(reason)) {}

    bool allowed_;
    std::string reason_;
};

// Raised inside the rule checks to end a judgement with a refusal; never escapes the public
// Check functions.
class RuleRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline void Require(bool condition, std::string_view reason) {
    if (!condition) {
        throw RuleRefusal(std::string(reason));
    }
}

}  // namespace valskarn::server::rules
