// events.cpp - the HTTP API's event streams (/api/events) and the pump that
// wakes them, and the reductions made in advance as frames arrive.
#include "http/http_internal.h"
#include "ingest/piece_assembler.h"

#include <cerrno>
#include <cstring>

#include "http/json.h"
#include "http/reduce.h"

namespace zorv {

// What a reduction made in advance keeps beside its values: its entry in the
// cache, its hand-over state and their allocations.
constexpr std::size_t kPreparedEntryBytes = 512;

// ---- Event streams ----------------------------------------------------------

MHD_Result HttpApi::Impl::start_events(MHD_Connection *c) {
  auto *s = new Stream;
  s->owner = this;
  s->connection = c;
  if (auto *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
    s->fd = i->connect_fd;
  s->cursor = store.last_event();
  s->last_write = Clock::now();
  MHD_Response *res = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096, &Impl::read_events, s, &Impl::free_events);
  if (!res) {
    delete s;
    return MHD_NO;
  }
  {
    std::lock_guard<std::mutex> lock(streams_mu);
    streams.push_back(s);
  }
  MHD_add_response_header(res, "Content-Type", "text/event-stream");
  MHD_add_response_header(res, "Cache-Control", "no-store");
  MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
  const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, res);
  MHD_destroy_response(res);
  return ok;
}

