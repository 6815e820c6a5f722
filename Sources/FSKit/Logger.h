// A stand-in for the system log: loggers with a subsystem and a category, levels info, warning
// (something the user should know that fails nothing) and error,
// and os_log-style formats in which "%{public}s" prints its value and "%s" prints "<private>".
// Where lines go is one process-wide sink chosen by the program (standard error, syslog, memory).
// Safe for concurrent use.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fskit {

enum class LogLevel { info, warning, error };

struct LogRecord {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Short lines for a person at a terminal: "vantufs: Volume: activate", and for errors
// "vantufs: Volume: error: ..." or "vantufs: Host: warning: ..." (without an identity, the line
// starts at the category).
class StandardErrorLogSink : public LogSink {
 public:
  explicit StandardErrorLogSink(std::string identity = {}) : identity_(std::move(identity)) {}
  void write(const LogRecord& record) override;

 private:
  std::string identity_;
};

// Appends to a file the sink takes over: "2026-12-19T10:20:30.123456Z vantufs[812]: Volume:
// activate", errors marked as on standard error. One write per line, so lines of several threads
// (and processes) never interleave.
class FileLogSink : public LogSink {
 public:
  FileLogSink(int fd, std::string identity);
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;
  void write(const LogRecord& record) override;

 private:
  int fd_;
  std::string identity_;
};

class SyslogLogSink : public LogSink {
 public:
  explicit SyslogLogSink(std::string identity);
  void write(const LogRecord& record) override;

 private:
  std::string identity_;  // openlog keeps the pointer
};

// Keeps every record, for tests.
class MemoryLogSink : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // The messages of one category, in order.
  std::vector<std::string> messages(std::string_view category) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Replaces the process-wide sink (standard error until set). Returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void info(std::string_view format, std::initializer_list<std::string_view> args = {}) const {
    log(LogLevel::info, format, args);
  }
  void warning(std::string_view format, std::initializer_list<std::string_view> args = {}) const {
    log(LogLevel::warning, format, args);
  }
  void error(std::string_view format, std::initializer_list<std::string_view> args = {}) const {
    log(LogLevel::error, format, args);
  }
  void log(LogLevel level, std::string_view format,
           std::initializer_list<std::string_view> args) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Substitutes args into format, in order: "%{public}s" gives the value, "%s" "<private>".
  static std::string render(std::string_view format, std::initializer_list<std::string_view> args);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace fskit
