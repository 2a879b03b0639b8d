// Reads an event log back through the event-log reading calls, for the Linux-side Wine
// tests of the audit trail. Prints, one line each, in UTF-8:
//   open ok | open error=<code>                     OpenEventLogW
//   records <n> | records error=<code>              GetNumberOfEventLogRecords
//   event id=<id> type=<type> text=<first string>   each record of SOURCE, newest first
//   read end error=<code>                           why ReadEventLogW stopped (38: the end)
//   event_log_read.exe LOG SOURCE   (exit status 0 once the log could be asked at all)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void PrintRecord(const EVENTLOGRECORD& r) {
  const auto* base = reinterpret_cast<const BYTE*>(&r);
  const auto* strings = reinterpret_cast<const wchar_t*>(base + r.StringOffset);
  std::printf("event id=%lu type=%u text=%s\n", static_cast<unsigned long>(r.EventID & 0xFFFF),
              r.EventType, r.NumStrings > 0 ? Utf8(strings).c_str() : "");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: event_log_read.exe LOG SOURCE\n");
    return 2;
  }
  const std::wstring source = argv[2];
  HANDLE log = ::OpenEventLogW(nullptr, argv[1]);
  if (log == nullptr) {
    std::printf("open error=%lu\n", ::GetLastError());
    return 1;
  }
  std::printf("open ok\n");
  DWORD count = 0;
  if (::GetNumberOfEventLogRecords(log, &count)) {
    std::printf("records %lu\n", count);
  } else {
    std::printf("records error=%lu\n", ::GetLastError());
  }
  std::vector<BYTE> buf(64 * 1024);
  for (;;) {
    DWORD read = 0;
    DWORD needed = 0;
    if (!::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &read, &needed)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_INSUFFICIENT_BUFFER && needed > buf.size()) {
        buf.resize(needed);
        continue;
      }
      std::printf("read end error=%lu\n", err);
      break;
    }
    for (DWORD at = 0; at < read;) {
      const auto* r = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + at);
      if (r->Length == 0) break;
      const auto* name = reinterpret_cast<const wchar_t*>(r + 1);
      if (source == name) PrintRecord(*r);
      at += r->Length;
    }
  }
  ::CloseEventLog(log);
  return 0;
}
