// Runs of an object's frames. A frame whose time stamp is not above the
// latest time stamp of its run starts a new run (a frame without one neither
// starts a run nor resets the comparison); runs are numbered from 0 per
// object. The server alone numbers them, by that rule, so that every client,
// export and reader agrees, also after old frames were dropped: it sends
// "run" with every frame, and the viewer keeps it.

// Gives every frame of a list in arrival order its run number: the one the
// server sent. A frame the server sent without one (older than the runs it
// keeps) joins the run of the frame before it (`prev` for the first of the
// list), or none (null) when there is no frame before.
export function assignRuns(frames, prev = null) {
  let last = prev;
  for (const f of frames) {
    if (!Number.isInteger(f.run)) f.run = last ? last.run : null;
    last = f;
  }
  return frames;
}

// The runs of a frame list (frames in arrival order, with run numbers), oldest
// first: { run, frames, tFirst, tLast }.
export function splitRuns(frames) {
  const out = [];
  let cur = null;
  for (const f of frames) {
    if (!cur || cur.run !== f.run) {
      cur = { run: f.run, frames: [], tFirst: f.time, tLast: f.time };
      out.push(cur);
    }
    cur.frames.push(f);
    cur.tLast = f.time;
  }
  return out;
}

// The frame of a run shown at time t: its latest frame whose time stamp is not
// after t, or its first frame when all are after t. Binary search: time
// stamps increase within a run.
export function frameAtTime(runFrames, t) {
  if (!runFrames.length) return null;
  let lo = 0, hi = runFrames.length - 1, best = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const tm = runFrames[mid].time;
    if (tm !== null && tm <= t) {
      best = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return runFrames[best < 0 ? 0 : best];
}

// The sorted, distinct time stamps of several runs (each a frame list).
export function unionTimes(runsFrames) {
  const set = new Set();
  for (const fr of runsFrames) for (const f of fr) if (f.time !== null) set.add(f.time);
  return [...set].sort((a, b) => a - b);
}

// One step of catch-up playback over an object's frames in arrival order:
// `at` is the position shown, `last` the newest position. While behind it
// moves one frame; when more than maxLag frames behind it jumps to the
// newest. Returns { at, skipped }.
export function followStep(at, last, maxLag) {
  if (at >= last) return { at: last, skipped: 0 };
  if (at < 0) return { at: 0, skipped: 0 };
  if (last - at > maxLag) return { at: last, skipped: last - at - 1 };
  return { at: at + 1, skipped: 0 };
}

// The position of the frame with a given index in a list sorted by index, or
// -1 when it is not there.
export function positionOf(frames, index) {
  let lo = 0, hi = frames.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const v = frames[mid].index;
    if (v === index) return mid;
    if (v < index) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}
