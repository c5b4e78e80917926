/*
 * Runs a Proton container on a thread of its own and offers blocking calls on top of it. Most
 * calls post a job to the container's work queue, which starts the operation and files a OneShot
 * in the handler's tables; a later Proton callback sets that OneShot and wakes the caller, unless
 * its context ends first. Send takes a shorter way, through the work queue of the connection
 * itself. When a transport ends, the connection's sessions and links are torn down with it and
 * their waiting callers get the reason. The constructor returns once the container has started or
 * failed, and Shutdown stops it and joins the thread.
 */
#include "modules/qoamqp/proton_bridge.h"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/link.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/condition.h>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source_options.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include "modules/qoamqp/qoamqp.h"

namespace qoamqp::detail {

namespace {

using util::Error;
using IdResult = std::pair<uint64_t, Error>;
using RecvResult = std::pair<MessagePtr, Error>;

// Returned when a job can no longer be posted; its text is also the reason given to those still
// waiting when the container ends.
const Error ErrStopped = Error::New("amqp client stopped");

// The C API is needed for two things the C++ API hides: the reject condition of a
// delivery and the sender settle mode the peer stated.
struct TrackerAccess : proton::tracker {
  // Proton keeps pn_object protected, so a derived copy of the handle is made to reach it. Both
  // copies refer to the same C object.
  explicit TrackerAccess(const proton::tracker& t) : proton::tracker(t) {}
  pn_delivery_t* raw() const { return pn_object(); }
};
struct SenderAccess : proton::sender {
  explicit SenderAccess(const proton::sender& s) : proton::sender(s) {}
  pn_link_t* raw() const { return pn_object(); }
};

// Gives "name: description", for example "amqp:not-found: no such queue", or whichever of the two
// is present. The general text is used when no condition is set or both parts are empty.
Error RejectError(const proton::tracker& t) {
  pn_delivery_t* d = TrackerAccess(t).raw();
  pn_condition_t* c = d ? pn_disposition_condition(pn_delivery_remote(d)) : nullptr;
  if (c && pn_condition_is_set(c)) {
    const char* name = pn_condition_get_name(c);
    const char* desc = pn_condition_get_description(c);
    std::string text = name ? name : "";
    if (desc && *desc) text += text.empty() ? std::string(desc) : ": " + std::string(desc);
    if (!text.empty()) return Error::New(text);
  }
  return Error::New("the peer rejected the message without specifying an error");
}

// Jobs run on the container's queue, outside any connection's own turn; without a wake the
// frames they produce would wait for the connection's next event.
void Flush(const proton::connection& c) {
  if (c) c.wake();
}

std::string ConditionText(const proton::error_condition& e, const char* fallback) {
  return e ? e.what() : std::string(fallback);
}

// Turns an error into the result type of the call at hand, so that Await can be written once for
// all of them. Ids start at 1, so the 0 in a failed IdResult matches no entry.
template <typename T>
T Failure(const Error& e);
template <>
Error Failure<Error>(const Error& e) {
  return e;
}
template <>
IdResult Failure<IdResult>(const Error& e) {
  return {0, e};
}
template <>
RecvResult Failure<RecvResult>(const Error& e) {
  return {nullptr, e};
}

}  // namespace

// One awaited send: the encoded message, and its outcome, set once by whoever comes first.
struct SendOp {
  std::vector<char> bytes;
  util::OneShot<Error> outcome;
  // Set on the container thread and read by later senders to tidy handed_over. Relaxed order is
  // enough: no other data is read on the strength of it, and a stale false just keeps the entry a
  // little longer.
  std::atomic<bool> started{false};
  pn_delivery_t* delivery = nullptr;  // the client's thread only
};

// Holds the container and the tables behind the bridge's ids. A callback gets a Proton handle,
// finds the id in the reverse map and then the entry whose OneShot it sets. Both maps must change
// together: the lookups use operator[] on the id, so a leftover reverse entry would silently
// create an empty record.
class ProtonBridge::Handler : public proton::messaging_handler {
 public:
  explicit Handler(std::function<void(uint64_t)> lost) : container(*this), connection_lost(std::move(lost)) {
    // By default run() returns once no connection or listener is left, which would end the thread
    // between two dials.
    container.auto_stop(false);
  }

