// What a panel fetched for its frames, kept for going back and forth: a
// bounded map, the oldest entry out first. Panels key it by frame index (and
// what else the fetch depended on).
export class FrameCache {
  constructor(limit) {
    this.limit = limit;
    this.map = new Map();
  }

  get(key) {
    return this.map.get(key);
  }

  get size() {
    return this.map.size;
  }

  clear() {
    this.map.clear();
  }

  // The entry for key, from the cache or else from `load()`; what load gives
  // is kept when `keep(value)` says so (failures are worth asking again).
  async take(key, load, keep = () => true) {
    let v = this.map.get(key);
    if (v === undefined) {
      v = await load();
      if (keep(v)) {
        this.map.set(key, v);
        if (this.map.size > this.limit) this.map.delete(this.map.keys().next().value);
      }
    }
    return v;
  }
}
