// answers.cpp - the answers of the HTTP API, one builder an endpoint (which
// runs where: routes.cpp). Their contents come from json.cpp, png.cpp,
// reduce.cpp, npy.cpp, object_export.cpp and web_files.cpp.
#include "http/http_internal.h"

#include <bit>
#include <cctype>
#include <limits>

#include "export/npy.h"
#include "export/object_export.h"
#include "http/json.h"
#include "http/png.h"
#include "http/reduce.h"
#include "http/web_files.h"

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
  h.answer_bytes = answer_bytes.load();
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

Answer HttpApi::Impl::objects_answer(const Route &, std::string_view) {
  return json_answer(200, objects_json(store.objects()));
}

Answer HttpApi::Impl::runs_answer(const Route &r, std::string_view) {
  auto runs = store.runs(r.name);
  if (!runs) return error_answer(404, "no such object");
  return json_answer(200, runs_json(*runs));
}

Answer HttpApi::Impl::frames_answer(const Route &r, std::string_view query) {
  auto from = int_param(query, "from", 0, 0, UINT64_MAX >> 1);
  if (!from) return error_answer(400, "from must be a frame index");
  auto limit = int_param(query, "limit", opt.limits.default_page, 1,
                         opt.limits.max_page);
  if (!limit)
    return error_answer(400, "limit must be from 1 to " +
                                 std::to_string(opt.limits.max_page));
  // The store hands out the page (pointers to immutable frames, and what
  // is noted of those on disk): the JSON is written without its lock.
  auto page = store.page(r.name, *from, static_cast<std::size_t>(*limit));
  if (!page) return error_answer(404, "no such object");
  return json_answer(200, frames_page_json(*page, *from, static_cast<std::size_t>(*limit)));
}

Answer HttpApi::Impl::frame_answer(const Route &r, std::string_view query) {
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  const bool with_values = query_value(query, "values") != std::optional<std::string>("0");
  return json_answer(200, frame_json(r.name, *frame, with_values));
}

Answer HttpApi::Impl::values_answer(const Route &r, std::string_view query) {
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  const Message &msg = *frame->message;
  if (r.record >= msg.records.size()) return error_answer(404, "no such record");
  const Record &rec = msg.records[r.record];
  long long nx = rec.nx, ny = rec.ny, nz = rec.nz;
  Answer a;
  a.type = "application/octet-stream";
  a.headers.emplace_back("Cache-Control", "no-store");
  if (rec.kind == RecordKind::curve) {
    nx = rec.count;
    ny = rec.box ? 1 : 2;
    nz = 1;
  } else if (rec.kind == RecordKind::field) {
    nz = 1;
    auto max = int_param(query, "max", 0, 1, kMaxReduceSide);
    if (!max) return error_answer(400, "max must be a positive integer");
    // A field already within the size asked for is sent as it is, below.
    if (*max && plan_reduction(rec.nx, rec.ny, rec.values.size(),
                               static_cast<int>(*max))
                    .needed) {
      const int side = static_cast<int>(*max);
      reductions.asked(r.name, r.record, side, Clock::now());
      int ox = 0, oy = 0;
      std::vector<float> reduced;
      auto made = reductions.take(r.name, frame->index, r.record, side, frame->message);
      if (made && made->wait_for(&reduced, &ox, &oy)) {
        reductions.count_used();
      } else {
        reduced = reduce_field(rec.values, rec.nx, rec.ny, side, &ox, &oy,
                               share_answers());
      }
      a.body.assign(reinterpret_cast<const char *>(reduced.data()),
                    reduced.size() * sizeof(float));
      nx = ox;
      ny = oy;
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
  auto w = int_param(query, "w", kPictureDefaultW, kPictureMinSide, max_side);
  auto h = int_param(query, "h", kPictureDefaultH, kPictureMinSide, max_side);
  if (!w || !h)
    return error_answer(400, "w and h must be from " +
                                 std::to_string(kPictureMinSide) + " to " +
                                 std::to_string(max_side));
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  std::string error;
  std::string bytes = render_png(*frame->message, static_cast<int>(*w),
                                 static_cast<int>(*h), &error);
  if (bytes.empty()) return error_answer(422, error);
  Answer a;
  a.type = "image/png";
  a.body = std::move(bytes);
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

namespace {

// Content-Disposition for a download: the object's path with anything but
// A-Z a-z 0-9 - . _ made '_'.
std::string download_name(const std::string &path, const std::string &suffix) {
  std::string s;
  for (char c : path)
    s += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                 c == '_'
             ? c
             : '_';
  return "attachment; filename=\"" + s + suffix + "\"";
}

} // namespace

std::optional<FrameRef> HttpApi::Impl::lookup(const Route &r, Answer *error) {
  bool from_disk = false;
  std::string why;
  auto frame = find_frame(store, disk, r.name, r.index, recorded_message_limits(),
                          &from_disk, &why);
  if (!frame) *error = error_answer(404, why);
  return frame;
}

Answer HttpApi::Impl::npy_answer(const Route &r, std::string_view) {
  Answer missing;
  auto frame = lookup(r, &missing);
  if (!frame) return missing;
  const Message &msg = *frame->message;
  if (r.record >= msg.records.size()) return error_answer(404, "no such record");
  Answer a;
  a.type = "application/octet-stream";
  a.body = record_npy(msg.records[r.record]);
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back(
      "Content-Disposition",
      download_name(percent_encode(r.name), "_" + std::to_string(frame->index) +
                                                "_" + std::to_string(r.record) +
                                                ".npy"));
  return a;
}

Answer HttpApi::Impl::netcdf_answer(const Route &r, std::string_view query) {
  auto from = int_param(query, "from", 0, 0, UINT64_MAX >> 1);
  auto to = int_param(query, "to", UINT64_MAX, 0, UINT64_MAX);
  if (!from || !to) return error_answer(400, "from and to must be frame numbers");
  if (*from > *to) return error_answer(400, "from is after to");
  const std::string &dir = export_dir.path();
  UnnamedFile file;
  std::shared_ptr<ExportBudget::Hold> hold;
  std::string error;
  switch (export_object_netcdf(store, disk, r.name, *from, *to, dir,
                               recorded_message_limits(), &exports, &file, &hold,
                               &error)) {
  case ExportStatus::ok:
    break;
  case ExportStatus::no_object:
    return error_answer(404, error);
  case ExportStatus::busy:
    return busy_answer(error);
  case ExportStatus::too_large: {
    Answer a = busy_answer(error);
    a.refused = "export_disk";
    return a;
  }
  case ExportStatus::failed:
    return error_answer(500, error);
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