  proton::container container;
  // Called on the container thread. It must not wait for a bridge call that posts a job, since
  // that job could not run until the callback returns.
  std::function<void(uint64_t)> connection_lost;
  std::unique_ptr<proton::work_queue> wq;
  // True from on_container_start, or false if run() ended without getting that far. The bridge's
  // constructor waits for it.
  util::OneShot<bool> started;

  // An open or close that nobody awaits yet is a fresh OneShot: setting it is harmless.
  struct Conn {
    proton::connection c;
    util::OneShot<IdResult> open;
    util::OneShot<Error> close;
  };
  struct Sess {
    uint64_t conn = 0;
    proton::session s;
    util::OneShot<IdResult> open;
    util::OneShot<Error> close;
  };
  struct Link {
    uint64_t conn = 0;
    uint64_t session = 0;
    bool is_sender = true;
    proton::sender snd;
    proton::receiver rcv;
    util::OneShot<IdResult> open;
    util::OneShot<Error> close;
    // A failed link stays in the table with its reason until it is erased, so calls made in
    // between can report why it failed.
    bool closed = false;
    // Shared with the LinkHandle, so its holder can see the end of the link without a job on the
    // container thread.
    std::shared_ptr<std::atomic<bool>> ended;
    std::string reason;
    uint64_t next_tag = 0;
    std::vector<std::shared_ptr<SendOp>> pending;  // awaiting the peer's outcome, usually one
    // Messages that came while no Receive was waiting, oldest first.
    std::deque<std::pair<MessagePtr, proton::delivery>> inbox;
    std::deque<util::OneShot<RecvResult>> waiters;
    // Messages handed to callers, with the deliveries Accept needs. The pointer is weak so that
    // the table does not keep a message alive after the caller lets it go; on_message clears out
    // such entries.
    std::vector<std::pair<std::weak_ptr<proton::message>, proton::delivery>> unsettled;
  };

  // A connection's own work queue runs its jobs in the connection's turn and writes what they
  // produce at the end of it, with one wake-up. Callers reach it under queues_mu, which the
  // connection's end also takes before the queue goes; sends handed over but not yet started
  // are failed then, since the client drops jobs that arrive while a transport closes.
  struct Queue {
    // Not owned: it belongs to the connection, and EraseConn takes this entry out under queues_mu.
    proton::work_queue* wq = nullptr;
    std::vector<std::shared_ptr<SendOp>> handed_over;
  };
  std::mutex queues_mu;
  std::map<uint64_t, Queue> queues;

  // Touched only on the container thread.
  uint64_t next_id = 1;
  // Connections, sessions and links draw their ids from the one counter above, so an id is not
  // shared between the tables.
  std::map<uint64_t, Conn> conns;
  std::map<proton::connection, uint64_t> conn_ids;
  std::map<uint64_t, Sess> sessions;
  std::map<proton::session, uint64_t> session_ids;
  std::map<uint64_t, Link> links;
  std::map<proton::link, uint64_t> link_ids;

  Conn* FindConn(const proton::connection& c) {
    auto it = conn_ids.find(c);
    return it == conn_ids.end() ? nullptr : &conns[it->second];
  }
  Link* FindLink(const proton::link& l) {
    auto it = link_ids.find(l);
    return it == link_ids.end() ? nullptr : &links[it->second];
  }

  // Fails everything waiting on the link but leaves its entry in place. The ended flag is raised
  // before any waiter is woken, so a caller that gets the error also finds the flag set. The first
  // reason wins: after a link error, the "amqp link closed" that EraseLink passes changes nothing.
  void FailLink(Link& l, const std::string& reason) {
    l.closed = true;
    if (l.ended) l.ended->store(true, std::memory_order_release);
    if (l.reason.empty()) l.reason = reason;
    Error e = Error::New(l.reason);
    l.open.Set({0, e});
    for (auto& op : l.pending) op->outcome.Set(e);
    l.pending.clear();
    for (auto& w : l.waiters) w.Set({nullptr, e});
    l.waiters.clear();
  }

