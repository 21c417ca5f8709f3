/*
 * Keeps the newest durable version of each document in memory, decides commits against it and
 * tells observers of new versions once the store has them. A commit compares its read versions,
 * applies its writes to copies, has them judged, stores them and only then delivers. One that
 * names a single document queues on its entry, so that one sync can cover several; one that names
 * more holds all their entries. In an entry, Queue guards who holds the document, Read the durable
 * pointer, and Delivery the observers and their order; entriesMutex_ guards the map of entries.
 */
#include "server/Documents.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <stdexcept>

#include "protocol/ServiceError.hpp"

namespace valskarn::server {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

namespace {

std::string Address(const std::string& collection, const std::string& id) {
    return collection + "/" + id;
}

// Equal keys give equal numbers. Release passes the number to the executor with a document's
// remaining work, so that an executor can keep one document's work together; different documents
// may share a number.
std::size_t OwnerOf(const std::pair<std::string, std::string>& key) {
    const std::hash<std::string> hash;
    return hash(key.first) * 31 + hash(key.second);
}

// Sets `value` at `path`, making the maps on the way; a null on the way becomes a map.
Value& FieldSlot(Object& data, const FieldPath& path, const std::string& address) {
    // For the path a.b.c the loop walks a and b, and the last line returns the slot of c, created
    // as null when missing. The path needs at least one step. If a holds 5, a write to a.b is
    // refused and the message names a. Maps made before a refusal stay in data, which is harmless
    // because Decide passes a copy.
    Object* at = &data;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto& step = (*at)[path[i]];
        if (step.is_null()) {
            step = Object();
        }
        if (!step.is_object()) {
            FieldPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            throw BadRequest("Cannot write " + DottedString(path) + " of " + address + ": " +
                             DottedString(prefix) + " holds a value that is not a map");
        }
        at = &step.get_object();
    }
    return (*at)[path.back()];
}

// Exact, or refused: a wrapped counter would be stored as if the client had asked for it.
Value IncrementedInteger(const Value& current, std::int64_t by, const FieldPath& path,
                         const std::string& address) {
    __extension__ typedef __int128 Wide;
    // 128 bits hold the sum of any two 64-bit values, so the range can be checked after adding. A
    // stored unsigned 9223372036854775808 plus -1 gives 9223372036854775807 and passes, while
    // 9223372036854775807 plus 1 is refused. The result is signed even where the old value was
    // not.
    const Wide sum = (current.is_int64() ? static_cast<Wide>(current.get_int64())
                                         : static_cast<Wide>(current.get_uint64())) +
                     by;
    if (sum >= std::numeric_limits<std::int64_t>::min() &&
        sum <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(sum);
    }
    throw BadRequest("Cannot increment " + DottedString(path) + " of " + address +
                     ": the result is outside the signed 64-bit integer range");
}

// A missing or null field counts as zero, so an increment by 3 stores 3. A double stays a double:
// 1.5 plus 2 gives 3.5.
void ApplyField(Object& data, const FieldWrite& field, const std::string& address) {
    Value& slot = FieldSlot(data, field.Path, address);
    if (!field.IsIncrement) {
        slot = field.Plain;
        return;
    }
    if (slot.is_null()) {
        slot = field.IncrementBy;
    } else if (slot.is_int64() || slot.is_uint64()) {
        slot = IncrementedInteger(slot, field.IncrementBy, field.Path, address);
    } else if (slot.is_double()) {
        slot = slot.get_double() + static_cast<double>(field.IncrementBy);
    } else {
        throw BadRequest("Cannot increment " + DottedString(field.Path) + " of " + address +
                         ": it holds a value that is not a number");
    }
}

}  // namespace

// Encodes only when no equal view was encoded before. This happens under the lock, so a second
// listener with the same view waits for the text instead of making it again. The reference is used
// after the lock is gone, so made_ must be a container whose elements stay in place as it grows.
const std::string& ViewEncodings::EncodedFor(
    const Object& view, const std::function<std::string(const Object&)>& encode) {
    MutexLock lock(mutex_);
    for (const auto& [made, text] : made_) {
        if (made == view) {
            return text;
        }
    }
    return made_.emplace_back(view, encode(view)).second;
}

DocumentTable::DocumentTable(Storage& storage, std::size_t maxDocumentBytes)
    : storage_(storage), maxDocumentBytes_(maxDocumentBytes) {}

// Enters the documents as durable without calling a hook or an observer. An entry already there
// under the same key is replaced, observers and hold included, so this belongs before the first
// commit or subscription.
void DocumentTable::Load(std::vector<StoredDocument> documents) {
    MutexLock lock(entriesMutex_);
    for (auto& doc : documents) {
        auto entry = std::make_shared<Entry>();
        MutexLock read(entry->Read);  // not shared yet: uncontended
        entry->Durable =
            std::make_shared<const Stored>(Stored{doc.Version, true, std::move(doc.Data)});
        entries_[{doc.Collection, doc.Id}] = std::move(entry);
    }
}

// Null when the document has no entry. The pointer returned also protects the entry: while someone
// holds one, ForgetUnused leaves it in the map.
std::shared_ptr<DocumentTable::Entry> DocumentTable::Find(const Key& key) const {
    ReaderLock lock(entriesMutex_);
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
}

