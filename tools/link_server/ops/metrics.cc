/*
 * Keeps the per-thread login refusal counts and turns a finished sample into the text page a
 * scraper reads. FormatMetrics() only appends to a string: for each metric it writes the family
 * header, then its samples. It takes no locks, since it works on figures already gathered in the
 * sample.
 */
#include "link_server/ops/metrics.h"

#include <cinttypes>
#include <cstdio>

namespace link_server {
namespace ops {

// The first refusal with a code creates its entry at 0 before the increment, so the map holds just
// the codes that occurred.
void LinkThreadStats::AddRefusal(uint16_t code) {
  std::lock_guard<std::mutex> hold(refusals_lock_);
  ++refusals_[code];
}

// The copy is made while the lock is held, so the caller can walk it at leisure without delaying
// the link thread.
std::map<uint16_t, uint64_t> LinkThreadStats::Refusals() const {
  std::lock_guard<std::mutex> hold(refusals_lock_);
  return refusals_;
}

namespace {

// Call once per metric name, ahead of its samples: the format allows one HELP and one TYPE line
// for a name.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n";
  *out += std::string("# TYPE ") + name + " " + type + "\n";
}

// Empty labels drop the braces: "name 5" as against "name{code="3"} 5". `labels` is written as
// given, so its values must be escaped by the caller.
void Sample(std::string* out, const char* name, const std::string& labels,
            const std::string& value) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += " " + value + "\n";
}

void Sample(std::string* out, const char* name, uint64_t value) {
  Sample(out, name, "", std::to_string(value));
}

// Thread names are ours ("main", "vel-link-N"), but a label value is
// escaped all the same.
std::string LabelValue(const std::string& text) {
  std::string escaped;
  for (char ch : text) {
    // The backslash needs escaping as well as the quote, or it would be read as the start of an
    // escape: a"b becomes a\"b.
    if (ch == '\\' || ch == '"') {
      escaped += '\\';
      escaped += ch;
    } else if (ch == '\n') {
      escaped += "\\n";
    } else {
      escaped += ch;
    }
  }
  return escaped;
}

}  // namespace

// Every family header is written even when its map or list is empty, so a metric without samples
// yet still shows its name and type.
std::string FormatMetrics(const MetricsSample& s) {
  std::string out;
  Family(&out, kMetricLinksOpen, "gauge", "Client links open now.");
  Sample(&out, kMetricLinksOpen, s.links_open);
  Family(&out, kMetricLinksAccepted, "counter", "Client links accepted since start.");
  Sample(&out, kMetricLinksAccepted, s.links_accepted);
  Family(&out, kMetricLogins, "counter", "Successful logins.");
  Sample(&out, kMetricLogins, s.logins);
  Family(&out, kMetricLoginRefusals, "counter", "Refused logins by result code.");
  // The code is a number and prints as digits, so it needs no LabelValue(). The map's order keeps
  // the lines sorted by code from scrape to scrape.
  for (const auto& refusal : s.login_refusals) {
    Sample(&out, kMetricLoginRefusals, "code=\"" + std::to_string(refusal.first) + "\"",
           std::to_string(refusal.second));
  }
  Family(&out, kMetricMessagesStored, "counter", "Messages stored (retransmissions excluded).");
  Sample(&out, kMetricMessagesStored, s.messages_stored);
  Family(&out, kMetricDeliveries, "counter", "Stored messages pushed to a member's link.");
  Sample(&out, kMetricDeliveries, s.deliveries);
  Family(&out, kMetricOutputBytes, "gauge",
         "Bytes queued for client links and not yet taken by their sockets.");
  // The gauge is signed, so a negative figure is shown as 0; passed to the unsigned overload it
  // would turn into a huge number.
  Sample(&out, kMetricOutputBytes, "", std::to_string(s.output_bytes < 0 ? 0 : s.output_bytes));
  Family(&out, kMetricOutputCapCuts, "counter",
         "Links closed because their unread output passed the cap.");
  Sample(&out, kMetricOutputCapCuts, s.output_cap_cuts);
  Family(&out, kMetricLinksPending, "gauge", "Client links open and not logged in yet.");
  Sample(&out, kMetricLinksPending, s.links_pending);
  Family(&out, kMetricLinksRefused, "counter",
         "Client links refused as they were accepted, by the limit that refused them.");
  for (const auto& refused : s.links_refused) {
    Sample(&out, kMetricLinksRefused, "limit=\"" + LabelValue(refused.first) + "\"",
           std::to_string(refused.second));
  }
  Family(&out, kMetricLimitCloses, "counter",
         "Open client links closed by a limit, by the limit.");
  for (const auto& closed : s.limit_closes) {
    Sample(&out, kMetricLimitCloses, "limit=\"" + LabelValue(closed.first) + "\"",
           std::to_string(closed.second));
  }
  Family(&out, kMetricThreadBusy, "counter",
         "Seconds each event-loop thread spent outside epoll_wait.");
  for (const MetricsSample::Thread& thread : s.threads) {
    char seconds[32];
    // Whole and fractional seconds are printed as integers, which keeps every nanosecond where a
    // double would round. The zero padding matters: 1,000,000,005 ns is "1.000000005", not "1.5".
    // The largest 64-bit value needs 21 characters, so the buffer holds it.
    std::snprintf(seconds, sizeof(seconds), "%" PRIu64 ".%09" PRIu64, thread.busy_ns / 1000000000u,
                  thread.busy_ns % 1000000000u);
    Sample(&out, kMetricThreadBusy, "thread=\"" + LabelValue(thread.name) + "\"", seconds);
  }
  return out;
}

}  // namespace ops
}  // namespace link_server