  void EraseLink(uint64_t id) {
    auto it = links.find(id);
    if (it == links.end()) return;
    FailLink(it->second, "amqp link closed");
    // Whoever waits in CloseLink gets success, whatever the link ended with. An open or close
    // already answered keeps its first value.
    it->second.close.Set({});
    if (it->second.is_sender) {
      // The reverse entry goes first, while the record still holds the handle that is its key.
      link_ids.erase(proton::link(it->second.snd));
    } else {
      link_ids.erase(proton::link(it->second.rcv));
    }
    links.erase(it);
  }

  void EraseSession(uint64_t id, const std::string& reason) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    // Ids are gathered first because EraseLink removes from links, which must not happen while the
    // loop walks it.
    std::vector<uint64_t> ls;
    for (auto& [lid, l] : links) {
      if (l.session == id) {
        // Failed here with the session's reason, before EraseLink can put its general text in.
        FailLink(l, reason);
        ls.push_back(lid);
      }
    }
    for (auto lid : ls) EraseLink(lid);
    it->second.open.Set({0, Error::New(reason)});
    it->second.close.Set({});
    session_ids.erase(it->second.s);
    sessions.erase(it);
  }

  // Ends a connection with all its sessions and links. The queue entry goes first, under the lock,
  // so that no Send can find the queue once teardown is under way. An id that is no longer known
  // is ignored, so a second call does no harm.
  void EraseConn(uint64_t id, const std::string& reason) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    std::vector<std::shared_ptr<SendOp>> unstarted;
    {
      std::lock_guard<std::mutex> g(queues_mu);
      if (auto q = queues.find(id); q != queues.end()) {
        unstarted.swap(q->second.handed_over);
        queues.erase(q);
      }
    }
    // Set outside the lock. The list may still hold sends that did start, as it is tidied by the
    // next Send; one that already has its outcome keeps it.
    for (auto& op : unstarted) op->outcome.Set(Error::New(reason));
    std::vector<uint64_t> ss;
    for (auto& [sid, s] : sessions) {
      if (s.conn == id) ss.push_back(sid);
    }
    for (auto sid : ss) EraseSession(sid, reason);
    it->second.open.Set({0, Error::New(reason)});
    it->second.close.Set({});
    conn_ids.erase(it->second.c);
    conns.erase(it);
  }

  // A link whose open the caller gave up on.
  void AbandonLink(uint64_t id) {
    // This just starts the close; the entry goes when the close event arrives. If the open job
    // never stored an id, the 0 finds nothing.
    auto it = links.find(id);
    if (it == links.end()) return;
    if (it->second.is_sender) {
      if (!it->second.snd.closed()) it->second.snd.close();
      Flush(it->second.snd.connection());
    } else {
      if (!it->second.rcv.closed()) it->second.rcv.close();
      Flush(it->second.rcv.connection());
    }
  }

  // Everything still waiting when the container ends.
  void FailAll() {
    // Runs on the container thread after run() has returned, so the tables still have a single
    // user. The ids are copied because EraseConn changes conns.
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns) ids.push_back(id);
    for (auto id : ids) EraseConn(id, ErrStopped.Text());
  }

  void on_container_start(proton::container&) override { started.Set(true); }

  void on_connection_open(proton::connection& c) override {
    auto it = conn_ids.find(c);
    if (it != conn_ids.end()) conns[it->second].open.Set({it->second, {}});
  }
  // This and the close callback answer a Dial that is still waiting. The entry itself stays until
  // the transport ends.
  void on_connection_error(proton::connection& c) override {
    if (auto* st = FindConn(c)) st->open.Set({0, Error::New(ConditionText(c.error(), "connection refused by peer"))});
  }
  void on_connection_close(proton::connection& c) override {
    if (auto* st = FindConn(c)) st->open.Set({0, Error::New(ConditionText(c.error(), "connection closed by peer"))});
  }
  // Proton can report an error and then a close for the same transport. The first call erases the
  // connection with the more exact reason, and the second finds no id and returns.
  void TransportEnded(proton::transport& t, const std::string& reason) {
    auto it = conn_ids.find(t.connection());
    if (it == conn_ids.end()) return;
    uint64_t id = it->second;
    // Told before the waiters fail, so none of them finds the connection still usable.
    if (connection_lost) connection_lost(id);
    EraseConn(id, reason);
  }
  void on_transport_error(proton::transport& t) override {
    TransportEnded(t, ConditionText(t.error(), "connection lost"));
  }
  void on_transport_close(proton::transport& t) override { TransportEnded(t, "connection closed"); }

  void on_session_open(proton::session& s) override {
    auto it = session_ids.find(s);
    if (it != session_ids.end()) sessions[it->second].open.Set({it->second, {}});
  }
  // Answers a waiting open and nothing more; on_session_close removes the session.
  void on_session_error(proton::session& s) override {
    auto it = session_ids.find(s);
    if (it != session_ids.end()) {
      sessions[it->second].open.Set({0, Error::New(ConditionText(s.error(), "session refused by peer"))});
    }
  }
  void on_session_close(proton::session& s) override {
    auto it = session_ids.find(s);
    if (it != session_ids.end()) EraseSession(it->second, ConditionText(s.error(), "session closed"));
  }

  void LinkOpened(const proton::link& l) {
    auto it = link_ids.find(l);
    if (it != link_ids.end()) links[it->second].open.Set({it->second, {}});
  }
  // The link is marked as failed but kept, and the close callback erases it.
  void LinkError(const proton::link& l) {
    if (auto* st = FindLink(l)) FailLink(*st, ConditionText(l.error(), "link refused by peer"));
  }
  void LinkClosed(const proton::link& l, const char* fallback = "amqp link closed") {
    auto it = link_ids.find(l);
    if (it == link_ids.end()) return;
    FailLink(links[it->second], ConditionText(l.error(), fallback));
    EraseLink(it->second);
  }
  void on_sender_open(proton::sender& s) override { LinkOpened(s); }
  void on_receiver_open(proton::receiver& r) override { LinkOpened(r); }
  void on_sender_error(proton::sender& s) override { LinkError(s); }
  void on_receiver_error(proton::receiver& r) override { LinkError(r); }
  void on_sender_close(proton::sender& s) override { LinkClosed(s); }
  void on_receiver_close(proton::receiver& r) override { LinkClosed(r); }
  // A link the peer detached without closing is as gone for us: nothing more moves on it.
  void on_sender_detach(proton::sender& s) override { LinkClosed(s, "amqp link detached"); }
  void on_receiver_detach(proton::receiver& r) override { LinkClosed(r, "amqp link detached"); }

  // One delivery can bring several callbacks, such as a reject followed by a settle. The first
  // takes the send out of pending, so the later ones find nothing and cannot turn the error into a
  // success.
  void Resolve(proton::tracker& t, const Error& e) {
    auto* st = FindLink(t.sender());
    if (!st) return;
    pn_delivery_t* d = TrackerAccess(t).raw();
    auto it = std::find_if(st->pending.begin(), st->pending.end(), [d](const auto& op) { return op->delivery == d; });
    if (it == st->pending.end()) return;
    (*it)->outcome.Set(e);
    st->pending.erase(it);
  }

  // The message is already encoded, so nothing of the caller's is touched here.
  void StartSend(uint64_t link, const std::shared_ptr<SendOp>& op) {
    // Not queues_mu: the caller that just woke us may still hold it.
    op->started.store(true, std::memory_order_relaxed);
    // Nothing has been written yet, so this message is not sent at all.
    if (op->outcome.IsSet()) return;  // the caller gave up before we got to it
    auto it = links.find(link);
    if (it == links.end() || !it->second.is_sender) {
      op->outcome.Set(Error::New("amqp link closed"));
      return;
    }
    auto& l = it->second;
    if (l.closed) {
      op->outcome.Set(Error::New(l.reason));
      return;
    }
    pn_link_t* raw = SenderAccess(l.snd).raw();
    // The tag is the counter's eight raw bytes. It has to differ between the unsettled deliveries
    // of a link, which a counter per link ensures.
    uint64_t tag = ++l.next_tag;
    pn_delivery_t* d = pn_delivery(raw, pn_dtag(reinterpret_cast<const char*>(&tag), sizeof tag));
    // The bytes go to the link's current delivery, and advancing marks it complete and moves on.
    pn_link_send(raw, op->bytes.data(), op->bytes.size());
    pn_link_advance(raw);
    // A peer that settles everything itself leaves no outcome to wait for.
    if (pn_link_remote_snd_settle_mode(raw) == PN_SND_SETTLED) {
      pn_delivery_settle(d);
      op->outcome.Set({});
      return;
    }
    // Resolve matches on this pointer. Callbacks run on this same thread, so no outcome can arrive
    // before the send is in pending.
    op->delivery = d;
    l.pending.push_back(op);
  }

  // The outcome no longer matters.
  void ForgetSend(uint64_t link, const std::shared_ptr<SendOp>& op) {
    // Proton still has the delivery; its later outcome finds no pending send in Resolve and is
    // dropped.
    auto it = links.find(link);
    if (it != links.end()) std::erase(it->second.pending, op);
  }
  void on_tracker_accept(proton::tracker& t) override { Resolve(t, {}); }
  void on_tracker_release(proton::tracker& t) override { Resolve(t, {}); }
  void on_tracker_settle(proton::tracker& t) override { Resolve(t, {}); }
  void on_tracker_reject(proton::tracker& t) override { Resolve(t, RejectError(t)); }

  void on_message(proton::delivery& d, proton::message& m) override {
    auto* st = FindLink(d.receiver());
    if (!st) return;
    // Copied because m belongs to the callback, while the caller may keep the message for longer.
    auto msg = std::make_shared<proton::message>(m);
    std::erase_if(st->unsettled, [](const auto& u) { return u.first.expired(); });
    // A Receive that timed out has already set its OneShot, so Set returns false and the next one
    // is tried. With two waiters of which the first gave up, the message goes to the second; with
    // none left it goes to the inbox.
    while (!st->waiters.empty()) {
      auto w = st->waiters.front();
      st->waiters.pop_front();
      if (w.Set({msg, {}})) {
        // The caller may be awake before this line runs, but its Accept is a job on this same
        // thread and so finds the entry.
        st->unsettled.emplace_back(msg, d);
        return;
      }
    }
    st->inbox.emplace_back(msg, d);
  }

  // Proton's default for this callback throws, which would break out of run().
  void on_error(const proton::error_condition& e) override {
    Logger().WithField("error", e.what()).Debug("amqp client error");
  }
};

