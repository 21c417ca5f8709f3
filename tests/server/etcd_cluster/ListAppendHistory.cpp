/*
 * Gathers the faults of one history in a pass over the readers, followed by a pass over the keys.
 * The Checker first indexes the appends by key and element, because the later checks look outcomes
 * up there. Run then checks each reader's log alone, with its final read where there is one, while
 * pooling the versions by key, and last compares the pooled versions across readers. Faults are
 * collected rather than thrown, so their order is the order of the checks: repeated appends, then
 * reader by reader, then key by key.
 */
#include "ListAppendHistory.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace valskarn::testing {

namespace {

std::string Show(const std::vector<std::string>& elements) {
    std::ostringstream text;
    text << "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        text << (i ? " " : "") << elements[i];
    }
    text << "]";
    return text.str();
}

bool IsPrefix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer) {
    // The size test has to come first: std::equal reads as many elements from `longer` as
    // `shorter` has. Equal lists pass, and so does an empty `shorter`; [a b] against [a] does not.
    return shorter.size() <= longer.size() &&
           std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// One version of a key as some reader was shown it.
struct Sighting {
    // Both pointers lead into the history being checked, so a sighting copies no list and must not
    // outlive it.
    const ListVersion* List;
    const std::string* Reader;
};

class Checker {
public:
    explicit Checker(const ListAppendHistory& history) : history_(history) {
        for (const auto& append : history.Appends) {
            auto& outcomes = outcomes_[append.Key];
            // emplace keeps the first outcome of a repeated element, so the later checks judge it
            // by that one.
            if (!outcomes.emplace(append.Element, append.Outcome).second) {
                Fault("element " + append.Element + " is appended to " + append.Key +
                      " more than once; the history cannot tell the appends apart");
            }
        }
    }

    std::vector<std::string> Run() {
        std::map<std::string, std::vector<Sighting>> byKey;
        for (const auto& reader : history_.Readers) {
            for (const auto& [key, versions] : reader.Shown) {
                CheckReader(reader, key, versions);
                for (const auto& version : versions) {
                    byKey[key].push_back({&version, &reader.Name});
                }
            }
            if (reader.Final) {
                CheckFinal(reader);
            }
        }
        for (auto& [key, sightings] : byKey) {
            CheckOneOrder(key, sightings);
        }
        // Moving empties faults_, so a Checker is good for one Run.
        return std::move(faults_);
    }

private:
    void Fault(std::string text) { faults_.push_back(std::move(text)); }

    void CheckReader(const ReaderLog& reader, const std::string& key,
                     const std::vector<ListVersion>& versions) {
        const auto where = reader.Name + " on " + key;
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const auto& now = versions[i];
            CheckElements(where, key, now);
            if (i == 0) {
                continue;
            }
            const auto& before = versions[i - 1];
            // An equal version is a fault too. Versions 2 then 1 give "version 1 after 2"; if the
            // list shrank as well, the prefix test below adds a second fault.
            if (now.Version <= before.Version) {
                Fault(where + " was shown version " + std::to_string(now.Version) + " after " +
                      std::to_string(before.Version));
            }
            if (!IsPrefix(before.Elements, now.Elements)) {
                Fault(where + " was shown " + Show(now.Elements) + " at version " +
                      std::to_string(now.Version) + ", which does not extend " +
                      Show(before.Elements) + " at version " + std::to_string(before.Version));
            }
        }
    }

    void CheckElements(const std::string& where, const std::string& key, const ListVersion& list) {
        std::set<std::string> seen;
        // Used for a key without appends, so that each element shown under it is reported as
        // appended by nobody.
        static const std::map<std::string, AppendOutcome> kNone;
        const auto outcomes = outcomes_.find(key);
        const auto& appended = outcomes == outcomes_.end() ? kNone : outcomes->second;
        for (const auto& element : list.Elements) {
            if (!seen.insert(element).second) {
                Fault(where + " holds " + element + " twice at version " +
                      std::to_string(list.Version));
            }
            const auto outcome = appended.find(element);
            // Acknowledged and Unknown both pass: an append whose answer was lost may have landed.
            if (outcome == appended.end()) {
                Fault(where + " holds " + element + ", which nobody appended to it");
            } else if (outcome->second == AppendOutcome::Refused) {
                Fault(where + " holds " + element + ", whose append was refused");
            }
        }
    }

    void CheckFinal(const ReaderLog& reader) {
        // Walks the keys appended to rather than the keys shown, so a key the reader never saw is
        // compared with an empty list and its acknowledged appends are reported missing.
        for (const auto& [key, outcomes] : outcomes_) {
            const auto shown = reader.Shown.find(key);
            static const std::vector<std::string> none;
            const auto& last = shown == reader.Shown.end() || shown->second.empty()
                                   ? none
                                   : shown->second.back().Elements;
            for (const auto& [element, outcome] : outcomes) {
                if (outcome == AppendOutcome::Acknowledged &&
                    std::find(last.begin(), last.end(), element) == last.end()) {
                    Fault("the acknowledged append of " + element + " to " + key +
                          " is missing from " + reader.Name + "'s final read " + Show(last));
                }
            }
        }
    }

    // Every reader's versions of one key, ordered by version, must be one list growing.
    void CheckOneOrder(const std::string& key, std::vector<Sighting>& sightings) {
        // Sorting lets neighbours stand for all pairs: if [a] is a prefix of [a b] and that of [a
        // b u], the first is a prefix of the last. Stability keeps equal versions in reader order,
        // which fixes who is named first in the message.
        std::stable_sort(
            sightings.begin(), sightings.end(),
            [](const Sighting& a, const Sighting& b) { return a.List->Version < b.List->Version; });
        for (std::size_t i = 1; i < sightings.size(); ++i) {
            const auto& before = sightings[i - 1];
            const auto& now = sightings[i];
            const auto versions = " (version " + std::to_string(before.List->Version) + " to " +
                                  *before.Reader + ", " + std::to_string(now.List->Version) +
                                  " to " + *now.Reader + ")";
            if (now.List->Version == before.List->Version) {
                if (now.List->Elements != before.List->Elements) {
                    Fault(key + " is " + Show(before.List->Elements) + " and " +
                          Show(now.List->Elements) + " at the same version" + versions);
                }
            } else if (!IsPrefix(before.List->Elements, now.List->Elements)) {
                Fault(key + " goes from " + Show(before.List->Elements) + " to " +
                      Show(now.List->Elements) + versions + ": readers disagree on its order");
            }
        }
    }

    const ListAppendHistory& history_;
    std::map<std::string, std::map<std::string, AppendOutcome>> outcomes_;
    std::vector<std::string> faults_;
};

}  // namespace

std::vector<std::string> CheckListAppend(const ListAppendHistory& history) {
    return Checker(history).Run();
}

}  // namespace valskarn::testing
