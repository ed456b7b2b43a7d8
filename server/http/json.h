// json.h - the JSON answers of the HTTP API, built as text (object names in
// them percent-encoded: http_request.h). Pure: no I/O, no locks.
#ifndef ZORV_SERVER_JSON_H
#define ZORV_SERVER_JSON_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/counters.h"
#include "http/http_request.h"
#include "http/http_stats.h"
#include "http/probe.h"
#include "ingest/message.h"
#include "store/store.h"

namespace zorv {

// A JSON string for arbitrary bytes: invalid UTF-8 becomes U+FFFD.
std::string json_string(const std::string &bytes);

std::string record_json(const Record &r, bool with_values);
std::string frame_json(const std::string &name, const FrameRef &f, bool with_values);
std::string objects_json(const std::vector<ObjectSummary> &objects);
// One page of a listing: {"total","from","limit","frames":[...]}, each frame
// with "in_memory"; "records" (metadata, no values) only for those in memory.
std::string frames_page_json(const FramePage &page, std::uint64_t from, std::size_t limit);
std::string runs_json(const std::vector<RunSummary> &runs);
// With the frame's message, also "records": each record's metadata without
// values, as in the frame answer with ?values=0, when the message has at
// most kEventRecordsMax records; a page then need not ask for it.
inline constexpr std::size_t kEventRecordsMax = 16;
std::string event_json(const FrameEvent &ev, const Message *frame = nullptr);
// One Server-Sent Events message, blank line included: `event: frame` with
// event_json, or `event: dropped` with {"name","path"} for a dropped object.
std::string event_message(const FrameEvent &ev, const Message *frame = nullptr);

// Upper bounds of the sizes of the texts above, known from what they will be
// made of before a byte of them is written: the HTTP side charges its answer
// budget with them and refuses an answer that does not fit before building
// it. A value is at most kJsonFloatBytes with its comma (shortest float
// form, e.g. "-1.17549435e-38"); a name's JSON string at most six bytes a
// byte ("\u0001"), its path three.
inline constexpr std::size_t kJsonFloatBytes = 16;
std::size_t name_json_bound(const std::string &name);
std::size_t record_json_bound(const Record &r, bool with_values);
std::size_t frame_json_bound(const std::string &name, const Message &m, bool with_values);
std::size_t objects_json_bound(const std::vector<ObjectSummary> &objects);
std::size_t frames_page_json_bound(const FramePage &page);
std::size_t runs_json_bound(std::size_t runs);
std::size_t event_message_bound(const FrameEvent &ev, const Message *frame = nullptr);

// The probe endpoint's answer: {"name","path","run","record","of",
// "frames","time","received"}, then "value" and "special" (of=value: the
// point's value per frame; a value that is not finite is null, as everywhere
// in this JSON, and named in "special" as [position, "NaN" | "Infinity" |
// "-Infinity"]), or "min", "max", "mean" and "nonfinite" (of=summary);
// "missing" ([position, "outside" | "no_record" | "unreadable"] for frames
// that gave nothing), "next" (the frame to ask from for more; null at the
// run's end).
std::string probe_json(const std::string &name, std::uint64_t run, std::uint64_t record,
                       const ProbeSeries &s, std::optional<std::uint64_t> next);
std::size_t probe_json_bound(const std::string &name, std::size_t frames);

std::string stats_json(const ServerCounters &c, const StoreStats &s,
                       const HttpStats &h = {});

} // namespace zorv

#endif
