// piece_assembler.h - frames of a parallel run, assembled from their pieces.
//
// Each rank of a parallel simulation sends its piece of the global field or
// volume (piece records, wire types 202 and 302). The assembler gathers the
// pieces of one (object, time stamp) into one frame of the global shape and
// hands it on (to the store) like any whole field or volume frame:
//
//   complete   when every point is covered; a point covered twice (halo
//              cells) keeps the value of the later piece;
//   partial    when it is not complete `timeout_ms` after its first piece
//              arrived, when a later time of its object completes first,
//              when its object starts a new run (below),
//              when its object starts one frame more than
//              `max_frames_per_object`, or when the memory of the frames
//              under assembly would exceed `max_bytes` (the oldest frame
//              goes first). Missing points are NaN.
//
// The published frame carries one record of the global shape and an
// Assembly: partial or not, the points covered, and every piece's place and
// its arrival lag after the frame's first piece.
//
// Cost. A frame under assembly costs what arrived: its pieces kept as they
// came, the words of its coverage bit set that they touched, and its
// bookkeeping; a declared global shape costs nothing by itself, and the work
// per piece is that of its own values. A complete frame is painted once
// (its pieces carried at least as many values as it has). A partial frame is
// published as its pieces came (Assembly::held, its record without values),
// and painted only when its values are asked for (dense()).
//
// Runs. Like whole frames, an object's frames form runs (a program started
// again sends its first time stamps again). A piece whose frame is neither
// open nor published in the object's current run opens a frame; a piece
// with time stamp T starts a new run of its object when T lies before the
// run's first time stamp, when T is the run's first time stamp and the run
// has gone past it, or when T lies within the run and no frame of the run
// had T (a restart from another time). The object's frames still open are
// then published (partial) first, so that the new run's frames follow
// them. A piece of a frame the current run already published is late.
//
// Pieces are refused, counted by reason, when:
//   late                 their frame was already published in the current run
//                        (a slow rank after the timeout); the last
//                        kRecentlyPublished frames are remembered for this
//                        (a piece of a frame forgotten since, older than
//                        those remembered of its run, is late too);
//   inconsistent_pieces  the frame under assembly has another kind, global
//                        shape or box;
//   over_budget          the frame, once complete, alone would cost more
//                        than max_bytes (frame_cost);
//   too_many_pieces      the frame already has max_pieces_per_frame pieces;
//   piece_outside        a piece does not lie in its shape or carries the
//                        wrong number of values (the decoder refuses those;
//                        checked again for messages built elsewhere).
//
// Late pieces are told through Hooks::notice: the first at once, then at
// most one line every kLateNoticeMs (of arrival time), naming the objects
// and their counts; Hooks::late hears of each one.
//
// Time: the assembler uses only the arrival times it is given, never a
// clock, so a recording replayed gives back the same frames as the live run:
// a piece that arrives after its frame's deadline finds the frame already
// published, exactly as the timer would have left it. A frame published at
// its deadline is given the deadline as its arrival time.
//
// Thread safety: every member may be called from any thread. The publish
// callback runs under the assembler's lock, in the order the frames are
// published, and must not call back into the assembler.
#ifndef ZORV_SERVER_PIECE_ASSEMBLER_H
#define ZORV_SERVER_PIECE_ASSEMBLER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/counters.h"
#include "ingest/message.h"

namespace zorv {

struct PieceLimits {
  // Memory of all frames under assembly (pieces, coverage, piece list).
  std::size_t max_bytes = std::size_t{1} << 30;
  // Frames of one object under assembly at once.
  std::size_t max_frames_per_object = 8;
  // How long a frame waits for its missing pieces after its first one.
  double timeout_ms = 3000;
  // Pieces one frame may collect (16384 ranks' pieces, each sent four times).
  std::size_t max_pieces_per_frame = 65536;
};

class PieceAssembler {
public:
  // Frames published late are remembered this long, to refuse their pieces.
  static constexpr std::size_t kRecentlyPublished = 4096;
  // Late pieces are told at most once per this much arrival time.
  static constexpr double kLateNoticeMs = 10000;
  // Objects named in one notice line; the others are counted together.
  static constexpr std::size_t kLateNoticeNames = 8;

  using Publish = std::function<void(Message &&frame, double received_ms)>;
  struct Hooks {
    // One line for the operator (no newline), e.g. on standard error.
    std::function<void(const std::string &line)> notice;
    // Each piece refused as late, with its object's name.
    std::function<void(const std::string &name)> late;
  };

  PieceAssembler(const PieceLimits &limits, Publish publish)
      : PieceAssembler(limits, Hooks{}, std::move(publish)) {}
  PieceAssembler(const PieceLimits &limits, Hooks hooks, Publish publish);
  PieceAssembler(const PieceAssembler &) = delete;
  PieceAssembler &operator=(const PieceAssembler &) = delete;

  // True when the message's records are pieces (the decoder lets no message
  // mix them with other records).
  static bool carries_pieces(const Message &m) {
    return !m.records.empty() && m.records.front().piece.has_value();
  }

  // Memory of a complete frame of `cells` points (values and bookkeeping).
  static std::size_t frame_cost(std::uint64_t cells);

