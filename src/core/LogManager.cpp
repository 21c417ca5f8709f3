/*
 * LogManager picks one sink for each message under its lock and writes to it after releasing the
 * lock. Errors go to the engine log, while other messages go to the console if EnableInGameOnlyLog
 * is on and a console is set. The sinks print to stderr, keep entries in memory or pass each line
 * on to several others.
 */
#include "core/LogManager.hpp"

#include <algorithm>
#include <iostream>

namespace valskarn {

void StderrLogSink::Write(LogLevel level, std::string_view line) {
    // Held for the whole line, so that threads sharing this sink cannot mix their prefixes and
    // text.
    std::lock_guard lock(mutex_);
    if (!name_.empty()) {
        std::cerr << '[' << name_ << "] ";
    }
    if (level == LogLevel::Error) {
        std::cerr << "error: ";
    }
    std::cerr << line << '\n';
}

void MemoryLogSink::Write(LogLevel level, std::string_view line) {
    std::lock_guard lock(mutex_);
    entries_.push_back({level, std::string(line)});
}

std::vector<MemoryLogSink::Entry> MemoryLogSink::Entries() const {
    // The caller gets a copy and can walk it while other threads keep writing.
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> MemoryLogSink::Lines(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& entry : entries_) {
        if (entry.level == level) {
            lines.push_back(entry.line);
        }
    }
    return lines;
}

std::size_t MemoryLogSink::Count(LogLevel level, std::string_view line) const {
    std::lock_guard lock(mutex_);
    // Compares whole lines, unlike Contains: with the entry "room closed", counting "room" gives
    // 0, while Contains finds it.
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](auto& e) {
        return e.level == level && e.line == line;
    }));
}

bool MemoryLogSink::Contains(LogLevel level, std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](auto& e) {
        return e.level == level && e.line.find(fragment) != std::string::npos;
    });
}

void MemoryLogSink::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void TeeLogSink::Write(LogLevel level, std::string_view line) {
    // Sinks are called in list order, so an exception from one keeps the line from those after it.
    for (auto& sink : sinks_) {
        sink->Write(level, line);
    }
}

LogManager::LogManager(std::shared_ptr<LogSink> engineLog, std::shared_ptr<LogSink> console)
    : engineLog_(std::move(engineLog)), console_(std::move(console)) {}

void LogManager::Log(std::string_view message) {
    std::shared_ptr<LogSink> target;
    {
        // The copied pointer keeps the sink alive during the write, even if SetEngineLog or
        // SetConsole replaces it meanwhile.
        std::lock_guard lock(mutex_);
        target = EnableInGameOnlyLog && console_ ? console_ : engineLog_;
    }
    if (target) {
        target->Write(LogLevel::Info, message);
    }
}

void LogManager::LogError(std::string_view message) {
    std::shared_ptr<LogSink> target;
    {
        std::lock_guard lock(mutex_);
        target = engineLog_;
    }
    // Without an engine log the error is dropped; it does not fall back to the console.
    if (target) {
        target->Write(LogLevel::Error, message);
    }
}

void LogManager::SetEngineLog(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(mutex_);
    engineLog_ = std::move(sink);
}

void LogManager::SetConsole(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(mutex_);
    console_ = std::move(sink);
}

std::shared_ptr<LogSink> LogManager::Console() const {
    std::lock_guard lock(mutex_);
    return console_;
}

}  // namespace valskarn
