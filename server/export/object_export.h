// object_export.h - what the history and export endpoints answer, apart
// from HTTP: a frame from memory or read back from the recording, a record
// as .npy, an object's frames as NetCDF.
#ifndef ZORV_SERVER_OBJECT_EXPORT_H
#define ZORV_SERVER_OBJECT_EXPORT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// NetCDF exports open at once, being written or being sent: libnetcdf takes
// one call at a time, and each finished file holds disk space until its
// client has read it. More are refused (and counted); the client may retry.
inline constexpr int kMaxNetcdfExports = 2;
// Disk space of the open exports' files, together (--export-disk-bytes).
inline constexpr std::uint64_t kDefaultExportDiskBytes = std::uint64_t{2} << 30;

// The export cap and the export files' disk space, shared by all requests.
// An export holds its place from the start of writing until its file is
// closed (sent, or abandoned by its client), and charges each frame's bytes
// before it writes the frame.
class ExportBudget {
public:
  explicit ExportBudget(int max_exports = kMaxNetcdfExports,
                        std::uint64_t max_bytes = kDefaultExportDiskBytes)
      : max_exports_(max_exports), max_bytes_(max_bytes) {}
  ExportBudget(const ExportBudget &) = delete;
  ExportBudget &operator=(const ExportBudget &) = delete;

  // One export's place and bytes; given back when the last copy goes.
  class Hold {
  public:
    explicit Hold(ExportBudget *b) : b_(b) {}
    ~Hold();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    // Adds n bytes; false (and counted once) when that would pass the budget.
    bool charge(std::uint64_t n);
    // The file is written: its real size replaces the estimate.
    void settle(std::uint64_t size);

  private:
    ExportBudget *b_;
    std::uint64_t bytes_ = 0;
    bool refused_ = false;
  };

  // nullptr (counted) when max_exports are open.
  std::shared_ptr<Hold> begin();

  std::uint64_t open() const { return open_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t refused_busy() const { return refused_busy_.load(); }
  std::uint64_t refused_bytes() const { return refused_bytes_.load(); }

private:
  const int max_exports_;
  const std::uint64_t max_bytes_;
  std::atomic<int> open_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> refused_busy_{0};
  std::atomic<std::uint64_t> refused_bytes_{0};
};

enum class ExportStatus { ok, no_object, busy, too_large, failed };

// Writes frames `from` to `to` (both included) of object `name`, from memory
// or from the recording, into an unnamed temporary file in `dir` (see
// netcdf_to_unnamed_file), under `budget`: busy when its cap is reached,
// too_large when the frames would pass its bytes. On success *hold keeps the
// place and the bytes until the file is closed. Frames that are neither kept
// nor recorded are left out.
//
// `run`: only the frames of that run (no_object when it has none). Frames of
// several runs go into one file of several runs (netcdf_export.h: a run
// dimension); frames whose run is no longer known (older than the runs the
// store keeps) are then left out.
ExportStatus export_object_netcdf(const FrameStore &store, const DiskHistory *disk,
                                  const std::string &name, std::uint64_t from,
                                  std::uint64_t to, std::optional<std::uint64_t> run,
                                  const std::string &dir, const DecoderLimits &limits,
                                  ExportBudget *budget, UnnamedFile *out,
                                  std::shared_ptr<ExportBudget::Hold> *hold,
                                  std::string *error);

} // namespace zorv

#endif
