// object_export.h - what the history and export endpoints answer, apart
// from HTTP: a frame from memory or read back from the recording, a record
// as .npy, an object's frames as NetCDF.
#ifndef ZORV_SERVER_OBJECT_EXPORT_H
#define ZORV_SERVER_OBJECT_EXPORT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ingest/decoder.h"
#include "store/history_file.h"
#include "export/netcdf_export.h"
#include "store/store.h"

namespace zorv {

// Frame `index` of object `name` (the latest when index is empty): the
// store's copy when it keeps the frame, else the frame read back from the
// recording when `disk` has it (*from_disk set). nullopt with *error saying
// why when neither has it.
std::optional<FrameRef> find_frame(const FrameStore &store, const DiskHistory *disk,
                                   const std::string &name,
                                   std::optional<std::uint64_t> index,
                                   const DecoderLimits &limits, bool *from_disk,
                                   std::string *error);

// NetCDF exports running at once. libnetcdf takes one call at a time, so more
// would only hold request threads waiting; they are refused instead (and
// counted) and the client may retry.
inline constexpr int kMaxNetcdfExports = 2;

enum class ExportStatus { ok, no_object, busy, failed };

// Writes frames `from` to `to` (both included) of object `name`, from memory
// or from the recording, into an unnamed temporary file in `dir` (see
// netcdf_to_unnamed_file). Frames that are neither kept nor recorded are left
// out.
ExportStatus export_object_netcdf(const FrameStore &store, const DiskHistory *disk,
                                  const std::string &name, std::uint64_t from,
                                  std::uint64_t to, const std::string &dir,
                                  const DecoderLimits &limits, UnnamedFile *out,
                                  std::string *error);

// NetCDF exports refused because kMaxNetcdfExports were running.
std::uint64_t netcdf_exports_refused();

} // namespace zorv

#endif
