// Long lists. A page that puts thousands of rows into the document pays for each row on every
// change, so the lists here keep their rows as data: a windowed list holds only the rows near the
// viewport (rows may differ in height: each drawn row's height is kept, unseen rows count at the
// average of the first ones), a stream appended to it is drawn and scrolled once per frame, and a
// grid of cards is filled a batch per frame. Row markup is built as one string per batch; callers
// give it escaped, as everywhere.

const BIG_OVERSCAN_PX = 600;
// Up to this many rows a list is simply drawn whole, without spacers: it costs little and is there
// wherever it lies.
const BIG_WHOLE = 200;

// Runs fn once typing pauses for ms.
export function bigDebounce(fn, ms = 150) {
  let t = 0;
  const later = (...args) => { clearTimeout(t); t = setTimeout(() => fn(...args), ms); };
  later.cancel = () => clearTimeout(t);
  return later;
}

// Runs fn at most once per animation frame, however often it is asked.
export function bigPerFrame(fn) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; fn(); });
  };
}

// A name for an object that lasts as long as it does, for lists whose items carry no id of their own.
let bigSeq = 0;
const bigKeys = new WeakMap();
export function bigKey(it) {
  let k = bigKeys.get(it);
  if (!k) { k = String(++bigSeq); bigKeys.set(it, k); }
  return k;
}

// The box that scrolls host: the nearest ancestor that clips its overflow, or null for the window.
function bigScroller(host) {
  for (let e = host.parentElement; e && e !== document.body && e !== document.documentElement; e = e.parentElement) {
    const o = getComputedStyle(e).overflowY;
    if (o === 'auto' || o === 'scroll') return e;
  }
  return null;
}

// A windowed list in host (a tbody or a block). opt: row(item, i) -> the markup of one element;
// key(item) -> a string that names the item across changes; cols: a table's column count (the
// spacers are then rows, and the header's widths are the columns': see .bl-fixed); rowHeight: the
// guess before anything is measured; empty: markup when there are no items; stick() -> true while
// the list should show its end (a stream); whole: how many rows are still drawn whole (a list whose
// rows are dear, as with an image each, windows from fewer).
export class BigList {
  constructor(host, opt) {
    this.host = host;
    this.opt = opt;
    this.items = [];
    this.heights = new Map();
    this.est = 0;
    this.s = 0;
    this.e = 0;
    this.rows = [];
    this.top = null;
    this.bottom = null;
    this.dirty = new Set();
    this.schedule = bigPerFrame(() => this.paint());
    // A table takes its column widths from its header alone: rows coming into and leaving the
    // window neither move a column nor make the browser lay out the whole table again.
    const table = opt.cols ? host.closest('table') : null;
    if (table) table.classList.add('bl-fixed');
    this.onScroll = () => {
      if (!this.host.isConnected) { this.drop(); return; }  // a dialog's list that was closed
      if (this.items.length) this.schedule();
    };
    document.addEventListener('scroll', this.onScroll, { capture: true, passive: true });
    window.addEventListener('resize', this.onScroll);
  }

  drop() {
    document.removeEventListener('scroll', this.onScroll, { capture: true });
    window.removeEventListener('resize', this.onScroll);
  }

  key(item) { return String(this.opt.key(item)); }

  wholeMax() { return this.opt.whole === undefined ? BIG_WHOLE : this.opt.whole; }

  // The height of a row not drawn yet: the average of the first rows drawn, then kept, so that the
  // thousands of unseen rows do not move the page each time one more row is measured.
  avg() { return this.est || this.opt.rowHeight || 40; }

  height(i) {
    const h = this.heights.get(this.key(this.items[i]));
    return h === undefined ? this.avg() : h;
  }

  spacer() {
    if (this.opt.cols) {
      return '<tr class="bl-pad" aria-hidden="true"><td colspan="' + this.opt.cols +
        '" style="padding:0;border:0;height:0"></td></tr>';
    }
    return '<div class="bl-pad" aria-hidden="true" style="height:0"></div>';
  }

