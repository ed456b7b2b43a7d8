// object_export.cpp - the history and export answers (see object_export.h).
#include "export/object_export.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>

#include "ingest/piece_assembler.h"

namespace zorv {

namespace {

// Frames listed at once while exporting.
constexpr std::size_t kExportPage = 256;

} // namespace

std::optional<FrameRef> find_frame(const FrameStore &store, const DiskHistory *disk,
                                   const std::string &name,
                                   std::optional<std::uint64_t> index,
                                   const DecoderLimits &limits, bool *from_disk,
                                   std::string *error) {
  *from_disk = false;
  if (auto f = store.frame(name, index)) {
    f->message = PieceAssembler::dense(f->message); // a partial frame's pieces painted
    return f;
  }
  if (!store.contains(name)) {
    *error = "no such object";
    return std::nullopt;
  }
  if (!index && disk && disk->frames(name))
    index = disk->first(name) + disk->frames(name) - 1;
  std::optional<DiskEntry> e = disk && index ? disk->find(name, *index) : std::nullopt;
  if (!e) {
    *error = "no such frame (evicted or not received)";
    return std::nullopt;
  }
  auto m = std::make_shared<Message>();
  if (!disk->read(*e, limits, m.get(), error)) return std::nullopt;
  *from_disk = true;
  const std::optional<std::uint64_t> run = store.run_of(name, *index);
  return FrameRef{*index, run ? run : e->run, e->received_ms, std::move(m)};
}

ExportBudget::Hold::~Hold() {
  b_->bytes_.fetch_sub(bytes_);
  b_->open_.fetch_sub(1);
}

bool ExportBudget::Hold::charge(std::uint64_t n) {
  if (b_->bytes_.fetch_add(n) + n > b_->max_bytes_) {
    b_->bytes_.fetch_sub(n);
    if (!refused_) b_->refused_bytes_.fetch_add(1);
    refused_ = true;
    return false;
  }
  bytes_ += n;
  return true;
}

void ExportBudget::Hold::settle(std::uint64_t size) {
  if (size >= bytes_)
    b_->bytes_.fetch_add(size - bytes_);
  else
    b_->bytes_.fetch_sub(bytes_ - size);
  bytes_ = size;
}

std::shared_ptr<ExportBudget::Hold> ExportBudget::begin() {
  if (open_.fetch_add(1) >= max_exports_) {
    open_.fetch_sub(1);
    refused_busy_.fetch_add(1);
    return nullptr;
  }
  return std::make_shared<Hold>(this);
}

ExportStatus export_object_netcdf(const FrameStore &store, const DiskHistory *disk,
                                  const std::string &name, std::uint64_t from,
                                  std::uint64_t to, std::optional<std::uint64_t> run,
                                  const std::string &dir, const DecoderLimits &limits,
                                  ExportBudget *budget, UnnamedFile *out,
                                  std::shared_ptr<ExportBudget::Hold> *hold,
                                  std::string *error) {
  if (!store.contains(name)) {
    *error = "no such object";
    return ExportStatus::no_object;
  }
  // Which runs the selection holds, and their time stamps, from the
  // listing alone: one run is written as always, several by (run, time).
  // The frames written are those this listing saw: frames that arrive
  // meanwhile (new runs among them) wait for the next export.
  std::set<std::uint64_t> runs;
  std::set<double> times;
  std::uint64_t selected = 0;
  std::optional<std::uint64_t> last;
  for (std::uint64_t next = from; next <= to;) {
    const std::optional<FramePage> page = store.page(name, next, kExportPage);
    if (!page || page->frames.empty()) break;
    for (const ListedFrame &lf : page->frames) {
      if (lf.index > to) break;
      last = lf.index;
      if (run && lf.run != run) continue;
      ++selected;
      if (lf.run) runs.insert(*lf.run);
      if (lf.time && !std::isnan(*lf.time)) times.insert(static_cast<double>(*lf.time));
    }
    next = page->frames.back().index + 1;
  }
  if (run && selected == 0) {
    *error = "no frames of run " + std::to_string(*run) + " in the selection";
    return ExportStatus::no_object;
  }
  std::optional<NetcdfRuns> plan;
  if (runs.size() > 1)
    plan = NetcdfRuns{{runs.begin(), runs.end()}, {times.begin(), times.end()}};
  const auto planned = [&](std::uint64_t r, const Message &m) {
    const std::optional<float> t = frame_time(m);
    if (!t || std::isnan(*t)) return true; // left out (and counted) by the file
    return std::binary_search(plan->runs.begin(), plan->runs.end(), r) &&
           std::binary_search(plan->times.begin(), plan->times.end(),
                              static_cast<double>(*t));
  };

  std::shared_ptr<ExportBudget::Hold> h = budget->begin();
  if (!h) {
    *error = "too many NetCDF exports open at once (" + std::to_string(kMaxNetcdfExports) +
             ", being written or sent); try again";
    return ExportStatus::busy;
  }
  bool too_large = false;

  const bool ok = netcdf_to_unnamed_file(
      dir, name,
      [&](NetcdfExport &nc, std::string *err) {
        if (plan && !nc.plan_runs(*plan, err)) return false;
        // Page by page through the frames that can be reached, in memory or
        // on disk, up to the last one listed above. Frames evicted and not
        // recorded are not listed; frames that went away since they were
        // listed (a segment deleted by retention) are left out and counted.
        std::uint64_t gone = 0, seen = 0;
        const std::uint64_t end = last.value_or(0);
        for (std::uint64_t next = from; last && next <= end;) {
          const std::optional<FramePage> page = store.page(name, next, kExportPage);
          if (!page || page->frames.empty()) break;
          for (const ListedFrame &lf : page->frames) {
            if (lf.index > end) break;
            if (run && lf.run != run) continue;
            ++seen;
            if (!lf.run) {
              ++gone; // its run is not known: no place among the runs
              continue;
            }
            FramePtr msg = PieceAssembler::dense(lf.message);
            if (!msg) {
              const std::optional<DiskEntry> e =
                  disk ? disk->find(name, lf.index) : std::nullopt;
              if (!e) {
                ++gone; // forgotten since it was listed
                continue;
              }
              auto m = std::make_shared<Message>();
              DiskReadError why = DiskReadError::none;
              if (!disk->read(*e, limits, m.get(), err, &why)) {
                if (why != DiskReadError::gone) return false;
                err->clear();
                ++gone;
                continue;
              }
              msg = std::move(m);
            }
            if (plan && !planned(*lf.run, *msg)) {
              ++gone;
              continue;
            }
            // Charged before it is written: the values as stored, a bound
            // on what the frame adds to the file.
            if (!h->charge(frame_bytes(*msg))) {
              too_large = true;
              *err = "the export would pass the disk budget for exports "
                     "(--export-disk-bytes); ask for fewer frames (from=, to=) "
                     "or try again when other exports are done";
              return false;
            }
            const auto us = static_cast<std::int64_t>(std::llround(lf.received * 1000.0));
            if (!nc.add(lf.index, us, *msg, err, lf.run.value_or(0))) return false;
          }
          next = page->frames.back().index + 1;
        }
        // Listed then, but no longer reachable at all.
        if (selected > seen) gone += selected - seen;
        nc.leave_out(gone);
        return true;
      },
      out, error);
  if (!ok) return too_large ? ExportStatus::too_large : ExportStatus::failed;
  h->settle(out->size);
  *hold = std::move(h);
  return ExportStatus::ok;
}

} // namespace zorv