ProtonBridge::ProtonBridge(std::function<void(uint64_t)> onConnectionLost)
    : handler_(std::make_unique<Handler>(std::move(onConnectionLost))) {
  // Created before the thread starts, so it is in place for the first Post.
  handler_->wq = std::make_unique<proton::work_queue>(handler_->container);
  Handler* h = handler_.get();
  thread_ = std::thread([h] {
    try {
      h->container.run();
    } catch (const std::exception& e) {
      Logger().WithField("error", e.what()).Error("amqp client stopped unexpectedly");
    }
    // Frees the constructor if the container never started; after a normal start the value is
    // already set and this does nothing.
    h->started.Set(false);
    h->FailAll();
  });
  auto ok = handler_->started.Wait(util::Background());
  // With stopped_ set, later calls that post a job fail at once with ErrStopped instead of waiting
  // on a dead container.
  if (!ok || !*ok) {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
}

ProtonBridge::~ProtonBridge() { Shutdown(); }

void ProtonBridge::Shutdown() {
  {
    // Post checks stopped_ under the same lock, so no job is added after the stop.
    std::lock_guard<std::mutex> g(mu_);
    if (!stopped_) {
      stopped_ = true;
      handler_->container.stop();
    }
  }
  // Skipped on the container thread itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Queues a job for the container thread. False means that the job will not run, because the bridge
// has stopped or the queue refused it.
template <typename F>
bool ProtonBridge::Post(F&& job) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_) return false;
  return handler_->wq->add([job = std::forward<F>(job)]() mutable {
    // Proton drops exceptions of jobs silently; each job completes its own OneShot.
    try {
      job();
    } catch (const std::exception& e) {
      Logger().WithField("error", e.what()).Debug("amqp client job failed");
    }
  });
}

