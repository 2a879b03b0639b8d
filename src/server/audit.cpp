#include "server/audit.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <array>
#include <string_view>

#include "common/strings.h"
#include "logger/logger.h"
#include "server/call_caller.h"
#include "server/status_text.h"

// <windows.h>, reached through the gRPC headers on Windows, makes GetMessage a macro.
#undef GetMessage

namespace halvorn::server {
namespace {

namespace gp = google::protobuf;

constexpr size_t kQueueLimit = 1024;
// How long the writer lets records gather once it is woken.
constexpr std::chrono::milliseconds kGatherFor{1};
constexpr char kSource[] = "halvorn-pm";

// What an administrator looks for afterwards: which files and names a call was about. Passwords,
// keys, profile contents and WireGuard configurations are never among them.
constexpr std::array<std::string_view, 10> kAuditedFields = {
    "root_cert_file", "intermediate_cert_file",
    "pfx_file",       "msi_file",
    "profile_file",   "eapuserdata_file",
    "tungroup",       "name",
    "serial",         "interfaces"};

bool Audited(std::string_view field) {
  for (const auto f : kAuditedFields) {
    if (f == field) return true;
  }
  return false;
}

void AppendFields(const gp::Message& m, std::string& out) {
  const gp::Reflection* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      AppendFields(r->GetMessage(m, f), out);
      continue;
    }
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING || !Audited(f->name())) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        out += " " + f->name() + "=" + Quote(r->GetRepeatedString(m, f, i));
      }
    } else {
      out += " " + f->name() + "=" + Quote(r->GetString(m, f));
    }
  }
}

}  // namespace

std::string AuditText(const std::string& caller, const std::string& method,
                      const grpc::Status& outcome, const gp::Message& req) {
  std::string out = "caller=" + Quote(caller) + " method=" + method;
  out += " outcome=" + (outcome.ok() ? std::string("ok") : Quote(StatusErrorText(outcome)));
  AppendFields(req, out);
  return out;
}

AuditTrail::AuditTrail(OpenSource open) : open_(std::move(open)) {
  writer_ = std::thread([this] { Run(); });
}

AuditTrail::~AuditTrail() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void AuditTrail::Record(bool ok, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < kQueueLimit) {
      // A queue already holding records has woken the writer, which takes all of them.
      const bool wake = queue_.empty();
      queue_.push_back({ok, std::move(text)});
      if (wake) cv_.notify_one();
      return;
    }
  }
  // Once: a flood of calls must not turn into a flood of warnings.
  if (!drop_warned_.exchange(true)) {
    logger::Warn("audit records dropped: the event log falls behind");
  }
}

void AuditTrail::WarnOnce(const std::string& what, const Error& err) {
  if (warned_) return;
  warned_ = true;
  logger::Warn(what, "err", err);
}

void AuditTrail::Run() {
  std::deque<Entry> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Under a stream of calls, records gathered for a moment cost one wake of this thread
      // instead of one each.
      cv_.wait_for(lock, kGatherFor, [&] { return done_; });
      batch.swap(queue_);
    }
    for (; !batch.empty(); batch.pop_front()) Write(batch.front());
  }
}

void AuditTrail::Write(const Entry& e) {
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
  const auto type = e.ok ? platform::kEventInformation : platform::kEventWarning;
  if (auto err = source_->Report(type, 0, e.ok ? kAuditOkEvent : kAuditRefusedEvent, e.text)) {
    WarnOnce("audit record not written", *err);
  }
}

rpc::UnaryInterceptor AuditInterceptor(std::shared_ptr<AuditTrail> trail) {
  return [trail = std::move(trail)](rpc::CallContext& ctx, const rpc::Message& req,
                                    const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next,
                                    rpc::Message* resp) {
    grpc::Status st = next(ctx, req, resp);
    trail->Record(st.ok(), AuditText(CallerText(ctx), info.full_method, st, req));
    return st;
  };
}

std::shared_ptr<AuditTrail> EventLogAuditTrail() {
  return std::make_shared<AuditTrail>([] { return platform::OpenEventSource(kSource); });
}

}  // namespace halvorn::server
