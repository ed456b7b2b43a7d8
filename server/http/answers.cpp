// answers.cpp - the answers of the HTTP API, one builder an endpoint (which
// runs where: routes.cpp). Their contents come from json.cpp, png.cpp,
// reduce.cpp, npy.cpp, object_export.cpp and web_files.cpp.
#include "http/http_internal.h"

#include <bit>
#include <cctype>
#include <limits>
#include <variant>

#include "export/npy.h"
#include "export/object_export.h"
#include "http/json.h"
#include "http/png.h"
#include "http/probe.h"
#include "http/reduce.h"
#include "http/web_files.h"
#include "ingest/piece_assembler.h"

namespace zorv {

static_assert(std::endian::native == std::endian::little,
              "the .f32 endpoint sends host floats as little-endian");

// ---- Answers built on the loop ----------------------------------------------

Answer HttpApi::Impl::file_answer(const Route &r, std::string_view) {
  WebFile f = open_web_file(opt.web_dir, r.file, r.gzip);
  Answer a;
  if (f.fd < 0) {
    a.status = 404;
    a.type = "text/plain; charset=utf-8";
    a.body = std::string(f.error) + "\n";
    return a;
  }
  a.type = f.type;
  a.fd = f.fd;
  a.size = static_cast<std::size_t>(f.size);
  a.ranged = true;
  a.headers.emplace_back("Cache-Control", "no-cache");
  a.headers.emplace_back("Vary", "Accept-Encoding");
  if (f.gzip) a.headers.emplace_back("Content-Encoding", "gzip");
  if (f.html) a.headers.emplace_back("Content-Security-Policy", kCsp);
  return a;
}

// Read on the loop: the connection table and the event streams are counted
// there.
Answer HttpApi::Impl::stats_answer(const Route &, std::string_view) {
  HttpStats h = stats;
  h.connections_open = conns.size() + arrivals.size();
  h.protocol_port = protocol_port.load();
  {
    std::lock_guard<std::mutex> lock(streams_mu);
    h.event_streams = streams.size();
  }
  h.render_queue = renders.pending();
  h.answer_queue = answers.pending();
  h.answer_bytes = answer_budget.bytes();
  h.answer_peak = answer_budget.peak();
  {
    std::lock_guard<std::mutex> lock(streams_mu);
    h.event_bytes = event_budget.bytes();
  }
  h.event_peak = event_budget.peak();
  const ReduceCacheStats rs = reductions.stats();
  h.prepared_made = rs.prepared;
  h.prepared_used = rs.used;
  h.prepared_unused = rs.unused;
  h.prepared_bytes = reductions.bytes();
  h.exports_open = exports.open();
  h.export_bytes = exports.bytes();
  ServerCounters c = counters();
  c.history.exports_refused = exports.refused_busy();
  return json_answer(200, stats_json(c, store.stats(), h));
}

Answer HttpApi::Impl::not_found_answer(const Route &r, std::string_view) {
  return error_answer(404, r.error);
}

// ---- Answers built by workers ----------------------------------------------

bool HttpApi::Impl::charge_answer(std::size_t n, Charge *c, Answer *refusal) {
  if (c->add(answer_budget, n)) return true;
  *refusal = busy_answer("busy: too many large answers in transfer; try again shortly");
  refusal->refused = "answer_memory";
  return false;
}

Answer HttpApi::Impl::objects_answer(const Route &, std::string_view) {
  // The copy of the list is charged for names as long as the protocol
  // accepts before it is made, then set to what it holds (names replayed
  // from an older recording may be longer).
  Answer a;
  Charge list;
  const std::size_t per_object = sizeof(ObjectSummary) + DecoderLimits{}.max_name_bytes;
  if (!charge_answer((store.stats().objects + 1) * per_object, &list, &a)) return a;
  const std::vector<ObjectSummary> objects = store.objects();
  std::size_t held = objects.capacity() * sizeof(ObjectSummary);
  for (const ObjectSummary &o : objects) held += o.name.capacity();
  if (held > list.bytes() && !charge_answer(held - list.bytes(), &list, &a)) return a;
  list.shrink_to(held);
  if (!charge_answer(objects_json_bound(objects), &a.charge, &a)) return a;
  a.body = objects_json(objects);
  a.charge.shrink_to(a.body.size());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer HttpApi::Impl::runs_answer(const Route &r, std::string_view) {
  auto runs = store.runs(r.name);
  if (!runs) return error_answer(404, "no such object");
  Answer a;
  if (!charge_answer(runs_json_bound(runs->size()), &a.charge, &a)) return a;
  a.body = runs_json(*runs);
  a.charge.shrink_to(a.body.size());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

namespace {

// Frames listed from the store at once for a probe, and handed to one
// worker at once.
constexpr std::size_t kProbePage = 4096;
constexpr std::size_t kProbePart = 256;

// The frames of a run from `start` on that can be reached, in memory or on
// disk, at most n_max; *next is the index to go on from when there are more.
std::vector<ListedFrame> run_frames(const FrameStore &store, const std::string &name,
                                    const RunSummary &run, std::uint64_t start,
                                    std::size_t n_max, std::optional<std::uint64_t> *next) {
  std::vector<ListedFrame> frames;
  for (std::uint64_t at = start; at <= run.last;) {
    if (frames.size() == n_max) {
      *next = at;
      break;
    }
    auto page = store.page(name, at, std::min(kProbePage, n_max - frames.size()));
    if (!page || page->frames.empty()) break;
    for (ListedFrame &lf : page->frames) {
      if (lf.index > run.last || frames.size() == n_max) break;
      frames.push_back(std::move(lf));
    }
    at = frames.empty() ? run.last + 1 : frames.back().index + 1;
    if (!page->frames.empty() && page->frames.back().index > run.last) break;
  }
  return frames;
}

// The run a probe asks for (`run`, default the latest kept), or the answer
// that refuses the query.
std::variant<RunSummary, Answer> probe_run(const FrameStore &store, const std::string &name,
                                           std::string_view query) {
  auto runs = store.runs(name);
  if (!runs) return error_answer(404, "no such object");
  if (runs->empty()) return error_answer(404, "no such run: the object has no runs kept");
  auto run_no = int_param(query, "run", runs->back().run, 0, UINT64_MAX >> 1);
  if (!run_no) return error_answer(400, "run must be a run number");
  for (const RunSummary &rs : *runs)
    if (rs.run == *run_no) return rs;
  return error_answer(404, "no such run (runs kept: " + std::to_string(runs->front().run) +
                               " to " + std::to_string(runs->back().run) + ")");
}

// What reading a frame back from the recording holds before the answer is
// built: each message read and the message decoded from it (values take what
// their bytes took), and for a frame assembled from pieces its values at the
// size of its global shape.
std::size_t read_back_bytes(const DiskEntry &e) {
  if (!e.pieces) return 2 * static_cast<std::size_t>(e.where.length) + sizeof(Message);
  std::size_t n = sizeof(Message) + static_cast<std::size_t>(e.cells) * sizeof(float);
  for (const PieceSource &s : *e.pieces) n += 2 * static_cast<std::size_t>(s.length);
  return n;
}

// A frame kept as its pieces came is painted for the answer, charged first
// (charge(n) says whether n more bytes are granted).
template <typename ChargeFn> bool paint_held(FramePtr *msg, ChargeFn charge) {
  if (!*msg || !PieceAssembler::held(**msg)) return true;
  if (!charge(PieceAssembler::dense_bytes(**msg) + sizeof(Message))) return false;
  *msg = PieceAssembler::dense(*msg);
  return true;
}

} // namespace

// A point's value (of=value) or a record's minimum, maximum and mean
// (of=summary) over the frames of one run, from memory and from the
// recording. A frame on disk is read back whole only when it must be (a
// summary, a frame assembled from pieces, a point-form curve probed by x);
// otherwise only its heads and the one value word are read.
Answer HttpApi::Impl::probe_answer(const Route &r, std::string_view query) {
  const std::string of = query_value(query, "of").value_or("value");
  if (of != "value" && of != "summary")
    return error_answer(400, "of must be value or summary");
  const bool summary = of == "summary";
  ProbePoint point;
  if (!summary) {
    std::string why;
    auto p = parse_probe_point(query, &why);
    if (!p) return error_answer(400, why);
    point = *p;
  }
  const std::uint64_t max_records = DecoderLimits{}.max_records;
  auto record = int_param(query, "record", 0, 0, max_records - 1);
  if (!record)
    return error_answer(400, "record must be a record number from 0 to " +
                                 std::to_string(max_records - 1));
  auto limit = int_param(query, "limit", opt.limits.max_probe_frames, 1,
                         opt.limits.max_probe_frames);
  if (!limit)
    return error_answer(400, "limit must be from 1 to " +
                                 std::to_string(opt.limits.max_probe_frames));
  auto asked = probe_run(store, r.name, query);
  if (Answer *refused = std::get_if<Answer>(&asked)) return std::move(*refused);
  const RunSummary *run = &std::get<RunSummary>(asked);
  auto from = int_param(query, "from", run->first, 0, UINT64_MAX >> 1);
  if (!from) return error_answer(400, "from must be a frame index");

  Answer a;
  // At most the run's frames from `from` on: a short run is charged for
  // what it can hold, not for the largest answer.
  const std::uint64_t start = std::max(*from, run->first);
  const std::uint64_t in_run = start > run->last ? 0 : run->last - start + 1;
  const auto n_max = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, in_run));
  Charge listed;
  if (!charge_answer(n_max * (sizeof(ListedFrame) + sizeof(ValueSummary) + 32), &listed,
                     &a))
    return a;
  if (!charge_answer(probe_json_bound(r.name, n_max), &a.charge, &a)) return a;

  std::optional<std::uint64_t> next;
  std::vector<ListedFrame> frames = run_frames(store, r.name, *run, start, n_max, &next);

  const std::size_t n = frames.size();
  ProbeSeries s;
  s.summary = summary;
  s.frames.resize(n);
  s.time.resize(n);
  s.received.resize(n);
  s.state.assign(n, ProbeState::ok);
  if (summary)
    s.stats.resize(n);
  else
    s.value.assign(n, std::numeric_limits<float>::quiet_NaN());

  std::mutex mu; // the first frame the point is outside of, and a refusal
  std::size_t why_at = SIZE_MAX;
  std::string why_outside;
  std::optional<Answer> refusal;
  const std::uint32_t rec_no = static_cast<std::uint32_t>(*record);

  auto outside = [&](std::size_t i, const std::string &why) {
    s.state[i] = ProbeState::outside;
    std::lock_guard<std::mutex> lock(mu);
    if (i < why_at) {
      why_at = i;
      why_outside = why;
    }
  };
  auto one = [&](std::size_t i) {
    const ListedFrame &lf = frames[i];
    s.frames[i] = lf.index;
    s.time[i] = lf.time;
    s.received[i] = lf.received;
    FramePtr msg = lf.message;
    Charge held;
    if (!msg) {
      const std::optional<DiskEntry> e = disk ? disk->find(r.name, lf.index) : std::nullopt;
      if (!e) {
        s.state[i] = ProbeState::unreadable; // forgotten since it was listed
        return;
      }
      std::string why;
      if (!summary) {
        RecordPlace place;
        switch (disk->locate(*e, rec_no, &place, &why)) {
        case LocateResult::found: {
          const ProbeCell c = probe_cell(place.head, point, nullptr);
          if (c.word) {
            if (!disk->read_values(*e, place, *c.word, 1, &s.value[i], &why))
              s.state[i] = ProbeState::unreadable;
            return;
          }
          if (!c.needs_values) {
            outside(i, c.why);
            return;
          }
          break; // read it whole
        }
        case LocateResult::no_record: s.state[i] = ProbeState::no_record; return;
        case LocateResult::pieces: break;
        case LocateResult::bad: s.state[i] = ProbeState::unreadable; return;
        }
      }
      // As lookup().
      Answer busy;
      if (!charge_answer(read_back_bytes(*e), &held, &busy)) {
        std::lock_guard<std::mutex> lock(mu);
        if (!refusal) refusal = std::move(busy);
        return;
      }
      auto m = std::make_shared<Message>();
      if (!disk->read(*e, recorded_message_limits(), m.get(), &why)) {
        s.state[i] = ProbeState::unreadable;
        return;
      }
      msg = std::move(m);
    } else {
      Answer busy;
      if (!paint_held(&msg,
                      [&](std::size_t n) { return charge_answer(n, &held, &busy); })) {
        std::lock_guard<std::mutex> lock(mu);
        if (!refusal) refusal = std::move(busy);
        return;
      }
    }
    if (rec_no >= msg->records.size()) {
      s.state[i] = ProbeState::no_record;
      return;
    }
    const Record &rec = msg->records[rec_no];
    if (summary) {
      s.stats[i] = summarize_record(rec);
      return;
    }
    const ProbeCell c = probe_cell(rec, point, &rec.values);
    if (c.word && *c.word < rec.values.size())
      s.value[i] = rec.values[*c.word];
    else
      outside(i, c.word ? "the record carries fewer values than its sizes say" : c.why);
  };
  const std::size_t parts = (n + kProbePart - 1) / kProbePart;
  answers.share(parts, [&](std::size_t p) {
    for (std::size_t i = p * kProbePart; i < std::min(n, (p + 1) * kProbePart); ++i) one(i);
  });
  if (refusal) return std::move(*refusal);
  if (!summary && why_at != SIZE_MAX &&
      std::none_of(s.state.begin(), s.state.end(),
                   [](ProbeState st) { return st == ProbeState::ok; }))
    return error_answer(400, why_outside);

  a.body = probe_json(r.name, run->run, rec_no, s, next);
  a.charge.shrink_to(a.body.size());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer HttpApi::Impl::frames_answer(const Route &r, std::string_view query) {
  auto from = int_param(query, "from", 0, 0, UINT64_MAX >> 1);
  if (!from) return error_answer(400, "from must be a frame index");
  auto limit = int_param(query, "limit", opt.limits.default_page, 1, opt.limits.max_page);
  if (!limit)
    return error_answer(400,
                        "limit must be from 1 to " + std::to_string(opt.limits.max_page));
  Answer a;
  Charge listed;
  if (!charge_answer(static_cast<std::size_t>(*limit) * sizeof(ListedFrame), &listed, &a))
    return a;
  // The store hands out the page (pointers to immutable frames, and what
  // is noted of those on disk): the JSON is written without its lock.
  auto page = store.page(r.name, *from, static_cast<std::size_t>(*limit));
  if (!page) return error_answer(404, "no such object");
  if (!charge_answer(frames_page_json_bound(*page), &a.charge, &a)) return a;
  a.body = frames_page_json(*page, *from, static_cast<std::size_t>(*limit));
  a.charge.shrink_to(a.body.size());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer HttpApi::Impl::frame_answer(const Route &r, std::string_view query) {
  Answer a;
  Charge held;
  auto frame = lookup(r, &a, &held);
  if (!frame) return a;
  const bool with_values = query_value(query, "values") != std::optional<std::string>("0");
  // Refused on its bound, before a byte of it is written.
  if (!charge_answer(frame_json_bound(r.name, *frame->message, with_values), &a.charge, &a))
    return a;
  a.body = frame_json(r.name, *frame, with_values);
  a.charge.shrink_to(a.body.size());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

namespace {

// The largest index a window may name: any field's side is below it, so a
// window reaching past the field is clipped to it rather than refused.
constexpr std::uint64_t kMaxWindowIndex = std::numeric_limits<int>::max();

// ?reduce=: the rule for blocks, `fallback` when absent.
std::optional<Reduction> reduction_param(std::string_view query, Reduction fallback,
                                         std::string *why) {
  const auto name = query_value(query, "reduce");
  if (!name) return fallback;
  const auto how = reduction_named(*name);
  if (!how) *why = "reduce must be mean, min, max or absmax";
  return how;
}

// What a .f32 request asks of a field: ?max=N (at most N values a side,
// none when absent), ?reduce= (block means when absent, as this answer
// always gave them; pictures and the page show the largest magnitude) and
// the window ?i0=&i1=&j0=&j1= (rows i0 to
// i1 - 1, columns j0 to j1 - 1; a bound left out is the field's edge). A
// bad value gives nothing, and *why says which.
std::optional<ReduceRequest> reduce_request(std::string_view query, std::string *why) {
  ReduceRequest ask;
  const auto max = int_param(query, "max", 0, 1, kMaxReduceSide);
  if (!max) {
    *why = "max must be a positive integer up to " + std::to_string(kMaxReduceSide);
    return std::nullopt;
  }
  ask.max_side = *max ? static_cast<int>(*max) : std::numeric_limits<int>::max();
  const auto how = reduction_param(query, Reduction::mean, why);
  if (!how) return std::nullopt;
  ask.how = *how;
  const char *keys[] = {"i0", "i1", "j0", "j1"};
  const std::uint64_t fallback[] = {0, kMaxWindowIndex, 0, kMaxWindowIndex};
  long long bound[4] = {};
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    any = any || query_value(query, keys[k]).has_value();
    const auto v = int_param(query, keys[k], fallback[k], 0, kMaxWindowIndex);
    if (!v) {
      *why = std::string(keys[k]) + " must be an index from 0 to " +
             std::to_string(kMaxWindowIndex);
      return std::nullopt;
    }
    bound[k] = static_cast<long long>(*v);
  }
  if (!any) return ask;
  if (bound[1] <= bound[0] || bound[3] <= bound[2]) {
    *why = "the window is empty: i1 must be above i0 and j1 above j0";
    return std::nullopt;
  }
  ask.window = Window{bound[0], bound[1], bound[2], bound[3]};
  return ask;
}

} // namespace

Answer HttpApi::Impl::values_answer(const Route &r, std::string_view query) {
  Answer a;
  auto frame = lookup(r, &a, &a.charge);
  if (!frame) return a;
  const Message &msg = *frame->message;
  if (r.record >= msg.records.size()) return error_answer(404, "no such record");
  const Record &rec = msg.records[r.record];
  long long nx = rec.nx, ny = rec.ny, nz = rec.nz;
  a.type = "application/octet-stream";
  a.headers.emplace_back("Cache-Control", "no-store");
  if (rec.kind == RecordKind::curve) {
    nx = rec.count;
    ny = rec.box ? 1 : 2;
    nz = 1;
  } else if (rec.kind == RecordKind::field) {
    nz = 1;
    std::string why;
    const std::optional<ReduceRequest> ask = reduce_request(query, &why);
    if (!ask) return error_answer(400, why);
    // A field already within the size asked for is sent as it is, below.
    const ReducePlan plan = plan_reduction(rec.nx, rec.ny, rec.values.size(), *ask);
    if (!plan.valid && !ask->window.whole())
      return error_answer(400, "the window holds no value of the " +
                                   std::to_string(rec.nx) + " x " + std::to_string(rec.ny) +
                                   " field");
    if (plan.needed) {
      // The reduced values, then their copy in the body; the frame read
      // back from the recording is let go once they are made.
      const std::size_t reduced_bytes =
          static_cast<std::size_t>(plan.mx) * plan.my * sizeof(float);
      Charge values;
      if (!charge_answer(2 * reduced_bytes, &values, &a)) return a;
      reductions.asked(r.name, r.record, *ask, Clock::now());
      int ox = 0, oy = 0;
      std::vector<float> reduced;
      auto made = reductions.take(r.name, frame->index, r.record, *ask, frame->message);
      if (made && made->wait_for(&reduced, &ox, &oy)) {
        reductions.count_used();
      } else {
        reduced = reduce_field(rec.values, rec.nx, rec.ny, *ask, &ox, &oy, share_answers());
      }
      a.body.assign(reinterpret_cast<const char *>(reduced.data()),
                    reduced.size() * sizeof(float));
      std::vector<float>().swap(reduced);
      values.shrink_to(a.body.size());
      a.charge = std::move(values);
      nx = ox;
      ny = oy;
    }
    if (plan.valid) {
      a.headers.emplace_back("X-Zorv-Window", std::to_string(plan.i0) + " " +
                                                  std::to_string(plan.i0 + plan.wx) + " " +
                                                  std::to_string(plan.j0) + " " +
                                                  std::to_string(plan.j0 + plan.wy));
      a.headers.emplace_back("X-Zorv-Block",
                             std::to_string(plan.fx) + " " + std::to_string(plan.fy));
      a.headers.emplace_back("X-Zorv-Reduce", std::string(reduction_name(ask->how)));
    }
  }
  if (a.body.empty() && !rec.values.empty()) {
    a.keep = frame->message; // sent from the frame itself, no copy
    a.data = reinterpret_cast<const char *>(rec.values.data());
    a.size = rec.values.size() * sizeof(float);
  }
  a.ranged = true;
  a.headers.emplace_back("X-Zorv-Nx", std::to_string(nx));
  a.headers.emplace_back("X-Zorv-Ny", std::to_string(ny));
  a.headers.emplace_back("X-Zorv-Nz", std::to_string(nz));
  return a;
}

Answer HttpApi::Impl::picture_answer(const Route &r, std::string_view query) {
  const int max_side = opt.limits.max_picture_side;
  auto w = int_param(query, "w", kDefaultPictureWidth, kMinPictureSide, max_side);
  auto h = int_param(query, "h", kDefaultPictureHeight, kMinPictureSide, max_side);
  if (!w || !h)
    return error_answer(400, "w and h must be from " + std::to_string(kMinPictureSide) +
                                 " to " + std::to_string(max_side));
  std::string why;
  const auto how = reduction_param(query, kDefaultReduction, &why);
  if (!how) return error_answer(400, why);
  Answer a;
  Charge held;
  auto frame = lookup(r, &a, &held);
  if (!frame) return a;
  if (!charge_answer(picture_memory_bytes(static_cast<int>(*w), static_cast<int>(*h)),
                     &a.charge, &a))
    return a;
  std::string error;
  std::string bytes =
      render_png(*frame->message, static_cast<int>(*w), static_cast<int>(*h), &error, *how);
  if (bytes.empty()) return error_answer(422, error);
  a.type = "image/png";
  a.body = std::move(bytes);
  a.charge.shrink_to(a.body.size());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

namespace {

// Content-Disposition for a download: the object's path with anything but
// A-Z a-z 0-9 - . _ made '_'.
std::string download_name(const std::string &path, const std::string &suffix) {
  std::string s;
  for (char c : path)
    s += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'
             ? c
             : '_';
  return "attachment; filename=\"" + s + suffix + "\"";
}

} // namespace

std::optional<FrameRef> HttpApi::Impl::lookup(const Route &r, Answer *error, Charge *held) {
  if (auto f = store.frame(r.name, r.index)) {
    if (!paint_held(&f->message,
                    [&](std::size_t n) { return charge_answer(n, held, error); }))
      return std::nullopt;
    return f;
  }
  if (!store.contains(r.name)) {
    *error = error_answer(404, "no such object");
    return std::nullopt;
  }
  std::optional<std::uint64_t> index = r.index;
  if (!index && disk) {
    const DiskHistory::Span span = disk->span(r.name);
    if (span.frames) index = span.first + span.frames - 1;
  }
  std::optional<DiskEntry> e = disk && index ? disk->find(r.name, *index) : std::nullopt;
  if (!e) {
    *error = error_answer(404, "no such frame (evicted or not received)");
    return std::nullopt;
  }
  // Each answer reads its own copy, charged before it is read.
  const std::size_t length = static_cast<std::size_t>(e->where.length);
  if (!charge_answer(read_back_bytes(*e), held, error)) return std::nullopt;
  auto m = std::make_shared<Message>();
  std::string why;
  DiskReadError kind;
  if (!disk->read(*e, recorded_message_limits(), m.get(), &why, &kind)) {
    // A frame whose segment was deleted while it was being read is gone
    // for good, as the listing now says.
    *error = error_answer(kind == DiskReadError::gone ? 410 : 404, why);
    return std::nullopt;
  }
  held->shrink_to(e->pieces ? frame_bytes(*m) : length + sizeof(Message));
  const std::optional<std::uint64_t> run = store.run_of(r.name, *index);
  return FrameRef{*index, run ? run : e->run, e->received_ms, std::move(m)};
}

Answer HttpApi::Impl::npy_answer(const Route &r, std::string_view) {
  Answer a;
  Charge held;
  auto frame = lookup(r, &a, &held);
  if (!frame) return a;
  const Message &msg = *frame->message;
  if (r.record >= msg.records.size()) return error_answer(404, "no such record");
  const Record &rec = msg.records[r.record];
  // A .npy file is its values and a header of at most a few hundred bytes.
  if (!charge_answer(rec.values.size() * sizeof(float) + 1024, &a.charge, &a)) return a;
  a.type = "application/octet-stream";
  a.body = record_npy(rec);
  a.charge.shrink_to(a.body.size());
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back(
      "Content-Disposition",
      download_name(percent_encode(r.name), "_" + std::to_string(frame->index) + "_" +
                                                std::to_string(r.record) + ".npy"));
  return a;
}

Answer HttpApi::Impl::netcdf_answer(const Route &r, std::string_view query) {
  auto from = int_param(query, "from", 0, 0, UINT64_MAX >> 1);
  auto to = int_param(query, "to", UINT64_MAX, 0, UINT64_MAX);
  if (!from || !to) return error_answer(400, "from and to must be frame numbers");
  if (*from > *to) return error_answer(400, "from is after to");
  std::optional<std::uint64_t> run;
  if (query_value(query, "run")) {
    run = int_param(query, "run", 0, 0, UINT64_MAX >> 1);
    if (!run) return error_answer(400, "run must be a run number");
  }
  const std::string &dir = export_dir.path();
  UnnamedFile file;
  std::shared_ptr<ExportBudget::Hold> hold;
  std::string error;
  switch (export_object_netcdf(store, disk, r.name, *from, *to, run, dir,
                               recorded_message_limits(), &exports, &file, &hold, &error)) {
  case ExportStatus::ok: break;
  case ExportStatus::no_object: return error_answer(404, error);
  case ExportStatus::busy: return busy_answer(error);
  case ExportStatus::too_large: {
    Answer a = busy_answer(error);
    a.refused = "export_disk";
    return a;
  }
  case ExportStatus::failed: return error_answer(500, error);
  }
  // The file has no name: the descriptor is all there is, and the answer
  // closes it when it is done or abandoned, which frees the space and gives
  // the export's place and bytes back.
  Answer a;
  a.hold = std::move(hold);
  a.type = "application/x-netcdf";
  a.fd = file.fd;
  a.size = static_cast<std::size_t>(file.size);
  a.ranged = true;
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("Content-Disposition",
                         download_name(percent_encode(r.name), ".nc"));
  return a;
}

} // namespace zorv
