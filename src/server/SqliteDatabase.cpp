/*
 * Wraps one SQLite connection and its prepared statements, turning failed calls into exceptions
 * that carry SQLite's message. A statement is prepared once, then bound and either stepped row by
 * row for reading or run to its end for writing. Run leaves it reset and unbound, so the same
 * object serves the next write.
 */
#include "server/SqliteDatabase.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace valskarn::server {

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("SQLite prepare failed: ") + sqlite3_errmsg(db));
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement& SqliteStatement::Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT has SQLite copy the text at once, so the caller's string may be gone before
    // the statement runs.
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT),
          "bind");
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t number) {
    Check(sqlite3_bind_int64(stmt_, index, number), "bind");
    return *this;
}

bool SqliteStatement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw std::runtime_error(std::string("SQLite step failed: ") + sqlite3_errmsg(db_));
}

void SqliteStatement::Run() {
    try {
        while (Step()) {
        }
    } catch (...) {
        // Step's exception already holds the message, so resetting here loses nothing, and the
        // next Bind does not meet a statement still in use.
        Reset();
        throw;
    }
    Reset();
}

std::string SqliteStatement::Text(int column) const {
    // The text is fetched before its byte count, so that the count is of the UTF-8 form; a NULL
    // column reads as an empty string.
    const auto* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
}

std::int64_t SqliteStatement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

void SqliteStatement::Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void SqliteStatement::Check(int rc, const char* what) const {
    if (rc != SQLITE_OK) {
        throw std::runtime_error(std::string("SQLite ") + what + " failed: " + sqlite3_errmsg(db_));
    }
}

SqliteDatabase::SqliteDatabase(const std::string& file, const std::string& name,
                               const char* schema) {
    // Asked before opening, since opening creates the file.
    const bool existed = std::filesystem::exists(file);
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // A failed open can still leave a handle to close; its message is copied first.
        sqlite3_close(db_);
        throw std::runtime_error("Cannot open the " + name + " " + file + ": " + message);
    }
    if (!existed) {
        // Holds players' data: owner only.
        ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
    }
    try {
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        Exec("PRAGMA busy_timeout=5000");
        Exec(schema);
    } catch (...) {
        // The destructor does not run when a constructor throws.
        sqlite3_close(db_);
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() {
    // sqlite3_close refuses while statements remain unfinalized, so every SqliteStatement must be
    // destroyed before its database.
    sqlite3_close(db_);
}

void SqliteDatabase::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("SQLite failed: " + message);
    }
}

void SqliteDatabase::RollBack() {
    // The result is ignored because SQLite may already have ended the transaction itself after an
    // error, and ROLLBACK then fails.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace valskarn::server