// Looks under the shared lock first, so that callers who find the entry do not shut each other
// out. Another thread may add it between the two locks, hence the second look at the slot.
std::shared_ptr<DocumentTable::Entry> DocumentTable::FindOrAdd(const Key& key) {
    if (auto entry = Find(key)) {
        return entry;
    }
    MutexLock lock(entriesMutex_);
    auto& slot = entries_[key];
    if (!slot) {
        slot = std::make_shared<Entry>();
    }
    return slot;
}

// Drops the entry of a document that does not exist and has no observers. Callers let go of their
// own pointer first: with one still held the count is at least 2 and nothing is erased.
void DocumentTable::ForgetUnused(const Key& key) {
    MutexLock lock(entriesMutex_);
    auto found = entries_.find(key);
    // Every other holder got its pointer under this lock: alone now, it stays alone.
    if (found == entries_.end() || found->second.use_count() != 1) {
        return;
    }
    auto& entry = *found->second;
    bool unused = false;
    {
        // Uncontended, but they order this read after the last holder's writes: the use count
        // alone does not.
        MutexLock delivery(entry.Delivery);
        MutexLock read(entry.Read);
        unused = !entry.Durable->Exists && entry.Observers.empty();
    }
    // Outside the block above, because erasing destroys the entry with its two mutexes, which must
    // be unlocked by then.
    if (unused) {
        entries_.erase(found);
    }
}

// Counts entries, not documents: one that is only observed, or still being created, is included.
std::size_t DocumentTable::TrackedCount() const {
    ReaderLock lock(entriesMutex_);
    return entries_.size();
}

// A removed document keeps its last version in memory while the store no longer has it, so the
// preconditions sent with a batch name it as version 0.
std::int64_t DocumentTable::StoredVersion(const Stored& stored) {
    return stored.Exists ? stored.Version : 0;
}

// Takes Read just long enough to copy the pointer. The version behind it is const, so it can be
// read without a lock while newer ones take its place.
std::shared_ptr<const DocumentTable::Stored> DocumentTable::DurableOf(const Entry& entry) {
    MutexLock lock(entry.Read);
    return entry.Durable;
}

DocumentState DocumentTable::StateOf(const Key& key, const Stored& stored) {
    DocumentState state;
    state.Collection = key.first;
    state.Id = key.second;
    state.Exists = stored.Exists;
    state.Version = stored.Version;
    state.Data = stored.Data;
    return state;
}

// A removed document that still has an entry reports Exists as false together with its last
// version, and a commit that read it has to name that version, not 0.
DocumentState DocumentTable::Get(const std::string& collection, const std::string& id) const {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    const Key key{collection, id};
    const auto entry = Find(key);
    return StateOf(key, entry ? *DurableOf(*entry) : Stored{});
}

// Changes a copy and swaps it in. The mutex orders the setters, so that two at once do not lose a
// change; a commit that already took the old set finishes with it.
void DocumentTable::ChangeHooks(const std::function<void(HookSet&)>& change) {
    MutexLock lock(hooksMutex_);
    auto changed = std::make_shared<HookSet>(*hooks_.load());
    change(*changed);
    hooks_.store(std::move(changed));
}

void DocumentTable::SetWriteCheck(DocumentWriteCheck check) {
    ChangeHooks([&](HookSet& hooks) {
        hooks.Check =
            check ? std::make_shared<const DocumentWriteCheck>(std::move(check)) : nullptr;
    });
}

// A lens lacking either half is dropped whole: writes applied to a view without the merge would
// lose the values hidden from the writer.
void DocumentTable::SetWriteLens(WriteLens lens) {
    ChangeHooks([&](HookSet& hooks) {
        hooks.Lens =
            lens.Shown && lens.Merge ? std::make_shared<const WriteLens>(std::move(lens)) : nullptr;
    });
}

void DocumentTable::SetWriteAdmission(WriteAdmission admission) {
    ChangeHooks([&](HookSet& hooks) {
        hooks.Admission =
            admission ? std::make_shared<const WriteAdmission>(std::move(admission)) : nullptr;
    });
}

// Applies picks the commits and Merge remakes them, so one without the other sets no hook.
void DocumentTable::SetConflictMerge(ConflictMerge merge) {
    ChangeHooks([&](HookSet& hooks) {
        hooks.Merge = merge.Applies && merge.Merge
                          ? std::make_shared<const ConflictMerge>(std::move(merge))
                          : nullptr;
    });
}

// A check, lens or merge that is set implies a writer. Decide, Judge and DecideGroup rely on this
// when they dereference the writer after finding a hook.
DocumentTable::Hooks DocumentTable::HooksFor(const Writer* writer) const {
    // The server's own writes are neither judged, seen through a view, nor merged.
    if (writer == nullptr) {
        return {};
    }
    const auto hooks = CurrentHooks();
    return {hooks->Check, hooks->Lens, hooks->Merge};
}

// Runs before the names are checked and any lock is taken, so a commit that later loses its race
// or is refused has gone through it too.
void DocumentTable::Admit(const Writer* writer) const {
    if (writer == nullptr) {
        return;
    }
    if (const auto hooks = CurrentHooks(); hooks->Admission) {
        (*hooks->Admission)(writer->UserId);
    }
}

// Waits to be the document's only holder. Release must follow, since queued commits and other
// holders wait for it. A second Hold by the same thread would wait for itself.
void DocumentTable::Hold(Entry& entry) {
    MutexLock queue(entry.Queue);
    entry.Freed.wait(queue.Native(), [&]() REQUIRES(entry.Queue) { return !entry.Held; });
    entry.Held = true;
}

