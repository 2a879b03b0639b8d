#include <grpc/grpc.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/version.h"
#include "common/worker_pool.h"
#include "logger/logger.h"
#include "platform/memory.h"
#include "platform/net/caller.h"
#include "platform/net/descriptors.h"
#include "rpc/dispatch.h"
#include "rpc/service.h"
#include "server/call_limit.h"
#include "server/server.h"
#include "server/server_entry.h"

namespace halvorn::server {
namespace {

constexpr int kMaxRequestBytes = 4 * 1024 * 1024;
// Clients may keep an idle connection alive with pings every 10 s (grpc-java's smallest keepalive
// time), with or without calls in flight; gRPC's defaults send such a client GOAWAY
// "too_many_pings" after its third ping. Pings closer together than this still count as abuse.
constexpr int kMinClientPingIntervalMs = 5000;
// How often memory freed by closed connections and ended calls goes back to the system.
constexpr std::chrono::seconds kReturnMemoryEvery{2};

// Everything the shutdown watcher needs; shared because the watcher may outlive Serve when every
// listener failed on its own while the context is still live.
struct ServeState {
  std::shared_ptr<const Context> ctx;
  Service service;
  ListenerList listeners;
  platform::ConnectionHost host;
  // Outlive the server, whose stop waits for every call to be answered.
  SharedAdmission admission;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<rpc::ServiceDispatch> dispatch;
  std::unique_ptr<grpc::Server> server;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
};

void WatchForShutdown(const std::shared_ptr<ServeState>& s) {
  while (!s->ctx->WaitFor(kReturnMemoryEvery)) {
    platform::ForgetClosedConnections();
    platform::ReturnFreedMemory();
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stopping = true;
  }
  logger::Info("shutting down");
  // Probes see the stop coming before the endpoints go.
  if (auto* health = s->server->GetHealthCheckService()) health->Shutdown();
  s->host.Detach();
  for (const auto& l : s->listeners) l->Close();
  s->server->Shutdown();  // no deadline: running calls finish and their answers are delivered
  // Every call is answered; its worker may still be on its way out of the answer. Joined here, so
  // that nothing of the dispatch runs once the server and the dispatch go.
  s->workers.reset();
  s->host.CloseAll();  // what a client still holds open must not keep the endpoint busy
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stopped = true;
  }
  s->cv.notify_all();
}

void ServeOne(const std::shared_ptr<ServeState>& s, platform::Listener& l) {
  MaybeError err;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->stopping) err = Error("grpc: the server has been stopped");
  }
  if (!err) err = l.Serve(s->host);
  if (err) {
    logger::Info("listener stopped", "addr", l.Addr(), "err", *err);
    return;
  }
  // Closed by the graceful stop: return once it is complete.
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->stopped; });
}

}  // namespace

MaybeError Serve(std::shared_ptr<const Context> ctx, const Listeners& listeners, Service service) {
  platform::RaiseDescriptorLimit();
  auto s = std::make_shared<ServeState>();
  s->ctx = std::move(ctx);
  s->service = std::move(service);
  s->listeners = listeners.list;
  // The shares never start more operations at once than the pool has threads.
  s->workers = std::make_unique<WorkerPool>(CallLimits().max_running);
  s->dispatch = std::make_unique<rpc::ServiceDispatch>(
      s->service.impl.get(), s->service.interceptor, &s->admission, s->workers.get());

  // The standard grpc.health.v1.Health service, beside ours but outside its interceptors: a probe
  // is neither guarded by policy nor logged as a call.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinClientPingIntervalMs);
  builder.RegisterService(s->dispatch.get());
  int loopback_port = 0;
  if (const auto addr = platform::ConnectionHost::LoopbackListenAddr(); !addr.empty()) {
    builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &loopback_port);
  }
  s->server = builder.BuildAndStart();
  if (s->server == nullptr) return Error("grpc: failed to start server");
  s->host.Attach(EntryOf(s->server.get(), loopback_port));
  if (auto* health = s->server->GetHealthCheckService()) {
    health->SetServingStatus("", true);
    health->SetServingStatus(rpc::ServiceFullName(), true);
  }

  std::thread watcher([s] { WatchForShutdown(s); });

  logger::Info("halvorn-pm listening", "addr", listeners.addr, "version", std::string(Version()));

  std::vector<std::thread> serving;
  serving.reserve(s->listeners.size());
  for (const auto& l : s->listeners) serving.emplace_back([s, l] { ServeOne(s, *l); });
  for (auto& t : serving) t.join();
  if (listeners.cleanup) listeners.cleanup();

  if (s->ctx->Done()) {
    watcher.join();
  } else {
    watcher.detach();  // every listener failed on its own; it still stops the server later
  }
  return std::nullopt;
}

}  // namespace halvorn::server
