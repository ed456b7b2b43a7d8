// object_export.cpp - the history and export answers (see object_export.h).
#include "object_export.h"

#include <atomic>
#include <cmath>
#include <memory>

namespace zorv {

namespace {

// Exports in progress across all threads, compared with kMaxNetcdfExports before one starts.
std::atomic<int> g_running{0};
std::atomic<std::uint64_t> g_refused{0};

// The run a frame belongs to, from the object's runs.
std::uint64_t run_of(const FrameStore &store, const std::string &name,
                     std::uint64_t index) {
  if (auto runs = store.runs(name))
    for (const RunSummary &r : *runs)
      if (index >= r.first && index <= r.last)
        return r.run;
  // Zero stands for an unknown run: the store has no such object, or none of its runs covers the
  // index.
  return 0;
}

} // namespace

// Looks in memory first and falls back to the recording. With no index the newest frame is wanted.
// On failure the result is empty and *error says why.
std::optional<FrameRef> find_frame(const FrameStore &store, const DiskHistory *disk,
                                   const std::string &name,
                                   std::optional<std::uint64_t> index,
                                   const DecoderLimits &limits, bool *from_disk,
                                   std::string *error) {
  *from_disk = false;
  if (auto f = store.frame(name, index))
    return f;
  const bool known = store.frames(name).has_value() || (disk && disk->frames(name));
  if (!known) {
    *error = "no such object";
    return std::nullopt;
  }
  // The recording numbers its frames without gaps from first(), so with first 10 and 5 frames the
  // newest is 10 + 5 - 1 = 14.
  if (!index && disk && disk->frames(name))
    index = disk->first(name) + disk->frames(name) - 1;
  std::optional<DiskEntry> e = disk && index ? disk->find(name, *index) : std::nullopt;
  if (!e) {
    *error = "no such frame (evicted or not received)";
    return std::nullopt;
  }
  auto m = std::make_shared<Message>();
  if (!disk->read(*e, limits, m.get(), error))
    return std::nullopt;
  *from_disk = true;
  // The run still comes from the store, so it is 0 for an object known only from the disk.
  return FrameRef{*index, run_of(store, name, *index), e->received_ms, std::move(m)};
}

ExportStatus export_object_netcdf(const FrameStore &store, const DiskHistory *disk,
                                  const std::string &name, std::uint64_t from,
                                  std::uint64_t to, const std::string &dir,
                                  const DecoderLimits &limits, UnnamedFile *out,
                                  std::string *error) {
  const auto kept = store.frames(name);
  const std::uint64_t on_disk = disk ? disk->frames(name) : 0;
  if (!kept && on_disk == 0) {
    *error = "no such object";
    return ExportStatus::no_object;
  }
  // fetch_add returns the count before this export, so with a limit of 2 the third caller sees 2
  // and is turned away. It must take its own increment back, as Release does not exist yet.
  if (g_running.fetch_add(1) >= kMaxNetcdfExports) {
    g_running.fetch_sub(1);
    g_refused.fetch_add(1);
    *error = "too many NetCDF exports at once (" + std::to_string(kMaxNetcdfExports) +
             "); try again";
    return ExportStatus::busy;
  }
  // Gives the slot back on every way out from here on, including an exception.
  struct Release {
    ~Release() { g_running.fetch_sub(1); }
  } release;

  // Every frame number ever received lies below `end`; the disk has those
  // from `disk_first` to `disk_end`, the store the ones from `first_kept` on
  // that it still keeps.
  const std::uint64_t disk_first = disk ? disk->first(name) : 0;
  const std::uint64_t disk_end = disk_first + on_disk;
  std::uint64_t end = disk_end, first_kept = disk_end;
  if (kept && !kept->empty()) {
    end = std::max(end, kept->back().index + 1);
    first_kept = kept->front().index;
  }
  const bool ok = netcdf_to_unnamed_file(
      dir, name,
      [&](NetcdfExport &nc, std::string *err) {
        // Stopping at `end` keeps a huge `to` from running on past the newest frame.
        for (std::uint64_t i = from; i < end && i <= to; ++i) {
          std::optional<FrameRef> f;
          if (i >= first_kept)
            f = store.frame(name, i);
          // Also catches a frame the store dropped after `kept` was read, as long as the recording
          // has it.
          if (!f && i >= disk_first && i < disk_end) {
            const std::optional<DiskEntry> e = disk->find(name, i);
            auto m = std::make_shared<Message>();
            if (!e || !disk->read(*e, limits, m.get(), err))
              return false;
            // The run is left at 0 because only the index, time and message are passed to
            // nc.add().
            f = FrameRef{i, 0, e->received_ms, std::move(m)};
          }
          if (!f)
            continue; // evicted and not recorded: left out
          // The receive time is in milliseconds and the file takes whole microseconds: 1.5 ms
          // becomes 1500.
          const auto us = static_cast<std::int64_t>(std::llround(f->received * 1000.0));
          if (!nc.add(f->index, us, *f->message, err))
            return false;
        }
        return true;
      },
      out, error);
  return ok ? ExportStatus::ok : ExportStatus::failed;
}

std::uint64_t netcdf_exports_refused() { return g_refused.load(); }

} // namespace zorv
