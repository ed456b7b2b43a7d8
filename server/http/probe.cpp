// probe.cpp - probe points and record summaries (see probe.h).
#include "http/probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "http/http_request.h"

namespace zorv {

namespace {

// A finite number in plain decimal or exponent form, nothing around it.
std::optional<double> parse_number(const std::string &s) {
  // Empty text and text over 64 characters are refused before any parsing.
  if (s.empty() || s.size() > 64) return std::nullopt;
  double v = 0;
  const char *end = s.data() + s.size();
  // from_chars ignores the locale and skips no leading spaces. It stops at the first character it
  // can't use, so "1.5x" is caught by r.ptr != end. It does accept "inf" and "nan", which is why
  // isfinite is checked as well.
  auto r = std::from_chars(s.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The nearest of n grid points spread evenly over [lo, hi] to v; nullopt
// when v lies more than half a spacing outside.
std::optional<std::uint64_t> nearest_grid(double v, float lo, float hi, std::int64_t n) {
  if (n <= 0) return std::nullopt;
  // A lone grid point is the nearest one to every v, whatever the bounds, so the span isn't looked
  // at.
  if (n == 1) return 0;
  const double span = static_cast<double>(hi) - static_cast<double>(lo);
  // Equal bounds would divide by zero, and infinite or NaN bounds give no spacing. Descending
  // bounds are fine: the span and v - lo change sign together.
  if (!std::isfinite(span) || span == 0) return std::nullopt;
  const double t = (v - lo) / span * static_cast<double>(n - 1);
  // t is the position in grid steps. With n = 5 over [0, 8] the spacing is 2, so v = 8.9 gives t =
  // 4.45 and index 4, while v = 9.1 gives 4.55 and is refused. The negated form also refuses a NaN
  // t.
  if (!(t >= -0.5 && t <= static_cast<double>(n) - 0.5)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(std::llround(t));
  // llround rounds halves away from zero, so the accepted edges -0.5 and n - 0.5 become -1 and n.
  // The clamp brings them back onto the grid.
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(i, 0, n - 1));
}

std::optional<std::uint64_t> index_in(std::int64_t i, std::int64_t n) {
  // The sign is tested before the cast, which would turn a negative index into a huge one. With n
  // = 0 every index is refused.
  if (i < 0 || i >= n) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

} // namespace

std::optional<ProbePoint> parse_probe_point(std::string_view query, std::string *why) {
  ProbePoint p;
  for (const char *key : {"i", "j", "k"}) {
    auto text = query_value(query, key);
    if (!text) continue;
    auto v = parse_index(*text);
    // Indices past any shape a message can carry are refused here already.
    if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      *why = std::string(key) + " must be an index (0 or more)";
      return std::nullopt;
    }
    (key[0] == 'i' ? p.i : key[0] == 'j' ? p.j : p.k) = static_cast<std::int64_t>(*v);
  }
  for (const char *key : {"x", "y"}) {
    auto text = query_value(query, key);
    if (!text) continue;
    auto v = parse_number(*text);
    if (!v) {
      *why = std::string(key) + " must be a finite number";
      return std::nullopt;
    }
    (key[0] == 'x' ? p.x : p.y) = *v;
  }
  // These test presence, not value, so i=0 counts as given.
  const bool indices = p.i || p.j || p.k;
  const bool coords = p.x || p.y;
  if (indices && coords) {
    *why = "give indices (i, j, k) or coordinates (x, y), not both";
    return std::nullopt;
  }
  if (!indices && !coords) {
    *why = "give the point: i (curve), i and j (field), i, j and k (volume), or x (and y)";
    return std::nullopt;
  }
  return p;
}

// Needs a point with at least one member set, as parse_probe_point ensures: once the checks in a
// branch have passed, optionals are dereferenced on that basis.
ProbeCell probe_cell(const Record &head, const ProbePoint &p,
                     const std::vector<float> *values) {
  ProbeCell c;
  auto outside = [&](std::string why) {
    c.why = std::move(why);
    return c;
  };
  switch (head.kind) {
  case RecordKind::curve: {
    if (p.j || p.k || p.y) return outside("a curve takes i or x alone");
    const std::int64_t n = head.count > 0 ? head.count : 0;
    std::optional<std::uint64_t> i;
    if (p.i) {
      i = index_in(*p.i, n);
      if (!i) return outside("i is outside the curve's " + std::to_string(n) + " points");
    } else if (head.box) {
      i = nearest_grid(*p.x, head.bbox[0], head.bbox[1], n);
      if (!i) return outside("x is outside the curve's bounds");
    } else {
      // Neither word nor why is set here; the caller has to call again with the record's values.
      if (!values) {
        c.needs_values = true;
        return c;
      }
      double best = std::numeric_limits<double>::infinity();
      // Bounded by the pairs really present as well as by the count, so a short values vector is
      // never read past its end.
      const std::size_t points =
          std::min<std::size_t>(static_cast<std::size_t>(n), values->size() / 2);
      for (std::size_t m = 0; m < points; ++m) {
        const double d = std::fabs(static_cast<double>((*values)[2 * m]) - *p.x);
        // Strictly less, so the first of equally near points wins: x = 2 between points at 1 and 3
        // picks the one at 1. NaN and infinite distances never pass. No distance limit applies,
        // unlike with a box.
        if (d < best) {
          best = d;
          i = m;
        }
      }
      if (!i) return outside("the curve has no point with a finite x");
    }
    // A box-form curve holds one value a point, a point-form curve x, y pairs. Point 3 is word 3
    // in the first and word 7, its y, in the second.
    c.word = head.box ? *i : 2 * *i + 1;
    return c;
  }
  case RecordKind::field: {
    if (p.k) return outside("a field takes i and j, or x and y");
    // Half a pair is refused, so below, i implies j, and without i both x and y are there.
    if (p.i.has_value() != p.j.has_value() || p.x.has_value() != p.y.has_value())
      return outside("a field takes i and j, or x and y");
    const std::int64_t nx = head.nx, ny = head.ny;
    if (nx <= 0 || ny <= 0 || head.count <= 0) return outside("the field has no values");
    std::optional<std::uint64_t> i, j;
    if (p.i) {
      i = index_in(*p.i, nx);
      j = index_in(*p.j, ny);
      if (!i || !j)
        return outside("(i, j) is outside the field's " + std::to_string(nx) + " x " +
                       std::to_string(ny) + " points");
    } else {
      i = nearest_grid(*p.x, head.bbox[0], head.bbox[1], nx);
      j = nearest_grid(*p.y, head.bbox[2], head.bbox[3], ny);
      if (!i || !j) return outside("(x, y) is outside the field's box");
    }
    // j runs fastest: with ny = 4, (2, 1) is word 2 * 4 + 1 = 9.
    c.word = *i * static_cast<std::uint64_t>(ny) + *j;
    // Sizes whose product wrapped past 32 bits name more values than the
    // record carries.
    if (*c.word >= static_cast<std::uint64_t>(head.count)) {
      // outside() returns a copy of c, so the word has to be cleared first or the answer would
      // carry both a word and a reason.
      c.word.reset();
      return outside("the field carries fewer values than its sizes say");
    }
    return c;
  }
  case RecordKind::volume: {
    if (p.x || p.y) return outside("a volume takes indices i, j and k (it has no box)");
    if (!p.i || !p.j || !p.k) return outside("a volume takes indices i, j and k");
    const std::int64_t nx = head.nx, ny = head.ny, nz = head.nz;
    if (nx <= 0 || ny <= 0 || nz <= 0 || head.count <= 0)
      return outside("the volume has no values");
    auto i = index_in(*p.i, nx), j = index_in(*p.j, ny), k = index_in(*p.k, nz);
    if (!i || !j || !k)
      return outside("(i, j, k) is outside the volume's " + std::to_string(nx) + " x " +
                     std::to_string(ny) + " x " + std::to_string(nz) + " points");
    // k runs fastest, then j: in a 2 x 3 x 4 volume, (1, 2, 3) is word (1 * 3 + 2) * 4 + 3 = 23,
    // the last of 24.
    c.word =
        (*i * static_cast<std::uint64_t>(ny) + *j) * static_cast<std::uint64_t>(nz) + *k;
    if (*c.word >= static_cast<std::uint64_t>(head.count)) {
      c.word.reset();
      return outside("the volume carries fewer values than its sizes say");
    }
    return c;
  }
  }
  return outside("unknown record kind");
}

ValueSummary summarize_record(const Record &r) {
  ValueSummary s;
  const bool points = r.kind == RecordKind::curve && !r.box;
  const std::size_t stride = points ? 2 : 1;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  double sum = 0;
  // Point-form curves start at word 1 and step by 2 to skip each x: values 0, 5, 1, 7 are
  // summarized as 5 and 7, mean 6.
  for (std::size_t m = points ? 1 : 0; m < r.values.size(); m += stride) {
    const float v = r.values[m];
    if (!std::isfinite(v)) {
      ++s.nonfinite;
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
    ++s.finite;
  }
  // Without this case the infinite starting bounds would be reported and the mean would divide by
  // zero. An empty record ends here too.
  if (s.finite == 0) {
    s.min = s.max = std::numeric_limits<float>::quiet_NaN();
    s.mean = std::numeric_limits<double>::quiet_NaN();
  } else {
    s.min = lo;
    s.max = hi;
    s.mean = sum / static_cast<double>(s.finite);
  }
  return s;
}

} // namespace zorv