// Runs body on the container thread and waits for the OneShot it is given. Body either sets it or
// files a copy, which shares the same state, for a callback to set later. If ctx ends first, the
// caller's error competes with the real result for the one Set, so both sides agree on which
// outcome counted.
template <typename T>
T ProtonBridge::Await(const util::ContextPtr& ctx, std::function<void(const util::OneShot<T>&)> body,
                      std::function<void()> onTimeout) {
  util::OneShot<T> result;
  bool posted = Post([result, body] {
    try {
      body(result);
    } catch (const std::exception& e) {
      result.Set(Failure<T>(Error::New(e.what())));
    }
  });
  if (!posted) return Failure<T>(ErrStopped);
  Error err;
  if (auto v = result.Wait(ctx, &err)) return *v;
  // Lost to a result that came at the last moment: that one counts.
  if (!result.Set(Failure<T>(err))) return *result.Wait(util::Background());
  // Queued behind body, so even if body had not run yet when the wait ended, its cleanup comes
  // after it and can read the id it stored.
  if (onTimeout) Post(onTimeout);
  return Failure<T>(err);
}

std::pair<uint64_t, Error> ProtonBridge::Dial(const util::ContextPtr& ctx, const std::string& url,
                                              const proton::connection_options& opts) {
  Handler* h = handler_.get();
  // Shared by the job and its cleanup. It stays 0 if the job fails early, and then the cleanup
  // finds no entry.
  auto id = std::make_shared<uint64_t>(0);
  return Await<IdResult>(
      ctx,
      [h, url, opts, id](const util::OneShot<IdResult>& opened) {
        uint64_t cid = h->next_id++;
        // Events for this connection are handled on this same thread, so none can arrive before
        // the tables below are filled.
        proton::connection c = h->container.connect(url, opts);
        {
          // The other tables need no lock, but Send reads this one from its caller's thread.
          std::lock_guard<std::mutex> g(h->queues_mu);
          h->queues[cid].wq = &c.work_queue();
        }
        h->conns[cid] = Handler::Conn{c, opened, {}};
        h->conn_ids[c] = cid;
        *id = cid;
      },
      // An abandoned dial must not linger: close it so a late open goes nowhere.
      [h, id] {
        // The entry is not erased here; that happens when the transport ends.
        auto it = h->conns.find(*id);
        if (it != h->conns.end() && !it->second.c.closed()) {
          it->second.c.close();
          Flush(it->second.c);
        }
      });
}

