#pragma once
// Structured log lines on stderr: one event per line as key=value pairs, first the time, the
// level and the event name. Callers pass only what is safe to show: never a token, a credential
// or a frame's content. When stderr is a journald stream, each line starts with its syslog
// priority ("<6>"), which journald takes as the entry's PRIORITY and strips: a field in the
// text would stay text, since journald parses fields only from its native protocol.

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

    // Prefixes the priority when `out` is std::cerr and that goes to the journal.
    Log(LogLevel threshold, std::ostream& out);

    void SetPriorityPrefix(bool on) { priorityPrefix_ = on; }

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
    bool priorityPrefix_ = false;
    Mutex mutex_;
    std::ostream& out_ GUARDED_BY(mutex_);
};

// A value as it appears in a line: bare when it is one plain word, quoted otherwise.
std::string LogValue(std::string_view value);

// The syslog priority a level is logged at (debug 7, info 6, warn 4, error 3).
int SyslogPriority(LogLevel level);

// True when standard error is the stream systemd connected to the journal: JOURNAL_STREAM
// names its device and inode (a redirected stderr of a unit's child no longer matches).
bool StderrIsJournal();

}  // namespace valskarn::server::net