// Collects the distinct documents, their entries still null. Reading and writing rooms/7 gives one
// key, which sends the commit down the single-document path. No reads and no writes give none, and
// CommitMany then succeeds without touching the store.
DocumentTable::Locked DocumentTable::Named(const std::vector<ReadPrecondition>& reads,
                                           const std::vector<DocumentWrite>& writes) {
    Locked entries;
    for (const auto& read : reads) {
        CheckCollectionName(read.Collection);
        CheckDocumentId(read.Id);
        entries.emplace(Key{read.Collection, read.Id}, nullptr);
    }
    for (const auto& write : writes) {
        CheckCollectionName(write.Collection);
        CheckDocumentId(write.Id);
        entries.emplace(Key{write.Collection, write.Id}, nullptr);
    }
    return entries;
}

void DocumentTable::SetExecutor(Executor executor) {
    MutexLock lock(executorMutex_);
    executor_ = std::move(executor);
}

// False means that a version read was out of date and nothing was stored, so the caller can read
// again and rerun; a refusal or a failed store is an exception.
bool DocumentTable::Commit(const std::vector<ReadPrecondition>& reads,
                           const std::vector<DocumentWrite>& writes, const Writer* writer) {
    Admit(writer);
    auto entries = Named(reads, writes);
    if (entries.size() == 1) {
        return CommitAlone(entries.begin()->first, reads, writes, writer);
    }
    return CommitMany(std::move(entries), reads, writes, writer);
}

