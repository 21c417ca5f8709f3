/*
 * Turns an event and its fields into one line of text and hands it to the stream in one piece.
 * Write drops levels below the threshold, then builds the whole line from the time, the level and
 * the quoted values. The mutex is taken just for the output, so threads wait on each other for the
 * write and not for the formatting.
 */
#include "server/net/Log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <sys/stat.h>

namespace valskarn::server::net {

namespace {

std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so threads share no buffer. It counts years from
    // 1900 and months from 0, hence the additions below.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// An empty value is not plain, so that it shows as "" and not as nothing after the equals sign.
bool IsPlain(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    for (unsigned char c : value) {
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string LogValue(std::string_view value) {
    if (IsPlain(value)) {
        return std::string(value);
    }
    std::string quoted = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < ' ') {
            // A newline becomes \x0a, which keeps the event on one line.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

int SyslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return 7;
        case LogLevel::Info:
            return 6;
        case LogLevel::Warn:
            return 4;
        case LogLevel::Error:
            return 3;
    }
    return 6;
}

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Both numbers must parse, as in 8:1234; anything else counts as no journal.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat given {};
    return fstat(2, &given) == 0 && given.st_dev == device && given.st_ino == inode;
}

Log::Log(LogLevel threshold, std::ostream& out)
    : threshold_(threshold), priorityPrefix_(&out == &std::cerr && StderrIsJournal()), out_(out) {}

void Log::Write(LogLevel level, std::string_view event, std::initializer_list<Field> fields) {
    if (!Enabled(level)) {
        return;
    }
    std::string line = priorityPrefix_ ? "<" + std::to_string(SyslogPriority(level)) + ">" : "";
    line += "ts=" + Timestamp() + " level=" + std::string(LogLevelName(level)) +
            " event=" + LogValue(event);
    // Keys go out unquoted, so they have to be plain words.
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        line += LogValue(value);
    }
    line += '\n';
    MutexLock lock(mutex_);
    out_ << line << std::flush;
}

}  // namespace valskarn::server::net