std::pair<uint64_t, Error> ProtonBridge::OpenSession(const util::ContextPtr& ctx, uint64_t conn) {
  Handler* h = handler_.get();
  auto id = std::make_shared<uint64_t>(0);
  return Await<IdResult>(
      ctx,
      [h, conn, id](const util::OneShot<IdResult>& opened) {
        // Looked up inside the job, since the connection may have ended after the caller asked.
        auto it = h->conns.find(conn);
        if (it == h->conns.end()) {
          opened.Set({0, Error::New("amqp connection closed")});
          return;
        }
        uint64_t sid = h->next_id++;
        proton::session s = it->second.c.open_session();
        Flush(it->second.c);
        h->sessions[sid] = Handler::Sess{conn, s, opened, {}};
        h->session_ids[s] = sid;
        *id = sid;
      },
      [h, id] {
        auto it = h->sessions.find(*id);
        if (it != h->sessions.end() && !it->second.s.closed()) {
          it->second.s.close();
          Flush(it->second.s.connection());
        }
      });
}

std::pair<LinkHandle, Error> ProtonBridge::OpenSender(const util::ContextPtr& ctx, uint64_t session,
                                                    const std::string& address, bool topic) {
  // The empty credit is what makes OpenLink create a sender.
  return OpenLink(ctx, session, address, topic, std::nullopt);
}

std::pair<LinkHandle, Error> ProtonBridge::OpenReceiver(const util::ContextPtr& ctx, uint64_t session,
                                                      const std::string& address, bool topic, int credit) {
  return OpenLink(ctx, session, address, topic, credit);
}

