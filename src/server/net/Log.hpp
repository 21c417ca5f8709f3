#pragma once
// Structured log lines on stderr: one event per line as key=value pairs, first the time, the
// level and the event name. Callers pass only what is safe to show: never a token, a credential
// or a frame's content.

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/Mutex.hpp"
#include "server/net/Settings.hpp"

namespace valskarn::server::net {

class Log {
public:
    using Field = std::pair<std::string_view, std::string>;

    Log(LogLevel threshold, std::ostream& out) : threshold_(threshold), out_(out) {}

    bool Enabled(LogLevel level) const { return level >= threshold_; }
    void Write(LogLevel level, std::string_view event, std::initializer_list<Field> fields = {});

    void Debug(std::string_view event, std::initializer_list<Field> fields = {}) {
        Write(LogLevel::Debug, event, fields);
    }
    void Info(std::string_view event, std::initializer_list<Field> fields = {}) {
        Write(LogLevel::Info, event, fields);
    }
    void Warn(std::string_view event, std::initializer_list<Field> fields = {}) {
        Write(LogLevel::Warn, event, fields);
    }
    void Error(std::string_view event, std::initializer_list<Field> fields = {}) {
        Write(LogLevel::Error, event, fields);
    }

private:
    LogLevel threshold_;
    Mutex mutex_;
    std::ostream& out_ GUARDED_BY(mutex_);
};

// A value as it appears in a line: bare when it is one plain word, quoted otherwise.
std::string LogValue(std::string_view value);

}  // namespace valskarn::server::net
