#include "rpc/dispatch.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <memory>

#include "rpc/status_bound.h"

namespace halvorn::rpc {
namespace {

grpc::Status GaveUp(const CallContext& ctx) {
  const auto err = ctx.Err();
  const bool expired = err && err->Text() == DeadlineExceededError().Text();
  return grpc::Status(expired ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                      err ? err->Text() : CanceledError().Text());
}

// One call from its arrival to its answer; it deletes itself once gRPC is done with it.
template <class Req, class Resp>
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  using Operation = std::function<grpc::Status(CallContext&, const Req&, Resp*)>;

  UnaryCall(grpc::CallbackServerContext* sc, grpc::ByteBuffer* out, CallAdmission* admission,
            WorkerPool* workers, const Operation* op, bool may_block)
      : ctx_(sc),
        out_(out),
        admission_(admission),
        workers_(workers),
        op_(op),
        may_block_(may_block) {}

  // On gRPC's thread: answered at once, or started now or later.
  void Enter(const grpc::ByteBuffer& in) {
    grpc::ByteBuffer body(in);
    if (auto st = grpc::SerializationTraits<Req>::Deserialize(&body, &req_); !st.ok()) {
      return Finish(st);
    }
    entering_.store(true, std::memory_order_relaxed);
    auto answer = admission_->Enter(
        ctx_, [this] { Start(); }, &ticket_);
    entering_.store(false, std::memory_order_relaxed);
    if (answer) Finish(BoundStatusText(*answer));
  }

  void OnCancel() override {
    // A call still in line is answered here; a running one ends through its context.
    if (admission_->Withdraw(ctx_, ticket_)) Finish(GaveUp(ctx_));
  }

  void OnDone() override { delete this; }

 private:
  // An operation that cannot block and may start at once is answered right here, on gRPC's
  // thread: handing it to a worker would cost more than running it. One that waited for its turn
  // is started by another call's end, which should not run it as well.
  void Start() {
    if (!may_block_ && entering_.load(std::memory_order_relaxed)) return Run();
    workers_->Post([this] { Run(); });
  }

  void Run() {
    grpc::Status st = (*op_)(ctx_, req_, &resp_);
    admission_->Done(ctx_);
    if (st.ok()) {
      bool own = false;
      st = grpc::SerializationTraits<Resp>::Serialize(resp_, out_, &own);
    }
    // Bounded here, outside every interceptor: the call log and the audit trail keep the whole
    // text.
    Finish(BoundStatusText(st));
  }

  CallContext ctx_;
  grpc::ByteBuffer* out_;
  CallAdmission* admission_;
  WorkerPool* workers_;
  const Operation* op_;
  const bool may_block_;
  std::atomic<bool> entering_{false};
  Req req_;
  Resp resp_;
  CallAdmission::Ticket ticket_ = 0;
};

// The method's index in the service, as the generated base registered it.
int IndexOf(const char* method) {
  return pb::GetNessusAgentUuidRequest::descriptor()
      ->file()
      ->FindServiceByName("WindowsPrivilegedHelperService")
      ->FindMethodByName(method)
      ->index();
}

}  // namespace

ServiceDispatch::ServiceDispatch(WindowsPrivilegedHelperServiceServer* impl,
                                 UnaryInterceptor interceptor, CallAdmission* admission,
                                 WorkerPool* workers)
    : impl_(impl), interceptor_(std::move(interceptor)), admission_(admission), workers_(workers) {
#define HALVORN_SERVE(M) Serve(#M, &WindowsPrivilegedHelperServiceServer::M);
  HALVORN_WINDOWS_METHODS(HALVORN_SERVE)
#undef HALVORN_SERVE
}

template <class Req, class Resp>
void ServiceDispatch::Serve(const char* method,
                            grpc::Status (WindowsPrivilegedHelperServiceServer::*op)(CallContext&,
                                                                                     const Req&,
                                                                                     Resp*)) {
  using Call = UnaryCall<Req, Resp>;
  WindowsPrivilegedHelperServiceServer* impl = impl_;
  // Made once per method and kept for the service's life: a call only points at it.
  std::shared_ptr<const typename Call::Operation> run;
  if (!interceptor_) {
    run = std::make_shared<const typename Call::Operation>(
        [impl, op](CallContext& ctx, const Req& req, Resp* resp) {
          return (impl->*op)(ctx, req, resp);
        });
  } else {
    const UnaryHandler last = [impl, op](CallContext& c, const Message& r, Message* out) {
      return (impl->*op)(c, static_cast<const Req&>(r), static_cast<Resp*>(out));
    };
    run = std::make_shared<const typename Call::Operation>(
        [impl, last, full_method = FullMethodName(method), interceptor = &interceptor_](
            CallContext& ctx, const Req& req, Resp* resp) {
          return (*interceptor)(ctx, req, UnaryServerInfo{impl, full_method}, last, resp);
        });
  }
  MarkMethodRawCallback(
      IndexOf(method),
      new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
          [admission = admission_, workers = workers_, run, may_block = impl->MayBlock(method)](
              grpc::CallbackServerContext* sc, const grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
            auto* call = new Call(sc, out, admission, workers, run.get(), may_block);
            call->Enter(*in);
            return call;
          }));
}

}  // namespace halvorn::rpc
