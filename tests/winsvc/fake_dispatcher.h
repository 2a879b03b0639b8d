#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/service/service_control.h"

namespace halvorn::winsvc::fakes {

using platform::ServiceStatus;

// Plays the service manager for one Execute: queues change requests, takes every status record
// (recording it) and keeps the Execute result.
class FakeDispatcher {
 public:
  explicit FakeDispatcher(platform::ServiceHandler& h) {
    taker_ = std::thread([this] {
      while (auto s = statuses_.Receive()) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(*s);
        cv_.notify_all();
      }
    });
    exit_ = std::async(std::launch::async, [this, &h] {
      auto e = h.Execute({"halvorn-pm"}, requests_, statuses_);
      returned_ = true;
      return e;
    });
  }

  ~FakeDispatcher() {
    if (exit_.valid()) exit_.wait();
    StopTaking();
  }

  // Waits until `n` records were taken; answers whether that happened in time.
  bool WaitRecords(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }

  std::vector<ServiceStatus> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  void Control(uint32_t cmd, ServiceStatus current = {}) {
    platform::ChangeRequest r;
    r.cmd = cmd;
    r.current_status = current;
    ASSERT_TRUE(requests_.Send(r));
  }

  bool Returned() const { return returned_; }

  platform::ServiceExit Exit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    EXPECT_EQ(exit_.wait_for(timeout), std::future_status::ready) << "Execute did not return";
    const auto e = exit_.get();
    StopTaking();  // every record Execute sent is now in Records()
    return e;
  }

 private:
  void StopTaking() {
    statuses_.Close();
    if (taker_.joinable()) taker_.join();
  }

  platform::ChangeRequests requests_{16};
  platform::StatusRecords statuses_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> seen_;
  std::atomic<bool> returned_{false};
  std::thread taker_;
  std::future<platform::ServiceExit> exit_;
};

// The structured log of the test process, captured. It is installed once: the logger keeps every
// handler it was given.
class StructuredLog {
 public:
  static StructuredLog& Get() {
    static StructuredLog* log = new StructuredLog;
    return *log;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  StructuredLog() {
    logger::InitWithSink(false, [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += l;
    });
  }
  std::mutex mu_;
  std::string text_;
};

// Captures the plain log for the duration of a test.
class PlainCapture {
 public:
  PlainCapture() {
    StructuredLog::Get();
    logger::SetPlainWriter([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    logger::SetEventWriter([this](const platform::EventMessage& m, std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::to_string(m.code) + " " + std::to_string(m.type) + " " +
                        std::string(text));
    });
  }
  ~PlainCapture() {
    logger::SetEventWriter({});
    logger::RestorePlainWriter();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The service messages, each "<code> <type> <text>".
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

inline ServiceStatus Status(uint32_t state, uint32_t accepts) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

inline const ServiceStatus kStarting = Status(2, 0);
// Accepting stop, shutdown and preshutdown.
inline const ServiceStatus kRunning = Status(4, 0x105);
// Stop-pending with checkpoint `cp` and a wait hint of 3 s.
inline ServiceStatus Stopping(uint32_t cp) {
  return ServiceStatus{3, 0, cp, 3000, 0, 0, 0};
}
inline const ServiceStatus kStopping = Stopping(1);

// `records` are `head` followed by stop-pending records whose checkpoints count up from 1: a stop
// that takes longer reports more of them.
inline void ExpectStopRecords(const std::vector<ServiceStatus>& records,
                              const std::vector<ServiceStatus>& head) {
  ASSERT_GT(records.size(), head.size()) << "no stop-pending record";
  EXPECT_EQ(std::vector<ServiceStatus>(records.begin(), records.begin() + head.size()), head);
  for (size_t i = head.size(); i < records.size(); ++i) {
    EXPECT_EQ(records[i], Stopping(static_cast<uint32_t>(i - head.size() + 1))) << "record " << i;
  }
}

}  // namespace halvorn::winsvc::fakes

namespace halvorn::platform {
inline void PrintTo(const ServiceStatus& s, std::ostream* os) {
  *os << "{state " << s.state << ", accepts " << s.accepts << ", cp " << s.check_point << ", hint "
      << s.wait_hint << ", pid " << s.process_id << ", win32 " << s.win32_exit_code << ", specific "
      << s.service_specific_exit_code << "}";
}
}  // namespace halvorn::platform
