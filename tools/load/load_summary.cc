/*
 * Turns the figures of a finished load run into two forms: aligned lines for a person and one JSON
 * object for scripts. Both read the same const LoadSummary and keep nothing between calls, so they
 * can run in either order. Small formatting helpers do the rounding, grouping and escaping, and
 * PerSecond derives the rates for both forms. The forms differ in what they leave out: the
 * readable one drops lines that would say little, while the JSON keeps more keys, even when their
 * histograms are empty.
 */
#include "load/load_summary.h"

#include <cinttypes>
#include <sstream>

namespace vel_load {

namespace {

// Fixed notation with three decimals keeps exponents out of the JSON: 0.25 becomes 0.250.
std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f", v);
  return text;
}

// Thousands separated by commas: figures of many digits stay readable.
std::string Grouped(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 and one before the 5, giving 1,234,567. The test on i keeps 123456 from
    // starting with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Adding 0.5 before the cast, which truncates, rounds to the nearest whole number: 10 in 4 s is
// 2.5 and prints as 3/s.
std::string Rate(uint64_t count, double seconds) {
  return Grouped(static_cast<uint64_t>(PerSecond(count, seconds) + 0.5)) + "/s";
}

std::string Micros(uint64_t us) {
  char text[64];
  // Below 10000 the exact microseconds are shown, from there on milliseconds with one decimal:
  // 9999 stays 9999 µs, 12345 becomes 12.3 ms.
  if (us >= 10000) {
    std::snprintf(text, sizeof(text), "%.1f ms", static_cast<double>(us) / 1000.0);
  } else {
    std::snprintf(text, sizeof(text), "%" PRIu64 " µs", us);
  }
  return text;
}

// A JSON string's body: quotes, backslashes and control bytes escaped.
std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      // A signed char holds bytes from 0x80 up as negative numbers. Without the unsigned cast in
      // the next test, UTF-8 text would be taken for control bytes; with it, such bytes pass
      // through unchanged.
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof(code), "\\u%04x", c);
      out += code;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Uses the same keys in the same order as the latency_us object that SummaryJson writes itself, so
// a change to one belongs in the other too. An empty histogram is recognised by samples being 0.
std::string LatencyJson(const LatencyHistogram& h) {
  std::ostringstream j;
  j << "{\"p50\":" << h.Percentile(0.50) << ",\"p90\":" << h.Percentile(0.90)
    << ",\"p99\":" << h.Percentile(0.99) << ",\"max\":" << h.max()
    << ",\"samples\":" << h.count() << "}";
  return j.str();
}

std::string Quantiles(const LatencyHistogram& h) {
  if (h.count() == 0) return "none";
  return "p50 " + Micros(h.Percentile(0.50)) + ", p99 " + Micros(h.Percentile(0.99)) + " (" +
         Grouped(h.count()) + ")";
}

}  // namespace

