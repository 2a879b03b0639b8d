// Relays on one I/O completion port: every relay of a group is pumped by the same few threads, so
// a local user opening connections by the thousand costs sockets and buffers up to a cap, never
// threads.
#include "platform/net/relay_win32.h"

#include <system_error>
#include <utility>

#include "platform/net/caller_win32.h"

namespace halvorn::platform::win32 {
namespace {

constexpr DWORD kChunk = 64 * 1024;
constexpr ULONG_PTR kQuit = 1;  // the completion key that ends a pumping thread

}  // namespace

// One relay's state, changed only under `mu` by whichever pumping thread has a completion of it.
// At most one operation per direction is in flight (a read from `from` or a write to `to`), plus
// the connect before either starts.
struct RelayGroup::Relay {
  enum class Step { kConnect, kRead, kWait, kWrite };
  struct Io {
    OVERLAPPED ov{};
    Relay* relay = nullptr;
    int dir = 0;
    Step step = Step::kConnect;
  };
  struct Direction {
    Stream* from = nullptr;
    Stream* to = nullptr;
    std::unique_ptr<char[]> buf;
    DWORD off = 0;  // of `len` bytes read, those written so far
    DWORD len = 0;
    bool done = false;  // its end was passed on
    Io io;
  };

  std::mutex mu;
  std::unique_ptr<Stream> a, b;
  std::unique_ptr<RelayPortRecord> record;
  SOCKET connecting = INVALID_SOCKET;  // `b`, while it still has to connect to `port`
  uint16_t port = 0;
  Io connect_io;
  Direction dirs[2];
  int pending = 0;        // operations in flight
  bool ending = false;    // no operation starts any more
  bool reset = false;     // aborted by the group: connections are reset, not ended
  bool finished = false;  // over: its streams are closed outside the lock
  std::list<std::shared_ptr<Relay>>::iterator it;
  std::optional<std::string> user;  // counted against this user's share while live

  void Begin() {
    if (connecting == INVALID_SOCKET) return StartPumps();
    connect_io.relay = this;
    if (!BeginConnectLoopback(connecting, port, &connect_io.ov)) return End();
    ++pending;
  }

  void StartPumps() {
    for (int d = 0; d < 2; ++d) {
      Direction& dir = dirs[d];
      dir.from = d == 0 ? a.get() : b.get();
      dir.to = d == 0 ? b.get() : a.get();
      dir.io.relay = this;
      dir.io.dir = d;
      ReadNext(dir);
    }
  }

  void ReadNext(Direction& d) {
    if (ending) return;
    if (d.from->WaitsWithoutBuffer()) return TakeReady(d, false);
    ReadInto(d);
  }

  // A read that waits with its buffer.
  void ReadInto(Direction& d) {
    if (!d.buf) d.buf = std::make_unique<char[]>(kChunk);
    d.io.ov = {};
    d.io.step = Step::kRead;
    if (!d.from->BeginRead(d.buf.get(), kChunk, &d.io.ov)) return End();
    ++pending;
  }

  // Takes what has come; with nothing there, waits for data without a buffer. After a wake that
  // brought nothing (a system that ends zero-byte reads at once) it waits with a buffer instead,
  // rather than spinning.
  void TakeReady(Direction& d, bool woken) {
    if (!d.buf) d.buf = std::make_unique<char[]>(kChunk);
    const long got = d.from->TakeReady(d.buf.get(), kChunk);
    if (got != Stream::kNothingYet) return Received(d, got);
    if (woken) return ReadInto(d);
    d.buf.reset();
    d.io.ov = {};
    d.io.step = Step::kWait;
    if (!d.from->BeginRead(nullptr, 0, &d.io.ov)) return End();
    ++pending;
  }

  void WriteRest(Direction& d) {
    d.io.ov = {};
    d.io.step = Step::kWrite;
    if (!d.to->BeginWrite(d.buf.get() + d.off, d.len - d.off, &d.io.ov)) return End();
    ++pending;
  }

  // Cancels what is in flight; the streams close once nothing is.
  void End() {
    if (ending) return;
    ending = true;
    if (pending == 0) return;
    ::CancelIoEx(a->Handle(), nullptr);
    ::CancelIoEx(b->Handle(), nullptr);
  }

  // Takes a completion; true when the relay is over and the caller is to close it.
  bool OnDone(Io& io, bool ok, DWORD n, DWORD err) {
    --pending;
    if (!ending) {
      switch (io.step) {
        case Step::kConnect:
          Connected(ok);
          break;
        case Step::kRead:
          Received(dirs[io.dir], dirs[io.dir].from->ReadDone(ok, n, err));
          break;
        case Step::kWait:
          if (ok) {
            TakeReady(dirs[io.dir], true);
          } else {
            End();
          }
          break;
        case Step::kWrite:
          WriteDone(dirs[io.dir], ok, n);
          break;
      }
    }
    return Settle();
  }

  void Connected(bool ok) {
    if (!ok) return End();  // `a` closes: no server to relay to
    ConnectLoopbackDone(connecting);
    StartPumps();
  }

  void Received(Direction& d, long got) {
    if (got == Stream::kReadAgain) return ReadNext(d);
    if (got < 0) return End();
    if (got == 0) {
      // The end of one direction, passed on where the other side can half-close; a pipe ends all.
      if (!d.to->CloseSend()) return End();
      d.done = true;
      d.buf.reset();
      return;
    }
    d.off = 0;
    d.len = static_cast<DWORD>(got);
    WriteRest(d);
  }

