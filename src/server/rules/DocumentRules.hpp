#pragma once
// Write rules of the document store. A write is judged by the stored document before it and the
// document it would leave, so a set, an update and a transaction commit are judged alike. The
// game functions write as the server and are not judged here.

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

#include "server/rules/RuleVerdict.hpp"

namespace valskarn::server::rules {

// `before` is none when no document exists; `after` is none for a delete.
RuleVerdict CheckDocumentWrite(const Caller& caller, std::string_view collection,
                               std::string_view id,
                               const std::optional<boost::json::object>& before,
                               const std::optional<boost::json::object>& after);

}  // namespace valskarn::server::rules