  // Takes the pieces of a decoded message that arrived at received_ms (ms
  // since the epoch). Frames whose deadline has passed by then are published
  // first. With `origin` (the message's place in a recording; its records
  // are ignored), each frame it contributes to lists it in its
  // Assembly::sources with the records it took.
  void add(Message &&m, double received_ms, const PieceSource *origin = nullptr);
  // Publishes the frames whose deadline has passed at now_ms.
  void expire(double now_ms);
  // Publishes every frame still under assembly, as partial.
  void flush();

  // A partial frame is published as its pieces came (Assembly::held): these
  // give its values. True when `frame` is such a frame.
  static bool held(const Message &frame);
  // Memory its values take once painted (0 when it already carries them).
  static std::size_t dense_bytes(const Message &frame);
  // The frame with its values painted: its pieces in arrival order, NaN
  // where none lies. A frame that carries its values is returned as it is.
  static Message dense(const Message &frame);
  static std::shared_ptr<const Message> dense(std::shared_ptr<const Message> frame);

  PieceStats stats() const;
  // True while some frame is under assembly.
  bool assembling() const;

  // Reads the message of one source (from its recording).
  using ReadSource =
      std::function<bool(const PieceSource &, Message *, std::string *error)>;
  // Assembles a frame again from the messages its pieces came in (its
  // Assembly::sources), taking from each only the records it gave the frame,
  // at their recorded arrival times: the same values, pieces, lags and
  // partial flag as when it was first published. False, with *error set, when
  // a source cannot be read or does not give exactly one frame.
  static bool assemble_again(const std::vector<PieceSource> &sources,
                             const ReadSource &read, Message *out, std::string *error);

private:
  using Key = std::pair<std::string, std::uint32_t>; // name, time stamp bits

  struct Frame {
    Key key;
    RecordKind kind = RecordKind::field;
    float time = 0;
    PiecePlace shape;
    std::array<float, 4> bbox{};
    std::vector<Record> held; // the pieces as they came
    // One bit per point, kept for the words of 64 points some piece touched.
    std::unordered_map<std::uint64_t, std::uint64_t> covered;
    std::uint64_t cells = 0;
    std::uint64_t total = 0;
    std::vector<PlacedPiece> pieces;
    std::vector<PieceSource> sources;
    double first_ms = 0;
    std::size_t bytes = 0;
  };
  using FrameIt = std::list<Frame>::iterator;

  enum class Why { complete, timeout, later_time, frame_limit, memory, flushed, new_run };

  // What the assembler knows of an object's current run: kept while the
  // object has frames open or published frames remembered.
  struct Run {
    std::uint64_t epoch = 0; // counts the object's runs
    float first = 0, latest = 0;
    bool timed = false;                // first and latest hold a time stamp
    std::set<std::uint32_t> published; // time stamp bits, remembered
    // The latest time stamp of the run's published frames forgotten since.
    std::optional<float> forgotten;
    std::size_t open = 0;
  };
  struct Remembered {
    std::string name;
    std::uint64_t epoch;
    std::uint32_t time;
  };
  enum class Fits { open, join, late, new_run };
  Fits place_locked(const std::string &name, float time);
  void start_run_locked(const std::string &name, double received_ms);
  void late_locked(const std::string &name, double received_ms);
  void notice_late_locked(double now_ms);

  void expire_locked(double now_ms);
  void publish_locked(FrameIt f, Why why, double received_ms);
  std::optional<FrameIt> open_frame_locked(const Record &r, const std::string &name,
                                           double received_ms);
  void refuse_locked(const char *why) { ++refused_[why]; }

  const PieceLimits limits_;
  const Publish publish_;
  const Hooks hooks_;
  mutable std::mutex mu_;
  std::list<Frame> frames_; // by arrival of their first piece
  std::map<Key, FrameIt> by_key_;
  std::unordered_map<std::string, Run> runs_;
  std::deque<Remembered> recent_; // published frames, oldest first
  // Late pieces not yet told, by object (at most kLateNoticeNames), and
  // those of other objects.
  std::map<std::string, std::uint64_t> late_untold_;
  std::uint64_t late_untold_others_ = 0;
  std::optional<double> late_told_ms_;
  std::uint64_t next_epoch_ = 0;
  std::size_t bytes_ = 0;
  PieceStats stats_;
  std::map<std::string, std::uint64_t> refused_;
};

// The clock of assembly on a live server. A message of pieces is stamped
// when its bytes have arrived (in whole microseconds, as a recording keeps
// arrival times) and the stamp is held until the message has been added to
// the assembler; the timer expires frames only up to horizon(), the clock or
// the earliest stamp still held. So a message kept back on its way (behind a
// recorder writing a backlog, say) finds its frame as it was at its arrival,
// and the live frames are those a replay of the recording gives, whatever
// the delay. Every member may be called from any thread.
class ArrivalGate {
public:
  using Clock = std::function<double()>; // ms since the epoch

  explicit ArrivalGate(Clock clock) : clock_(std::move(clock)) {}

  // Now, held until release(stamp).
  double stamp();
  void release(double stamp);
  // The clock, or the earliest stamp held when that is earlier.
  double horizon() const;

private:
  const Clock clock_;
  mutable std::mutex mu_;
  std::multiset<double> held_;
};

} // namespace zorv

#endif
