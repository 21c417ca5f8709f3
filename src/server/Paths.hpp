#pragma once
// Checking and walking the addresses clients send: collection and document ids, dotted field
// paths of documents, slash paths of the tree. Everything here throws a bad-request error with a
// message naming the offending text.

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace valskarn::server {

using Value = boost::json::value;
using Object = boost::json::object;

// The server's wall clock, replaceable in tests.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Admits one client write of a signed-in user, or refuses it by throwing a ServiceError.
using WriteAdmission = std::function<void(const std::string& userId)>;

using FieldPath = std::vector<std::string>;
using TreePath = std::vector<std::string>;

void CheckCollectionName(std::string_view name);
void CheckDocumentId(std::string_view id);
// "GamePlay.GameRounds.1.SkipCount" -> {"GamePlay", "GameRounds", "1", "SkipCount"}.
FieldPath ParseFieldPath(std::string_view dotted);
std::string DottedString(const FieldPath& path);
// The value at `path`, or null when a step is missing or not a map.
const Value* FindField(const Object& data, const FieldPath& path);

// The steps of `text` between each `separator`, kept as they are (empty ones too); the empty
// text has no steps. The checked parsers below and the stored paths share it.
std::vector<std::string> SplitPath(std::string_view text, char separator);

// "room/ABC/players" -> {"room", "ABC", "players"}; the empty path is the root.
TreePath ParseTreePath(std::string_view path);
std::string SlashString(const TreePath& path);
bool IsPrefix(const TreePath& prefix, const TreePath& path);
// Map keys inside a tree value follow the same rules as path segments.
void CheckTreeValue(const Value& value, std::string_view where);

// Total order for queries: null < bool < number < string < array < object; numbers by value.
int CompareValues(const Value& a, const Value& b);
std::size_t SerializedSize(const Value& value);

}  // namespace valskarn::server
