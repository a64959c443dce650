/* TovinFenn page: the Play tab, the music and videos of finished downloads.
 * Items are known by their file path; the same path never shows twice. */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, el, icon, str, num, isObject, parseArg, call } = TF;

  const THUMB_RE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;
  const MAX_THUMB = 2 * 1024 * 1024;

  const items = new Map();   // file path -> Item
  let nextSeq = 1;
  let kind = 'all';
  let query = '';
  let sortKey = 'name';
  let grid = null;
  let roving = null;
  const schedule = TF.frameTask(render);

  class Item {
    constructor(file) {
      this.file = file;
      this.seq = nextSeq++;
      this.thumbSrc = null;
      const n = 'play-' + this.seq;
      this.thumb = el('span', { class: 'thumb' });
      this.durEl = el('span', { class: 'play-duration', id: n + '-dur', hidden: true });
      this.nameEl = el('span', { class: 'play-name', id: n, dir: 'auto' });
      this.subEl = el('span', { class: 'play-sub', id: n + '-sub' });
      // The card's name is its own text, so what is seen is what is read:
      // "Play", the duration, the name, then kind and size.
      this.button = el('button', { type: 'button', class: 'play-card', tabindex: '-1' }, [
        el('span', { class: 'visually-hidden', text: 'Play ' }),
        el('span', { class: 'thumb-box' }, [this.thumb, this.durEl]),
        el('span', { class: 'play-text' }, [this.nameEl, this.subEl])
      ]);
      this.el = el('li', { class: 'play-item' }, [this.button]);
      this.button._item = this;
    }

    update(rec) {
      this.rec = rec;
      const type = str(rec.type).toLowerCase();
      this.type = type === 'audio' || type === 'video' ? type : 'other';
      this.name = TF.bidiSafe(str(rec.name).trim() || TF.baseName(this.file) || this.file);
      let length = num(rec.length);
      if (!Number.isFinite(length) || length < 0) length = 0;
      this.length = length;
      this.created = num(rec.created) || 0;
      const size = num(rec.size);
      const extension = TF.bidiSafe(rec.extension).trim().toUpperCase().slice(0, 12);

      const parts = [this.type === 'audio' ? 'Audio' : this.type === 'video' ? 'Video' : 'Media'];
      if (extension) parts.push(extension);
      if (Number.isFinite(size) && size > 0) parts.push(TF.formatBytes(size));
      const duration = TF.formatDuration(length);
      this.durEl.textContent = duration;
      this.durEl.hidden = !duration;

      this.nameEl.textContent = this.name;
      this.subEl.textContent = parts.join(' · ');
      this.button.title = TF.bidiSafe(this.file);
      this.button.dataset.kind = this.type;
      this.setThumb(rec.thumbnail);
    }

    setThumb(src) {
      const ok = typeof src === 'string' && src.length <= MAX_THUMB && THUMB_RE.test(src) ? src : null;
      if (ok === this.thumbSrc && this.thumb.firstChild) return;
      this.thumbSrc = ok;
      if (ok) {
        const img = el('img', { alt: '', draggable: 'false', decoding: 'async' });
        img.addEventListener('error', () => this.placeholder(), { once: true });
        img.src = ok;
        this.thumb.replaceChildren(img);
        this.thumb.classList.remove('placeholder');
      } else {
        this.placeholder();
      }
    }

    placeholder() {
      this.thumb.replaceChildren(icon(this.type === 'audio' ? 'music' : this.type === 'video' ? 'video' : 'play'));
      this.thumb.classList.add('placeholder');
    }
  }

  // ------------------------------------------------------ page functions

  function playItemAdded(arg) {
    const data = parseArg(arg);
    const records = Array.isArray(data) ? data : [data];
    for (const rec of records) {
      if (!isObject(rec)) continue;
      const file = str(rec.file);
      if (!file.trim()) continue;
      let item = items.get(file);
      if (!item) {
        item = new Item(file);
        items.set(file, item);
      }
      item.update(rec);
    }
    schedule();
  }

  function pathsOf(data, key) {
    const list = Array.isArray(data) ? data : [data];
    const out = [];
    for (const entry of list) {
      if (typeof entry === 'string') out.push(entry);
      else if (isObject(entry) && typeof entry[key] === 'string') out.push(entry[key]);
    }
    return out;
  }

  function playItemDeleted(arg) {
    let data = parseArg(arg);
    if (data === undefined && typeof arg === 'string' && arg) data = arg;
    for (const file of pathsOf(data, 'file')) {
      const item = items.get(file);
      if (!item) continue;
      items.delete(file);
      item.el.remove();
    }
    schedule();
  }

  function playItemMoved(arg) {
    const data = parseArg(arg);
    const moves = Array.isArray(data) ? data : [data];
    for (const move of moves) {
      if (!isObject(move)) continue;
      const from = str(move.file);
      const to = str(move.newFile);
      if (!from || !to || from === to) continue;
      const item = items.get(from);
      if (!item) continue;
      items.delete(from);
      const existing = items.get(to);
      if (existing) {
        // Already known at its new place: keep that one.
        item.el.remove();
        continue;
      }
      item.file = to;
      items.set(to, item);
      const rec = Object.assign({}, item.rec, { file: to });
      item.update(rec);
    }
    schedule();
  }

  function clearPlayList() {
    items.clear();
    grid.replaceChildren();
    schedule();
  }

  // -------------------------------------------------------------- render

  const COMPARE = {
    name: (a, b) => TF.collator.compare(a.name, b.name),
    newest: (a, b) => b.created - a.created,
    length: (a, b) => b.length - a.length
  };

  function render() {
    const all = Array.from(items.values());
    const cmp = COMPARE[sortKey] || COMPARE.name;
    all.sort((a, b) => cmp(a, b) || TF.collator.compare(a.file, b.file));
    const q = query.toLowerCase();
    let visible = 0;
    for (const item of all) {
      const match = (kind === 'all' || item.type === kind) &&
        (!q || item.name.toLowerCase().includes(q) || TF.baseName(item.file).toLowerCase().includes(q));
      if (match) visible++;
      if (item.el.hidden === match) item.el.hidden = !match;
    }
    TF.reorder(grid, all.map((i) => i.el));
    roving.refresh();
    grid.hidden = all.length === 0;
    $('play-empty').hidden = all.length > 0;
    $('play-nomatch').hidden = all.length === 0 || visible > 0;
  }

  /* Opens an item with its application; when the desktop has none for it,
   * the program's reason is shown. */
  async function openItem(item) {
    const answer = await TF.attempt('OpenFileDefault', item.file);
    if ('error' in answer) TF.toast('Could not open ' + TF.isolate(item.name) + ': ' + TF.bidiSafe(answer.error), 8000);
  }

  // ---------------------------------------------------------------- init

  function init() {
    grid = $('play-grid');
    roving = new TF.Roving(grid, { itemSelector: '.play-card', grid: true });
    grid.addEventListener('click', (e) => {
      const button = e.target instanceof Element ? e.target.closest('.play-card') : null;
      if (button && button._item) openItem(button._item);
    });
    $('play-refresh').addEventListener('click', () => call('RefreshPlayItemsList'));
    $('play-filter').addEventListener('input', (e) => {
      query = e.target.value.trim();
      schedule();
    });
    $('play-sort').addEventListener('change', (e) => {
      sortKey = e.target.value in COMPARE ? e.target.value : 'name';
      schedule();
    });
    TF.radioGroup($('play-kind'), (button) => {
      kind = button.dataset.kind || 'all';
      schedule();
    });
    schedule();
  }

  TF.play = { init, playItemAdded, playItemDeleted, playItemMoved, clearPlayList, count: () => items.size };
})(window);
