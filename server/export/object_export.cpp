// object_export.cpp - the history and export answers (see object_export.h).
#include "export/object_export.h"

#include <atomic>
#include <cmath>
#include <memory>

namespace zorv {

namespace {

std::atomic<int> g_running{0};
std::atomic<std::uint64_t> g_refused{0};

// Frames listed at once while exporting.
constexpr std::size_t kExportPage = 256;

} // namespace

std::optional<FrameRef> find_frame(const FrameStore &store, const DiskHistory *disk,
                                   const std::string &name,
                                   std::optional<std::uint64_t> index,
                                   const DecoderLimits &limits, bool *from_disk,
                                   std::string *error) {
  *from_disk = false;
  if (auto f = store.frame(name, index))
    return f;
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
  if (!disk->read(*e, limits, m.get(), error))
    return std::nullopt;
  *from_disk = true;
  return FrameRef{*index, store.run_of(name, *index), e->received_ms, std::move(m)};
}

ExportStatus export_object_netcdf(const FrameStore &store, const DiskHistory *disk,
                                  const std::string &name, std::uint64_t from,
                                  std::uint64_t to, const std::string &dir,
                                  const DecoderLimits &limits, UnnamedFile *out,
                                  std::string *error) {
  if (!store.contains(name)) {
    *error = "no such object";
    return ExportStatus::no_object;
  }
  if (g_running.fetch_add(1) >= kMaxNetcdfExports) {
    g_running.fetch_sub(1);
    g_refused.fetch_add(1);
    *error = "too many NetCDF exports at once (" + std::to_string(kMaxNetcdfExports) +
             "); try again";
    return ExportStatus::busy;
  }
  struct Release {
    ~Release() { g_running.fetch_sub(1); }
  } release;

  const bool ok = netcdf_to_unnamed_file(
      dir, name,
      [&](NetcdfExport &nc, std::string *err) {
        // Page by page through the frames that can be reached, in memory or
        // on disk; frames evicted and not recorded are left out.
        for (std::uint64_t next = from; next <= to;) {
          const std::optional<FramePage> page = store.page(name, next, kExportPage);
          if (!page || page->frames.empty())
            break;
          for (const ListedFrame &lf : page->frames) {
            if (lf.index > to)
              return true;
            FramePtr msg = lf.message;
            if (!msg) {
              const std::optional<DiskEntry> e = disk ? disk->find(name, lf.index)
                                                      : std::nullopt;
              if (!e)
                continue; // forgotten since it was listed
              auto m = std::make_shared<Message>();
              if (!disk->read(*e, limits, m.get(), err))
                return false;
              msg = std::move(m);
            }
            const auto us = static_cast<std::int64_t>(std::llround(lf.received * 1000.0));
            if (!nc.add(lf.index, us, *msg, err))
              return false;
          }
          next = page->frames.back().index + 1;
        }
        return true;
      },
      out, error);
  return ok ? ExportStatus::ok : ExportStatus::failed;
}

std::uint64_t netcdf_exports_refused() { return g_refused.load(); }

} // namespace zorv
