// replay.h - loading a recording into the frame store at start-up.
#ifndef ZORV_SERVER_REPLAY_H
#define ZORV_SERVER_REPLAY_H

#include <cstdint>
#include <string>

#include "decoder.h"
#include "history_file.h"
#include "piece_assembler.h"
#include "store.h"

namespace zorv {

// Loads a recording into the store. False after printing why when the file
// cannot be used at all; damaged stretches, entries longer than
// limits.max_message_bytes (never read into memory) and entries that do not
// decode are skipped with a warning; a cut tail keeps the entries before it.
// With `disk`, every frame's place in the file is noted there too, so that
// the frames the store evicts can be read back. With `pieces`, messages of
// pieces go to that assembler, at their recorded arrival times, and the
// frames still open at the end of the recording are published partial; the
// assembler's frames are the same as the live run's.
bool replay_recording(const std::string &path, const DecoderLimits &limits,
                      FrameStore *store, std::uint64_t *count,
                      DiskHistory *disk = nullptr, PieceAssembler *pieces = nullptr);

} // namespace zorv

#endif
