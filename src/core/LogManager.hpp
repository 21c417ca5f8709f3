#pragma once
// The logging component. Ordinary lines go to the engine's log, or only to the in-game console
// when EnableInGameOnlyLog is set; failures always go to the error log.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Format.hpp"

namespace valskarn {

enum class LogLevel { Info, Error };

class LogSink {
public:
    virtual ~LogSink() = default;
    // May be called from any thread.
    virtual void Write(LogLevel level, std::string_view line) = 0;
};

// Writes "[name] line" to stderr; errors are marked "error:".
class StderrLogSink : public LogSink {
public:
    explicit StderrLogSink(std::string name = {}) : name_(std::move(name)) {}
    void Write(LogLevel level, std::string_view line) override;

private:
    std::string name_;
    std::mutex mutex_;
};

// Keeps every line; serves tests and the in-game console.
class MemoryLogSink : public LogSink {
public:
    struct Entry {
        LogLevel level;
        std::string line;
    };
    void Write(LogLevel level, std::string_view line) override;
    std::vector<Entry> Entries() const;
    std::vector<std::string> Lines(LogLevel level) const;
    // How many lines of `level` equal `line` exactly.
    std::size_t Count(LogLevel level, std::string_view line) const;
    bool Contains(LogLevel level, std::string_view fragment) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Fans out to several sinks (e.g. stderr and a test recorder).
class TeeLogSink : public LogSink {
public:
    explicit TeeLogSink(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
    void Write(LogLevel level, std::string_view line) override;

private:
    std::vector<std::shared_ptr<LogSink>> sinks_;
};

class LogManager {
public:
    explicit LogManager(std::shared_ptr<LogSink> engineLog = std::make_shared<StderrLogSink>(),
                        std::shared_ptr<LogSink> console = nullptr);

    std::atomic<bool> EnableInGameOnlyLog{false};

    void Log(std::string_view message);
    template <class... A>
    void LogFormat(std::string_view format, const A&... args) {
        Log(FormatComposite(format, args...));
    }
    void LogError(std::string_view message);
    template <class... A>
    void LogErrorFormat(std::string_view format, const A&... args) {
        LogError(FormatComposite(format, args...));
    }

    void SetEngineLog(std::shared_ptr<LogSink> sink);
    void SetConsole(std::shared_ptr<LogSink> sink);
    std::shared_ptr<LogSink> Console() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<LogSink> engineLog_;
    std::shared_ptr<LogSink> console_;
};

}  // namespace valskarn