  // Replaces the items and draws the rows in view, at once: the caller asked for them. With no
  // items host shows empty (or the list's own empty markup).
  set(items, empty) {
    this.items = items;
    this.s = 0;
    this.e = 0;
    this.rows = [];
    this.dirty.clear();
    this.top = this.bottom = null;
    this.live = items.length > 0;
    if (!this.live) {
      this.host.innerHTML = empty !== undefined ? empty : (this.opt.empty || '');
      return;
    }
    this.whole = items.length <= this.wholeMax();
    if (this.whole) {
      this.host.innerHTML = '';
    } else {
      this.host.innerHTML = this.spacer() + this.spacer();
      this.top = this.host.firstElementChild;
      this.bottom = this.host.lastElementChild;
    }
    this.paint();
  }

  // Whether host still holds this list's rows (a caller may have written a message over them).
  attached() {
    if (!this.live) return false;
    if (!this.whole) return this.top.isConnected && this.top.parentNode === this.host;
    return this.rows.length ? this.rows[0].parentNode === this.host : this.host.childElementCount === 0;
  }

  // Adds items at the end; they are drawn with the next frame.
  append(items) {
    if (!this.attached()) { this.set(this.items.concat(items)); return; }
    for (const it of items) this.items.push(it);
    this.schedule();
  }

  // The item at i changed: only its row is built again, if it is drawn, with the next frame.
  update(i) {
    if (i < this.s || i >= this.e) return;
    this.dirty.add(i);
    this.schedule();
  }

  // Every drawn row is built again (a change that reaches all items, such as select-all).
  redraw() {
    for (const r of this.rows) r.remove();
    this.rows = [];
    this.s = this.e = 0;
    this.dirty.clear();
    this.paint();
  }

  rebuildDirty() {
    const done = [];
    for (const i of this.dirty) {
      if (i < this.s || i >= this.e) continue;
      const old = this.rows[i - this.s];
      old.insertAdjacentHTML('afterend', this.opt.row(this.items[i], i));
      const row = old.nextElementSibling;
      old.remove();
      this.rows[i - this.s] = row;
      done.push(i);
    }
    this.dirty.clear();
    if (!this.whole) for (const i of done) this.measure([this.rows[i - this.s]], i);
  }

  // Drops the item at i; its row leaves the page and the window fills up from below.
  remove(i) {
    if (i < 0 || i >= this.items.length) return;
    const k = this.key(this.items[i]);
    this.heights.delete(k);
    this.items.splice(i, 1);
    if (!this.items.length) { this.set(this.items); return; }
    if (this.whole) {
      this.rows.splice(i, 1)[0].remove();
      this.e--;
      return;
    }
    if (i < this.s) { this.s--; this.e--; } else if (i < this.e) {
      this.rows.splice(i - this.s, 1)[0].remove();
      this.e--;
    }
    this.paint();
  }

  indexOf(pred) { return this.items.findIndex(pred); }

  scroller() {
    if (this.sc === undefined) this.sc = bigScroller(this.host);
    return this.sc;
  }

  // The part of the list (in its own coordinates) that the viewport and its scroller show.
  visible() {
    const r = this.host.getBoundingClientRect();
    let lo = 0, hi = window.innerHeight;
    const sc = this.scroller();
    if (sc) {
      const c = sc.getBoundingClientRect();
      lo = Math.max(lo, c.top);
      hi = Math.min(hi, c.bottom);
    }
    // A hidden list has no box: draw its first screenful so that it shows when it opens.
    if (!r.height && !r.top) return [0, window.innerHeight];
    return [lo - r.top, hi - r.top];
  }

