/*
 * Turns calls into audit records and writes them from a background thread. The interceptor builds
 * an event from the request and the outcome and hands it to Record, which only queues it; the
 * writer thread swaps out the whole queue and reports the events in order. The mutex guards the
 * queue and the stop flag, while the event source and its warning state belong to the writer
 * thread alone and need no lock.
 */
#include "server/audit.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <array>
#include <string_view>

#include "common/strings.h"
#include "logger/logger.h"
#include "rpc/service.h"
#include "server/call_caller.h"
#include "server/status_text.h"

// <windows.h>, reached through the gRPC headers on Windows, makes GetMessage a macro.
#undef GetMessage

namespace halvorn::server {
namespace {

namespace gp = google::protobuf;

// Counts queued records only: the batch being written has already left the queue, so up to 1024
// more may be in memory beside it.
constexpr size_t kQueueLimit = 1024;
// How long the writer lets records gather once it is woken.
constexpr std::chrono::milliseconds kGatherFor{1};

// What an administrator looks for afterwards: which files and names a call was about. Passwords,
// keys, profile contents and WireGuard configurations are never among them.
constexpr std::array<std::string_view, 10> kAuditedFields = {
    "root_cert_file", "intermediate_cert_file",
    "pfx_file",       "msi_file",
    "profile_file",   "eapuserdata_file",
    "tungroup",       "name",
    "serial",         "interfaces"};

// Matches the field's bare name, whichever message it sits in, so a new request field stays out of
// the records until it is added to the list.
bool Audited(std::string_view field) {
  for (const auto f : kAuditedFields) {
    if (f == field) return true;
  }
  return false;
}

// A value of a "field=value" list: bare where that reads unambiguously, else quoted.
std::string Value(std::string_view v) {
  // An empty value is quoted, so that it shows as empty. "eth0" stays bare, while "Wired LAN" is
  // quoted for its blank.
  bool bare = !v.empty();
  for (const char c : v) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would pass the test
    // for blanks and control characters without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) bare = false;
  }
  return bare ? std::string(v) : Quote(v);
}

bool IsPath(std::string_view field) {
  return field.ends_with("_file");
}

void Append(std::string& out, const std::string& field, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += field + "=" + Value(value);
}

// Walks the request by reflection and sorts the audited fields into two lists. Fields of nested
// messages land in the same lists, without their parent's name.
void AppendFields(const gp::Message& m, std::string& paths, std::string& names) {
  const gp::Reflection* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // Yields only the fields that are set, so an absent one leaves no "field=" behind.
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    // Repeated messages are not descended into; the type test below drops them.
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      AppendFields(r->GetMessage(m, f), paths, names);
      continue;
    }
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING || !Audited(f->name())) continue;
    std::string& out = IsPath(f->name()) ? paths : names;
    if (f->is_repeated()) {
      // Each element gets its own entry: two interfaces give "interfaces=a interfaces=b".
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        Append(out, f->name(), r->GetRepeatedString(m, f, i));
      }
    } else {
      Append(out, f->name(), r->GetString(m, f));
    }
  }
}

}  // namespace

platform::Event AuditEvent(const platform::EventMessage& m, const rpc::CallContext& ctx,
                           const std::string& method, const std::string& outcome,
                           const gp::Message& req) {
  std::string paths;
  std::string names;
  AppendFields(req, paths, names);
  const Caller* caller = ctx.caller();
  // The last two strings carry field names in their own text, hence the empty labels.
  platform::Event e{m,
                    {{"caller", CallerText(ctx)},
                     {"method", method},
                     {"outcome", outcome},
                     {"", std::move(paths)},
                     {"", std::move(names)}},
                    caller != nullptr ? caller->account : std::string()};
  return e;
}

