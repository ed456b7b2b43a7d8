// replay.cpp - loading a recording into the frame store.
#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "recording.h"

namespace zorv {

// Reads a recording entry by entry, decodes each one and hands the message to the piece assembler
// or straight to the store, in file order and with its recorded arrival time. With a DiskHistory,
// the file is registered first, and its number travels with each message's offset and length.
// *count is added to, not reset, so after a failed read it still includes the entries loaded
// before.
bool replay_recording(const std::string &path, const DecoderLimits &limits,
                      FrameStore *store, std::uint64_t *count,
                      DiskHistory *disk, PieceAssembler *pieces) {
  RecordingReader reader;
  reader.set_max_entry_bytes(limits.max_message_bytes);
  std::string error;
  reader.on_damage([&](const RecordingDamage &d) {
    std::fprintf(stderr,
                 "zorv_server: %s: %llu damaged bytes at offset %llu skipped "
                 "(%s)\n",
                 path.c_str(), static_cast<unsigned long long>(d.bytes),
                 static_cast<unsigned long long>(d.offset), d.reason.c_str());
  });
  std::uint32_t file = 0;
  // The short circuit matters: a recording that the reader cannot open is never registered with
  // disk.
  if (!reader.open(path, &error) || (disk && !disk->add_file(path, &file, &error))) {
    std::fprintf(stderr, "zorv_server: cannot replay %s: %s\n", path.c_str(),
                 error.c_str());
    return false;
  }
  RecordingEntry e;
  for (;;) {
    switch (reader.next(&e, &error)) {
    case RecordingReader::Next::entry: {
      const DecoderLimits &l = limits;
      auto msg = std::make_shared<Message>();
      DecodeError d = decode_message(
          reinterpret_cast<const unsigned char *>(e.bytes.data()),
          e.bytes.size(), l, msg.get());
      // An entry that does not decode costs only itself: the loop moves on and *count leaves it
      // out.
      if (d != DecodeError::none) {
        std::fprintf(stderr,
                     "zorv_server: %s: entry %llu skipped (%s)\n",
                     path.c_str(), static_cast<unsigned long long>(e.index),
                     decode_error_name(d));
        continue;
      }
      // Microseconds become milliseconds, so an arrival_us of 1500 gives 1.5.
      const double received = static_cast<double>(e.arrival_us) / 1000.0;
      if (pieces && PieceAssembler::carries_pieces(*msg)) {
        PieceSource origin;
        if (disk) {
          // The entry's offset is that of its header, whose size depends on the version; adding it
          // gives the start of the message bytes.
          const std::size_t header = reader.version() == 1 ? kRecordingV1EntryHeaderBytes
                                                           : kRecordingEntryHeaderBytes;
          origin.file = file;
          origin.offset = e.offset + header;
          origin.length = e.bytes.size();
          origin.arrival_us = e.arrival_us;
          origin.received_ms = received;
        }
        pieces->add(std::move(*msg), received, disk ? &origin : nullptr);
        // This counts the message of pieces, not the frames assembled from it.
        ++*count;
        continue;
      }
      // Frames that the live run's timer gave up on before this message
      // arrived go first, as they did then.
      if (pieces) pieces->expire(received);
      DiskEntry where;
      if (disk) {
        const std::size_t header = reader.version() == 1 ? kRecordingV1EntryHeaderBytes
                                                         : kRecordingEntryHeaderBytes;
        where.where = {e.offset + header, e.bytes.size(), e.arrival_us, std::nullopt};
        where.file = file;
        where.received_ms = received;
        where.time = frame_time(*msg);
        // A message without records leaves kind alone, since front() on an empty vector is
        // undefined.
        if (!msg->records.empty()) where.kind = msg->records.front().kind;
      }
      // msg is given up here, so where has to be filled from it beforehand.
      store->add(std::move(msg), received, disk ? &where : nullptr);
      ++*count;
      continue;
    }
    case RecordingReader::Next::end:
      if (pieces) pieces->flush();
      return true;
    case RecordingReader::Next::truncated:
      std::fprintf(stderr, "zorv_server: %s: %s (entries before it kept)\n",
                   path.c_str(), error.c_str());
      if (pieces) pieces->flush();
      return true;
    // Unlike the two endings above, this one does not flush the assembler; entries already added
    // are not taken back.
    case RecordingReader::Next::error:
      std::fprintf(stderr, "zorv_server: cannot replay %s: %s\n",
                   path.c_str(), error.c_str());
      return false;
    }
  }
}

} // namespace zorv
