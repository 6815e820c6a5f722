#include "FSKit/Logger.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "Platform/FileDescriptors.h"
#include "Platform/WallClock.h"

namespace fskit {
namespace {

// Never destroyed, like the loggers: detached threads (the helper's exit watcher, the reader of
// its standard error) may log while the process exits.
std::mutex& sinkMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<LogSink>& currentSink() {
  static auto* const sink = new std::shared_ptr<LogSink>(std::make_shared<StandardErrorLogSink>());
  return *sink;
}

// "Volume: activate", "Volume: error: ...": the category and, for errors and warnings, the level,
// as the short lines show them.
std::string shortLine(const LogRecord& record) {
  std::string line = record.category + ": ";
  if (record.level == LogLevel::error) line += "error: ";
  if (record.level == LogLevel::warning) line += "warning: ";
  return line + record.message + "\n";
}

}  // namespace

void StandardErrorLogSink::write(const LogRecord& record) {
  // One fputs per line so lines from several threads do not interleave.
  const std::string line = (identity_.empty() ? "" : identity_ + ": ") + shortLine(record);
  std::fputs(line.c_str(), stderr);
}

FileLogSink::FileLogSink(int fd, std::string identity) : fd_(fd), identity_(std::move(identity)) {}

FileLogSink::~FileLogSink() { platform::closeQuietly(fd_); }

void FileLogSink::write(const LogRecord& record) {
  // The process id at the time of writing: a daemon opens its log before it forks.
  const std::string line = platform::wallClockText() + " " + identity_ + "[" +
                           std::to_string(getpid()) + "]: " + shortLine(record);
  try {
    platform::writeAll(fd_, line, "writing the log file");
  } catch (const std::system_error&) {
    // A full disk: nowhere is left to say so; the next line tries again.
  }
}

SyslogLogSink::SyslogLogSink(std::string identity) : identity_(std::move(identity)) {
  openlog(identity_.c_str(), LOG_PID, LOG_DAEMON);
}

void SyslogLogSink::write(const LogRecord& record) {
  const int priority = record.level == LogLevel::error     ? LOG_ERR
                       : record.level == LogLevel::warning ? LOG_WARNING
                                                           : LOG_INFO;
  syslog(priority, "[%s] %s", record.category.c_str(), record.message.c_str());
}

void MemoryLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> MemoryLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> MemoryLogSink::messages(std::string_view category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& record : records_) {
    if (record.category == category) result.push_back(record.message);
  }
  return result;
}

void MemoryLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMutex());
  auto previous = currentSink();
  currentSink() = std::move(sink);
  return previous;
}

std::string Logger::render(std::string_view format, std::initializer_list<std::string_view> args) {
  static constexpr std::string_view kPublic = "%{public}s";
  static constexpr std::string_view kPrivate = "%s";
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    if (format.compare(i, kPublic.size(), kPublic) == 0) {
      if (next != args.end()) out.append(*next++);
      i += kPublic.size();
    } else if (format.compare(i, kPrivate.size(), kPrivate) == 0) {
      if (next != args.end()) ++next;
      out.append("<private>");
      i += kPrivate.size();
    } else {
      out.push_back(format[i++]);
    }
  }
  return out;
}

void Logger::log(LogLevel level, std::string_view format,
                 std::initializer_list<std::string_view> args) const {
  LogRecord record{level, subsystem_, category_, render(format, args)};
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) sink->write(record);
}

}  // namespace fskit
