// Serving named queries: one queue subscription per tenant and query name,
// drained without waiting each time the host polls. Requests are numbered
// in the order they are collected, across every served subject, and each
// keeps its reply subject in `pending` until the host answers it.
#include <chrono>

#include "client/names.h"
#include "client/sync_client.h"

namespace qv::client {

// Errors: InvalidName for a tenant that is no subject token, NotConnected,
// the NATS client's (InvalidSubject, InvalidQueueName, ...). A failing call
// ends what it subscribed and records nothing.
Res<uint64_t> SyncClient::serve(const std::vector<std::string_view>& tenants,
                                const std::vector<std::string_view>& names, std::string_view queue) {
  // A tenant becomes a subject token and part of an answer bucket's name: a
  // dot or a wildcard would serve other tenants' subjects.
  for (std::string_view tenant : tenants) {
    if (subjectTokenProblem(tenant) != nullptr) return fail(Code::InvalidName);
  }
  if (!t) return fail(Code::NotConnected);
  return guardAlloc([&]() -> Res<uint64_t> {
    // Subscriptions of a failing call end with `made`; the recorded serve
    // state stays as it was.
    std::vector<SubscriptionPtr> made;
    made.reserve(tenants.size() * names.size());
    std::string subject;
    for (std::string_view tenant : tenants) {
      for (std::string_view name : names) {
        subject.assign(subject_query_prefix).append(".").append(tenant).append(".").append(name);
        auto sub = t->queueSubscribeSync(subject, queue);
        if (!sub) return fail(sub.error());
        made.emplace_back(*sub);
      }
    }
    std::string queue_copy(queue);
    serve_subs.reserve(serve_subs.size() + made.size());
    for (SubscriptionPtr& sub : made) serve_subs.push_back(std::move(sub));
    serve_queue = std::move(queue_copy);
    wireWakes();
    return static_cast<uint64_t>(serve_subs.size());
  });
}

void SyncClient::wireWakes() {
  jetstream::PullInbox* inbox = tail_inbox.get();
  if (inbox == nullptr || inbox->inbox_subscription == nullptr) return;
  for (SubscriptionPtr& sub : serve_subs) sub->setWakeOnMessage(inbox->inbox_subscription);
  if (verdicts) verdicts->setWakeOnMessage(inbox->inbox_subscription);
}

// One Request in `out` and one Pending per message with a reply subject and
// a "<tenant>.<name>" ending; others are dropped. Fails only with OutOfMemory.
Res<void> SyncClient::drainServe(std::vector<Request>& out) {
  for (SubscriptionPtr& sub : serve_subs) {
    // An overflowed queue lost requests; its notice is taken and the
    // subscription read again at the next collection.
    if (sub->sc_error_pending.exchange(false)) continue;
    for (;;) {
      // Empty queue (Timeout), a fresh overflow notice or a closed
      // connection: this subscription is done for now.
      auto msg = sub->nextMsgTimeout(platform::Timeout::after(std::chrono::nanoseconds(0)));
      if (!msg) break;
      const nats::Message& m = **msg;
      if (!m.reply || m.reply->empty()) continue;
      const size_t last = m.subject.rfind('.');
      if (last == std::string::npos || last == 0) continue;
      const size_t before = m.subject.rfind('.', last - 1);
      if (before == std::string::npos) continue;
      auto taken = guardAlloc([&]() -> Res<void> {
        std::string_view subject(m.subject);
        Pending p{next_request_id, *m.reply, std::string(subject.substr(before + 1, last - before - 1))};
        Request r{p.id, p.tenant, std::string(subject.substr(last + 1)), std::string(m.data())};
        out.reserve(out.size() + 1);
        pending.reserve(pending.size() + 1);
        pending.push_back(std::move(p));
        out.push_back(std::move(r));
        ++next_request_id;
        return {};
      });
      if (!taken) return taken;
    }
  }
  return {};
}

}  // namespace qv::client
