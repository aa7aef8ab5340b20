// The server's operations side: its metrics page and the signals that
// steer it.

#include <signal.h>
#include <string.h>

#include "link_server/link_server.h"
#include "link_server/worker.h"

namespace link_server {

bool LinkServer::StartMetrics(std::string* error) {
  metrics_ = std::make_unique<ops::MetricsHttp>();
  const uint16_t port = static_cast<uint16_t>(options_.metrics_port);
  return metrics_->Start(port, [this] { return ops::FormatMetrics(SampleMetrics()); }, error);
}

ops::MetricsSample LinkServer::SampleMetrics() const {
  // Each figure is read on its own: a scrape is a moment's view, not a
  // consistent cut across threads.
  ops::MetricsSample sample;
  sample.links_accepted = links_accepted_.value();
  sample.threads.push_back({main_.name(), main_.busy_ns()});
  for (const auto& worker : workers_) {
    const ops::LinkThreadStats& stats = worker->stats();
    sample.links_open += worker->link_count();
    sample.logins += stats.logins.value();
    sample.messages_stored += stats.messages_stored.value();
    sample.deliveries += stats.deliveries.value();
    sample.output_bytes += stats.output_bytes.value();
    sample.output_cap_cuts += stats.output_cap_cuts.value();
    for (const auto& refusal : stats.Refusals()) sample.login_refusals[refusal.first] += refusal.second;
    sample.links_pending += worker->pending_count();
    sample.threads.push_back({worker->reactor().name(), worker->reactor().busy_ns()});
  }
  // Every kind appears, at 0 until its limit acts, so that a rate over it
  // needs no special case. The output cap has its own counter.
  for (int k = 0; k < kLimitKinds; ++k) {
    const LimitKind kind = static_cast<LimitKind>(k);
    if (kind == LimitKind::kMaxOutputBytes) continue;
    auto& family = IsRefusal(kind) ? sample.links_refused : sample.limit_closes;
    family[LimitLabel(kind)] += limit_log_.count(kind);
  }
  return sample;
}

void LinkServer::OnSignal(int signal) {
  Json::Value details(Json::objectValue);
  details["signal"] = sigabbrev_np(signal) != nullptr ? std::string("SIG") + sigabbrev_np(signal)
                                                       : std::to_string(signal);
  if (signal == SIGHUP) {
    // Log rotation: the old file was moved away; lines go to a new one.
    std::string error;
    if (!log_.Reopen(&error)) {
      Note(error);
      return;
    }
    log_.Event(0, "log-reopened", details);
    Note("wire log reopened");
    return;
  }
  log_.Event(0, "drain", details);
  Note(details["signal"].asString() + ": closing every link and stopping");
  main_.Quit();
}

}  // namespace link_server