  paint() {
    if (!this.attached()) return;
    const n = this.items.length;
    if (this.whole && n > this.wholeMax()) { this.set(this.items); return; }  // grown past: windowed from here on
    this.rebuildDirty();
    const stick = this.opt.stick && this.opt.stick();
    if (this.whole) {
      if (this.e < n) {
        this.host.insertAdjacentHTML('beforeend', this.build(this.e, n));
        const all = this.host.children;
        for (let k = all.length - (n - this.e); k < all.length; k++) this.rows.push(all[k]);
        this.e = n;
      }
      if (stick) this.toEnd();
      return;
    }
    let [vlo, vhi] = this.visible();
    if (stick) {  // the end of the list is what shows: draw there, then scroll there once
      let total = 0;
      for (let i = 0; i < n; i++) total += this.height(i);
      const span = vhi - vlo;
      vhi = total;
      vlo = total - span;
    }
    const lo = vlo - BIG_OVERSCAN_PX, hi = vhi + BIG_OVERSCAN_PX;
    let y = 0, s = 0;
    while (s < n && y + this.height(s) <= lo) y += this.height(s++);
    const topH = y;
    let e = s;
    while (e < n && (y < hi || e === s)) y += this.height(e++);
    let botH = 0;
    for (let i = e; i < n; i++) botH += this.height(i);
    if (e <= this.s || s >= this.e) {
      for (const r of this.rows) r.remove();
      this.rows = [];
      this.s = this.e = s;
    }
    const added = [];
    while (this.s < s) { this.rows.shift().remove(); this.s++; }
    while (this.e > e) { this.rows.pop().remove(); this.e--; }
    if (s < this.s) {
      this.top.insertAdjacentHTML('afterend', this.build(s, this.s));
      const fresh = [];
      for (let r = this.top.nextElementSibling, k = this.s - s; k > 0; r = r.nextElementSibling, k--) fresh.push(r);
      this.rows = fresh.concat(this.rows);
      added.push([fresh, s]);
      this.s = s;
    }
    if (e > this.e) {
      this.bottom.insertAdjacentHTML('beforebegin', this.build(this.e, e));
      const fresh = [];
      for (let r = this.bottom.previousElementSibling, k = e - this.e; k > 0; r = r.previousElementSibling, k--) fresh.unshift(r);
      this.rows = this.rows.concat(fresh);
      added.push([fresh, this.e]);
      this.e = e;
    }
    this.pad(this.top, topH);
    this.pad(this.bottom, botH);
    for (const [rows, from] of added) this.measure(rows, from);
    if (stick) this.toEnd();
  }

  toEnd() {
    const sc = this.scroller() || document.scrollingElement;
    sc.scrollTop = sc.scrollHeight;
  }

  build(from, to) {
    let html = '';
    for (let i = from; i < to; i++) html += this.opt.row(this.items[i], i);
    return html;
  }

  pad(el, h) {
    const box = this.opt.cols ? el.firstElementChild : el;
    box.style.height = Math.round(h) + 'px';
    el.style.display = h > 0 ? '' : 'none';
  }

  // Keeps the drawn rows' heights; the spacers follow on the next paint.
  measure(rows, from) {
    let changed = false, sum = 0, seen = 0;
    rows.forEach((r, j) => {
      const h = r.offsetHeight;
      if (!h) return;
      sum += h;
      seen++;
      const k = this.key(this.items[from + j]);
      if (this.heights.get(k) === h) return;
      this.heights.set(k, h);
      changed = true;
    });
    if (!this.est && seen) this.est = sum / seen;
    if (changed) this.schedule();
  }
}

// Fills host with the items' markup: the first batch at once, the rest one batch per frame, for a
// grid of cards that no window can cut into rows. A later fill, or anything else written into
// host, ends what an earlier fill still had to add.
export function bigFill(host, items, row, empty, first = 60, per = 120) {
  if (!items.length) { host.innerHTML = empty || ''; return; }
  let at = Math.min(first, items.length);
  host.innerHTML = items.slice(0, at).map(row).join('');
  const head = host.firstElementChild;
  const more = () => {
    if (host.firstElementChild !== head) return;
    const to = Math.min(at + per, items.length);
    host.insertAdjacentHTML('beforeend', items.slice(at, to).map(row).join(''));
    at = to;
    if (at < items.length) requestAnimationFrame(more);
  };
  if (at < items.length) requestAnimationFrame(more);
}