// A phase that never ran has zero seconds; it yields a rate of 0 rather than a division by zero,
// whose infinity or NaN would not be valid JSON.
double PerSecond(uint64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

void PrintSummary(const LoadSummary& s, std::FILE* out) {
  // Any mode but "rate" is described by its window, where 0 means no limit. Cutting the last
  // character of link_word makes the singular, "links" to "link", so the word has to be a plural
  // formed with one added letter. The cast drops a fraction of the rate.
  const std::string pace =
      s.mode == "rate" ? "rate " + Grouped(static_cast<uint64_t>(s.rate)) + " messages/s"
                       : "window " + (s.window == 0 ? std::string("unlimited") : Grouped(s.window)) +
                             " per " + s.link_word.substr(0, s.link_word.size() - 1);
  std::fprintf(out, "%s: %s %s over %s %s, %s %s, %s\n", s.tool.c_str(),
               Grouped(s.links).c_str(), s.link_word.c_str(), Grouped(s.rooms).c_str(),
               s.room_word.c_str(), Grouped(s.threads).c_str(),
               s.threads == 1 ? "thread" : "threads", pace.c_str());
  // The rate counts successful logins only, though the time also covers the failed ones.
  std::fprintf(out, "  logins      %s logged in, %s failed, in %.3f s: %s\n",
               Grouped(s.logged_in).c_str(), Grouped(s.login_failed).c_str(), s.login_seconds,
               Rate(s.logged_in, s.login_seconds).c_str());
  std::fprintf(out, "  messages    %s sent, %s acknowledged, %s refused, %s unanswered, in %.3f s: %s\n",
               Grouped(s.sent).c_str(), Grouped(s.acked).c_str(), Grouped(s.refused).c_str(),
               Grouped(s.unanswered).c_str(), s.send_seconds,
               Rate(s.acked, s.send_seconds).c_str());
  std::fprintf(out, "  deliveries  %s of %s expected, in %.3f s: %s\n",
               Grouped(s.deliveries).c_str(), Grouped(s.deliveries_expected).c_str(),
               s.delivery_seconds, Rate(s.deliveries, s.delivery_seconds).c_str());
  std::fprintf(out, "  latency     send to acknowledgement: p50 %s, p90 %s, p99 %s, max %s (%s samples)\n",
               Micros(s.latency.Percentile(0.50)).c_str(),
               Micros(s.latency.Percentile(0.90)).c_str(),
               Micros(s.latency.Percentile(0.99)).c_str(), Micros(s.latency.max()).c_str(),
               Grouped(s.latency.count()).c_str());
  // Percentiles of two groups cannot be combined afterwards, so the histograms are merged first.
  // Merge changes its object, hence the copy: the two originals are still printed apart below.
  LatencyHistogram delivery = s.delivery_same_server;
  delivery.Merge(s.delivery_other_server);
  if (delivery.count() != 0) {
    std::fprintf(out, "  delivery    send to another member: p50 %s, p90 %s, p99 %s, max %s (%s samples)\n",
                 Micros(delivery.Percentile(0.50)).c_str(),
                 Micros(delivery.Percentile(0.90)).c_str(),
                 Micros(delivery.Percentile(0.99)).c_str(), Micros(delivery.max()).c_str(),
                 Grouped(delivery.count()).c_str());
    // The split says something only with several servers. One side may still be empty, which
    // Quantiles prints as "none".
    if (s.servers.size() > 1) {
      std::fprintf(out, "              member on the sender's server: %s; on another: %s\n",
                   Quantiles(s.delivery_same_server).c_str(),
                   Quantiles(s.delivery_other_server).c_str());
    }
  }
  if (s.servers.size() > 1) {
    for (const LoadSummary::ServerShare& share : s.servers) {
      std::fprintf(out, "  on server  %s: %s of %s %s logged in, %s deliveries\n",
                   share.address.c_str(), Grouped(share.logged_in).c_str(),
                   Grouped(share.links).c_str(), s.link_word.c_str(),
                   Grouped(share.deliveries).c_str());
    }
  }
  // Printed only when links were lost; the JSON carries links_lost even at 0.
  if (s.links_lost != 0) {
    std::fprintf(out, "  links lost  %s\n", Grouped(s.links_lost).c_str());
  }
  // Needs both a pid to sample and a readable sample at the end, since the last phase is computed
  // from that sample.
  if (s.server_pid != 0 && s.server_end.ok) {
    const std::string who = s.processes.size() > 1
                                ? std::to_string(s.processes.size()) + " processes together"
                                : "pid " + std::to_string(s.server_pid);
    // CPU seconds are running totals, so a phase is the difference between neighbouring samples:
    // 2.0 at the start and 3.5 once logged in give 1.50 s logging in. Memory is a level and is
    // printed as sampled.
    std::fprintf(out,
                 "  server      %s: CPU %.2f s logging in, %.2f s idle over %.1f s, %.2f s "
                 "sending; RSS %s KiB before, %s KiB logged in\n",
                 who.c_str(), s.server_logged_in.cpu_seconds - s.server_start.cpu_seconds,
                 s.server_idle_end.cpu_seconds - s.server_logged_in.cpu_seconds, s.idle_seconds,
                 s.server_end.cpu_seconds - s.server_idle_end.cpu_seconds,
                 Grouped(s.server_start.rss_kib).c_str(),
                 Grouped(s.server_logged_in.rss_kib).c_str());
  }
  if (s.processes.size() > 1) {
    for (const LoadSummary::ProcessTrace& p : s.processes) {
      // A process without a final sample gets no line here, but SummaryJson still lists it with ok
      // false.
      if (!p.end.ok) continue;
      std::fprintf(out,
                   "              pid %d: CPU %.2f s logging in, %.2f s idle, %.2f s sending; "
                   "RSS %s KiB logged in\n",
                   p.pid, p.logged_in.cpu_seconds - p.start.cpu_seconds,
                   p.idle_end.cpu_seconds - p.logged_in.cpu_seconds,
                   p.end.cpu_seconds - p.idle_end.cpu_seconds, Grouped(p.logged_in.rss_kib).c_str());
    }
  }
}

// Built by hand as one chain of keys. The optional blocks each begin with their own comma, which
// works because the keys before them are always written. Scripts must expect per_server, server
// and processes to be absent.
std::string SummaryJson(const LoadSummary& s) {
  std::ostringstream j;
  j << "{\"tool\":\"" << s.tool << "\",\"mode\":\"" << s.mode << "\",\"links\":" << s.links
    << ",\"rooms\":" << s.rooms << ",\"threads\":" << s.threads << ",\"window\":" << s.window
    << ",\"rate\":" << Number(s.rate) << ",\"size\":" << s.size
    << ",\"logged_in\":" << s.logged_in << ",\"login_failed\":" << s.login_failed
    << ",\"login_seconds\":" << Number(s.login_seconds)
    << ",\"logins_per_second\":" << Number(PerSecond(s.logged_in, s.login_seconds))
    << ",\"sent\":" << s.sent << ",\"acked\":" << s.acked << ",\"refused\":" << s.refused
    << ",\"unanswered\":" << s.unanswered << ",\"send_seconds\":" << Number(s.send_seconds)
    << ",\"acked_per_second\":" << Number(PerSecond(s.acked, s.send_seconds))
    << ",\"deliveries\":" << s.deliveries
    << ",\"deliveries_expected\":" << s.deliveries_expected
    << ",\"delivery_seconds\":" << Number(s.delivery_seconds)
    << ",\"deliveries_per_second\":" << Number(PerSecond(s.deliveries, s.delivery_seconds))
    << ",\"links_lost\":" << s.links_lost << ",\"latency_us\":{\"p50\":"
    << s.latency.Percentile(0.50) << ",\"p90\":" << s.latency.Percentile(0.90)
    << ",\"p99\":" << s.latency.Percentile(0.99) << ",\"max\":" << s.latency.max()
    << ",\"samples\":" << s.latency.count() << "},\"senders\":" << s.senders;
  LatencyHistogram delivery = s.delivery_same_server;
  delivery.Merge(s.delivery_other_server);
  // All three objects are written even without samples, so these keys are always there.
  j << ",\"delivery_latency_us\":" << LatencyJson(delivery)
    << ",\"delivery_latency_same_server_us\":" << LatencyJson(s.delivery_same_server)
    << ",\"delivery_latency_other_server_us\":" << LatencyJson(s.delivery_other_server);
  // One server is enough here, while the readable form lists shares only from two up.
  if (!s.servers.empty()) {
    j << ",\"server_count\":" << s.servers.size() << ",\"per_server\":[";
    for (size_t k = 0; k < s.servers.size(); ++k) {
      const LoadSummary::ServerShare& share = s.servers[k];
      // The first element takes no comma, the later ones put theirs in front. The address is
      // escaped because a quote in it would end the string early.
      j << (k == 0 ? "" : ",") << "{\"address\":\"" << JsonText(share.address)
        << "\",\"links\":" << share.links << ",\"logged_in\":" << share.logged_in
        << ",\"deliveries\":" << share.deliveries << "}";
    }
    j << "]";
  }
  // The same condition as for the readable server line, so both forms show or omit these figures
  // together.
  if (s.server_pid != 0 && s.server_end.ok) {
    j << ",\"server\":{\"pid\":" << s.server_pid
      << ",\"cpu_login_s\":" << Number(s.server_logged_in.cpu_seconds - s.server_start.cpu_seconds)
      << ",\"cpu_idle_s\":"
      << Number(s.server_idle_end.cpu_seconds - s.server_logged_in.cpu_seconds)
      << ",\"idle_seconds\":" << Number(s.idle_seconds)
      << ",\"cpu_send_s\":" << Number(s.server_end.cpu_seconds - s.server_idle_end.cpu_seconds)
      << ",\"rss_start_kib\":" << s.server_start.rss_kib
      << ",\"rss_logged_in_kib\":" << s.server_logged_in.rss_kib
      << ",\"rss_idle_end_kib\":" << s.server_idle_end.rss_kib
      << ",\"rss_end_kib\":" << s.server_end.rss_kib << "}";
  }
  if (!s.processes.empty()) {
    j << ",\"processes\":[";
    for (size_t k = 0; k < s.processes.size(); ++k) {
      const LoadSummary::ProcessTrace& p = s.processes[k];
      // ok reflects the final sample only, and the figures follow whatever it says, so a reader
      // should check it before using them.
      j << (k == 0 ? "" : ",") << "{\"pid\":" << p.pid << ",\"ok\":" << (p.end.ok ? "true" : "false")
        << ",\"cpu_login_s\":" << Number(p.logged_in.cpu_seconds - p.start.cpu_seconds)
        << ",\"cpu_idle_s\":" << Number(p.idle_end.cpu_seconds - p.logged_in.cpu_seconds)
        << ",\"cpu_send_s\":" << Number(p.end.cpu_seconds - p.idle_end.cpu_seconds)
        << ",\"rss_start_kib\":" << p.start.rss_kib
        << ",\"rss_logged_in_kib\":" << p.logged_in.rss_kib
        << ",\"rss_end_kib\":" << p.end.rss_kib << "}";
    }
    j << "]";
  }
  j << "}";
  return j.str();
}

}  // namespace vel_load
