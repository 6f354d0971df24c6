/*
 * Renders the server's state in the Prometheus text format. collectMetrics gathers figures from
 * the hub, from the inputs its caller filled in and from the latest platform reading, and passes
 * each to a PromWriter. The writer appends the text line and also keeps the sample as data, so
 * both forms come from one pass. Samples of one metric name have to be written one after another,
 * because the writer puts the name's header only before the first of them and the format wants a
 * metric's lines in one group.
 */
#include "server/metrics/prom.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "server/frame/admission.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server {

// Escapes a label value, which stands between double quotes on a single line. The input is walked
// once, so added backslashes are not escaped again: a\b"c becomes a\\b\"c.
std::string promEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the shortest digits that read back as the same double, as a plain decimal for exponents
// from -4 to 5 and in scientific form outside that range. So 1500 stays 1500, while 1234567
// becomes 1.234567e+06 without losing a digit.
std::string promValue(double v) {
  // The special values are settled first: the format has its own spellings for them, and the digit
  // handling below expects a finite number.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  // The scientific format always contains an 'e', so the split cannot miss. For 12.5 the text is
  // 1.25e+01, which leaves the digits "125" and the exponent 1.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // The exponent gets a sign and at least two digits; a single digit is written without a point,
  // so 1000000 becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  // 0.00025 is 2.5e-04: digits "25" and exponent -4 give "0.", then three zeros, then "25".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The exponent is one less than the number of digits before the point. For 1500, digits "15" and
  // exponent 3 make four places, so two zeros are appended; for 12.5 there are two places, and the
  // point goes after "12".
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
  return out;
}

// Lets callers list labels in braces. The views are copied into strings here, so temporaries such
// as a version string need to live only until the call returns.
void PromWriter::metric(std::string_view name, std::string_view kind, std::string_view help, double value,
                        std::initializer_list<std::string_view> labels) {
  metric(name, kind, help, value, std::vector<std::string>(labels.begin(), labels.end()));
}

// Labels alternate between name and value; a last name without a value is ignored. Only values are
// escaped, so names, label names and the help text must already be fit for the format, the help in
// particular without line breaks. A finished line looks like kelb_tak_clients{kind="tcp"} 3.
void PromWriter::metric(std::string_view name, std::string_view kind, std::string_view help, double value,
                        const std::vector<std::string>& labels) {
  samples_.push_back(MetricSample{std::string(name), std::string(kind), value, labels});
  // The header goes out once per name, with the kind and help of the first call; those given by
  // later calls for that name do not reach the text.
  if (seen_.find(name) == seen_.end()) {
    seen_.emplace(name);
    b_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, kind);
  }
  b_ += name;
  if (labels.size() >= 2) {
    b_ += '{';
    for (size_t i = 0; i + 1 < labels.size(); i += 2) {
      if (i > 0) b_ += ',';
      b_ += labels[i];
      b_ += "=\"";
      b_ += promEscape(labels[i + 1]);
      b_ += '"';
    }
    b_ += '}';
  }
  b_ += ' ';
  b_ += promValue(value);
  b_ += '\n';
}