  void WriteDone(Direction& d, bool ok, DWORD n) {
    if (!ok || n == 0) return End();
    d.off += n;
    if (d.off < d.len) return WriteRest(d);
    ReadNext(d);
  }

  // The group going away: cancels everything and makes the close a reset.
  bool Abort() {
    if (finished) return false;
    reset = true;
    End();
    return Settle();
  }

  // True exactly once: when the relay has ended and nothing of it is in flight any more.
  bool Settle() {
    if (dirs[0].done && dirs[1].done) ending = true;
    if (!ending || pending > 0 || finished) return false;
    finished = true;
    return true;
  }

  // Once finished, by the one thread that finished it.
  void Close() {
    record.reset();  // forgotten before the socket closes: its port may be someone else's next
    if (reset) {
      a->ResetOnClose();
      b->ResetOnClose();
    }
    a.reset();
    b.reset();
  }
};

RelayGroup::RelayGroup(int max_live, int max_per_user)
    : max_live_(max_live), max_per_user_(max_per_user) {}

RelayGroup::~RelayGroup() {
  std::vector<std::shared_ptr<Relay>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    live.assign(live_.begin(), live_.end());
  }
  for (const auto& r : live) {
    bool over = false;
    {
      std::lock_guard<std::mutex> lock(r->mu);
      over = r->Abort();
    }
    if (over) {
      r->Close();
      Finish(*r);
    }
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return live_.empty(); });
  }
  for (size_t i = 0; i < threads_.size(); ++i) {
    ::PostQueuedCompletionStatus(port_.get(), 0, kQuit, nullptr);
  }
  for (auto& t : threads_) t.join();
}

void RelayGroup::Start(std::unique_ptr<Stream> client, uint16_t port,
                       std::optional<Caller> caller) {
  // A full group, or a user's full share, turns the client away before making anything for it.
  if (Live() >= max_live_) return client->ResetOnClose();
  std::optional<std::string> user;
  if (max_per_user_ > 0) {
    user = caller ? caller->account : std::string();
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = per_user_.find(*user);
    if (it != per_user_.end() && it->second >= max_per_user_) return client->ResetOnClose();
  }
  uint16_t local = 0;
  auto s = BoundLoopbackSocket(&local);
  if (!s.ok()) return;  // `client` closes
  auto relay = std::make_shared<Relay>();
  relay->a = std::move(client);
  relay->b = SocketStream(s.value());
  relay->connecting = s.value();
  relay->port = port;
  // Recorded before the connection exists and forgotten before its socket closes, so the server
  // never sees an unrecorded connection of ours nor a later stranger on a recorded port.
  relay->record = std::make_unique<RelayPortRecord>(local, std::move(caller));
  relay->user = std::move(user);
  if (!Admit(relay)) {
    relay->reset = true;
    relay->Close();
  }
}

void RelayGroup::Start(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b) {
  auto relay = std::make_shared<Relay>();
  relay->a = std::move(a);
  relay->b = std::move(b);
  if (!Admit(relay)) {
    relay->reset = true;
    relay->Close();
  }
}

int RelayGroup::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(live_.size());
}

int RelayGroup::Buffers() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& r : live_) {
    std::lock_guard<std::mutex> relay_lock(r->mu);
    for (const auto& d : r->dirs) n += d.buf != nullptr;
  }
  return n;
}

bool RelayGroup::Admit(const std::shared_ptr<Relay>& relay) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ || static_cast<int>(live_.size()) >= max_live_ || !StartThreads()) return false;
    // Checked again here, where the count changes: two connections of one user may race.
    if (relay->user) {
      const auto it = per_user_.find(*relay->user);
      if (it != per_user_.end() && it->second >= max_per_user_) return false;
    }
    // Every operation on both streams reports to our port from now on.
    if (::CreateIoCompletionPort(relay->a->Handle(), port_.get(), 0, 0) == nullptr ||
        ::CreateIoCompletionPort(relay->b->Handle(), port_.get(), 0, 0) == nullptr) {
      return false;
    }
    relay->it = live_.insert(live_.end(), relay);
    if (relay->user) ++per_user_[*relay->user];
  }
  bool over = false;
  {
    std::lock_guard<std::mutex> lock(relay->mu);
    relay->Begin();
    over = relay->Settle();
  }
  if (over) {
    relay->Close();
    Finish(*relay);
  }
  return true;
}

bool RelayGroup::StartThreads() {
  if (!threads_.empty()) return true;
  port_.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, kRelayThreads));
  if (!port_.valid()) return false;
  try {
    while (threads_.size() < kRelayThreads) threads_.emplace_back([this] { Pump(); });
  } catch (const std::system_error&) {
    // Fewer threads pump the same relays, only slower.
  }
  return !threads_.empty();
}

void RelayGroup::Pump() {
  for (;;) {
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &n, &key, &ov, INFINITE);
    if (ov == nullptr) {
      if (!ok || key == kQuit) return;
      continue;
    }
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    auto* io = CONTAINING_RECORD(ov, Relay::Io, ov);
    Relay& relay = *io->relay;
    bool over = false;
    {
      std::lock_guard<std::mutex> lock(relay.mu);
      over = relay.OnDone(*io, ok != FALSE, n, err);
    }
    if (over) {
      relay.Close();
      Finish(relay);
    }
  }
}

void RelayGroup::Finish(Relay& relay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (relay.user) {
    const auto it = per_user_.find(*relay.user);
    if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
  }
  live_.erase(relay.it);  // may destroy `relay`
  cv_.notify_all();       // under the lock: the group may be destroyed as soon as it is released
}

}  // namespace halvorn::platform::win32