// Takes its arguments by value because a queued commit outlives the call. done may run before this
// returns, and an exception anywhere on the way reaches it as the error.
void DocumentTable::CommitAsync(std::vector<ReadPrecondition> reads,
                                std::vector<DocumentWrite> writes, std::optional<Writer> writer,
                                CommitDone done) {
    std::exception_ptr error;
    bool committed = false;
    try {
        const Writer* who = writer ? &*writer : nullptr;
        if (!CommitsWithoutWaiting()) {
            // Commit calls Admit itself, so only the other branch does it here.
            committed = Commit(reads, writes, who);
        } else {
            Admit(who);
            auto entries = Named(reads, writes);
            if (entries.size() != 1) {
                committed = CommitMany(std::move(entries), reads, writes, who);
            } else {
                const Key key = entries.begin()->first;
                // A lost commit that may yet be merged goes on to the lock; the others learn at
                // once that they lost.
                const auto merge = HooksFor(who).Merge;
                const bool mayMerge = merge && merge->Applies(*who, writes);
                // LostAlready looks without waiting for a version being written, unlike
                // MayStillHold, so the calling thread is not held up.
                if (mayMerge || std::none_of(reads.begin(), reads.end(),
                                             [&](const auto& read) { return LostAlready(read); })) {
                    auto waiting = std::make_unique<Waiting>();
                    waiting->Reads = std::move(reads);
                    waiting->Writes = std::move(writes);
                    waiting->Author = std::move(writer);
                    waiting->Done = std::move(done);
                    Enqueue(key, FindOrAdd(key), std::move(waiting));
                    return;
                }
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Outside the try, so that an exception from done itself is not caught and reported to done
    // again.
    done(error, committed);
}

// The holds last until the batch is stored and delivered. Commits that queue on these documents
// meanwhile are run by the Release calls of the guard below.
bool DocumentTable::CommitMany(Locked entries, const std::vector<ReadPrecondition>& reads,
                               const std::vector<DocumentWrite>& writes, const Writer* writer) {
    // Contending writers that lost already learn it here, all at once, instead of queueing
    // one by one for the commit locks.
    for (const auto& read : reads) {
        if (!MayStillHold(read)) {
            return false;
        }
    }
    std::vector<Key> keys;
    for (const auto& [key, entry] : entries) {
        keys.push_back(key);
    }
    // However the commit ends: let go of (handing each lock on), and forgotten if never written.
    struct Forget {
        DocumentTable& table;
        const std::vector<Key>& keys;
        Locked& entries;
        ~Forget() {
            // An entry is filled in only once it is held, so a null one was not reached and there
            // is nothing to release.
            for (auto& [key, entry] : entries) {
                if (entry) {
                    table.Release(key, std::move(entry));
                }
            }
            entries.clear();
            for (const auto& key : keys) {
                table.ForgetUnused(key);
            }
        }
    } forget{*this, keys, entries};
    // Taken in key order, so two commits over the same documents never wait on each other.
    for (auto& [key, entry] : entries) {
        auto found = FindOrAdd(key);
        Hold(*found);
        entry = std::move(found);
    }
    return CommitLocked(entries, reads, writes, writer);
}

// With a store of its own, this thread joins the document's queue and sleeps until its group is
// decided and synced. If nobody holds the document, it first runs Release itself, for its own
// commit and those queued with it.
bool DocumentTable::CommitAlone(const Key& key, const std::vector<ReadPrecondition>& reads,
                                const std::vector<DocumentWrite>& writes, const Writer* writer) {
    // A lost commit that may yet be merged goes on to the lock; the others learn they lost at
    // once, all together.
    const auto merge = HooksFor(writer).Merge;
    if (!merge || !merge->Applies(*writer, writes)) {
        for (const auto& read : reads) {
            if (!MayStillHold(read)) {
                return false;
            }
        }
    }
    auto entry = FindOrAdd(key);
    struct Forget {
        DocumentTable& table;
        const Key& key;
        std::shared_ptr<Entry>& entry;
        ~Forget() {
            entry.reset();
            table.ForgetUnused(key);
        }
    } forget{*this, key, entry};
    auto waiting = std::make_unique<Waiting>();
    waiting->Reads = reads;
    waiting->Writes = writes;
    if (writer != nullptr) {
        waiting->Author = *writer;
    }
    if (storage_.Shared()) {
        // Versions of other nodes land between any two of ours, so a group would be decided
        // over a head the store may no longer hold: each commit goes alone.
        Hold(*entry);
        Group group;
        group.Waitings.push_back(std::move(waiting));
        CommitQueued(key, *entry, group);
        Release(key, entry);
        const auto& mine = *group.Waitings.front();
        if (mine.Error) {
            std::rethrow_exception(mine.Error);
        }
        return mine.Committed;
    }
    auto outcome = std::make_shared<std::promise<bool>>();
    auto decided = outcome->get_future();
    // Makes the completion carry on in its own thread: handed to the executor, the work could end
    // up waiting behind the very thread that blocks below.
    waiting->Blocking = true;
    waiting->Done = [outcome](std::exception_ptr error, bool committed) {
        if (error) {
            outcome->set_exception(error);
        } else {
            outcome->set_value(committed);
        }
    };
    Enqueue(key, entry, std::move(waiting));
    return decided.get();
}

// The thread that turns Held from false to true runs Release; the others leave their commit in the
// queue and return. Queueing and looking at Held share one lock, so a holder just leaving cannot
// miss a commit.
void DocumentTable::Enqueue(const Key& key, std::shared_ptr<Entry> entry,
                            std::unique_ptr<Waiting> waiting) {
    bool holder = false;
    {
        MutexLock queue(entry->Queue);
        entry->Queued.push_back(std::move(waiting));
        // Whoever holds the document looks at the queue again before letting it go.
        holder = !std::exchange(entry->Held, true);
    }
    if (holder) {
        Release(key, std::move(entry));
    }
}

// Needs the document held, and takes the queue group by group until it is empty. Say version 4 is
// durable and three increments without reads are waiting: they become 5, 6 and 7, the store gets 7
// alone on condition that it still has 4, and observers get all three. Commits that arrive during
// the sync form the next group.
void DocumentTable::Release(const Key& key, std::shared_ptr<Entry> entry) {
    // The handing on between this thread and the sync's completion: whichever comes second
    // carries on, so that a store that finished at once does not nest a call per group.
    struct Handoff {
        std::atomic<bool> Arrived{false};
        std::exception_ptr Error;
    };
    for (;;) {
        auto group = std::make_shared<Group>();
        {
            MutexLock queue(entry->Queue);
            group->Waitings.swap(entry->Queued);
            if (group->Waitings.empty()) {
                // Held falls only when the queue is empty, so queued commits go before a thread
                // waiting in Hold.
                entry->Held = false;
                entry->Freed.notify_one();
                break;
            }
        }
        DecideGroup(key, *entry, *group);
        // Each commit lost, was refused or changed nothing, so they are answered without a sync.
        if (group->Versions.empty()) {
            Finish(key, *entry, *group, nullptr);
            continue;
        }
        // Storage keeps the last version; its text is what gets stored, so the versions keep
        // their data for delivery.
        const auto& last = group->Versions.back();
        StorageBatch batch;
        batch.Documents.push_back(
            {key.first, key.second, last.Version->Version, Object(), last.Encoded});
        // The condition is the version before the whole group; the store has not seen the ones in
        // between.
        batch.Reads.push_back({key.first, key.second, StoredVersion(*DurableOf(*entry))});
        // From here until Finish sets it back to 0, MayStillHold waits for the outcome.
        entry->Writing = last.Version->Version;
        const bool blocking = std::any_of(group->Waitings.begin(), group->Waitings.end(),
                                          [](const auto& waiting) { return waiting->Blocking; });
        auto handoff = std::make_shared<Handoff>();
        try {
            storage_.ApplyAsync(std::move(batch), [this, key, entry, group, handoff,
                                                   blocking](std::exception_ptr error) mutable {
                group->DurableAt = std::chrono::steady_clock::now();
                // Written before the exchange, so that the loop finds it there when it sees that
                // the completion came first.
                handoff->Error = error;
                if (!handoff->Arrived.exchange(true)) {
                    return;  // finished at once: Release carries on
                }
                auto carryOn = [this, key, entry = std::move(entry), group = std::move(group),
                                error]() mutable {
                    Finish(key, *entry, *group, error);
                    group.reset();
                    Release(key, std::move(entry));
                };
                Executor executor;
                if (!blocking) {
                    MutexLock lock(executorMutex_);
                    executor = executor_;
                }
                if (executor) {
                    executor(OwnerOf(key), std::move(carryOn));
                } else {
                    carryOn();
                }
            });
        } catch (...) {
            // Nothing was queued for the sync.
            Finish(key, *entry, *group, std::current_exception());
            continue;
        }
        if (!handoff->Arrived.exchange(true)) {
            return;  // the completion carries on
        }
        Finish(key, *entry, *group, handoff->Error);
    }
    entry.reset();
    ForgetUnused(key);
}

// Delivers first, then wakes those waiting on Settled, and calls done last, so a caller who learns
// that its commit succeeded already finds the new version through Get. A failed sync fails every
// decided commit, even one that lost, as it may have been judged over a version that did not
// become durable.
void DocumentTable::Finish(const Key& key, Entry& entry, Group& group, std::exception_ptr error) {
    if (error) {
        for (auto* waiting : group.Decided) {
            waiting->Error = error;
        }
    } else {
        for (auto& version : group.Versions) {
            Deliver(key, entry, std::move(version.Version), group.DurableAt);
        }
    }
    if (!group.Versions.empty()) {
        entry.Writing = 0;
        // Taken after Writing is cleared: a thread between checking the condition and going to
        // sleep would otherwise miss the wake-up.
        MutexLock lock(entry.Read);
        entry.Settled.notify_all();
    }
    for (auto& waiting : group.Waitings) {
        if (waiting->Done) {
            waiting->Done(waiting->Error, waiting->Committed);
        }
    }
}

// Decides each commit over the head the one before it left, although that is not stored yet. With
// 4 as the head, of two commits that both read 4 the first makes 5 and the second loses.
void DocumentTable::DecideGroup(const Key& key, Entry& entry, Group& group) const {
    std::shared_ptr<const Stored> head = DurableOf(entry);
    for (auto& waiting : group.Waitings) {
        try {
            const auto* who = waiting->Who();
            const auto hooks = HooksFor(who);
            auto versions = Decide({{key, head}}, waiting->Reads, waiting->Writes, who, hooks);
            // Reached without versions only by a lost commit. The merge applies its writes to the
            // present head, which can spare the client a rerun.
            if (!versions && hooks.Merge && head->Exists &&
                hooks.Merge->Applies(*who, waiting->Writes)) {
                versions = Merged(key, *head, waiting->Writes, *who, hooks);
            }
            waiting->Committed = versions.has_value();
            if (versions && !versions->empty()) {
                head = versions->back().Version;
                group.Versions.push_back(std::move(versions->back()));
            }
            // A commit that threw stays out of Decided, so that a failed sync does not replace its
            // own error.
            group.Decided.push_back(waiting.get());
        } catch (...) {
            waiting->Error = std::current_exception();
        }
    }
}

// Used on a shared store with a group of one. The condition is read before deciding: if another
// node's version arrives in between, the store refuses the batch and the commit counts as lost.
void DocumentTable::CommitQueued(const Key& key, Entry& entry, Group& group) {
    const std::vector<DocumentRead> decidedOver{
        {key.first, key.second, StoredVersion(*DurableOf(entry))}};
    DecideGroup(key, entry, group);
    try {
        if (!group.Versions.empty()) {
            MakeDurable({{key, &entry}}, std::move(group.Versions), decidedOver);
        }
    } catch (const ServiceError& error) {
        // Another node moved the document on: each lost its race and reruns.
        const bool lost = error.Next() == protocol::NextStep::Retry;
        for (auto* waiting : group.Decided) {
            if (lost) {
                waiting->Committed = false;
            } else {
                waiting->Error = std::current_exception();
            }
        }
    } catch (...) {
        for (auto* waiting : group.Decided) {
            waiting->Error = std::current_exception();
        }
    }
}

// A document without an entry stands at version 0, so there only a read of another version has
// lost.
bool DocumentTable::LostAlready(const ReadPrecondition& read) const {
    const auto entry = Find({read.Collection, read.Id});
    if (!entry) {
        return read.Version != 0;
    }
    return DurableOf(*entry)->Version != read.Version;
}

// When the read matches the durable version but a newer one is being written, this waits for the
// outcome: success makes the read lost, failure leaves it standing. The answer may be out of date
// once the lock is gone, so Decide compares again with the document held.
bool DocumentTable::MayStillHold(const ReadPrecondition& read) const {
    const auto entry = Find({read.Collection, read.Id});
    if (!entry) {
        return read.Version == 0;
    }
    MutexLock lock(entry->Read);
    entry->Settled.wait(lock.Native(), [&]() REQUIRES(entry->Read) {
        return entry->Durable->Version != read.Version || entry->Writing.load() == 0;
    });
    return entry->Durable->Version == read.Version;
}

// Works on the running copy in Decide, so the writes of a commit build on each other: a Set
// followed by an update of the same new document succeeds, while the update alone ends in
// NotFound.
void DocumentTable::ApplyWrite(const DocumentWrite& write, Stored& target) const {
    const auto address = Address(write.Collection, write.Id);
    if (write.Action == DocumentWrite::Kind::Set) {
        target.Data = write.Data;
        target.Exists = true;
        return;
    }
    if (!target.Exists) {
        throw ServiceError(ErrorCode::NotFound,
                           "Cannot update " + address + ": the document does not exist");
    }
    for (const auto& field : write.Fields) {
        ApplyField(target.Data, field, address);
    }
}

// The caller must hold every entry. True covers both a stored batch and writes that changed
// nothing; false is a race lost here or to another node.
bool DocumentTable::CommitLocked(const Locked& entries, const std::vector<ReadPrecondition>& reads,
                                 const std::vector<DocumentWrite>& writes, const Writer* writer) {
    // While the commit locks are held nothing else changes these, so they are the latest.
    Current current;
    for (const auto& [key, entry] : entries) {
        current.emplace(key, DurableOf(*entry));
    }
    auto made = Decide(current, reads, writes, writer, HooksFor(writer));
    if (!made) {
        return false;
    }
    if (!made->empty()) {
        std::map<Key, Entry*> touched;
        for (const auto& version : *made) {
            touched.emplace(version.Document, entries.at(version.Document).get());
        }
        // Documents that were only read go along as well, so that a shared store also refuses when
        // one of those has moved on.
        std::vector<DocumentRead> decidedOver;
        for (const auto& [key, stored] : current) {
            decidedOver.push_back({key.first, key.second, StoredVersion(*stored)});
        }
        try {
            MakeDurable(touched, std::move(*made), std::move(decidedOver));
        } catch (const ServiceError& error) {
            if (error.Next() != protocol::NextStep::Retry) {
                throw;
            }
            return false;  // another node moved a document on
        }
    }
    return true;
}

// No value means a lost race, an empty list nothing to store. Several writes to one document make
// one version: two increments over version 4 give a single version 5.
std::optional<std::vector<DocumentTable::Made>> DocumentTable::Decide(
    const Current& current, const std::vector<ReadPrecondition>& reads,
    const std::vector<DocumentWrite>& writes, const Writer* writer, const Hooks& hooks) const {
    for (const auto& read : reads) {
        if (current.at({read.Collection, read.Id})->Version != read.Version) {
            return std::nullopt;
        }
    }
    // Work on copies so that a refused write leaves the store untouched. A client's writes
    // apply to what it was shown: the view is the copy then, and the stored state is made once
    // for both the view and the merge.
    const auto* lens = hooks.Lens.get();
    std::map<Key, Stored> changed;
    std::map<Key, std::pair<DocumentState, Object>> shown;  // the stored state, the view
    for (const auto& write : writes) {
        const Key key{write.Collection, write.Id};
        auto slot = changed.find(key);
        // The first write to a document makes the copy and later ones find it. Only an existing
        // document goes through the lens, as a new one has nothing hidden to put back.
        if (slot == changed.end()) {
            const auto& stored = *current.at(key);
            if (lens && stored.Exists) {
                auto state = StateOf(key, stored);
                auto view = lens->Shown(*writer, state);
                slot = changed.emplace(key, Stored{stored.Version, stored.Exists, view}).first;
                shown.emplace(key, std::pair{std::move(state), std::move(view)});
            } else {
                slot = changed.emplace(key, stored).first;
            }
        }
        ApplyWrite(write, slot->second);
    }
    // Done once per document after its last write, so the lens compares the view as shown with the
    // finished result.
    for (auto& [key, seen] : shown) {
        auto& doc = changed.at(key);
        doc.Data = lens->Merge(*writer, seen.first, seen.second, std::move(doc.Data));
    }
    std::vector<Made> made;
    for (auto& [key, doc] : changed) {
        if (auto version = Judge(key, *current.at(key), std::move(doc), writer, hooks)) {
            made.push_back(std::move(*version));
        }
    }
    return made;
}

std::optional<DocumentTable::Made> DocumentTable::Judge(const Key& key, const Stored& before,
                                                        Stored after, const Writer* writer,
                                                        const Hooks& hooks) const {
    // A write that leaves the data equal makes no version, so it is not checked, stored or
    // delivered.
    if (before.Exists && after.Exists && before.Data == after.Data) {
        return std::nullopt;
    }
    if (hooks.Check) {
        const auto old = before.Exists ? std::optional<Object>(before.Data) : std::nullopt;
        (*hooks.Check)(*writer, key.first, key.second, old, after.Data);
    }
    // Measured after the check, which may stamp fields; the text is what gets stored.
    auto encoded = boost::json::serialize(after.Data);
    // The limit itself is allowed: with the default of BackendOptions, 48 KiB, a text of 49152
    // bytes passes and one of 49153 does not.
    if (encoded.size() > maxDocumentBytes_) {
        throw ServiceError(ErrorCode::TooLarge, "Document " + Address(key.first, key.second) +
                                                    " would exceed " +
                                                    std::to_string(maxDocumentBytes_) + " bytes");
    }
    // Holds for a document created again after its removal too: while its entry lasts the number
    // goes on from the removal, or Deliver would drop the new version as an old one.
    after.Version = before.Version + 1;
    after.Exists = true;
    return Made{key, std::make_shared<Stored>(std::move(after)), std::move(encoded)};
}

// Merged data is checked and measured like any other write. If it equals what is there, the empty
// list counts as committed; if the hook gives none, the commit stays lost.
std::optional<std::vector<DocumentTable::Made>> DocumentTable::Merged(
    const Key& key, const Stored& now, const std::vector<DocumentWrite>& writes,
    const Writer& writer, const Hooks& hooks) const {
    auto data = hooks.Merge->Merge(writer, key.first, key.second, now.Data, writes);
    if (!data) {
        return std::nullopt;
    }
    try {
        std::vector<Made> made;
        if (auto version =
                Judge(key, now, Stored{now.Version, true, std::move(*data)}, &writer, hooks)) {
            made.push_back(std::move(*version));
        }
        return made;
    } catch (const ServiceError&) {
        // The rerun meets the refusal itself, with the message its own write earns.
        return std::nullopt;
    }
}

// Memory changes only in Deliver, after the store has returned, so when it throws the old versions
// stay in place and the observers hear nothing.
void DocumentTable::MakeDurable(const std::map<Key, Entry*>& entries, std::vector<Made> made,
                                std::vector<DocumentRead> reads) {
    // Storage keeps the last version of each document.
    std::map<Key, Made*> last;
    for (auto& version : made) {
        last[version.Document] = &version;
    }
    StorageBatch batch;
    for (auto& [key, version] : last) {
        // Data is moved into the batch rather than copied, and moved back after the commit for the
        // observers.
        batch.Documents.push_back({key.first, key.second, version->Version->Version,
                                   std::move(version->Version->Data), std::move(version->Encoded)});
    }
    // Marks the versions being written, so that commits over what they replace wait for them
    // to settle rather than for the commit locks; cleared however this ends.
    std::vector<Entry*> writing;
    for (const auto& doc : batch.Documents) {
        auto* entry = entries.at({doc.Collection, doc.Id});
        entry->Writing = doc.Version;
        writing.push_back(entry);
    }
    struct Settle {
        std::vector<Entry*>& entries;
        ~Settle() {
            for (auto* entry : entries) {
                entry->Writing = 0;
                MutexLock lock(entry->Read);
                entry->Settled.notify_all();
            }
        }
    } settle{writing};
    batch.Reads = std::move(reads);
    // A shared store numbers the versions itself (they still only grow); it throws a
    // StorageConflict (a Conflict ServiceError) when another node moved a document read on.
    const auto numbered = storage_.Commit(batch);
    const auto durableAt = std::chrono::steady_clock::now();
    for (auto& written : batch.Documents) {
        auto& version = *last.at({written.Collection, written.Id})->Version;
        version.Data = std::move(written.Data);
        // 0 keeps the numbers given in Judge; any other result becomes the version of every
        // document in the batch.
        if (numbered != 0) {
            version.Version = numbered;
        }
    }
    for (auto& version : made) {
        Deliver(version.Document, *entries.at(version.Document), std::move(version.Version),
                durableAt);
    }
}

// These versions are already stored by another node, so they go straight to Deliver, without the
// hold or the write check. After a removal the entry is let go first, or ForgetUnused would find
// it still in use.
void DocumentTable::Replicate(std::vector<StoredDocument> documents) {
    for (auto& doc : documents) {
        Key key{std::move(doc.Collection), std::move(doc.Id)};
        auto entry = FindOrAdd(key);
        Deliver(key, *entry,
                std::make_shared<const Stored>(Stored{doc.Version, !doc.Removed, std::move(doc.Data)}),
                std::chrono::steady_clock::now());
        if (doc.Removed) {
            entry.reset();
            ForgetUnused(key);
        }
    }
}

// Delivery stays locked from the swap to the last observer, so observers get versions in rising
// order even when a replicated one races a local commit. An observer must not unsubscribe itself
// from inside its call, as that needs Delivery and would change the map being walked. Read is
// released earlier, so readers do not wait for observers.
void DocumentTable::Deliver(const Key& key, Entry& entry, std::shared_ptr<const Stored> stored,
                            std::chrono::steady_clock::time_point durableAt) {
    MutexLock delivery(entry.Delivery);
    {
        MutexLock read(entry.Read);
        // A version arrives twice when a shared store echoes this node's own commit back.
        if (stored->Version <= entry.Durable->Version) {
            return;
        }
        entry.Durable = stored;
        entry.Settled.notify_all();
    }
    // Runs for each version accepted, removals included, whether or not anyone observes the
    // document.
    if (const auto hooks = CurrentHooks(); hooks->Delivered) {
        (*hooks->Delivered)(key.first, key.second, stored->Exists, stored->Data);
    }
    if (entry.Observers.empty()) {
        return;
    }
    auto state = StateOf(key, *stored);
    // One cache for all observers of this version, so that equal views are encoded once.
    state.Encodings = std::make_shared<ViewEncodings>();
    state.DurableAt = durableAt;
    for (auto& [id, observer] : entry.Observers) {
        observer(state);
    }
}

void DocumentTable::SetDeliveryHook(DeliveryHook hook) {
    ChangeHooks([&](HookSet& hooks) {
        hooks.Delivered = hook ? std::make_shared<const DeliveryHook>(std::move(hook)) : nullptr;
    });
}

// A read and write by the server with the document held throughout, so no local commit comes
// between. decide may run several times and should have no effects beyond its result; committing
// to the same document from it would wait for the hold this thread has.
void DocumentTable::Modify(
    const std::string& collection, const std::string& id,
    const std::function<std::vector<DocumentWrite>(const DocumentState&)>& decide) {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    const Key key{collection, id};
    auto entry = FindOrAdd(key);
    Hold(*entry);
    struct Holding {
        DocumentTable& table;
        const Key& key;
        std::shared_ptr<Entry> entry;
        ~Holding() { table.Release(key, std::move(entry)); }
    } hold{*this, key, entry};
    // Only a store shared with other nodes refuses: decide again once their version is here.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        const auto state = StateOf(key, *DurableOf(*entry));
        const auto writes = decide(state);
        for (const auto& write : writes) {
            if (write.Collection != collection || write.Id != id) {
                // Its lock is not held, and taking it now could deadlock with a commit.
                throw std::logic_error("Modify writes only the document it read");
            }
        }
        if (CommitLocked({{key, entry}}, {{collection, id, state.Version}}, writes, nullptr)) {
            return;
        }
        if (attempt == kAttempts) {
            throw ServiceError(ErrorCode::Aborted, Address(collection, id) +
                                                       " kept changing at another node; try again");
        }
        // Gives the other node's version up to 200 ms to arrive, then tries again anyway. Eight
        // attempts have seven waits between them, so at most about 1.4 seconds are spent waiting
        // before Aborted.
        MutexLock read(entry->Read);
        entry->Settled.wait_for(
            read.Native(), std::chrono::milliseconds(200),
            [&]() REQUIRES(entry->Read) { return entry->Durable->Version != state.Version; });
    }
}

// False when there is nothing to remove. A conflict at a shared store leaves as an exception, as
// there is no second attempt here.
bool DocumentTable::Remove(const std::string& collection, const std::string& id) {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    const Key key{collection, id};
    // The lambda ends the hold and drops its pointer before ForgetUnused runs below; with that
    // pointer alive the entry would stay.
    const auto removed = [&] {
        auto entry = Find(key);
        if (!entry) {
            return false;
        }
        Hold(*entry);
        struct Holding {
            DocumentTable& table;
            const Key& key;
            std::shared_ptr<Entry> entry;
            ~Holding() { table.Release(key, std::move(entry)); }
        } hold{*this, key, std::move(entry)};
        const auto current = DurableOf(*hold.entry);
        if (!current->Exists) {
            return false;
        }
        StorageBatch batch;
        batch.RemovedDocuments.push_back({collection, id, current->Version});
        batch.Reads.push_back({collection, id, current->Version});
        const auto numbered = storage_.Commit(batch);
        // The version still grows, so that a listener tells the removal from a stale echo.
        Deliver(key, *hold.entry,
                std::make_shared<const Stored>(
                    Stored{numbered != 0 ? numbered : current->Version + 1, false, {}}),
                std::chrono::steady_clock::now());
        return true;
    }();
    // Nothing is kept of a removed document nobody listens to.
    ForgetUnused(key);
    return removed;
}

// Gathers pointers under the map's lock and does the comparing and copying after it, so that a
// large collection does not keep others from adding entries.
std::vector<DocumentState> DocumentTable::Query(const DocumentQuery& query) const {
    CheckCollectionName(query.Collection);
    if (query.LimitToLast && *query.LimitToLast < 0) {
        throw BadRequest("A query's limit cannot be negative");
    }
    std::vector<std::pair<Key, std::shared_ptr<const Stored>>> found;
    {
        ReaderLock lock(entriesMutex_);
        // Keys sort by collection, then id, so a collection's documents lie together and the walk
        // stops at the first key of another.
        auto it = entries_.lower_bound({query.Collection, std::string()});
        for (; it != entries_.end() && it->first.first == query.Collection; ++it) {
            found.emplace_back(it->first, DurableOf(*it->second));
        }
    }
    std::vector<DocumentState> matches;
    for (const auto& [key, stored] : found) {
        if (!stored->Exists) {
            continue;
        }
        const auto& data = stored->Data;
        if (query.Filter) {
            const Value* field = FindField(data, query.Filter->first);
            if (field == nullptr || CompareValues(*field, query.Filter->second) != 0) {
                continue;
            }
        }
        // Ordering by a field leaves out the documents that lack it.
        if (query.OrderBy && FindField(data, *query.OrderBy) == nullptr) {
            continue;
        }
        matches.push_back(StateOf(key, *stored));
    }
    if (query.OrderBy) {
        const auto& path = *query.OrderBy;
        // Stable, so documents with equal values stay in id order. Both lookups succeed because
        // documents without the field were left out above.
        std::stable_sort(matches.begin(), matches.end(), [&](const auto& a, const auto& b) {
            return CompareValues(*FindField(a.Data, path), *FindField(b.Data, path)) < 0;
        });
    }
    // Keeps the end of the list: a limit of 2 over five matches erases the first three, and a
    // limit of 0 erases all.
    if (query.LimitToLast && matches.size() > static_cast<std::size_t>(*query.LimitToLast)) {
        matches.erase(matches.begin(),
                      matches.end() - static_cast<std::ptrdiff_t>(*query.LimitToLast));
    }
    return matches;
}

// The observer gets the present state before this returns, then the later versions. Both happen
// under Delivery, so no version falls in between and none comes twice. A document that does not
// exist can be observed too; its entry stays as long as it has an observer.
SubscriptionId DocumentTable::Subscribe(const std::string& collection, const std::string& id,
                                        DocumentObserver observer) {
    CheckCollectionName(collection);
    CheckDocumentId(id);
    const Key key{collection, id};
    auto entry = FindOrAdd(key);
    SubscriptionId subscription = 0;
    {
        MutexLock lock(entriesMutex_);
        subscription = nextSubscription_++;
        subscriptionKeys_.emplace(subscription, key);
    }
    MutexLock delivery(entry->Delivery);
    auto state = StateOf(key, *DurableOf(*entry));
    state.Encodings = std::make_shared<ViewEncodings>();
    observer(state);
    entry->Observers.emplace(subscription, std::move(observer));
    return subscription;
}

// An unknown or already ended subscription is ignored.
void DocumentTable::Unsubscribe(SubscriptionId id) {
    std::shared_ptr<Entry> entry;
    Key key;
    {
        MutexLock lock(entriesMutex_);
        auto found = subscriptionKeys_.find(id);
        if (found == subscriptionKeys_.end()) {
            return;
        }
        key = found->second;
        auto watched = entries_.find(found->second);
        if (watched != entries_.end()) {
            entry = watched->second;
        }
        subscriptionKeys_.erase(found);
    }
    if (entry) {
        {
            // Waits for a delivery under way, so the observer is not called once this has
            // returned. entriesMutex_ was let go before, or slow observers would keep the whole
            // map locked.
            MutexLock delivery(entry->Delivery);
            entry->Observers.erase(id);
        }
        entry.reset();
        ForgetUnused(key);
    }
}

}  // namespace valskarn::server