// The hub's counters are loaded one by one while the server may go on working, so the figures are
// not a single consistent moment. Parts the caller did not supply are left out instead of being
// reported as 0.
PromWriter collectMetrics(const MetricsInputs& in, Hub& hub) {
  PromWriter w;
  // Every value is stored as a double, which holds whole numbers exactly up to 2^53.
  auto d = [](auto v) { return static_cast<double>(v); };
  // The constant 1 carries no information; the labels do.
  w.metric("kelb_tak_info", "gauge", "Version information.", 1,
           {"version", in.version, "compiler", toolchainVersion()});
  w.metric("kelb_tak_uptime_seconds", "gauge", "Seconds since the server started.",
           std::chrono::duration<double>(in.now - in.started).count());

  std::vector<ClientPtr> clients = hub.Clients();
  std::map<std::string, int64_t> byKind;
  uint64_t drops = 0;
  // One walk over the clients yields both the count for each kind and the sum of their drops.
  // Relaxed order is enough because only the number itself is read and nothing else depends on it.
  for (const ClientPtr& c : clients) {
    byKind[c->Kind]++;
    drops += c->drops.load(std::memory_order_relaxed);
  }
  // Without clients the loop below would write nothing, so a zero entry keeps the metric present.
  if (byKind.empty()) byKind["tcp"] = 0;
  for (const auto& [kind, n] : byKind) {
    w.metric("kelb_tak_clients", "gauge", "Connected clients by connection type.", d(n), {"kind", kind});
  }
  w.metric("kelb_tak_messages_received_total", "counter",
           "CoT messages accepted from clients, links and feeds.", d(hub.Events.load()));
  w.metric("kelb_tak_messages_delivered_total", "counter", "CoT messages queued to clients.",
           d(hub.Delivered.load()));
  w.metric("kelb_tak_bytes_sent_total", "counter", "Bytes written to stream clients.", d(hub.Bytes.load()));
  w.metric("kelb_tak_rate_limited_messages_total", "counter", "Messages dropped by rate limits.",
           d(hub.RateDropped.load()));
  w.metric("kelb_tak_rate_limited_connections_total", "counter",
           "Connections refused by the connection rate limit.", d(hub.RateRefused.load()));
  // Both uses are written even at 0, so each series exists from the start.
  for (auto [use, name] :
       {std::pair{DescriptorUse::Http, "http"}, std::pair{DescriptorUse::Clients, "clients"}}) {
    w.metric("kelb_tak_connections_refused_open_files_total", "counter",
             "Connections closed at accept because the open files neared the limit, by the listeners' use.",
             d(DescriptorRefusals(use)), {"listeners", name});
  }
  w.metric("kelb_tak_tls_handshakes_failed_total", "counter",
           "TLS handshakes of stream connections that failed.", d(in.handshakeFailed));
  w.metric("kelb_tak_tls_closed_unused_total", "counter",
           "TLS stream connections closed before their first byte, as health checks do.", d(in.closedUnused));
  w.metric(
      "kelb_tak_http_lingering_connections", "gauge",
      "Refused HTTP connections reading and dropping the rest of a body so that the client gets the answer.",
      d(in.httpLingering));
  w.metric("kelb_tak_http_lingering_total", "counter",
           "Refused HTTP connections that read and dropped the rest of a body before closing.",
           d(in.httpLingered));
  w.metric("kelb_tak_http_lingering_full_total", "counter",
           "Refused HTTP connections closed after a short drain because too many were lingering.",
           d(in.httpLingerFull));
  // A gauge, not a counter: the sum covers only clients connected now, so it falls when one with
  // drops leaves.
  w.metric("kelb_tak_client_queue_drops", "gauge",
           "Messages dropped because a connected client's send queue was full.", d(drops));
  // One series for each reason; with no reasons listed, the metric and its header are absent.
  for (const auto& [reason, n] : in.drops) {
    w.metric("kelb_tak_messages_dropped_total", "counter", "Messages neither delivered nor kept, by reason.",
             d(n), {"reason", reason});
  }
  w.metric("kelb_tak_cached_items", "gauge", "Items kept for replay to new clients.", d(hub.CachedCount()));
  w.metric("kelb_tak_emergencies_active", "gauge", "Active emergency alerts.", d(hub.Emergencies().size()));
  // The hub's own three tables come first, then those of the caller. The caller's table names must
  // differ from these three, as the same name and labels twice would be a duplicate series.
  std::vector<std::pair<std::string, int64_t>> evicted = {
      {"cache", static_cast<int64_t>(hub.CacheEvicted.load())}};
  evicted.emplace_back("emergencies", static_cast<int64_t>(hub.EmergenciesEvicted.load()));
  evicted.emplace_back("contacts", static_cast<int64_t>(hub.ContactsEvicted.load()));
  evicted.insert(evicted.end(), in.evicted.begin(), in.evicted.end());
  for (const auto& [table, n] : evicted) {
    w.metric("kelb_tak_table_evictions_total", "counter",
             "Live entries that a full table dropped to make room for new ones, by table.", d(n),
             {"table", table});
  }
  // An absent count writes no line, while a count of 0 is written as 0.
  if (in.missions) w.metric("kelb_tak_missions", "gauge", "Missions (data sync feeds).", d(*in.missions));
  if (in.files) w.metric("kelb_tak_files", "gauge", "Stored files and data packages.", d(*in.files));
  w.metric("kelb_tak_users", "gauge", "User accounts.", d(in.users));
  if (in.pendingChats) {
    w.metric("kelb_tak_pending_chats", "gauge", "Chat messages waiting for offline recipients.",
             d(*in.pendingChats));
  }
  if (in.history) {
    w.metric("kelb_tak_history_paused", "gauge",
             "1 while the history writer holds back because the disk is below its reserve of free space.",
             in.history->paused ? 1 : 0);
    w.metric("kelb_tak_history_pauses_total", "counter", "Times the history writer began to hold back.",
             d(in.history->pauses));
    w.metric("kelb_tak_history_dropped_total", "counter",
             "Events left out of the history because the writer's queue was full.", d(in.history->dropped));
    w.metric("kelb_tak_history_unwritten_total", "counter",
             "Events the history writer could not write: no room on the disk, the reserve, a failed write.",
             d(in.history->unwritten));
  }
  if (in.video) {
    w.metric("kelb_tak_video_streams", "gauge", "Live video streams.", d(in.video->streams));
    w.metric("kelb_tak_video_viewers", "gauge", "Live video viewers.", d(in.video->viewers));
  }
  if (in.clusterFiles) {
    const auto& f = *in.clusterFiles;
    w.metric("kelb_tak_cluster_file_fetches", "gauge",
             "Copies of stored files from other cluster nodes waiting or running.", d(f.queued));
    // The two results share one metric name and follow each other directly, so they come out as
    // two series under one header.
    w.metric("kelb_tak_cluster_file_fetches_total", "counter",
             "Copies of stored files from other cluster nodes that ended, by result.", d(f.copied),
             {"result", "copied"});
    w.metric("kelb_tak_cluster_file_fetches_total", "counter",
             "Copies of stored files from other cluster nodes that ended, by result.", d(f.failed),
             {"result", "failed"});
    w.metric("kelb_tak_cluster_file_fetches_deferred_total", "counter",
             "Copies of stored files that found the fetch queue full; they are fetched once it has room.",
             d(f.deferred));
  }
  const OSStats& os = in.latest;
  // The platform figures come from the reading handed in and are not measured here. A resident
  // size of 0 means unknown and is left out.
  if (os.ProcRSS != 0) {
    w.metric("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", d(os.ProcRSS));
  }
  if (os.HaveProc) {
    w.metric("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             std::chrono::duration<double>(os.ProcCPU).count());
  }
  w.metric("cxx_runtime_tasks", "gauge", "Number of tasks the server's runtime currently has.",
           d(in.tasks < 1 ? 1 : in.tasks));
  w.metric("cxx_runtime_heap_inuse_bytes", "gauge", "Heap bytes handed out by the allocator and in use.",
           d(in.rt.heapInUse));
  w.metric("cxx_runtime_heap_reserved_bytes", "gauge",
           "Bytes of memory the allocator obtained from the system.", d(in.rt.reserved));
  w.metric("cxx_runtime_gc_cycles_total", "counter",
           "Completed memory-collection cycles (none: memory is freed without collection).",
           d(in.rt.gcCycles));
  // One flag covers both memory lines, because readOSStats sets the total and the available amount
  // together.
  if (os.HaveAvail) {
    w.metric("kelb_tak_system_memory_total_bytes", "gauge", "Total system memory.", d(os.MemTotal));
    w.metric("kelb_tak_system_memory_available_bytes", "gauge", "Available system memory.", d(os.MemAvail));
  }
  // The load list holds either three values or none, so the first may be read once it is not
  // empty.
  if (!os.Load.empty()) w.metric("kelb_tak_system_load1", "gauge", "One minute load average.", os.Load[0]);
  if (os.HaveDisk) {
    w.metric("kelb_tak_data_disk_total_bytes", "gauge", "Size of the disk holding the data directory.",
             d(os.DiskTotal));
    w.metric("kelb_tak_data_disk_free_bytes", "gauge", "Free space on the disk holding the data directory.",
             d(os.DiskFree));
  }
  return w;
}

}  // namespace kelb::server