std::pair<LinkHandle, Error> ProtonBridge::OpenLink(const util::ContextPtr& ctx, uint64_t session,
                                                  const std::string& address, bool topic,
                                                  std::optional<int> receiverCredit) {
  Handler* h = handler_.get();
  auto id = std::make_shared<uint64_t>(0);
  auto conn = std::make_shared<uint64_t>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto [lid, err] = Await<IdResult>(
      ctx,
      [h, session, address, topic, receiverCredit, id, conn, ended](const util::OneShot<IdResult>& opened) {
        auto it = h->sessions.find(session);
        if (it == h->sessions.end()) {
          opened.Set({0, Error::New("amqp session closed")});
          return;
        }
        proton::source_options src;
        if (topic) src.capabilities({proton::symbol("topic")});
        Handler::Link l;
        l.conn = it->second.conn;
        l.session = session;
        // Tests whether a credit was given, not its value: a receiver with credit 0 is still a
        // receiver.
        l.is_sender = !receiverCredit;
        uint64_t lid = h->next_id++;
        proton::link opening;
        if (receiverCredit) {
          proton::receiver_options ro;
          // Proton refills the credit up to this window by itself. Automatic accept is off because
          // it would settle a message as soon as on_message returns, before the caller has called
          // Accept.
          ro.credit_window(*receiverCredit).auto_accept(false);
          if (topic) ro.source(src);
          l.rcv = it->second.s.open_receiver(address, ro);
          opening = l.rcv;
        } else {
          proton::sender_options so;
          if (topic) so.source(src);
          l.snd = it->second.s.open_sender(address, so);
          opening = l.snd;
        }
        Flush(opening.connection());
        // The OneShot and the flag are put in before the link is filed, so the callbacks and
        // FailLink find them there.
        l.open = opened;
        l.ended = ended;
        h->links[lid] = std::move(l);
        h->link_ids[opening] = lid;
        *id = lid;
        *conn = it->second.conn;
      },
      [h, id] { h->AbandonLink(*id); });
  // Read only once opened: after a time-out the open job may still be writing.
  if (err) return {LinkHandle{}, err};
  return {LinkHandle{lid, *conn, std::move(ended)}, {}};
}

