// The list-append checker on small made-up histories: each row one sound or broken history.

#include "ListAppendHistory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace valskarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Outcome = AppendOutcome;

// Appends a (acknowledged), b (acknowledged), u (unknown) and r (refused) to key "k".
std::vector<AppendOp> Appends() {
    // A final read must therefore hold a and b, may hold u or lack it, and no read may hold r. An
    // element such as z has no append at all.
    return {{"k", "a", Outcome::Acknowledged},
            {"k", "b", Outcome::Acknowledged},
            {"k", "u", Outcome::Unknown},
            {"k", "r", Outcome::Refused}};
}

// Puts the versions under "k", the only key Appends uses. A reader that was shown no key at all
// has to be built as a ReaderLog directly.
ReaderLog Reader(std::string name, std::vector<ListVersion> shown, bool final = false) {
    return {std::move(name), {{"k", std::move(shown)}}, final};
}

struct Case {
    const char* Name;
    std::vector<ReaderLog> Readers;
    // Empty: the history is sound.
    const char* Fault;
};

class ListAppendCheckerTest : public ::testing::TestWithParam<Case> {};

TEST_P(ListAppendCheckerTest, FindsTheFaultOrNone) {
    const auto& row = GetParam();
    const auto faults = CheckListAppend({Appends(), row.Readers});
    if (std::string(row.Fault).empty()) {
        EXPECT_THAT(faults, IsEmpty());
    } else {
        ASSERT_FALSE(faults.empty()) << "a history that " << row.Name << " passed";
        // Only the first fault is matched, so a row depends on the order in which the checker runs
        // its checks. The row whose reader goes from [a b] to [a u] also fails the comparison by
        // key, but that fault comes later.
        EXPECT_THAT(faults.front(), HasSubstr(row.Fault));
    }
}

// The last three rows give each reader a single version and no final read, so the checks within
// one reader find nothing and only the comparison across readers can report the fault. With [a b]
// at version 2 and [a] at version 3, the earlier list is not a prefix of the later one.
INSTANTIATE_TEST_SUITE_P(
    Histories, ListAppendCheckerTest,
    ::testing::Values(
        Case{"two readers on one order, the unknown append landed",
             {Reader("n1", {{1, {"a"}}, {2, {"a", "b"}}, {3, {"a", "b", "u"}}}),
              Reader("n2", {{2, {"a", "b"}}, {3, {"a", "b", "u"}}}, true)},
             ""},
        Case{"a reader that skipped versions, the unknown append lost",
             {Reader("n1", {{1, {"a"}}, {4, {"a", "b"}}}, true)},
             ""},
        Case{"an acknowledged append missing from the final read",
             {Reader("n1", {{1, {"a"}}, {2, {"a", "u"}}}, true)},
             "acknowledged append of b to k is missing"},
        Case{"a final read of a key never shown",
             {ReaderLog{"n1", {}, true}},
             "acknowledged append of a to k is missing"},
        Case{"an element twice", {Reader("n1", {{2, {"a", "b", "a"}}})}, "holds a twice"},
        Case{"a refused append shown", {Reader("n1", {{2, {"a", "r"}}})}, "was refused"},
        Case{"an element nobody appended", {Reader("n1", {{2, {"a", "z"}}})}, "nobody appended"},
        Case{"a reader taken back in versions",
             {Reader("n1", {{2, {"a", "b"}}, {1, {"a"}}})},
             "version 1 after 2"},
        Case{"a reader shown a list that drops an element",
             {Reader("n1", {{1, {"a", "b"}}, {2, {"a", "u"}}})},
             "does not extend [a b]"},
        Case{"two readers with the elements in different orders",
             {Reader("n1", {{2, {"a", "b"}}}), Reader("n2", {{3, {"b", "a"}}})},
             "readers disagree on its order"},
        Case{"two readers with different lists at one version",
             {Reader("n1", {{2, {"a", "b"}}}), Reader("n2", {{2, {"a", "u"}}})},
             "at the same version"},
        Case{"a later version shorter than an earlier one elsewhere",
             {Reader("n1", {{2, {"a", "b"}}}), Reader("n2", {{3, {"a"}}})},
             "readers disagree on its order"}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest takes only letters, digits and underscores in these names and wants them
        // unique, so two rows must differ in more than punctuation. "an element twice" becomes
        // "an_element_twice".
        std::string name;
        for (const char* c = info.param.Name; *c; ++c) {
            // isalnum is undefined for negative values other than EOF, which a plain char can
            // have.
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

TEST(ListAppendCheckerTest, KeysAreCheckedApart) {
    // The same element on two keys is two appends; a fault on one key names that key only.
    const std::vector<AppendOp> appends{{"k1", "a", Outcome::Acknowledged},
                                        {"k2", "a", Outcome::Acknowledged}};
    // k2 is present with no versions, which the final check treats like a key never shown. The a
    // under k1 must not make up for it.
    ReaderLog reader{"n1", {{"k1", {{1, {"a"}}}}, {"k2", {}}}, true};
    const auto faults = CheckListAppend({appends, {reader}});
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_THAT(faults.front(), HasSubstr("a to k2 is missing"));
}

}  // namespace
}  // namespace valskarn::testing
