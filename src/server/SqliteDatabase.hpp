#pragma once
// The SQLite connection and statements the server's stores share: a database file only its
// owner may read, write-ahead logged with a full sync at each commit; every failure an
// exception that says what failed.

#include <cstdint>
#include <string>

#include "core/Mutex.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace valskarn::server {

class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& Bind(int index, const std::string& text);
    SqliteStatement& Bind(int index, std::int64_t number);
    // True while a row is available.
    bool Step();
    // Runs to the end and readies the statement for its next use, also when a step fails.
    void Run();
    std::string Text(int column) const;
    std::int64_t Int(int column) const;

private:
    void Reset();
    void Check(int rc, const char* what) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One connection, used by one thread at a time: its owner serialises the calls.
class SqliteDatabase {
public:
    // Creates the file when missing and runs `schema` (statements that create what is missing).
    // `name` says which database an error is about, e.g. "database" or "push database".
    SqliteDatabase(const std::string& file, const std::string& name, const char* schema);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    sqlite3* Handle() const { return db_; }
    void Exec(const char* sql);
    // Rolls back without a throw of its own, so that the first error is the one reported.
    void RollBack();

    // Runs `body` in one immediate transaction: all of it, or (when it throws) none of it.
    // `body` runs under the locks its caller holds, which the analysis cannot follow in here.
    template <class Body>
    void InTransaction(Body&& body) NO_THREAD_SAFETY_ANALYSIS {
        Exec("BEGIN IMMEDIATE");
        try {
            body();
            Exec("COMMIT");
        } catch (...) {
            RollBack();
            throw;
        }
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace valskarn::server