// Encodes on the caller's thread, hands the bytes to the connection's queue and waits for the
// peer's outcome. The operation is shared because the caller may give up while the container
// thread still uses it.
Error ProtonBridge::Send(const util::ContextPtr& ctx, const LinkHandle& link, const proton::message& msg) {
  auto op = std::make_shared<SendOp>();
  try {
    msg.encode(op->bytes);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  Handler* h = handler_.get();
  bool handed = false;
  {
    // Held over both the lookup and the add, so that EraseConn cannot take the queue away in
    // between.
    std::lock_guard<std::mutex> g(h->queues_mu);
    auto q = h->queues.find(link.conn);
    if (q != h->queues.end()) {
      handed = q->second.wq->add([h, id = link.id, op] {
        try {
          h->StartSend(id, op);
        } catch (const std::exception& e) {
          op->outcome.Set(Error::New(e.what()));
        }
      });
      if (handed) {
        auto& ops = q->second.handed_over;
        // Started sends are looked after by StartSend and the link's pending list, so they leave
        // here; otherwise the list would grow with every send.
        std::erase_if(ops, [](const auto& o) { return o->started.load(std::memory_order_relaxed); });
        ops.push_back(op);
      }
    }
  }
  if (!handed) return Error::New("amqp connection closed");
  Error err;
  if (auto v = op->outcome.Wait(ctx, &err)) return *v;
  // The outcome came just as the wait ended, so it is returned in place of the context's error.
  if (!op->outcome.Set(err)) return *op->outcome.Wait(util::Background());
  // This ends the tracking, not the send: a message that was already started may still reach the
  // peer although the caller gets an error.
  Post([h, id = link.id, op] { h->ForgetSend(id, op); });
  return err;
}

std::pair<MessagePtr, Error> ProtonBridge::Receive(const util::ContextPtr& ctx, uint64_t link) {
  Handler* h = handler_.get();
  return Await<RecvResult>(ctx, [h, link](const util::OneShot<RecvResult>& result) {
    auto it = h->links.find(link);
    if (it == h->links.end() || it->second.is_sender) {
      result.Set({nullptr, Error::New("amqp link closed")});
      return;
    }
    auto& l = it->second;
    if (l.closed) {
      result.Set({nullptr, Error::New(l.reason)});
      return;
    }
    // Receives that timed out are not removed at that moment, so they are dropped here.
    std::erase_if(l.waiters, [](const auto& w) { return w.IsSet(); });
    if (!l.inbox.empty()) {
      auto [msg, d] = l.inbox.front();
      l.inbox.pop_front();
      if (result.Set({msg, {}})) {
        l.unsettled.emplace_back(msg, d);
      } else {
        // The caller gave up before the job ran. The message returns to the front, so the next
        // Receive gets it in its original order.
        l.inbox.emplace_front(msg, d);
      }
      return;
    }
    // Answered later by on_message, or by FailLink if the link ends first.
    l.waiters.push_back(result);
  });
}

// Finds the delivery by the identity of the message, so msg must be the very pointer Receive gave
// out on this link; an equal copy is not found. Success means the accept was handed to Proton, not
// that the peer confirmed it.
Error ProtonBridge::Accept(const util::ContextPtr& ctx, uint64_t link, const MessagePtr& msg) {
  Handler* h = handler_.get();
  return Await<Error>(ctx, [h, link, msg](const util::OneShot<Error>& result) {
    auto it = h->links.find(link);
    if (it == h->links.end() || it->second.is_sender || it->second.closed) {
      result.Set(Error::New("amqp link closed"));
      return;
    }
    auto& u = it->second.unsettled;
    for (auto i = u.begin(); i != u.end(); ++i) {
      auto held = i->first.lock();
      if (held && held.get() == msg.get()) {
        i->second.accept();
        Flush(i->second.connection());
        // Erasing invalidates the iterator, hence the return straight after.
        u.erase(i);
        result.Set({});
        return;
      }
    }
    result.Set(Error::New("message was not received on this link or is already settled"));
  });
}

// Closing an unknown or already erased link succeeds, so a caller may close a link the peer has
// ended.
Error ProtonBridge::CloseLink(const util::ContextPtr& ctx, uint64_t link) {
  Handler* h = handler_.get();
  return Await<Error>(ctx, [h, link](const util::OneShot<Error>& result) {
    auto it = h->links.find(link);
    if (it == h->links.end()) {
      result.Set({});
      return;
    }
    auto& l = it->second;
    // The link has already failed, so no close is sent; its entry is simply removed.
    if (l.closed) {
      h->EraseLink(link);
      result.Set({});
      return;
    }
    // Set by EraseLink once the peer's side of the close arrives, so the caller waits for the full
    // exchange.
    l.close = result;
    if (l.is_sender) {
      l.snd.close();
      Flush(l.snd.connection());
    } else {
      l.rcv.close();
      Flush(l.rcv.connection());
    }
  });
}

Error ProtonBridge::CloseSession(const util::ContextPtr& ctx, uint64_t session) {
  Handler* h = handler_.get();
  return Await<Error>(ctx, [h, session](const util::OneShot<Error>& result) {
    auto it = h->sessions.find(session);
    if (it == h->sessions.end()) {
      result.Set({});
      return;
    }
    // Set by EraseSession, which first fails the links still open on the session.
    it->second.close = result;
    it->second.s.close();
    Flush(it->second.s.connection());
  });
}

Error ProtonBridge::CloseConnection(const util::ContextPtr& ctx, uint64_t conn) {
  Handler* h = handler_.get();
  return Await<Error>(ctx, [h, conn](const util::OneShot<Error>& result) {
    auto it = h->conns.find(conn);
    if (it == h->conns.end()) {
      result.Set({});
      return;
    }
    // Set by EraseConn when the transport ends, which is later than the peer's close of the
    // connection.
    it->second.close = result;
    it->second.c.close();
    Flush(it->second.c);
  });
}

}  // namespace qoamqp::detail