// Fills `buf` from the event the stream is at, then the ones after it, in
// place: a stream holds no copy of the events it has not sent yet.
ssize_t HttpApi::Impl::read_events(void *cls, std::uint64_t, char *buf, std::size_t max) {
  auto *s = static_cast<Stream *>(cls);
  Impl &m = *static_cast<Impl *>(s->owner);
  std::lock_guard<std::mutex> lock(m.streams_mu);
  const auto now = Clock::now();
  const bool ending = s->gone || m.stopping.load() || m.store.closed();
  if (!s->started) {
    s->started = true;
    s->own = "retry: 2000\n: connected\n\n";
  } else if (!s->at && s->own.empty() && !ending) {
    if (s->cursor < m.events_base) {
      // Events it has not sent were let go for the budget: the page
      // reconnects and lists the objects again.
      m.refuse("slow_stream");
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
  }
  std::size_t n = 0;
  for (;;) {
    const std::string *text = s->at ? &s->at->text : s->own.empty() ? nullptr : &s->own;
    if (text) {
      const std::size_t k = std::min(max - n, text->size() - s->sent);
      std::memcpy(buf + n, text->data() + s->sent, k);
      n += k;
      s->sent += k;
      if (s->sent < text->size()) break; // buf is full
      s->at.reset();
      s->own.clear();
      s->sent = 0;
    }
    if (n == max || ending || s->cursor < m.events_base) break;
    auto it =
        std::upper_bound(m.event_texts.begin(), m.event_texts.end(), s->cursor,
                         [](std::uint64_t c, const EventTextPtr &e) { return c < e->seq; });
    if (it == m.event_texts.end()) break;
    s->at = *it;
    s->cursor = (*it)->seq;
  }
  if (n == 0 && !ending && now - s->last_write >= m.opt.limits.keep_alive) {
    s->own = ": keep-alive\n\n";
    n = std::min(max, s->own.size());
    std::memcpy(buf, s->own.data(), n);
    s->sent = n;
    if (s->sent == s->own.size()) {
      s->own.clear();
      s->sent = 0;
    }
  }
  if (n == 0) {
    if (ending) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to say: the pump wakes the stream when there is.
    s->suspended = true;
    MHD_suspend_connection(s->connection);
    return 0;
  }
  s->last_write = now;
  return static_cast<ssize_t>(n);
}

void HttpApi::Impl::free_events(void *cls) {
  auto *s = static_cast<Stream *>(cls);
  Impl &m = *static_cast<Impl *>(s->owner);
  {
    std::lock_guard<std::mutex> lock(m.streams_mu);
    m.streams.remove(s);
  }
  delete s;
}

// Wakes suspended streams when the store has news, when a keep-alive is due,
// when their client has gone, and at shutdown.
void HttpApi::Impl::pump_events() {
  std::uint64_t seen = store.last_event();
  auto next_gone_check = Clock::now();
  for (;;) {
    const bool stop = stopping.load();
    std::vector<FrameEvent> events;
    if (!stop) events = store.wait_events(seen, kPumpWait, &seen);
    // Each event is formatted once for every stream, with its records'
    // metadata when the frame is still there; reductions are set going
    // before any stream hears of the frame. Its bytes are charged to the
    // event budget before it is formatted: the oldest events kept are let go
    // to make room (streams that have not sent them will be closed), and an
    // event that still does not fit is not kept either.
    std::vector<EventTextPtr> texts;
    texts.reserve(events.size());
    for (const FrameEvent &ev : events) {
      std::optional<FrameRef> frame;
      if (!ev.dropped && !ev.late) frame = store.frame(ev.name, ev.index);
      // (A frame kept as its pieces came is reduced by the request itself.)
      if (frame && !PieceAssembler::held(*frame->message)) prepare_reductions(ev, *frame);
      const Message *msg = frame ? frame->message.get() : nullptr;
      auto text = std::make_shared<EventText>();
      text->seq = ev.seq;
      const std::size_t bound = event_message_bound(ev, msg) + sizeof(EventText);
      {
        std::lock_guard<std::mutex> lock(streams_mu);
        for (;;) {
          text->charge = Charge(event_budget, bound);
          if (text->charge.ok()) break;
          if (event_texts.empty()) break;
          events_base = event_texts.front()->seq;
          event_texts.pop_front();
        }
        if (!text->charge.ok()) {
          events_base = std::max(events_base, ev.seq);
          continue;
        }
      }
      text->text = event_message(ev, msg);
      text->text.shrink_to_fit();
      text->charge.shrink_to(text->text.capacity() + sizeof(EventText));
      texts.push_back(std::move(text));
    }
    reductions.expire(Clock::now());
    const auto now = Clock::now();
    const bool check_gone = now >= next_gone_check;
    if (check_gone) next_gone_check = now + kGoneCheckEvery;
    bool woke = false;
    {
      std::lock_guard<std::mutex> lock(streams_mu);
      for (EventTextPtr &t : texts) {
        event_texts.push_back(std::move(t));
        if (event_texts.size() > FrameStore::kEventBacklog) {
          events_base = event_texts.front()->seq;
          event_texts.pop_front();
        }
      }
      const std::uint64_t last =
          std::max(events_base, event_texts.empty() ? 0 : event_texts.back()->seq);
      for (Stream *s : streams) {
        if (!s->suspended) continue;
        if (check_gone && !s->gone && s->fd >= 0) {
          char b;
          const ssize_t n = ::recv(s->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 ||
              (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            s->gone = true;
        }
        if (stop || s->gone || s->cursor < last ||
            now - s->last_write >= opt.limits.keep_alive) {
          s->suspended = false;
          MHD_resume_connection(s->connection);
          woke = true;
        }
      }
    }
    if (woke) wake();
    if (stop) return;
  }
}

// Reductions asked for the object's earlier frames, made for the new one
// while the pages are still hearing of it. Only on a worker that is idle now:
// requests never wait behind this work, and with none idle the request makes
// its reduction itself, as it would anyway.
void HttpApi::Impl::prepare_reductions(const FrameEvent &ev, const FrameRef &frame) {
  const auto wanted = reductions.watched(ev.name, Clock::now());
  if (wanted.empty()) return;
  for (const auto &[record, ask] : wanted) {
    if (record >= frame.message->records.size()) continue;
    const Record &rec = frame.message->records[record];
    if (rec.kind != RecordKind::field) continue;
    const ReducePlan p = plan_reduction(rec.nx, rec.ny, rec.values.size(), ask);
    if (!p.needed) continue;
    // The values and the entry that keeps them (its name among it).
    const std::size_t bytes = static_cast<std::size_t>(p.mx) * p.my * sizeof(float) +
                              ev.name.size() + kPreparedEntryBytes;
    auto made =
        reductions.add(ev.name, ev.index, record, ask, bytes, Clock::now(), frame.message);
    if (!made) continue;
    auto job = [this, made, msg = frame.message, record = record, ask = ask] {
      if (!made->start()) return; // a request took it over
      const Record &rec = msg->records[record];
      int ox = 0, oy = 0;
      // On this worker alone: the pages that will ask for it need the other
      // core to hear of the frame meanwhile.
      std::vector<float> v = reduce_field(rec.values, rec.nx, rec.ny, ask, &ox, &oy);
      made->finish(std::move(v), ox, oy);
      reductions.count_prepared();
    };
    if (!answers.offer(std::move(job))) reductions.give_up(made);
  }
}

} // namespace zorv