bool ChangesMachine(const std::string& full_method) {
  // Built on the first call; FullMethodName aborts on a name the contract lacks, so a misspelt
  // entry shows at once.
  static const std::array<std::string, 7> kChanging = {
      rpc::FullMethodName("InstallNessusAgent"),
      rpc::FullMethodName("InstallSamAgent"),
      rpc::FullMethodName("InstallCiscoSecureClient"),
      rpc::FullMethodName("ImportRootCertificates"),
      rpc::FullMethodName("ImportMachineCertificate"),
      rpc::FullMethodName("InstallLanProfile"),
      rpc::FullMethodName("InstallVpnProfile")};
  for (const auto& m : kChanging) {
    if (m == full_method) return true;
  }
  return false;
}

AuditTrail::AuditTrail(OpenSource open) : open_(std::move(open)) {
  // Started in the body, when every member the thread uses has been initialised.
  writer_ = std::thread([this] { Run(); });
}

AuditTrail::~AuditTrail() {
  {
    // Set under the lock: otherwise the writer could test the flag, miss the notification and
    // sleep on while join waits for it.
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

// Called from many threads at once; it holds the lock only to queue the event and never waits for
// the event log.
void AuditTrail::Record(platform::Event event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < kQueueLimit) {
      // A queue already holding records has woken the writer, which takes all of them.
      const bool wake = queue_.empty();
      queue_.push_back(std::move(event));
      if (wake) cv_.notify_one();
      return;
    }
  }
  // Once: a flood of calls must not turn into a flood of warnings.
  if (!drop_warned_.exchange(true)) {
    logger::Warn("audit records dropped: the event log falls behind");
    logger::ServiceEvent(platform::kMsgAuditDropped,
                         "audit records dropped: the event log falls behind");
  }
}

void AuditTrail::WarnOnce(const std::string& what, const Error& err) {
  // One flag serves both failures: after a warning about opening or writing, later ones are
  // silent.
  if (warned_) return;
  warned_ = true;
  logger::Warn(what, "err", err);
}

void AuditTrail::Run() {
  std::deque<platform::Event> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      // Empty after the wait means that the trail is closing. Records still queued at that point
      // are written first, and the loop then ends here.
      if (queue_.empty()) return;
      // Under a stream of calls, records gathered for a moment cost one wake of this thread
      // instead of one each.
      cv_.wait_for(lock, kGatherFor, [&] { return done_; });
      // Leaves the queue empty, so the next Record wakes the writer again, and lets the slow
      // writes below run without the lock.
      batch.swap(queue_);
    }
    for (; !batch.empty(); batch.pop_front()) Write(batch.front());
  }
}

void AuditTrail::Write(const platform::Event& e) {
  // The source is opened at the first record, on the writer's thread, and only once; if that
  // fails, this and all later records are discarded here.
  if (!tried_) {
    tried_ = true;
    auto opened = open_();
    if (opened.ok()) {
      source_ = std::move(opened.value());
    } else {
      WarnOnce("audit trail not written", opened.error());
    }
  }
  if (!source_) return;
  if (auto err = source_->Report(e)) WarnOnce("audit record not written", *err);
}

rpc::UnaryInterceptor AuditInterceptor(std::shared_ptr<AuditTrail> trail) {
  return [trail = std::move(trail)](rpc::CallContext& ctx, const rpc::Message& req,
                                    const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next,
                                    rpc::Message* resp) {
    const std::string& method = info.full_method;
    // A failed InstallVpnProfile leaves two records, "started" and the error's text;
    // StatusWireguard leaves only the one written after the call.
    if (ChangesMachine(method)) {
      trail->Record(AuditEvent(platform::kMsgCallStarted, ctx, method, "started", req));
    }
    grpc::Status st = next(ctx, req, resp);
    trail->Record(
        st.ok() ? AuditEvent(platform::kMsgCallOk, ctx, method, "ok", req)
                : AuditEvent(platform::kMsgCallRefused, ctx, method, StatusErrorText(st), req));
    return st;
  };
}

std::shared_ptr<AuditTrail> EventLogAuditTrail() {
  return std::make_shared<AuditTrail>(
      [] { return platform::OpenEventSource(platform::kAuditSource); });
}

}  // namespace halvorn::server
